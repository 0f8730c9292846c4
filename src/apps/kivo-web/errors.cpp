// How a failure becomes an answer: the HTTP status of each reason the service gives (the
// remedy is the client library's, the same in every front-end), and the one error shape
// of the API.
#include "errors.h"

#include <algorithm>

#include "kivo_client.h"

namespace kivoweb {

using R = kivo::protocol::Reason;

void Fail(int status, std::string message, std::string hint) {
    throw ApiError{status, std::move(message), std::move(hint), std::nullopt};
}

int StatusForReason(uint16_t code) {
    const auto r = static_cast<R>(code);
    const std::initializer_list<R> callersMistake{
        R::kNoInterface,  R::kInterfaceDown,  R::kInvalidValue,    R::kRequestTooLarge,
        R::kFileMissing,  R::kFileNotRegular, R::kFileUnreadable,  R::kFileTooLarge,
        R::kFileBadMagic, R::kFileEmpty,      R::kMalformedRequest};
    if (std::find(callersMistake.begin(), callersMistake.end(), r) != callersMistake.end()) return 400;
    if (r == R::kNotAllowed) return 403;
    if (r == R::kNoDevice) return 404;
    if (r == R::kBusy || r == R::kCancelled) return 409;
    if (r == R::kNoPermission || r == R::kInternal) return 503;
    return 502;
}

ApiError ErrorFor(const std::string& what, const kc::Error& e, const std::optional<kc::Reason>& reason) {
    ApiError err;
    err.message = what + ": " + e.message + ".";
    if (e.kind == kc::ErrorKind::kInvalidArgument || e.kind == kc::ErrorKind::kSystem) {
        err.status = e.kind == kc::ErrorKind::kInvalidArgument ? 400 : 503;
        return err;
    }
    if (e.kind != kc::ErrorKind::kRefused && e.kind != kc::ErrorKind::kFailed) {  // the service itself
        err.status = e.kind == kc::ErrorKind::kNoService ? 503 : 502;
        err.hint = kc::ServiceRemedies(e, kc::Audience::kServer, "kivo-web").front();
        return err;
    }
    err.reason = reason;
    if (err.reason) {
        err.status = StatusForReason(err.reason->code);
        err.hint = kc::Explain(err.reason->code).remedy;
        err.message = what + ": " + err.reason->text + ".";
        // The service's text already ends in that advice: one sentence, said once.
        if (err.reason->code == static_cast<uint16_t>(R::kPasswordRejected) &&
            err.reason->text.find("password") != std::string::npos)
            err.hint.clear();
    } else if (e.kind == kc::ErrorKind::kRefused && e.request == kc::RequestCode::kFwStart) {
        err.status = 409;
        err.hint = kc::Explain(static_cast<uint16_t>(R::kBusy)).remedy;
    } else {
        err.status = 502;
    }
    return err;
}

ApiError ClientFailure(kc::Client& client, const std::string& what, const kc::Error& e) {
    const bool asks = e.kind == kc::ErrorKind::kRefused || e.kind == kc::ErrorKind::kFailed;
    return ErrorFor(what, e, asks ? kc::FailureReason(client, e) : std::nullopt);
}

json ApiError::Body() const {
    json e{{"message", message}, {"hint", hint}};
    if (reason)
        e["reason"] = {
            {"code", reason->code}, {"name", kc::ReasonName(reason->code)}, {"text", reason->text}};
    return json{{"error", e}};
}

std::string Dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kivoweb

#include "web.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace kivo::exporter {

std::optional<std::string> DecodeBase64(const std::string& text) {
    // OpenSSL's decoder skips blanks around the text and decodes the padding as zero bytes:
    // the padding is checked here (at most two, at the end only), blanks are refused.
    const size_t data = std::min(text.find('='), text.size());
    const size_t pad = text.size() - data;
    if (text.size() % 4 != 0 || pad > 2 || text.find_first_not_of('=', data) != std::string::npos ||
        text.find_first_of(" \t\r\n\v\f") != std::string::npos)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

bool CheckBasicAuth(const std::string& header, const std::map<std::string, std::string>& users) {
    // A well-formed hash nobody's password matches, checked for unknown users so that they
    // cost as much as known ones.
    static const std::string kDummy = "$2b$10$CwTycUXWue0Thq9StjUM0uJ8DPLKXt1FYlwYpQW2G3cAwjKoh2WZe";
    constexpr char kPrefix[] = "Basic ";
    if (header.size() > 4096 || header.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0) return false;
    const auto decoded = DecodeBase64(header.substr(sizeof(kPrefix) - 1));
    if (!decoded) return false;
    const auto colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    const std::string user = decoded->substr(0, colon);
    const std::string password = decoded->substr(colon + 1);
    // crypt() stops at a zero byte: "pw\0anything" must not pass as "pw".
    if (password.find('\0') != std::string::npos) return false;
    const auto it = users.find(user);
    const std::string& hash = it == users.end() ? kDummy : it->second;
    auto data = std::make_unique<crypt_data>();
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    if (result == nullptr || result[0] == '*' || std::strlen(result) != hash.size()) return false;
    return CRYPTO_memcmp(result, hash.data(), hash.size()) == 0 && it != users.end();
}

}  // namespace kivo::exporter

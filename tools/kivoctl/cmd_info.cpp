// kivoctl version and discover.
#include <iostream>

#include "cli.h"

namespace kivoctl {

// ---- version ------------------------------------------------------------------------------------

int CmdVersion(const Globals& g) {
    Client client(g);
    auto v = client.GetVersion();
    if (!v) return ClientFailure(g, client, "cannot read the service's version", v.error());
    if (g.json) {
        PrintJson(
            json{{"service",
                  {{"version", v->Text()}, {"major", v->major}, {"minor", v->minor}, {"build", v->build}}},
                 {"client", {{"version", KIVOCTL_VERSION}}},
                 {"port", g.port}});
    } else {
        std::cout << "kivohost " << v->Text() << " on 127.0.0.1 port " << g.port << '\n'
                  << "kivoctl  " << KIVOCTL_VERSION << '\n';
    }
    return kExitOk;
}

// ---- discover -----------------------------------------------------------------------------------

int CmdDiscover(const Globals& g, const std::string& iface, uint16_t vlan) {
    if (!iface.empty())
        if (auto e = CheckInterface(iface)) return Usage(g, *e);
    Client client(g);
    auto found = kc::DiscoverAll(client, {iface, vlan});
    if (!found) {
        const bool lcmp = found.error().request == kc::RequestCode::kDiscoverLcmp;
        return ClientFailure(g, client, lcmp ? "LCMP discovery failed" : "discovery failed", found.error());
    }
    const auto& lcmpNote = found->note;
    if (lcmpNote) std::cerr << "kivoctl: " << Printable(*lcmpNote) << '\n';
    if (g.json) {
        json devices = json::array();
        for (const auto& d : found->devices)
            devices.push_back({{"interface", d.interface}, {"mac", kc::MacText(d.mac)}, {"kinds", d.kinds}});
        PrintJson(json{{"devices", devices},
                       {"lcmp_discovery", found->lcmp},
                       {"lcmp_note", lcmpNote ? json(*lcmpNote) : json(nullptr)}});
        return kExitOk;
    }
    if (found->devices.empty() && lcmpNote) {
        std::cout << "No device could be listed.\n";
        return kExitOk;
    }
    if (found->devices.empty()) {
        std::cout << "No device answered on " << (iface.empty() ? "any interface" : "interface " + iface)
                  << ".\n";
        return kExitOk;
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : found->devices) {
        std::string kinds;
        for (const auto& k : d.kinds) kinds += (kinds.empty() ? "" : ",") + k;
        rows.push_back({Printable(d.interface), kinds, kc::MacText(d.mac)});
    }
    PrintTable({"INTERFACE", "KIND", "MAC"}, rows);
    return kExitOk;
}

}  // namespace kivoctl

#include "platform/net/OutsideRuleset.h"

#include "platform/net/LinuxTunnelPlatform.h"

#include <arpa/inet.h>

#include <array>

namespace tavro {

namespace {

// canonical writes `text` as inet_ntop does, or nothing when it is not an
// address of `family`.
std::optional<std::string> canonical(int family, const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(family, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<char, INET6_ADDRSTRLEN> out{};
    if (!::inet_ntop(family, bytes.data(), out.data(), out.size()))
        return std::nullopt;
    return std::string(out.data());
}

std::string tableName() { return std::string(outsideBlockFamily) + " " + std::string(outsideBlockTable); }

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

} // namespace

std::optional<std::string> outsideRuleset(const std::vector<LinkEndpoint>& endpoints, bool allowLocalNetworks,
                                          bool allowDNS) {
    std::vector<std::string> v4, v6;
    for (const LinkEndpoint& e : endpoints) {
        const std::string port = std::to_string(e.port);
        if (auto a = canonical(AF_INET, e.address))
            v4.push_back(*a + " . " + port);
        else if (auto b = canonical(AF_INET6, e.address))
            v6.push_back(*b + " . " + port);
        else
            return std::nullopt;
    }
    const std::string devices = std::string(tunnelDevicePrefix) + "*";
    std::string r = "add table " + tableName() + "\n" + "delete table " + tableName() + "\n" + "table " +
                    tableName() + " {\n" + "\tchain output {\n" +
                    "\t\ttype filter hook output priority filter; policy accept;\n" +
                    "\t\toifname \"lo\" accept\n" + "\t\toifname \"" + devices + "\" accept\n";
    if (!v4.empty())
        r += "\t\tip daddr . tcp dport { " + joined(v4) + " } accept\n";
    if (!v6.empty())
        r += "\t\tip6 daddr . tcp dport { " + joined(v6) + " } accept\n";
    if (allowDNS)
        r += "\t\tmeta l4proto { tcp, udp } th dport 53 accept\n";
    r += "\t\tudp sport 68 udp dport 67 accept\n"
         "\t\tudp sport 546 udp dport 547 accept\n"
         "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
    const std::string local = allowLocalNetworks
                                  ? "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept\n"
                                    "\t\tip6 daddr { fe80::/10, fc00::/7 } accept\n"
                                  : "";
    const std::string rejects = "\t\tmeta l4proto tcp reject with tcp reset\n"
                                "\t\treject with icmpx admin-prohibited\n"
                                "\t}\n";
    r += local + rejects;
    // What this host forwards (containers, virtual machines) leaves by the
    // tunnel too; from the tunnel only the answers come back through.
    r += "\tchain forward {\n"
         "\t\ttype filter hook forward priority filter; policy accept;\n"
         "\t\toifname \"" + devices + "\" accept\n"
         "\t\tiifname \"" + devices + "\" ct state established,related accept\n" +
         local + rejects + "}\n";
    return r;
}

std::string outsideRulesetRemoval() {
    return "add table " + tableName() + "\n" + "delete table " + tableName() + "\n";
}

} // namespace tavro

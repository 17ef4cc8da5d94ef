#include "Tunnel/NetworkPlan.h"

#include <charconv>

namespace tavro {

namespace {

const IPv4Route defaultRoute{"0.0.0.0", "0.0.0.0"};

std::vector<std::string> splitDroppingEmpty(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        const std::size_t end = s.find(sep, start);
        const std::size_t stop = end == std::string::npos ? s.size() : end;
        if (stop > start)
            out.push_back(s.substr(start, stop - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

// readLength reads a decimal integer with an optional sign; nothing unless
// the whole text reads.
std::optional<std::int64_t> readLength(std::string text) {
    if (!text.empty() && text[0] == '+')
        text.erase(0, 1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace

std::string prefixMask(std::int64_t length) {
    std::uint32_t mask = 0;
    if (length != 0) {
        const std::int64_t shift = 32 - length;
        if (shift >= 0 && shift < 32)
            mask = 0xFFFFFFFFu << shift;
        else if (shift < 0 && shift > -32)
            mask = 0xFFFFFFFFu >> -shift;
    }
    return std::to_string(mask >> 24) + "." + std::to_string((mask >> 16) & 0xFF) + "." +
           std::to_string((mask >> 8) & 0xFF) + "." + std::to_string(mask & 0xFF);
}

std::optional<IPv4Route> routeFromEntry(const std::string& entry) {
    const auto pieces = splitDroppingEmpty(entry, '/');
    if (pieces.empty())
        return std::nullopt;
    std::int64_t length = 32;
    if (pieces.size() > 1)
        length = readLength(pieces[1]).value_or(32);
    return IPv4Route{pieces[0], prefixMask(length)};
}

bool isFullTunnel(const std::vector<std::string>& routes) {
    for (const auto& r : routes)
        if (r.rfind("0.0.0.0/0", 0) == 0)
            return true;
    return false;
}

NetworkSettings buildNetworkSettings(const NetworkPlan& plan) {
    NetworkSettings s;
    s.remoteAddress = plan.remoteAddress;
    s.addresses = {plan.ip};
    s.subnetMasks = {"255.255.255.255"};
    s.mtu = plan.mtu;
    const bool full = isFullTunnel(plan.routes);
    if (full) {
        s.includedRoutes = {defaultRoute};
        s.excludedRoutes = {{plan.remoteAddress, "255.255.255.255"}};
    } else {
        for (const auto& entry : plan.routes)
            if (auto r = routeFromEntry(entry))
                s.includedRoutes.push_back(*r);
        s.excludedRoutes = {defaultRoute};
    }
    if (!plan.dns.empty()) {
        DNSSettings dns;
        dns.servers = plan.dns;
        dns.matchDomains = full ? std::vector<std::string>{""} : plan.dnsDomains;
        dns.searchDomains = plan.dnsDomains;
        s.dns = std::move(dns);
    }
    return s;
}

} // namespace tavro

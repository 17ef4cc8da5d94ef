#include "Tunnel/NetworkPlan.h"

#include <arpa/inet.h>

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

std::uint32_t maskBits(std::int64_t length) {
    if (length == 0)
        return 0;
    const std::int64_t shift = 32 - length;
    if (shift >= 0 && shift < 32)
        return 0xFFFFFFFFu << shift;
    if (shift < 0 && shift > -32)
        return 0xFFFFFFFFu >> -shift;
    return 0;
}

// A prefix mask is ones followed by zeros: its complement plus one is a
// power of two (or zero, for 0.0.0.0).
bool isPrefix(std::uint32_t mask) {
    const std::uint32_t hostBits = ~mask;
    return (hostBits & (hostBits + 1)) == 0;
}

// routable6: not link-local (fe80::/10) nor multicast (ff00::/8), which
// belong to each link, for a canonical "address/length".
bool routable6(const std::string& prefix) {
    const auto a = parseIPv6(prefix.substr(0, prefix.find('/')));
    return a && (*a)[0] != 0xFF && !isLinkLocal(*a);
}

} // namespace

std::string ipv4Text(std::uint32_t v) {
    return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned number = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            number = number * 10 + static_cast<unsigned>(text[pos++] - '0');
        const std::size_t digits = pos - start;
        if (digits == 0 || number > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        value = value << 8 | number;
    }
    if (pos != text.size())
        return std::nullopt;
    return value;
}

std::string prefixMask(std::int64_t length) { return ipv4Text(maskBits(length)); }

std::optional<Result<IPv4Route>> routeFromEntry(const std::string& entry) {
    const auto pieces = splitDroppingEmpty(entry, '/');
    if (pieces.empty())
        return std::nullopt;
    const auto address = parseIPv4(pieces[0]);
    if (!address)
        return Result<IPv4Route>(Failure{"not an IPv4 address"});
    std::int64_t length = 32;
    if (pieces.size() > 1)
        length = readLength(pieces[1]).value_or(32);
    const std::uint32_t mask = maskBits(length);
    if (!isPrefix(mask))
        return Result<IPv4Route>(Failure{"mask " + ipv4Text(mask) + " is not a prefix"});
    return Result<IPv4Route>(IPv4Route{ipv4Text(*address & mask), ipv4Text(mask)});
}

std::string ipv6Text(const IPv6Address& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

std::optional<IPv6Address> parseIPv6(const std::string& text) {
    IPv6Address a{};
    if (::inet_pton(AF_INET6, text.c_str(), a.data()) != 1)
        return std::nullopt;
    return a;
}

std::optional<std::string> ipv6RouteFromEntry(const std::string& entry) {
    const auto pieces = splitDroppingEmpty(entry, '/');
    if (pieces.empty() || pieces.size() > 2 || pieces[0].find(':') == std::string::npos)
        return std::nullopt;
    auto address = parseIPv6(pieces[0]);
    if (!address)
        return std::nullopt;
    std::int64_t length = 128;
    if (pieces.size() == 2) {
        const auto read = readLength(pieces[1]);
        if (!read || *read < 0 || *read > 128)
            return std::nullopt;
        length = *read;
    }
    for (std::size_t bit = static_cast<std::size_t>(length); bit < 128; ++bit)
        (*address)[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return ipv6Text(*address) + "/" + std::to_string(length);
}

std::string linkLocalText(const std::array<std::uint8_t, 8>& id) { return ipv6Text(linkLocalAddress(id)); }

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
    // IPv6 is carried once the server gave a global address; a link-local
    // one alone reaches nothing.
    const bool carried = plan.ipv6Identifier && !plan.ipv6Addresses.empty();
    const bool full = isFullTunnel(plan.routes);
    std::vector<std::string> routes6;
    if (full) {
        s.includedRoutes = {defaultRoute};
        s.excludedRoutes = {{plan.remoteAddress, "255.255.255.255"}};
        s.blockIPv6 = !carried;
        if (carried)
            routes6 = {"::/0"};
    } else {
        for (const auto& entry : plan.routes) {
            if (const auto route6 = ipv6RouteFromEntry(entry)) {
                // Until IPV6CP has settled, an IPv6 entry waits unnamed.
                if (!routable6(*route6))
                    s.skippedRoutes.push_back({entry, "not a routable IPv6 prefix"});
                else if (carried)
                    routes6.push_back(*route6);
                else if (plan.ipv6Unavailable)
                    s.skippedRoutes.push_back({entry, "the server does not carry IPv6"});
                continue;
            }
            const auto route = routeFromEntry(entry);
            if (!route)
                continue;
            if (*route)
                s.includedRoutes.push_back(**route);
            else
                s.skippedRoutes.push_back({entry, route->error()});
        }
        s.excludedRoutes = {defaultRoute};
    }
    if (plan.ipv6Identifier) {
        IPv6Settings v6;
        v6.addresses.push_back(linkLocalText(*plan.ipv6Identifier) + "/64");
        v6.addresses.insert(v6.addresses.end(), plan.ipv6Addresses.begin(), plan.ipv6Addresses.end());
        v6.includedRoutes = std::move(routes6);
        s.ipv6 = std::move(v6);
    }
    std::vector<std::string> servers = plan.dns;
    if (carried)
        servers.insert(servers.end(), plan.ipv6DNS.begin(), plan.ipv6DNS.end());
    if (!servers.empty()) {
        DNSSettings dns;
        dns.servers = std::move(servers);
        dns.matchDomains = full ? std::vector<std::string>{""} : plan.dnsDomains;
        dns.searchDomains = plan.dnsDomains;
        s.dns = std::move(dns);
    }
    return s;
}

} // namespace tavro

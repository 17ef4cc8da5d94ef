#include "platform/net/RoutePlan.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>

namespace tavro {

namespace {

std::uint32_t maskOf(int length) { return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length); }

} // namespace

std::string prefixText(const IPv4Prefix& prefix) { return ipv4Text(prefix.network) + "/" + std::to_string(prefix.length); }

std::optional<int> maskLength(const std::string& mask) {
    const auto bits = parseIPv4(mask);
    if (!bits)
        return std::nullopt;
    for (int length = 0; length <= 32; ++length)
        if (maskOf(length) == *bits)
            return length;
    return std::nullopt;
}

bool covers(const IPv4Prefix& prefix, std::uint32_t address) {
    return (address & maskOf(prefix.length)) == prefix.network;
}

TunnelPrefixes tunnelPrefixes(const std::vector<IPv4Route>& included) {
    TunnelPrefixes out;
    auto add = [&](IPv4Prefix p) {
        if (std::find(out.prefixes.begin(), out.prefixes.end(), p) == out.prefixes.end())
            out.prefixes.push_back(p);
    };
    for (const IPv4Route& route : included) {
        const auto address = parseIPv4(route.address);
        const auto length = maskLength(route.mask);
        if (!address || !length) {
            out.notices.push_back("[!] route " + route.address + "/" + route.mask +
                                  " not installed: not an IPv4 prefix");
            continue;
        }
        if (*length == 0) {
            add({0x00000000, 1});
            add({0x80000000, 1});
            continue;
        }
        add({*address & maskOf(*length), *length});
    }
    return out;
}

std::string ipv6PrefixText(const IPv6Prefix& prefix) {
    return ipv6Text(prefix.network) + "/" + std::to_string(prefix.length);
}

bool covers(const IPv6Prefix& prefix, const IPv6Address& address) {
    const int length = std::clamp(prefix.length, 0, 128);
    const auto whole = static_cast<std::size_t>(length / 8);
    if (!std::equal(address.begin(), address.begin() + static_cast<std::ptrdiff_t>(whole), prefix.network.begin()))
        return false;
    if (length % 8 == 0)
        return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - length % 8));
    return ((address[whole] ^ prefix.network[whole]) & mask) == 0;
}

std::optional<IPv6Prefix> parseIPv6Prefix(const std::string& text) {
    const std::size_t slash = text.find('/');
    IPv6Prefix p;
    p.length = 128;
    if (::inet_pton(AF_INET6, text.substr(0, slash).c_str(), p.network.data()) != 1)
        return std::nullopt;
    if (slash != std::string::npos) {
        const std::string length = text.substr(slash + 1);
        if (length.empty() || length.size() > 3 || length.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(length) > 128)
            return std::nullopt;
        p.length = std::stoi(length);
    }
    return p;
}

std::vector<IPv6Prefix> ipv6Halves() {
    IPv6Prefix upper{{}, 1};
    upper.network[0] = 0x80;
    return {IPv6Prefix{{}, 1}, upper};
}

std::string routeText(const IPv4Prefix& destination, std::optional<std::uint32_t> gateway, const std::string& device) {
    if (gateway)
        return prefixText(destination) + " via " + ipv4Text(*gateway) + " dev " + device;
    return prefixText(destination) + " via " + device;
}

std::string ipv6RouteText(const IPv6Prefix& destination, const std::optional<IPv6Address>& gateway,
                          const std::string& device) {
    if (gateway)
        return ipv6PrefixText(destination) + " via " + ipv6Text(*gateway) + " dev " + device;
    return ipv6PrefixText(destination) + " via " + device;
}

} // namespace tavro

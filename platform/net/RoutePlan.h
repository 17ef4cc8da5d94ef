#pragma once

// The IPv4 prefixes a run routes through its tunnel device, worked out from
// the included routes of its network settings, and the texts that name
// addresses and routes in notices and errors. Pure functions.

#include "Tunnel/NetworkPlan.h"
#include "Tunnel/TunnelPlatform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// IPv4Prefix is a network and its prefix length; the network has no host
// bits set. Addresses are in host byte order throughout.
struct IPv4Prefix {
    std::uint32_t network = 0;
    int length = 0;
    bool operator==(const IPv4Prefix&) const = default;
};

// prefixText writes "10.0.0.0/8".
std::string prefixText(const IPv4Prefix& prefix);

// maskLength is the prefix length of a contiguous dotted mask
// ("255.255.0.0" gives 16); nothing for text that is not one.
std::optional<int> maskLength(const std::string& mask);

// covers is true when `address` lies inside `prefix`.
bool covers(const IPv4Prefix& prefix, std::uint32_t address);

// TunnelPrefixes are the routes of a run's tunnel device, in the order of
// the included routes, each once. A prefix of length 0 becomes its two
// halves, 0.0.0.0/1 and 128.0.0.0/1, so that the system's own default route
// stays in place underneath.
struct TunnelPrefixes {
    std::vector<IPv4Prefix> prefixes;
    // One "[!] ..." line per included route that is not an IPv4 prefix.
    std::vector<std::string> notices;
};

TunnelPrefixes tunnelPrefixes(const std::vector<IPv4Route>& included);

// IPv6Prefix is an IPv6 network (bytes in network order) and its length.
struct IPv6Prefix {
    IPv6Address network{};
    int length = 0;
    bool operator==(const IPv6Prefix&) const = default;
};

// ipv6PrefixText writes "8000::/1".
std::string ipv6PrefixText(const IPv6Prefix& prefix);

// covers is true when `address` lies inside `prefix`, whose bits past its
// length count for nothing.
bool covers(const IPv6Prefix& prefix, const IPv6Address& address);

// parseIPv6Prefix reads "2001:db8::1/64" (the length defaults to 128);
// host bits are kept, for an address with its prefix length.
std::optional<IPv6Prefix> parseIPv6Prefix(const std::string& text);

// ipv6Halves are ::/1 and 8000::/1: the IPv6 address space in two halves,
// each more specific than a default route and less than any other.
std::vector<IPv6Prefix> ipv6Halves();

// routeText names a route for notices, errors and the service log:
// "10.0.0.0/8 via tavro0", or with a gateway
// "198.51.100.7/32 via 192.0.2.1 dev eth0".
std::string routeText(const IPv4Prefix& destination, std::optional<std::uint32_t> gateway, const std::string& device);
// The same for IPv6: "2001:db8::7/128 via fe80::1 dev eth0".
std::string ipv6RouteText(const IPv6Prefix& destination, const std::optional<IPv6Address>& gateway,
                          const std::string& device);

} // namespace tavro

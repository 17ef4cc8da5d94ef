#pragma once

// From the session's connected event to the network settings of the tunnel
// interface: full or split tunnel, route masks, DNS. Pure functions.

#include "Engine/RouterAdvertisement.h"
#include "Shared/Result.h"
#include "Tunnel/TunnelPlatform.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

// parseIPv4 reads exactly four decimal numbers of 0 to 255 separated by
// dots, in host byte order. A leading zero is refused: some readers take
// "010" for octal, and what is routed must not depend on who reads it.
std::optional<std::uint32_t> parseIPv4(const std::string& text);

// ipv4Text writes an address (host byte order) as a dotted quad.
std::string ipv4Text(std::uint32_t address);

// ipv6Text writes an address as inet_ntop does ("2001:db8::7"); parseIPv6
// reads one alone: nothing for a prefix or an address with a zone
// ("fe80::1%eth0").
std::string ipv6Text(const IPv6Address& address);
std::optional<IPv6Address> parseIPv6(const std::string& text);

// prefixMask is the dotted mask of a prefix length: 1 to 32 as usual, 0 and
// lengths of 64 or more or below 0 give 0.0.0.0, 33 to 63 shift the mask
// right by length − 32 (which is no prefix mask at all).
std::string prefixMask(std::int64_t length);

// routeFromEntry reads "address[/prefix]"; the prefix defaults to 32 when
// absent or unreadable. It returns nothing for an entry of nothing but
// slashes, a Failure with the reason when the system cannot take the entry
// (the address is not a dotted IPv4 address, or the length gives a mask that
// is not a prefix), and otherwise the route with the host bits of the
// address cleared (10.1.2.3/8 gives 10.0.0.0/255.0.0.0).
std::optional<Result<IPv4Route>> routeFromEntry(const std::string& entry);

// ipv6RouteFromEntry reads "address[/prefix]" of IPv6, the prefix 0 to 128
// (128 when absent), as "2001:db8::/32" with the host bits cleared; nothing
// when the entry is no IPv6 prefix.
std::optional<std::string> ipv6RouteFromEntry(const std::string& entry);

// isFullTunnel is true when any entry begins with "0.0.0.0/0".
bool isFullTunnel(const std::vector<std::string>& routes);

// linkLocalText is fe80::/64 with the interface identifier `id`, as text
// without the prefix length ("fe80::211:22ff:fe33:4455").
std::string linkLocalText(const std::array<std::uint8_t, 8>& id);

// NetworkPlan is what the settings are built from.
struct NetworkPlan {
    std::string ip;                       // assigned address
    std::vector<std::string> dns;         // DNS servers from IPCP
    std::vector<std::string> routes;      // configured route entries
    // The address the tunnel's TCP connection reached: the server's, or
    // the proxy's when it goes through one (the server's address is then
    // never looked up), or ip. A full tunnel keeps a host route to it
    // outside the tunnel; a leak protection's block switch, once there is
    // one, must let out this address (and the connection's port) alone.
    std::string remoteAddress;
    std::int64_t mtu = 1400;
    std::vector<std::string> dnsDomains;  // split-DNS domains
    // The interface identifier IPV6CP gave this end, when the server
    // carries IPv6: the device then takes its link-local address.
    std::optional<std::array<std::uint8_t, 8>> ipv6Identifier;
    // Global IPv6 addresses ("2001:db8:1::211:22ff:fe33:4455/64") formed
    // from the server's Router Advertisements. A full tunnel routes IPv6
    // through the device only with one; until then IPv6 beyond the link
    // stays blocked, as an IPV6CP link alone reaches nothing.
    std::vector<std::string> ipv6Addresses;
    // IPV6CP will not open on this call: a split tunnel's IPv6 entries are
    // then named skipped, instead of waiting.
    bool ipv6Unavailable = false;
    // IPv6 DNS servers from the advertisements: used once IPv6 is carried,
    // after the IPv4 ones.
    std::vector<std::string> ipv6DNS = {};
};

// buildNetworkSettings makes the settings of `plan`. Route entries the
// system cannot take are listed in skippedRoutes instead of the included
// routes; in full-tunnel mode the entries are not used at all, and IPv6 is
// blocked unless the server carries it with a global address, when it goes
// through the device. A split tunnel's IPv6 entries go through the device
// once IPv6 is carried.
NetworkSettings buildNetworkSettings(const NetworkPlan& plan);

} // namespace tavro

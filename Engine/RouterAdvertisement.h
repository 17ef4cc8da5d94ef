#pragma once

// Router Advertisements (RFC 4861) as they arrive through the tunnel, whole
// IPv6 packets, read into what the tunnel's IPv6 settings need: the router,
// its prefixes (for SLAAC, RFC 4862), the link MTU and its recursive DNS
// servers (RFC 8106). Pure functions; the input is the server's.

#include "Engine/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavro {

using IPv6Address = std::array<std::uint8_t, 16>;

struct RouterAdvertisement {
    struct Prefix {
        IPv6Address prefix{}; // as sent; bits past `length` are not cleared
        int length = 0;
        bool onLink = false;
        bool autonomous = false;
        std::uint32_t validLifetime = 0;     // seconds; 0xFFFFFFFF is for ever
        std::uint32_t preferredLifetime = 0;
    };
    struct DNSServers {
        std::uint32_t lifetime = 0; // seconds; 0 withdraws them
        std::vector<IPv6Address> servers;
    };

    IPv6Address router{};           // the link-local source address
    std::uint16_t routerLifetime = 0; // seconds; 0: not a default router
    std::vector<Prefix> prefixes;
    std::optional<std::uint32_t> mtu;
    std::vector<DNSServers> dns;
};

// parseRouterAdvertisement reads `packet` when it is a Router Advertisement
// RFC 4861 6.1.2 calls valid: IPv6 with ICMPv6 as the next header, hop
// limit 255, a link-local source, ICMPv6 type 134 code 0 with a correct
// checksum, at least 16 bytes, every option of a non-zero length within the
// packet. Nothing otherwise. Options of a length their type does not have
// are skipped, as are options of other types.
std::optional<RouterAdvertisement> parseRouterAdvertisement(ByteView packet);

// slaacAddress is the address SLAAC forms from `prefix` with the interface
// identifier `id` (RFC 4862 5.5.3): only for an autonomous /64 that is not
// link-local, whose preferred lifetime does not exceed its valid one, and
// whose valid lifetime is not zero.
std::optional<IPv6Address> slaacAddress(const RouterAdvertisement::Prefix& prefix,
                                        const std::array<std::uint8_t, 8>& id);

// routerSolicitation is the Router Solicitation (RFC 4861 4.1) a host sends
// when its interface comes up, from fe80::`id` to all routers (ff02::2),
// hop limit 255; without a source link-layer option, as PPP has none.
Bytes routerSolicitation(const std::array<std::uint8_t, 8>& id);

// isRouterAdvertisement says whether `packet` looks like one (IPv6, ICMPv6
// next, type 134), cheaply, before parseRouterAdvertisement judges it.
bool isRouterAdvertisement(ByteView packet);

// isLinkLocal: inside fe80::/10.
bool isLinkLocal(const IPv6Address& address);

// linkLocalAddress is fe80::/64 with the interface identifier `id`.
IPv6Address linkLocalAddress(const std::array<std::uint8_t, 8>& id);

} // namespace tavro

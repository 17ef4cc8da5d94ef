#pragma once

// The tunnel's IPv6 beyond its link-local address, as the server's Router
// Advertisements give it: global addresses by SLAAC (RFC 4862) from this
// end's IPV6CP interface identifier, and recursive DNS servers (RFC 8106),
// each until its lifetime runs out. No I/O; the owner gives the time.

#include "Engine/RouterAdvertisement.h"
#include "Tunnel/Scheduler.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro {

class IPv6Autoconf {
public:
    using TimePoint = Scheduler::TimePoint;

    explicit IPv6Autoconf(const std::array<std::uint8_t, 8>& identifier) : identifier_(identifier) {}

    // take applies an advertisement received at `now` (at most 16
    // addresses and 8 DNS servers are kept; more are left out); true when the
    // addresses or the DNS servers changed. An address's valid lifetime is
    // updated as RFC 4862 5.5.3 (e) says: a lifetime under two hours
    // shortens an address only down to two hours, so one forged
    // advertisement cannot take it away at once.
    bool take(const RouterAdvertisement& ra, TimePoint now);

    // expire drops what has outlived its lifetime; true when anything went.
    bool expire(TimePoint now);

    // "2001:db8:1:0:211:22ff:fe33:4455/64", in the order they came.
    std::vector<std::string> addresses() const;
    // "2001:db8:1::53", in the order they came, without duplicates.
    std::vector<std::string> dnsServers() const;

private:
    struct Timed {
        IPv6Address address{};
        TimePoint until;
        bool forever = false;
    };
    std::array<std::uint8_t, 8> identifier_;
    std::vector<Timed> addresses_;
    std::vector<Timed> dns_;
};

} // namespace tavro

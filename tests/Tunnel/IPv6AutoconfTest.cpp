/*
 * Checks how router advertisements become the IPv6 addresses and DNS servers of a device, and how
 * these go away again. Hand-built advertisements go in through take, and time moves only by the
 * time points passed to take and expire, so no test has to wait. Both calls answer whether the
 * visible lists changed, which is checked beside the lists themselves. An entry's end is counted
 * from the advertisement that last set its lifetime, so the order and times of the calls decide
 * the expected results.
 */
#include "Tunnel/IPv6Autoconf.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using Prefix = RouterAdvertisement::Prefix;

constexpr std::array<std::uint8_t, 8> id{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
// The advertised /64 followed by id: the bytes 02 11 print as 211, since leading zeros are
// dropped. The single zero group stays as 0, because :: is not used for one group alone.
const std::string address = "2001:db8:1:0:211:22ff:fe33:4455/64";
// All bits set means a lifetime without end.
constexpr std::uint32_t forever = 0xFFFFFFFF;

// The preferred lifetime defaults to 0 so that it never exceeds the valid one, which would get the
// prefix ignored.
RouterAdvertisement advertising(std::uint32_t valid, std::uint32_t preferred = 0) {
    RouterAdvertisement ra;
    Prefix p;
    p.prefix = {0x20, 0x01, 0x0D, 0xB8, 0x00, 0x01};
    p.length = 64;
    p.onLink = p.autonomous = true;
    p.validLifetime = valid;
    p.preferredLifetime = preferred;
    ra.prefixes.push_back(p);
    return ra;
}

// `last` is the final byte of the server's address, so different values make different servers:
// 0x53 gives 2001:db8:1::53.
RouterAdvertisement dns(std::uint32_t lifetime, std::uint8_t last = 0x53) {
    RouterAdvertisement ra;
    ra.dns.push_back({lifetime, {{0x20, 0x01, 0x0D, 0xB8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}}});
    return ra;
}

TEST(IPv6Autoconf, AddressesAndDNSServersComeAndGoByTheirLifetimes) {
    const IPv6Autoconf::TimePoint t0{};
    IPv6Autoconf a(id);
    EXPECT_TRUE(a.take(advertising(3600), t0));
    EXPECT_FALSE(a.take(advertising(3600), t0 + 1s)) << "nothing new";
    EXPECT_EQ(a.addresses(), std::vector<std::string>{address});
    EXPECT_TRUE(a.take(dns(600), t0));
    EXPECT_TRUE(a.take(dns(600, 0x54), t0));
    EXPECT_FALSE(a.take(dns(900), t0)) << "a refresh changes nothing shown";
    EXPECT_EQ(a.dnsServers(), (std::vector<std::string>{"2001:db8:1::53", "2001:db8:1::54"}));
    EXPECT_TRUE(a.take(dns(0, 0x54), t0)) << "lifetime zero withdraws";
    EXPECT_EQ(a.dnsServers(), std::vector<std::string>{"2001:db8:1::53"});

    // The refresh with 900 seconds replaced the first 600, so the server is still there at 899 and
    // gone at exactly 900.
    EXPECT_FALSE(a.expire(t0 + 899s));
    EXPECT_TRUE(a.expire(t0 + 900s));
    EXPECT_EQ(a.dnsServers(), std::vector<std::string>{});
    // The repeated advertisement came at one second and renewed the 3600, which puts the address's
    // end at 3601.
    EXPECT_TRUE(a.expire(t0 + 3601s));
    EXPECT_EQ(a.addresses(), std::vector<std::string>{});
}

// RFC 4862 5.5.3 (e): a valid lifetime may be lengthened at will, but
// shortened only down to two hours, and not at all once two hours or less
// remain.
TEST(IPv6Autoconf, AnAdvertisementShortensAnAddressOnlyToTwoHours) {
    const IPv6Autoconf::TimePoint t0{};
    struct Case {
        const char* name;
        std::uint32_t first, second;
        // One second past the expected end, counted from t0. For 7201s the address must still be
        // there at 7199 and be gone at 7201, which brackets an end at 7200.
        std::chrono::seconds livesUntil;
    } cases[] = {
        {"lengthened", 3600, 7200, 7201s},
        {"zero with under two hours left is ignored", 3600, 0, 3601s},
        {"short with under two hours left is ignored", 3600, 60, 3601s},
        {"a day cut to two hours", 86400, 60, 7201s},
        {"for ever cut to two hours", forever, 0, 7201s},
        {"over two hours is taken", 86400, 10800, 10801s},
    };
    for (const Case& c : cases) {
        IPv6Autoconf a(id);
        ASSERT_TRUE(a.take(advertising(c.first), t0)) << c.name;
        a.take(advertising(c.second), t0);
        EXPECT_FALSE(a.expire(t0 + c.livesUntil - 2s)) << c.name;
        EXPECT_TRUE(a.expire(t0 + c.livesUntil)) << c.name;
    }
    IPv6Autoconf a(id);
    a.take(advertising(forever), t0);
    EXPECT_FALSE(a.expire(t0 + 1000h)) << "for ever";
}

TEST(IPv6Autoconf, OnlyAutonomousSixtyFourBitPrefixesFormAddresses) {
    IPv6Autoconf a(id);
    RouterAdvertisement ra = advertising(3600);
    ra.prefixes[0].autonomous = false;
    EXPECT_FALSE(a.take(ra, {}));
    // Built anew so that the length is the only thing wrong with it.
    ra = advertising(3600);
    ra.prefixes[0].length = 48;
    EXPECT_FALSE(a.take(ra, {}));
    EXPECT_FALSE(a.take(advertising(0), {})) << "valid lifetime zero forms nothing";
    EXPECT_FALSE(a.take(advertising(60, 120), {})) << "preferred past valid";
    EXPECT_EQ(a.addresses(), std::vector<std::string>{});
}

// A server's advertisements cannot fill the device: 16 addresses at most
// (the kernel's own limit per device) and 8 DNS servers.
TEST(IPv6Autoconf, WhatAnAdvertisementAddsIsBounded) {
    RouterAdvertisement ra;
    for (std::uint8_t i = 0; i < 40; ++i) {
        Prefix p = advertising(3600).prefixes[0];
        // Byte 7 is the last one inside the /64, so the 40 prefixes differ, from 2001:db8:1::/64
        // to 2001:db8:1:27::/64. Equal ones would only refresh a single address and never reach
        // the limit.
        p.prefix[7] = i;
        ra.prefixes.push_back(p);
        ra.dns.push_back(dns(600, i).dns[0]);
    }
    IPv6Autoconf a(id);
    EXPECT_TRUE(a.take(ra, {}));
    EXPECT_EQ(a.addresses().size(), 16u);
    EXPECT_EQ(a.dnsServers().size(), 8u);
}

} // namespace
} // namespace tavro

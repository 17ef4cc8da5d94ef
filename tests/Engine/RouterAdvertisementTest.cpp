// Router Advertisements as the server sends them through the tunnel. The
// packets were built with their checksums by a separate script, so a fault
// in the reader's checksum shows here.

#include "Engine/RouterAdvertisement.h"

#include "CaseName.h"
#include "Hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro {
namespace {

using test::hex;

IPv6Address address(const std::string& h) {
    const Bytes b = hex(h);
    IPv6Address a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

// From fe80::1 to ff02::1: router lifetime 1800 s; 2001:db8:1::/64 on-link
// and autonomous, valid 86400 s, preferred 14400 s; MTU 1400; RDNSS
// 2001:db8:1::53 for 600 s.
const std::string valid = "6000000000503afffe800000000000000000000000000001ff0200000000000000000000000000018600e5c5400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053";

TEST(RouterAdvertisement, ReadsRouterPrefixMTUAndDNS) {
    const auto ra = parseRouterAdvertisement(hex(valid));
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->router, address("fe80 0000 0000 0000 0000 0000 0000 0001"));
    EXPECT_EQ(ra->routerLifetime, 1800);
    ASSERT_EQ(ra->prefixes.size(), 1u);
    const auto& p = ra->prefixes[0];
    EXPECT_EQ(p.prefix, address("2001 0db8 0001 0000 0000 0000 0000 0000"));
    EXPECT_EQ(p.length, 64);
    EXPECT_TRUE(p.onLink);
    EXPECT_TRUE(p.autonomous);
    EXPECT_EQ(p.validLifetime, 86400u);
    EXPECT_EQ(p.preferredLifetime, 14400u);
    EXPECT_EQ(ra->mtu, 1400u);
    ASSERT_EQ(ra->dns.size(), 1u);
    EXPECT_EQ(ra->dns[0].lifetime, 600u);
    EXPECT_EQ(ra->dns[0].servers,
              std::vector<IPv6Address>{address("2001 0db8 0001 0000 0000 0000 0000 0053")});
}

struct RejectedCase {
    std::string name;
    std::string packet;
};

class NotARouterAdvertisement : public testing::TestWithParam<RejectedCase> {};

TEST_P(NotARouterAdvertisement, IsRefused) { EXPECT_FALSE(parseRouterAdvertisement(hex(GetParam().packet))); }

INSTANTIATE_TEST_SUITE_P(
    Packets, NotARouterAdvertisement,
    testing::Values(RejectedCase{"BadChecksum", "6000000000503afffe800000000000000000000000000001ff02000000000000000000000000000186001234400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053"},
                    // Only a router on the link itself sends with hop limit 255.
                    RejectedCase{"HopLimitBelow255", "6000000000503a40fe800000000000000000000000000001ff0200000000000000000000000000018600e5c5400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053"},
                    RejectedCase{"SourceNotLinkLocal", "6000000000503aff20010db8000000000000000000000001ff0200000000000000000000000000018600b68d400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053"},
                    RejectedCase{"OptionOfLengthZero", "6000000000203afffe800000000000000000000000000001ff0200000000000000000000000000018600259e40000708000000000000000005010000000005780500000000000000"},
                    RejectedCase{"OptionPastTheEnd", "6000000000203afffe800000000000000000000000000001ff0200000000000000000000000000018600119b40000708000000000000000005010000000005781903000000000000"},
                    RejectedCase{"NeighborSolicitation", "6000000000503afffe800000000000000000000000000001ff0200000000000000000000000000018700e4c5400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053"},
                    RejectedCase{"PayloadLengthPastThePacket", "6000000000583afffe800000000000000000000000000001ff0200000000000000000000000000018600e5c5400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db8000100000000000000000053"},
                    RejectedCase{"CutShort", "6000000000503afffe800000000000000000000000000001ff0200000000000000000000000000018600e5c5400007080000000000000000030440c000015180000038400000000020010db80001000000000000000000000501000000000578190300000000025820010db800010000"},
                    RejectedCase{"Empty", ""}),
    test::CaseName{});

// An RDNSS option without a server is no RDNSS option; the rest stands.
TEST(RouterAdvertisement, AnRDNSSOptionWithoutServersIsSkipped) {
    const auto ra = parseRouterAdvertisement(hex("6000000000383afffe800000000000000000000000000001ff02000000000000000000000000000186002082400007080000000000000000190100000000003c030440c000015180000038400000000020010db8000100000000000000000000"));
    ASSERT_TRUE(ra);
    EXPECT_TRUE(ra->dns.empty());
    EXPECT_EQ(ra->prefixes.size(), 1u);
}

struct SlaacCase {
    std::string name;
    RouterAdvertisement::Prefix prefix;
    std::optional<std::string> address;
};

class Slaac : public testing::TestWithParam<SlaacCase> {};

TEST_P(Slaac, FormsTheAddress) {
    const std::array<std::uint8_t, 8> id{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    const auto got = slaacAddress(GetParam().prefix, id);
    if (GetParam().address)
        EXPECT_EQ(got, address(*GetParam().address));
    else
        EXPECT_FALSE(got);
}

const IPv6Address doc = address("2001 0db8 0001 0000 0000 0000 0000 0000");
const IPv6Address fe80 = address("fe80 0000 0000 0000 0000 0000 0000 0000");

INSTANTIATE_TEST_SUITE_P(
    Prefixes, Slaac,
    testing::Values(SlaacCase{"Autonomous64", {doc, 64, true, true, 86400, 14400},
                              "2001 0db8 0001 0000 0211 22ff fe33 4455"},
                    SlaacCase{"NotAutonomous", {doc, 64, true, false, 86400, 14400}, std::nullopt},
                    SlaacCase{"NotA64", {doc, 48, true, true, 86400, 14400}, std::nullopt},
                    SlaacCase{"LinkLocal", {fe80, 64, true, true, 86400, 14400}, std::nullopt},
                    SlaacCase{"PreferredPastValid", {doc, 64, true, true, 100, 200}, std::nullopt},
                    SlaacCase{"ValidZero", {doc, 64, true, true, 0, 0}, std::nullopt}),
    test::CaseName{});

// From fe80::211:22ff:fe33:4455 to all routers, hop limit 255, ICMPv6 133;
// the checksum computed by a separate script.
TEST(RouterAdvertisement, RouterSolicitationAsSent) {
    const std::array<std::uint8_t, 8> id{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    EXPECT_EQ(routerSolicitation(id),
              hex("6000000000083afffe80000000000000021122fffe334455ff0200000000000000000000000000028500159e00000000"));
    EXPECT_TRUE(isRouterAdvertisement(hex(valid)));
    EXPECT_FALSE(isRouterAdvertisement(routerSolicitation(id)));
}

TEST(RouterAdvertisement, LinkLocalAddressCarriesTheIdentifier) {
    EXPECT_EQ(linkLocalAddress({0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55}),
              address("fe80 0000 0000 0000 0211 22ff fe33 4455"));
}

} // namespace
} // namespace tavro

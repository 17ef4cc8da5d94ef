#include "Tunnel/NetworkPlan.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(NetworkPlan, PrefixMasks) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0.0.0.0"},           {1, "128.0.0.0"},  {24, "255.255.255.0"}, {32, "255.255.255.255"},
        {33, "127.255.255.255"}, {63, "0.0.0.1"},    {64, "0.0.0.0"},       {-1, "0.0.0.0"}};
    for (auto [length, mask] : cases)
        EXPECT_EQ(prefixMask(length), mask) << length;
}

struct EntryCase {
    std::string entry;
    std::optional<IPv4Route> route; // what is installed
    std::string reason;             // why it is skipped, when it is
};

TEST(NetworkPlan, RouteEntries) {
    const EntryCase cases[] = {
        {"10.0.0.0/8", IPv4Route{"10.0.0.0", "255.0.0.0"}, ""},
        {"10.1.2.3", IPv4Route{"10.1.2.3", "255.255.255.255"}, ""},
        {"//10.0.0.0//+16/x", IPv4Route{"10.0.0.0", "255.255.0.0"}, ""},
        {"10.0.0.0/x", IPv4Route{"10.0.0.0", "255.255.255.255"}, ""},
        // Host bits set: the network is installed.
        {"10.1.2.3/8", IPv4Route{"10.0.0.0", "255.0.0.0"}, ""},
        {"192.168.77.200/26", IPv4Route{"192.168.77.192", "255.255.255.192"}, ""},
        // A zero or negative length is the whole address space.
        {"10.0.0.0/0", IPv4Route{"0.0.0.0", "0.0.0.0"}, ""},
        {"10.0.0.0/-3", IPv4Route{"0.0.0.0", "0.0.0.0"}, ""},
        {"10.0.0.0/33", std::nullopt, "mask 127.255.255.255 is not a prefix"},
        {"10.0.0.0/63", std::nullopt, "mask 0.0.0.1 is not a prefix"},
        {"fe80::/64", std::nullopt, "not an IPv4 address"},
        {"corp.example", std::nullopt, "not an IPv4 address"},
        {"10.0.0", std::nullopt, "not an IPv4 address"},
        {"10.0.0.0.0/8", std::nullopt, "not an IPv4 address"},
        {"10.0.0.256/32", std::nullopt, "not an IPv4 address"},
        {"010.0.0.0/8", std::nullopt, "not an IPv4 address"},
        {"10.0.0.1234", std::nullopt, "not an IPv4 address"},
        {" 10.0.0.0/8", std::nullopt, "not an IPv4 address"},
        {"fe80::/33", std::nullopt, "not an IPv4 address"},
    };
    for (const auto& c : cases) {
        const auto r = routeFromEntry(c.entry);
        ASSERT_TRUE(r) << c.entry;
        if (c.route) {
            ASSERT_TRUE(*r) << c.entry << ": " << r->error();
            EXPECT_EQ(**r, *c.route) << c.entry;
        } else {
            ASSERT_FALSE(*r) << c.entry;
            EXPECT_EQ(r->error(), c.reason) << c.entry;
        }
    }
    EXPECT_FALSE(routeFromEntry("///"));
    EXPECT_FALSE(routeFromEntry(""));
}

TEST(NetworkPlan, SkippedEntriesAreListedInOrder) {
    const NetworkSettings s = buildNetworkSettings(
        {.ip = "10.0.0.5", .dns = {}, .routes = {"10.1.2.3/8", "fe80::/64", "", "10.0.0.0/33", "172.16.0.0/12"},
         .remoteAddress = "203.0.113.9", .mtu = 1400, .dnsDomains = {}, .ipv6Identifier = {}, .ipv6Addresses = {}});
    EXPECT_EQ(s.includedRoutes,
              (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"172.16.0.0", "255.240.0.0"}}));
    EXPECT_EQ(s.skippedRoutes, (std::vector<SkippedRoute>{{"fe80::/64", "not a routable IPv6 prefix"},
                                                          {"10.0.0.0/33", "mask 127.255.255.255 is not a prefix"}}));

    // In full-tunnel mode the other entries are not used, so none is skipped.
    const NetworkSettings full = buildNetworkSettings({.ip = "10.0.0.5", .dns = {}, .routes = {"0.0.0.0/0", "corp"},
                                                       .remoteAddress = "203.0.113.9", .mtu = 1400, .dnsDomains = {},
                                                       .ipv6Identifier = {}, .ipv6Addresses = {}});
    EXPECT_TRUE(full.skippedRoutes.empty());
}

TEST(NetworkPlan, SplitTunnel) {
    const NetworkSettings s = buildNetworkSettings(
        {.ip = "10.0.0.5", .dns = {"10.0.0.1"}, .routes = {"10.0.0.0/8", "192.168.1.0/24"},
         .remoteAddress = "203.0.113.9", .mtu = 1400, .dnsDomains = {"corp.example"}, .ipv6Identifier = {}, .ipv6Addresses = {}});
    EXPECT_EQ(s.includedRoutes,
              (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}, {"192.168.1.0", "255.255.255.0"}}));
    EXPECT_EQ(s.excludedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
    ASSERT_TRUE(s.dns);
    EXPECT_EQ(s.dns->matchDomains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(s.dns->searchDomains, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(s.addresses, std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(s.subnetMasks, std::vector<std::string>{"255.255.255.255"});
}

TEST(NetworkPlan, FullTunnelAndNoDNS) {
    NetworkSettings s = buildNetworkSettings({.ip = "10.0.0.5", .dns = {"10.0.0.1"},
                                              .routes = {"0.0.0.0/0", "10.0.0.0/8"}, .remoteAddress = "203.0.113.9",
                                              .mtu = 1400, .dnsDomains = {}, .ipv6Identifier = {}, .ipv6Addresses = {}});
    EXPECT_EQ(s.includedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
    EXPECT_EQ(s.excludedRoutes, (std::vector<IPv4Route>{{"203.0.113.9", "255.255.255.255"}}));
    EXPECT_EQ(s.dns->matchDomains, std::vector<std::string>{""});
    EXPECT_TRUE(s.blockIPv6);
    s = buildNetworkSettings({.ip = "10.0.0.5", .dns = {}, .routes = {}, .remoteAddress = "10.0.0.5", .mtu = 1400,
                              .dnsDomains = {"corp"}, .ipv6Identifier = {}, .ipv6Addresses = {}});
    EXPECT_FALSE(s.dns);
    EXPECT_TRUE(s.includedRoutes.empty());
    EXPECT_EQ(s.excludedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
    EXPECT_FALSE(s.blockIPv6) << "a split tunnel leaves IPv6 alone";
}

// IPv6 carried: the device takes the link-local address of this end's
// identifier; a full tunnel routes IPv6 through it once the server's
// advertisements gave a global address, and blocks it until then.
TEST(NetworkPlan, IPv6FromTheServer) {
    NetworkPlan plan{.ip = "10.0.0.5", .dns = {}, .routes = {"0.0.0.0/0"}, .remoteAddress = "203.0.113.9",
                     .mtu = 1400, .dnsDomains = {},
                     .ipv6Identifier = std::array<std::uint8_t, 8>{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55},
                     .ipv6Addresses = {}};
    plan.ipv6DNS = {"2001:db8:1::53"};
    NetworkSettings s = buildNetworkSettings(plan);
    EXPECT_TRUE(s.blockIPv6) << "a link-local address alone reaches nothing beyond the link";
    EXPECT_EQ(s.ipv6, (IPv6Settings{{"fe80::211:22ff:fe33:4455/64"}, {}}));
    EXPECT_FALSE(s.dns) << "an advertised DNS server is of no use before IPv6 is carried";
    plan.ipv6Addresses = {"2001:db8:1::211:22ff:fe33:4455/64"};
    plan.dns = {"10.0.0.1"};
    s = buildNetworkSettings(plan);
    EXPECT_FALSE(s.blockIPv6);
    ASSERT_TRUE(s.dns);
    EXPECT_EQ(s.dns->servers, (std::vector<std::string>{"10.0.0.1", "2001:db8:1::53"}));
    EXPECT_EQ(s.ipv6,
              (IPv6Settings{{"fe80::211:22ff:fe33:4455/64", "2001:db8:1::211:22ff:fe33:4455/64"}, {"::/0"}}));
    plan.routes = {"10.0.0.0/8"};
    s = buildNetworkSettings(plan);
    EXPECT_FALSE(s.blockIPv6);
    EXPECT_EQ(s.ipv6, (IPv6Settings{{"fe80::211:22ff:fe33:4455/64", "2001:db8:1::211:22ff:fe33:4455/64"}, {}}));
}

// A split tunnel's IPv6 entries: through the device once IPv6 is carried,
// waiting unnamed while IPV6CP may still open, skipped once it will not.
TEST(NetworkPlan, SplitTunnelIPv6Entries) {
    const std::vector<std::string> routes = {"10.0.0.0/8", "2001:DB8:5::7/48", "2001:db8:9::1", "ff02::/16"};
    const std::array<std::uint8_t, 8> id{0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    const SkippedRoute multicast{"ff02::/16", "not a routable IPv6 prefix"};
    struct Case {
        const char* name;
        std::optional<std::array<std::uint8_t, 8>> identifier;
        std::vector<std::string> addresses;
        bool unavailable;
        std::vector<std::string> routes6;
        std::vector<SkippedRoute> skipped;
    } cases[] = {
        {"negotiating", std::nullopt, {}, false, {}, {multicast}},
        {"link-local only", id, {}, false, {}, {multicast}},
        {"carried", id, {"2001:db8:1::211:22ff:fe33:4455/64"}, false, {"2001:db8:5::/48", "2001:db8:9::1/128"},
         {multicast}},
        {"refused", std::nullopt, {}, true, {}, {{"2001:DB8:5::7/48", "the server does not carry IPv6"},
                                                 {"2001:db8:9::1", "the server does not carry IPv6"}, multicast}},
    };
    for (const Case& c : cases) {
        NetworkPlan plan;
        plan.ip = "10.0.0.5";
        plan.routes = routes;
        plan.remoteAddress = "203.0.113.9";
        plan.ipv6Identifier = c.identifier;
        plan.ipv6Addresses = c.addresses;
        plan.ipv6Unavailable = c.unavailable;
        const NetworkSettings s = buildNetworkSettings(plan);
        EXPECT_EQ(s.includedRoutes, (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}})) << c.name;
        EXPECT_EQ(s.skippedRoutes, c.skipped) << c.name;
        EXPECT_FALSE(s.blockIPv6) << c.name;
        EXPECT_EQ(s.ipv6 ? s.ipv6->includedRoutes : std::vector<std::string>{}, c.routes6) << c.name;
    }
}

TEST(NetworkPlan, IPv6RouteEntries) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"2001:db8::1/32", "2001:db8::/32"}, {"::/0", "::/0"}, {"2001:db8::1", "2001:db8::1/128"},
        {"2001:db8:0:0:8001::/65", "2001:db8:0:0:8000::/65"}, {"2001:db8::/129", std::nullopt},
        {"2001:db8::/-1", std::nullopt}, {"2001:db8::/x", std::nullopt}, {"10.0.0.0/8", std::nullopt},
        {"2001:db8::/32/1", std::nullopt}, {"2001:db8:::1", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [entry, expected] : cases)
        EXPECT_EQ(ipv6RouteFromEntry(entry), expected) << entry;
}

} // namespace
} // namespace tavro

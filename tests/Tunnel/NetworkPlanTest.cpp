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

TEST(NetworkPlan, RouteEntries) {
    EXPECT_EQ(routeFromEntry("10.0.0.0/8"), (IPv4Route{"10.0.0.0", "255.0.0.0"}));
    EXPECT_EQ(routeFromEntry("10.1.2.3"), (IPv4Route{"10.1.2.3", "255.255.255.255"}));
    EXPECT_EQ(routeFromEntry("//10.0.0.0//+16/x"), (IPv4Route{"10.0.0.0", "255.255.0.0"}));
    EXPECT_EQ(routeFromEntry("10.0.0.0/x"), (IPv4Route{"10.0.0.0", "255.255.255.255"}));
    EXPECT_EQ(routeFromEntry("///"), std::nullopt);
    EXPECT_EQ(routeFromEntry(""), std::nullopt);
}

TEST(NetworkPlan, SplitTunnel) {
    const NetworkSettings s = buildNetworkSettings(
        {.ip = "10.0.0.5", .dns = {"10.0.0.1"}, .routes = {"10.0.0.0/8", "192.168.1.0/24"},
         .remoteAddress = "203.0.113.9", .mtu = 1400, .dnsDomains = {"corp.example"}});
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
                                              .mtu = 1400, .dnsDomains = {}});
    EXPECT_EQ(s.includedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
    EXPECT_EQ(s.excludedRoutes, (std::vector<IPv4Route>{{"203.0.113.9", "255.255.255.255"}}));
    EXPECT_EQ(s.dns->matchDomains, std::vector<std::string>{""});
    s = buildNetworkSettings({.ip = "10.0.0.5", .dns = {}, .routes = {}, .remoteAddress = "10.0.0.5", .mtu = 1400,
                              .dnsDomains = {"corp"}});
    EXPECT_FALSE(s.dns);
    EXPECT_TRUE(s.includedRoutes.empty());
    EXPECT_EQ(s.excludedRoutes, (std::vector<IPv4Route>{{"0.0.0.0", "0.0.0.0"}}));
}

} // namespace
} // namespace tavro

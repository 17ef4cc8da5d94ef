// Which prefixes a run routes through its tunnel, and when the path monitor
// counts the network as available. Pure functions, no system.

#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/net/NetlinkPathMonitor.h"
#include "platform/net/RoutePlan.h"

#include <gtest/gtest.h>

#include <linux/rtnetlink.h>

#include <map>

namespace tavro {
namespace {

// An empty length means maskLength must refuse the text. That differs from 0, which is the valid
// length of 0.0.0.0.
struct MaskCase {
    const char* mask;
    std::optional<int> length;
};

TEST(RoutePlan, MaskLengthsOnlyForContiguousMasks) {
    const MaskCase cases[] = {
        {"0.0.0.0", 0},          {"128.0.0.0", 1},          {"255.255.255.0", 24},  {"255.255.255.255", 32},
        {"255.0.255.0", {}},     {"127.255.255.255", {}},   {"255.255.255", {}},    {"", {}},
        {"255.255.255.256", {}}, {" 255.255.255.0", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskLength(c.mask), c.length) << c.mask;
}

struct PrefixCase {
    const char* name;
    std::vector<IPv4Route> included;
    std::vector<std::string> prefixes;
    // Only the number is compared per case; the wording is checked for each notice in the loop.
    std::size_t notices;
};

TEST(RoutePlan, TunnelPrefixes) {
    const PrefixCase cases[] = {
        {"full tunnel", {{"0.0.0.0", "0.0.0.0"}}, {"0.0.0.0/1", "128.0.0.0/1"}, 0},
        {"any zero length", {{"10.0.0.0", "0.0.0.0"}}, {"0.0.0.0/1", "128.0.0.0/1"}, 0},
        {"host bits cleared", {{"10.1.2.3", "255.255.0.0"}}, {"10.1.0.0/16"}, 0},
        {"order kept, duplicates once",
         {{"192.168.1.7", "255.255.255.0"}, {"10.0.0.0", "255.0.0.0"}, {"192.168.1.0", "255.255.255.0"}},
         {"192.168.1.0/24", "10.0.0.0/8"},
         0},
        {"host route", {{"203.0.113.9", "255.255.255.255"}}, {"203.0.113.9/32"}, 0},
        {"not prefixes",
         {{"10.0.0.0", "127.255.255.255"}, {"example.org", "255.0.0.0"}, {"", ""}, {"10.0.0.1", "255.255.255.255"}},
         {"10.0.0.1/32"},
         3},
        {"none", {}, {}, 0},
    };
    for (const auto& c : cases) {
        const TunnelPrefixes t = tunnelPrefixes(c.included);
        std::vector<std::string> texts;
        for (const auto& p : t.prefixes)
            texts.push_back(prefixText(p));
        EXPECT_EQ(texts, c.prefixes) << c.name;
        EXPECT_EQ(t.notices.size(), c.notices) << c.name;
        for (const auto& n : t.notices)
            EXPECT_TRUE(n.starts_with("[!] route ") && n.ends_with(" not installed: not an IPv4 prefix")) << n;
    }
}

TEST(RoutePlan, RouteTexts) {
    EXPECT_EQ(routeText({0x0A000000, 8}, std::nullopt, "tavro0"), "10.0.0.0/8 via tavro0");
    EXPECT_EQ(routeText({0xC6336407, 32}, 0xC0000201, "eth0"), "198.51.100.7/32 via 192.0.2.1 dev eth0");
    // 198 is 11000110 in binary, so its top bit puts the address in the upper /1 half and outside
    // the lower one.
    EXPECT_TRUE(covers({0x80000000, 1}, 0xC6336407));
    EXPECT_FALSE(covers({0x00000000, 1}, 0xC6336407));
    EXPECT_TRUE(covers({0xC6336407, 32}, 0xC6336407));
}

TEST(RoutePlan, IPv6Covers) {
    struct Case {
        const char* prefix;
        const char* address;
        bool covered;
    };
    // The /45 cases end inside a byte: 45 is five whole bytes plus five bits. The sixth byte 0x08
    // starts with 00001, as 0x0f does, while 0x10 starts with 00010 and falls outside.
    const Case cases[] = {
        {"::/0", "2001:db8::7", true},
        {"::/1", "8000::1", false},
        {"8000::/1", "8000::1", true},
        {"2001:db8:7::/48", "2001:db8:7:ffff::1", true},
        {"2001:db8:7::/48", "2001:db8:8::1", false},
        {"2001:db8:8::/45", "2001:db8:f::1", true}, // within a byte: 8..f share its first five bits
        {"2001:db8:8::/45", "2001:db8:10::1", false},
        {"2001:db8::7/128", "2001:db8::7", true},
        {"2001:db8::7/128", "2001:db8::6", false},
        {"2001:db8::7/64", "2001:db8::1", true}, // the prefix's host bits count for nothing
    };
    for (const Case& c : cases) {
        const auto prefix = parseIPv6Prefix(c.prefix);
        const auto address = parseIPv6(c.address);
        // Both optionals are dereferenced below, so a text that fails to parse has to end the test
        // here.
        ASSERT_TRUE(prefix && address) << c.prefix << " " << c.address;
        EXPECT_EQ(covers(*prefix, *address), c.covered) << c.prefix << " " << c.address;
    }
    EXPECT_FALSE(parseIPv6("fe80::1%eth0")) << "a zone is not part of the address";
    EXPECT_FALSE(parseIPv6("2001:db8::/64"));
    EXPECT_FALSE(parseIPv6("198.51.100.7"));
    // A prefix text without a slash stands for the single address, hence /128.
    EXPECT_EQ(ipv6RouteText(*parseIPv6Prefix("2001:db8::7"), parseIPv6("fe80::1"), "eth0"),
              "2001:db8::7/128 via fe80::1 dev eth0");
    EXPECT_EQ(ipv6RouteText(*parseIPv6Prefix("::/1"), std::nullopt, "tavro0"), "::/1 via tavro0");
}

// The destination is left as KernelRoute sets it, and the verdict test relies on that being the
// default route. The flags are the RTNH_F_ bits of the single next hop.
KernelRoute defaultVia(int ifindex, unsigned flags = 0) {
    KernelRoute r;
    r.table = RT_TABLE_MAIN;
    r.type = RTN_UNICAST;
    r.hops = {{ifindex, 0xC0000201, flags}};
    return r;
}

struct PathCase {
    const char* name;
    std::vector<KernelRoute> routes;
    bool satisfied;
};

TEST(PathVerdict, AnOutsideDefaultRouteThatIsUp) {
    // These names stand in for the system's interfaces. Index 9 is left out on purpose, for a
    // route whose device has gone.
    const std::map<int, std::string> names = {{2, "eth0"}, {3, "tavro0"}, {4, "tavro1"}, {5, "wlan0"},
                                                {6, "tavro-veth"}};
    // Takes the route by value, so each case changes one field of its own copy.
    auto other = [](KernelRoute r, auto change) {
        change(r);
        return r;
    };
    // The first hop goes through tavro0 and cannot satisfy the path, so the verdict rests on the
    // second hop, wlan0, being up or down.
    KernelRoute multipath = defaultVia(3);
    multipath.hops.push_back({5, std::nullopt, 0});
    KernelRoute multipathDown = defaultVia(3);
    multipathDown.hops.push_back({5, std::nullopt, RTNH_F_LINKDOWN});

    const PathCase cases[] = {
        {"default via eth0", {defaultVia(2)}, true},
        {"no routes", {}, false},
        {"only through our tunnels", {defaultVia(3), defaultVia(4)}, false},
        {"link down", {defaultVia(2, RTNH_F_LINKDOWN)}, false},
        {"dead next hop", {defaultVia(2, RTNH_F_DEAD)}, false},
        {"not the default route", {other(defaultVia(2), [](KernelRoute& r) { r.destination = {0, 1}; })}, false},
        {"another table", {other(defaultVia(2), [](KernelRoute& r) { r.table = 100; })}, false},
        {"not unicast", {other(defaultVia(2), [](KernelRoute& r) { r.type = RTN_BLACKHOLE; })}, false},
        {"device gone", {defaultVia(9)}, false},
        {"multipath with one outside hop", {multipath}, true},
        {"multipath whose outside hop is down", {multipathDown}, false},
        {"one of several", {defaultVia(3), defaultVia(2, RTNH_F_LINKDOWN), defaultVia(5)}, true},
        {"a device whose name only starts like ours", {defaultVia(6)}, true},
    };
    for (const auto& c : cases) {
        // An index without a name gives nullopt, and a hop through it must not count as a way out.
        const bool satisfied = outsideDefaultRoute(c.routes, [&](int ifindex) -> std::optional<std::string> {
            auto it = names.find(ifindex);
            if (it == names.end())
                return std::nullopt;
            return it->second;
        });
        EXPECT_EQ(satisfied, c.satisfied) << c.name;
    }
}

TEST(TunnelDeviceName, PrefixAndNumberOnly) {
    // Digits must follow the prefix and run to the end of the name: none at all, a trailing letter
    // or anything before the prefix makes it someone else's device.
    for (const char* ours : {"tavro0", "tavro12"})
        EXPECT_TRUE(isTunnelDeviceName(ours)) << ours;
    for (const char* other : {"tavro", "tavro-dcli", "tavro0x", "xtavro0", "eth0", ""})
        EXPECT_FALSE(isTunnelDeviceName(other)) << other;
}

} // namespace
} // namespace tavro

// The ruleset of the switch that blocks traffic outside the tunnel, as the
// text handed to nftables. Pure, no system; OutsideBlockRootTest has nft
// take it.

#include "platform/net/OutsideRuleset.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// Compared as one exact text, because nft takes rules in order: the accepts must stand above the
// two closing rejects, and the chain policy is accept, so those rejects do the blocking. The
// delete before the definition empties a table left from an earlier load, so rules don't pile up.
TEST(OutsideRuleset, WholeRulesetForOneServer) {
    EXPECT_EQ(outsideRuleset({{"198.51.100.7", 443}}, false),
              "add table inet sstp_tavro\n"
              "delete table inet sstp_tavro\n"
              "table inet sstp_tavro {\n"
              "\tchain output {\n"
              "\t\ttype filter hook output priority filter; policy accept;\n"
              "\t\toifname \"lo\" accept\n"
              "\t\toifname \"tavro*\" accept\n"
              "\t\tip daddr . tcp dport { 198.51.100.7 . 443 } accept\n"
              "\t\tudp sport 68 udp dport 67 accept\n"
              "\t\tudp sport 546 udp dport 547 accept\n"
              "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n"
              "\t\tmeta l4proto tcp reject with tcp reset\n"
              "\t\treject with icmpx admin-prohibited\n"
              "\t}\n"
              "\tchain forward {\n"
              "\t\ttype filter hook forward priority filter; policy accept;\n"
              "\t\toifname \"tavro*\" accept\n"
              "\t\tiifname \"tavro*\" ct state established,related accept\n"
              "\t\tmeta l4proto tcp reject with tcp reset\n"
              "\t\treject with icmpx admin-prohibited\n"
              "\t}\n"
              "}\n");
}

// One row of the table below. Both lists are searched as substrings of the whole ruleset, so an
// entry may be part of a rule, or span a line break to pin the order of two rules.
struct Case {
    const char* name;
    std::vector<LinkEndpoint> endpoints;
    bool local;
    std::vector<std::string> present; // lines the ruleset has
    std::vector<std::string> absent;  // texts it must not have
    // Last and defaulted, so that only the row about DNS has to set it.
    bool dns = false;
};

TEST(OutsideRuleset, Cases) {
    const std::string local4 = "ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } accept";
    const std::string local6 = "ip6 daddr { fe80::/10, fc00::/7 } accept";
    // The IPv6 row passes 2001:DB8:0:0::7 and expects 2001:db8::7, so the address must be
    // rewritten and not copied. The last row joins the end of one rule to the start of the next,
    // which fails if anything comes between them.
    const Case cases[] = {
        {"without the lookup window nothing but the exceptions", {}, false, {"reject with icmpx admin-prohibited"},
         {"ip daddr .", "ip6 daddr .", "10.0.0.0/8", "dport 53"}},
        {"every address a name resolved to, each with its port",
         {{"192.0.2.1", 443}, {"192.0.2.9", 8443}},
         false,
         {"ip daddr . tcp dport { 192.0.2.1 . 443, 192.0.2.9 . 8443 } accept"},
         {"ip6 daddr ."}},
        {"IPv6 endpoints in their own rule, written canonically",
         {{"2001:DB8:0:0::7", 443}, {"192.0.2.1", 443}},
         false,
         {"ip6 daddr . tcp dport { 2001:db8::7 . 443 } accept", "ip daddr . tcp dport { 192.0.2.1 . 443 } accept"},
         {}},
        {"local networks only when allowed", {{"192.0.2.1", 443}}, true, {local4, local6}, {}},
        {"DNS only while a name is looked up", {}, false, {"meta l4proto { tcp, udp } th dport 53 accept"}, {}, true},
        {"local networks come before the rejects", {}, true, {local4 + "\n\t\tip6", "accept\n\t\tmeta l4proto tcp reject"},
         {}},
    };
    for (const Case& c : cases) {
        const auto r = outsideRuleset(c.endpoints, c.local, c.dns);
        // An assertion, since `r` is dereferenced below; a refused row ends the whole test.
        ASSERT_TRUE(r) << c.name;
        for (const std::string& line : c.present)
            EXPECT_NE(r->find(line), std::string::npos) << c.name << ": no " << line << " in\n" << *r;
        for (const std::string& text : c.absent)
            EXPECT_EQ(r->find(text), std::string::npos) << c.name << ": " << text << " in\n" << *r;
        // Checked here for each row without local networks, so the rows needn't list the IPv6
        // ranges as absent.
        if (!c.local) {
            EXPECT_EQ(r->find(local6), std::string::npos) << c.name;
        }
    }
}

TEST(OutsideRuleset, RefusesAnythingButAnAddress) {
    // The text goes into nft's parser; a name or injected syntax must never.
    for (const char* address : {"", "server.example", "192.0.2.1 } accept; #", "192.0.2.1/24", "::1%eth0",
                                "010.0.0.1", "1.2.3"})
        EXPECT_FALSE(outsideRuleset({{"192.0.2.1", 443}, {address, 443}}, false)) << address;
}

// Deleting a missing table is an error in nft, while adding an existing one is not; the add first
// lets the same text work in both states.
TEST(OutsideRuleset, RemovalTakesAnAbsentTableToo) {
    EXPECT_EQ(outsideRulesetRemoval(), "add table inet sstp_tavro\ndelete table inet sstp_tavro\n");
}

} // namespace
} // namespace tavro

#include "Tunnel/ProviderConfig.h"

#include "Shared/ConfigurationLimits.h"

#include "CaseName.h"
#include "TestPKI.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using nlohmann::json;

json bytes(const Bytes& b) { return json::binary(std::vector<std::uint8_t>(b)); }

struct IntakeCase {
    std::string name;
    json dict;
    std::function<void(const std::optional<ProviderSettings>&)> check;
    friend void PrintTo(const IntakeCase& c, std::ostream* os) { *os << c.name; }
};

class Intake : public testing::TestWithParam<IntakeCase> {};

TEST_P(Intake, Reads) { GetParam().check(readProviderConfiguration(GetParam().dict)); }

const Bytes caDER = test::TestPKI::withSubject({{"CN", "Tavro Pinned CA"}}).der();

INSTANTIATE_TEST_SUITE_P(
    Dictionaries, Intake,
    testing::Values(
        IntakeCase{"OnlyServerTakesDefaults", {{"server", "vpn.example.org"}},
                   [](const auto& s) {
                       ASSERT_TRUE(s);
                       EXPECT_EQ(s->serverHost, "vpn.example.org");
                       EXPECT_EQ(s->serverPort, 443);
                       EXPECT_EQ(s->cfg.username, "");
                       EXPECT_EQ(s->cfg.hashUser, "");
                       EXPECT_EQ(s->cfg.password, "");
                       EXPECT_EQ(s->cfg.routes, std::vector<std::string>{"0.0.0.0/0"});
                       EXPECT_EQ(s->cfg.mtu, 1400);
                       EXPECT_FALSE(s->insecureTLS);
                       EXPECT_TRUE(s->caCerts.empty());
                       EXPECT_TRUE(s->dnsDomains.empty());
                       EXPECT_EQ(s->holdtime, 35);
                       EXPECT_TRUE(s->autoReconnect);
                       EXPECT_FALSE(s->updateRequired);
                       EXPECT_EQ(s->profileId, "");
                       EXPECT_FALSE(s->blockOutside);
                       EXPECT_FALSE(s->allowLocalNetworks);
                   }},
        IntakeCase{"NoServer", {{"port", 443}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ServerNotText", {{"server", 1}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"NotADictionary", json::array({"server"}), [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"EmptyServerAccepted", {{"server", ""}}, [](const auto& s) { ASSERT_TRUE(s); }},
        IntakeCase{"EveryKey",
                   {{"server", "h"}, {"port", 8443}, {"username", "CORP\\alice"}, {"hashUser", "alice"},
                    {"password", "pw"}, {"routes", {"10.0.0.0/8"}}, {"mtu", 1350}, {"insecureTLS", true},
                    {"dnsDomains", {"corp"}}, {"holdtime", 10}, {"autoReconnect", false}, {"profileId", "P"},
                    {"updateRequired", true}, {"blockOutside", true}, {"allowLocalNetworks", true}},
                   [](const auto& s) {
                       ASSERT_TRUE(s);
                       EXPECT_EQ(s->serverPort, 8443);
                       EXPECT_EQ(s->cfg.username, "CORP\\alice");
                       EXPECT_EQ(s->cfg.hashUser, "alice");
                       EXPECT_EQ(s->cfg.password, "pw");
                       EXPECT_EQ(s->cfg.routes, std::vector<std::string>{"10.0.0.0/8"});
                       EXPECT_EQ(s->cfg.mtu, 1350);
                       EXPECT_TRUE(s->insecureTLS);
                       EXPECT_EQ(s->dnsDomains, std::vector<std::string>{"corp"});
                       EXPECT_EQ(s->holdtime, 10);
                       EXPECT_FALSE(s->autoReconnect);
                       EXPECT_EQ(s->profileId, "P");
                       EXPECT_TRUE(s->updateRequired);
                       EXPECT_TRUE(s->blockOutside);
                       EXPECT_TRUE(s->allowLocalNetworks);
                   }},
        IntakeCase{"WrongTypesCountAsAbsent",
                   {{"server", "h"}, {"port", "8443"}, {"username", 5}, {"routes", "10.0.0.0/8"}, {"mtu", 1350.0},
                    {"insecureTLS", 1}, {"dnsDomains", {"corp", 7}}, {"autoReconnect", "false"},
                    {"profileId", json::binary({1})}, {"updateRequired", "true"}, {"blockOutside", 1},
                    {"allowLocalNetworks", "true"}},
                   [](const auto& s) {
                       ASSERT_TRUE(s);
                       EXPECT_EQ(s->serverPort, 443);
                       EXPECT_EQ(s->cfg.username, "");
                       EXPECT_EQ(s->cfg.routes, std::vector<std::string>{"0.0.0.0/0"});
                       EXPECT_EQ(s->cfg.mtu, 1400);
                       EXPECT_FALSE(s->insecureTLS);
                       EXPECT_TRUE(s->dnsDomains.empty());
                       EXPECT_TRUE(s->autoReconnect);
                       EXPECT_EQ(s->profileId, "");
                       EXPECT_FALSE(s->updateRequired);
                       EXPECT_FALSE(s->blockOutside);
                       EXPECT_FALSE(s->allowLocalNetworks);
                   }},
        IntakeCase{"OldPasswordKey", {{"server", "h"}, {"пароль", "старый"}},
                   [](const auto& s) { EXPECT_EQ(s->cfg.password, "старый"); }},
        IntakeCase{"PasswordWinsOverOldKey", {{"server", "h"}, {"пароль", "старый"}, {"password", "new"}},
                   [](const auto& s) { EXPECT_EQ(s->cfg.password, "new"); }},
        IntakeCase{"OldKeyNotText", {{"server", "h"}, {"пароль", 1}},
                   [](const auto& s) { EXPECT_EQ(s->cfg.password, ""); }},
        IntakeCase{"HashUserFallsBackToUsername", {{"server", "h"}, {"username", "bob"}},
                   [](const auto& s) { EXPECT_EQ(s->cfg.hashUser, "bob"); }},
        IntakeCase{"NegativeHoldtime", {{"server", "h"}, {"holdtime", -5}},
                   [](const auto& s) { EXPECT_EQ(s->holdtime, 0); }},
        IntakeCase{"TextualHoldtime", {{"server", "h"}, {"holdtime", "5"}},
                   [](const auto& s) { EXPECT_EQ(s->holdtime, 35); }},
        IntakeCase{"PortLimits", {{"server", "h"}, {"port", 65535}},
                   [](const auto& s) { EXPECT_EQ(s->serverPort, 65535); }},
        IntakeCase{"PortTooLarge", {{"server", "h"}, {"port", 65536}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"PortNegative", {{"server", "h"}, {"port", -1}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"PortHuge", {{"server", "h"}, {"port", std::uint64_t{1} << 63}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"MtuSmallest", {{"server", "h"}, {"mtu", 68}}, [](const auto& s) { EXPECT_EQ(s->cfg.mtu, 68); }},
        IntakeCase{"MtuLargestOneDataPacketCarries", {{"server", "h"}, {"mtu", 4087}},
                   [](const auto& s) { EXPECT_EQ(s->cfg.mtu, 4087); }},
        IntakeCase{"MtuBelowIPv4Minimum", {{"server", "h"}, {"mtu", 67}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"MtuWrapsTheSSTPLength", {{"server", "h"}, {"mtu", 4088}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"MtuNegative", {{"server", "h"}, {"mtu", -1400}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"MtuHuge", {{"server", "h"}, {"mtu", std::uint64_t{1} << 63}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"CaCertsGarbageDropped",
                   {{"server", "h"}, {"caCerts", {bytes({1, 2, 3}), bytes(caDER)}}},
                   [](const auto& s) {
                       ASSERT_EQ(s->caCerts.size(), 1u);
                       EXPECT_EQ(s->caCerts[0], caDER);
                   }},
        IntakeCase{"CaCertsNotBytes", {{"server", "h"}, {"caCerts", {"MIIB..."}}},
                   [](const auto& s) { EXPECT_TRUE(s->caCerts.empty()); }},
        IntakeCase{"EmptyRoutesStayEmpty", {{"server", "h"}, {"routes", json::array()}},
                   [](const auto& s) { EXPECT_TRUE(s->cfg.routes.empty()); }},
        IntakeCase{"NoProxyByDefault", {{"server", "h"}}, [](const auto& s) { EXPECT_FALSE(s->proxy); }},
        IntakeCase{"EmptyProxyHostIsNoProxy", {{"server", "h"}, {"proxyHost", ""}, {"proxyPort", "x"}},
                   [](const auto& s) { EXPECT_FALSE(s->proxy); }},
        IntakeCase{"ProxyEveryKey",
                   {{"server", "vpn.example.org"}, {"proxyHost", "proxy.corp"}, {"proxyPort", 3128},
                    {"proxyUser", "alice"}, {"proxyPassword", "s3cret"}},
                   [](const auto& s) {
                       ASSERT_TRUE(s && s->proxy);
                       EXPECT_EQ(s->proxy->endpoint(), "proxy.corp:3128");
                       EXPECT_EQ(s->proxy->user, "alice");
                       EXPECT_EQ(s->proxy->password, "s3cret");
                   }},
        IntakeCase{"ProxyIPv6", {{"server", "h"}, {"proxyHost", "2001:db8::1"}, {"proxyPort", 8080}},
                   [](const auto& s) { EXPECT_EQ(s->proxy->endpoint(), "[2001:db8::1]:8080"); }},
        IntakeCase{"ProxyWithoutPort", {{"server", "h"}, {"proxyHost", "p"}}, [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyPortZero", {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 0}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyPortTooLarge", {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 65536}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyPortText", {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", "3128"}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        // Both names go into the CONNECT request as they are.
        IntakeCase{"ProxyHostInjects", {{"server", "h"}, {"proxyHost", "p\r\nX: y"}, {"proxyPort", 1}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ServerInjectsThroughProxy",
                   {{"server", "h HTTP/1.1\r\nX-A: b"}, {"proxyHost", "p"}, {"proxyPort", 1}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"EmptyServerThroughProxy", {{"server", ""}, {"proxyHost", "p"}, {"proxyPort", 1}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyUserWithColon", {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 1}, {"proxyUser", "a:b"}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyPasswordWithNewline",
                   {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 1}, {"proxyUser", "a"}, {"proxyPassword", "x\ny"}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyPasswordWithoutUser",
                   {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 1}, {"proxyPassword", "pw"}},
                   [](const auto& s) { EXPECT_FALSE(s); }},
        IntakeCase{"ProxyUserWithoutPassword",
                   {{"server", "h"}, {"proxyHost", "p"}, {"proxyPort", 1}, {"proxyUser", "a"}},
                   [](const auto& s) { EXPECT_EQ(s->proxy->password, ""); }}),
    test::CaseName{});

// Names reach log lines: each is taken up to its bound, and one byte more
// makes the configuration a bad one.
struct NameBound {
    std::string name;
    std::function<void(json& dict, std::size_t length)> set;
    std::size_t bound;
    friend void PrintTo(const NameBound& c, std::ostream* os) { *os << c.name; }
};

class NameBounds : public testing::TestWithParam<NameBound> {};

TEST_P(NameBounds, BeyondTheBoundIsABadConfiguration) {
    const NameBound& c = GetParam();
    json dict{{"server", "vpn.example.org"}, {"username", "alice"}};
    c.set(dict, c.bound);
    EXPECT_TRUE(readProviderConfiguration(dict)) << "at the bound";
    c.set(dict, c.bound + 1);
    EXPECT_FALSE(readProviderConfiguration(dict)) << "beyond the bound";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameBounds,
    testing::Values(
        NameBound{"Server", [](json& d, std::size_t n) { d["server"] = std::string(n, 'h'); }, limits::serverNameBytes},
        NameBound{"UserName", [](json& d, std::size_t n) { d["username"] = std::string(n, 'u'); },
                  limits::userNameBytes},
        // Without its own "hashUser" the user name is the hash user too.
        NameBound{"HashUser", [](json& d, std::size_t n) { d["hashUser"] = std::string(n, 'u'); },
                  limits::userNameBytes},
        NameBound{"RouteEntry",
                  [](json& d, std::size_t n) { d["routes"] = {"10.0.0.0/8", std::string(n, '1')}; },
                  limits::routeEntryBytes},
        NameBound{"DNSDomain", [](json& d, std::size_t n) { d["dnsDomains"] = {"corp", std::string(n, 'd')}; },
                  limits::domainNameBytes},
        NameBound{"ProxyHost",
                  [](json& d, std::size_t n) {
                      d["proxyHost"] = std::string(n, 'p');
                      d["proxyPort"] = 3128;
                  },
                  limits::serverNameBytes},
        NameBound{"ProxyUser",
                  [](json& d, std::size_t n) {
                      d["proxyHost"] = "p";
                      d["proxyPort"] = 3128;
                      d["proxyUser"] = std::string(n, 'u');
                  },
                  limits::userNameBytes},
        NameBound{"ProxyPassword",
                  [](json& d, std::size_t n) {
                      d["proxyHost"] = "p";
                      d["proxyPort"] = 3128;
                      d["proxyUser"] = "u";
                      d["proxyPassword"] = std::string(n, 'w');
                  },
                  limits::proxyPasswordBytes}),
    test::CaseName{});

// A name in a value of the wrong type counts as absent, so no bound applies.
TEST(NameBounds, DoNotApplyToValuesThatCountAsAbsent) {
    const json dict{{"server", "h"}, {"username", json::binary(Bytes(4096, 'u'))}, {"routes", std::string(4096, 'r')}};
    EXPECT_TRUE(readProviderConfiguration(dict));
}

} // namespace
} // namespace tavro

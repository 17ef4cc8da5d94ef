#include "platform/TunnelConfiguration.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <set>

namespace tavro {
namespace {

using json = nlohmann::json;

TunnelConfiguration sample() {
    TunnelConfiguration c;
    c.id = "0f8e4c2a-9b1d-4e7f-8a3c-5d6e7f809a1b";
    c.ownerUid = 1000;
    c.description = "Office";
    c.enabled = true;
    c.onDemandEnabled = true;
    c.onDemandRules = json::array({json{{"action", "connect"}, {"interfaceTypeMatch", 1}}});
    c.providerBundleIdentifier = "com.example.tavro.Tunnel";
    c.serverAddress = "vpn.example.net";
    c.providerConfiguration = json{
        {"server", "vpn.example.net"},
        {"port", 443},
        {"mtu", -1},
        {"insecureTLS", false},
        {"password", "p"},
        {"caCerts", json::array({json::binary({0x30, 0x82, 0x01}), json::binary({})})},
        {"routes", json::array({"0.0.0.0/0"})},
        {"empty", json::array()},
    };
    return c;
}

TEST(TunnelConfiguration, StoredFormKeepsEveryFieldAndValueType) {
    const TunnelConfiguration c = sample();
    auto back = decodeStoredConfiguration(encodeStoredConfiguration(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    const json& pc = *back->providerConfiguration;
    EXPECT_TRUE(pc["port"].is_number_integer());
    EXPECT_TRUE(pc["insecureTLS"].is_boolean());
    EXPECT_TRUE(pc["caCerts"][0].is_binary());
    EXPECT_TRUE(pc["routes"][0].is_string());
}

TEST(TunnelConfiguration, WireFormLeavesTheOwnerOut) {
    const json map = configurationToJson(sample());
    EXPECT_FALSE(map.contains("owner"));
    EXPECT_FALSE(map.contains("ownerUid"));
    auto back = configurationFromJson(map);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ownerUid, 0u);
}

struct BadField {
    std::string name;
    json map;
    std::string reason; // part of the expected reason

    friend void PrintTo(const BadField& b, std::ostream* os) { *os << b.name; }
};

class ConfigurationFromJson : public testing::TestWithParam<BadField> {};

TEST_P(ConfigurationFromJson, RefusesWrongTypes) {
    auto r = configurationFromJson(GetParam().map);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(GetParam().reason), std::string::npos) << r.error();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationFromJson,
    testing::Values(
        BadField{"not_a_map", json::array(), "not a map"},
        BadField{"id_number", json{{"id", 5}}, "\"id\""},
        BadField{"id_traversal", json{{"id", "../../etc/passwd"}}, "not a configuration id"},
        BadField{"id_upper_case", json{{"id", "0F8E4C2A-9B1D-4E7F-8A3C-5D6E7F809A1B"}}, "not a configuration id"},
        BadField{"description_bool", json{{"description", true}}, "\"description\""},
        BadField{"enabled_text", json{{"enabled", "yes"}}, "\"enabled\""},
        BadField{"enabled_integer", json{{"enabled", 1}}, "\"enabled\""},
        BadField{"on_demand_text", json{{"onDemandEnabled", "false"}}, "\"onDemandEnabled\""},
        BadField{"rules_map", json{{"onDemandRules", json::object()}}, "\"onDemandRules\""},
        BadField{"bundle_bytes", json{{"providerBundleIdentifier", json::binary({1})}}, "providerBundleIdentifier"},
        BadField{"server_integer", json{{"serverAddress", 1}}, "\"serverAddress\""},
        BadField{"provider_array", json{{"providerConfiguration", json::array()}}, "not a map"},
        BadField{"provider_float", json{{"providerConfiguration", json{{"mtu", 1400.5}}}}, "\"mtu\""},
        BadField{"provider_null_value", json{{"providerConfiguration", json{{"port", nullptr}}}}, "\"port\""},
        BadField{"provider_nested_map", json{{"providerConfiguration", json{{"x", json::object()}}}}, "\"x\""},
        BadField{"provider_array_of_maps",
                 json{{"providerConfiguration", json{{"routes", json::array({json::object()})}}}}, "\"routes\""}),
    test::CaseName{});

TEST(TunnelConfiguration, AbsentFieldsKeepTheirDefaults) {
    auto r = configurationFromJson(json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, TunnelConfiguration{});
}

TEST(TunnelConfiguration, StoredFormRefusesDamage) {
    const Bytes good = encodeStoredConfiguration(sample());
    for (std::size_t cut = 0; cut < good.size(); cut += 7) {
        auto r = decodeStoredConfiguration(ByteView(good).first(cut));
        EXPECT_FALSE(r) << "accepted the first " << cut << " bytes";
    }
    TunnelConfiguration noId = sample();
    noId.id.clear();
    EXPECT_FALSE(decodeStoredConfiguration(encodeStoredConfiguration(noId)));
}

TEST(TunnelConfiguration, NewIdsAreDistinctConfigurationIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = newConfigurationId();
        EXPECT_TRUE(isConfigurationId(id)) << id;
        EXPECT_EQ(id[14], '4') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace tavro

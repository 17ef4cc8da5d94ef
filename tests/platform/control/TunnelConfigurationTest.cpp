/*
 * Checks that a tunnel configuration survives its two conversions, the stored CBOR form and the
 * JSON wire form, and that bad input to either is refused with a reason. Nearly every test starts
 * from sample(), converts it, and compares the result or the error text. Two parameterized suites
 * do the bulk of the refusals: one feeds maps with a single wrong field, the other changes one
 * field of a good map to sit on a limit and then one step past it. The remaining tests cover the
 * size limit of the stored form, wiping the password in memory, defaults, truncated data and the
 * making of ids.
 */
#include "platform/control/TunnelConfiguration.h"

#include "Shared/ConfigurationLimits.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include "Shared/Wipe.h"

#include <functional>
#include <set>

namespace tavro {
namespace {

using json = nlohmann::json;

// The "values" row of the bounds table counts what is in here: 8 provider keys, 2 certificates and
// 3 values in onDemandRules (the rule's map and its two entries). Adding or removing one shifts
// that row's arithmetic, so change both together.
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
    // One entry for each kind of value that could lose its type or vanish on the way: a negative
    // integer, a boolean that is false, binary data, an empty binary and an empty array.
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
    // A full round trip. The equality below covers the fields as a whole; the type checks after it
    // are there because nlohmann's json compares numbers of different kinds by value, so 443 and
    // 443.0 would count as equal.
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
    TunnelConfiguration c = sample();
    c.ownerName = "alice";
    // ownerUid is 1000 and ownerName "alice" at this point, so a leak of either has something to
    // show. The search through the dumped text catches the name under whatever key it might
    // appear.
    const json map = configurationToJson(c);
    EXPECT_FALSE(map.contains("owner"));
    EXPECT_FALSE(map.contains("ownerUid"));
    EXPECT_EQ(map.dump().find("alice"), std::string::npos);
    auto back = configurationFromJson(map);
    ASSERT_TRUE(back) << back.error();
    // Read back from the wire, the owner has the defaults, uid 0 and no name, and not the values
    // the map was made from. A caller has to fill in the owner itself after configurationFromJson.
    EXPECT_EQ(back->ownerUid, 0u);
    EXPECT_EQ(back->ownerName, "");
}

TEST(TunnelConfiguration, StoredFormKeepsTheOwnersNameAndOlderFilesHaveNone) {
    TunnelConfiguration named = sample();
    named.ownerName = "alice";
    auto back = decodeStoredConfiguration(encodeStoredConfiguration(named));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ownerName, "alice");

    // A file as the service wrote it before names were kept.
    json older = json::from_cbor(encodeStoredConfiguration(named));
    // Editing the decoded CBOR and encoding it again gives a file that differs from a current one
    // in this key alone. The uid is still read, and the absent name becomes an empty string
    // instead of an error.
    older.erase("ownerName");
    back = decodeStoredConfiguration(json::to_cbor(older));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->ownerUid, 1000u);
    EXPECT_EQ(back->ownerName, "");

    // Absent is accepted, but present with the wrong type is not: a number under ownerName makes
    // the whole file unreadable.
    older["ownerName"] = 7;
    EXPECT_FALSE(decodeStoredConfiguration(json::to_cbor(older)));
}

struct BadField {
    std::string name;
    json map;
    std::string reason; // part of the expected reason

    // GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
    // failure would show the parameter as a dump of raw bytes.
    friend void PrintTo(const BadField& b, std::ostream* os) { *os << b.name; }
};

class ConfigurationFromJson : public testing::TestWithParam<BadField> {};

TEST_P(ConfigurationFromJson, RefusesWrongTypes) {
    auto r = configurationFromJson(GetParam().map);
    // Must be an ASSERT, since the next line reads the error, which is there only after a refusal.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(GetParam().reason), std::string::npos) << r.error();
}

// Each map holds just the field under test, which works because absent fields are accepted. The
// rows pin down that nothing is converted: 1 is no boolean, "false" is no boolean, 1400.5 is no
// integer and null is not the same as absent. Ids are matched strictly, so path text and
// upper-case hex digits are both refused. A bad provider value is reported by its own key, also
// when the fault lies inside an array, as with "routes".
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

// Each bound: a configuration just within it is taken, one just beyond is
// refused with a reason naming the limit.
struct BoundCase {
    std::string name;
    std::function<void(json& map)> within;
    std::function<void(json& map)> beyond;
    std::string reason; // part of the expected reason

    friend void PrintTo(const BoundCase& b, std::ostream* os) { *os << b.name; }
};

class ConfigurationBounds : public testing::TestWithParam<BoundCase> {};

// Makes a map with exactly n keys, "k0" to "k" followed by n-1. The index in the key keeps them
// distinct, as a repeated key would overwrite its entry and leave the map short of the limit being
// tested.
json numbered(std::size_t n, const std::function<json(std::size_t)>& value) {
    json map = json::object();
    for (std::size_t i = 0; i < n; ++i)
        map["k" + std::to_string(i)] = value(i);
    return map;
}

// nested is an array `levels` deep: [[[...[1]...]]].
json nested(std::size_t levels) {
    // Wraps the value once per round: with levels 2 it goes from 1 to [1] to [[1]]. json::array is
    // spelled out so that a one-element list is sure to become an array and not a plain copy of
    // its element.
    json v = 1;
    for (std::size_t i = 0; i < levels; ++i)
        v = json::array({v});
    return v;
}

TEST_P(ConfigurationBounds, HoldAtTheirLimit) {
    // Starting from a complete, valid map means that a refusal can come only from the change the
    // row makes.
    json map = configurationToJson(sample());
    GetParam().within(map);
    auto ok = configurationFromJson(map);
    EXPECT_TRUE(ok) << ok.error();

    // Built afresh, so that what `within` changed does not add to what `beyond` changes.
    map = configurationToJson(sample());
    GetParam().beyond(map);
    auto refused = configurationFromJson(map);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(GetParam().reason), std::string::npos) << refused.error();
}

// The value is captured by copy because the returned function runs long after the table's
// temporaries are gone. The field name is kept as a bare pointer, so pass a string literal.
std::function<void(json&)> setField(const char* field, json value) {
    return [field, value](json& map) { map[field] = value; };
}
// Changes one key inside the sample's provider map and leaves its other keys in place, whereas
// setField("providerConfiguration", ...) replaces the whole map.
std::function<void(json&)> setProvider(const std::string& key, json value) {
    return [key, value](json& map) { map["providerConfiguration"][key] = value; };
}

// The expected texts spell the limits out as numbers, so changing a constant in limits breaks its
// row on purpose of the wording. Sizes in KiB are rounded up: 16 KiB and one byte, 16385 bytes,
// reads as 17 KiB. In the "values" row, 1024 - 13 = 1011 routes and the sample's 13 other values
// make 1024, which is taken; 1012 routes make 1025, which is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationBounds,
    testing::Values(
        BoundCase{"description", setField("description", std::string(limits::descriptionBytes, 'd')),
                  setField("description", std::string(limits::descriptionBytes + 1, 'd')),
                  "field \"description\" is 513 bytes; the limit is 512 bytes"},
        BoundCase{"server_address", setField("serverAddress", std::string(limits::serverNameBytes, 's')),
                  setField("serverAddress", std::string(limits::serverNameBytes + 1, 's')),
                  "the limit is 253 bytes"},
        BoundCase{"bundle_identifier",
                  setField("providerBundleIdentifier", std::string(limits::bundleIdentifierBytes, 'b')),
                  setField("providerBundleIdentifier", std::string(limits::bundleIdentifierBytes + 1, 'b')),
                  "the limit is 255 bytes"},
        BoundCase{"provider_keys",
                  setField("providerConfiguration", numbered(limits::mapKeys, [](std::size_t) { return 1; })),
                  setField("providerConfiguration", numbered(limits::mapKeys + 1, [](std::size_t) { return 1; })),
                  "providerConfiguration has 257 keys; the limit is 256"},
        BoundCase{"provider_key_length", setProvider(std::string(limits::keyBytes, 'k'), 1),
                  setProvider(std::string(limits::keyBytes + 1, 'k'), 1), "the limit is 128 bytes"},
        BoundCase{"provider_text", setProvider("note", std::string(limits::textBytes, 't')),
                  setProvider("note", std::string(limits::textBytes + 1, 't')),
                  "providerConfiguration value \"note\" is 17 KiB; the limit is 16 KiB"},
        BoundCase{"provider_bytes_in_an_array",
                  setProvider("blobs", json::array({json::binary(Bytes(limits::textBytes, 1))})),
                  setProvider("blobs", json::array({json::binary(Bytes(limits::textBytes + 1, 1))})),
                  "the limit is 16 KiB"},
        // Certificates are bounded by the stored size alone.
        BoundCase{"certificate_data",
                  setProvider("caCerts", json::array({json::binary(Bytes(limits::configurationBytes, 1))})),
                  setProvider("caCerts", json::array({json::binary(Bytes(limits::configurationBytes + 1, 1))})),
                  "the limit is 64 KiB"},
        BoundCase{"values",
                  // Besides the routes the sample holds 8 provider keys, 2
                  // certificates and 3 values in onDemandRules.
                  setProvider("routes", json(std::vector<int>(limits::configurationValues - 13, 0))),
                  setProvider("routes", json(std::vector<int>(limits::configurationValues - 12, 0))),
                  "the configuration holds 1025 values; the limit is 1024"},
        BoundCase{"rules_nesting", setField("onDemandRules", nested(limits::nesting)),
                  setField("onDemandRules", nested(limits::nesting + 1)),
                  "onDemandRules is nested more than 8 levels deep"},
        BoundCase{"rules_map_keys",
                  setField("onDemandRules", json::array({numbered(limits::mapKeys, [](std::size_t) { return 1; })})),
                  setField("onDemandRules",
                           json::array({numbered(limits::mapKeys + 1, [](std::size_t) { return 1; })})),
                  "a map in onDemandRules has 257 keys; the limit is 256"},
        BoundCase{"rules_text", setField("onDemandRules", json::array({std::string(limits::textBytes, 'r')})),
                  setField("onDemandRules", json::array({std::string(limits::textBytes + 1, 'r')})),
                  "a value in onDemandRules is 17 KiB; the limit is 16 KiB"}),
    test::CaseName{});

TEST(TunnelConfiguration, StoredSizeIsBoundedAndShownRoundedUp) {
    // Exactly 64 KiB is no problem. One byte more is 65537 bytes and is shown as 65 KiB, so the
    // message cannot claim that 64 KiB exceeds 64 KiB; 70 * 1024 divides evenly and stays at 70.
    EXPECT_FALSE(storedSizeProblem(limits::configurationBytes));
    EXPECT_EQ(storedSizeProblem(limits::configurationBytes + 1),
              "the configuration is 65 KiB; the limit is 64 KiB");
    EXPECT_EQ(storedSizeProblem(70 * 1024), "the configuration is 70 KiB; the limit is 64 KiB");
    EXPECT_EQ(sizeText(1023), "1023 bytes");
    EXPECT_EQ(sizeText(1024), "1 KiB");
}

// The password's bytes are overwritten where they lie, also behind a
// shorter value that reused the buffer.
TEST(TunnelConfiguration, WipeSecretsOverwritesThePasswordInPlace) {
    TunnelConfiguration c = sample();
    // A reference to the string inside the json value, not a copy, so the test looks at the very
    // memory that wipe is given.
    std::string& password = (*c.providerConfiguration)["password"].get_ref<std::string&>();
    // Too long for the string's internal buffer, so it lies on the heap. Assigning "short" next
    // reuses that buffer and leaves the tail of the long text behind the new end, which is the
    // part a wipe of size() bytes would miss.
    password = "a password long enough to live on the heap";
    password = "short";
    const char* buffer = password.data();
    const std::size_t capacity = password.capacity();
    // The long text has 42 characters, so a capacity below 40 would mean that the buffer was not
    // kept and the check below would prove nothing.
    ASSERT_GE(capacity, 40u);

    // The emptied string keeps its buffer, so it can be looked at.
    wipe(password);
    EXPECT_EQ(password.data(), buffer);
    EXPECT_EQ(std::string(buffer, capacity), std::string(capacity, '\0'));
    // wipeSecrets drops the provider configuration altogether, which frees the buffer and ends the
    // life of `password`. The look at the bytes therefore has to come before this call.
    wipeSecrets(c);
    EXPECT_FALSE(c.providerConfiguration);
}

TEST(TunnelConfiguration, AbsentFieldsKeepTheirDefaults) {
    // An empty map is valid input: no field is required on the wire, not even the id.
    auto r = configurationFromJson(json::object());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, TunnelConfiguration{});
}

TEST(TunnelConfiguration, StoredFormRefusesDamage) {
    const Bytes good = encodeStoredConfiguration(sample());
    // Cuts after 0, 7, 14 and so on bytes, each short of the full length, so each input is an
    // incomplete CBOR map. The empty input is among them.
    for (std::size_t cut = 0; cut < good.size(); cut += 7) {
        auto r = decodeStoredConfiguration(ByteView(good).first(cut));
        EXPECT_FALSE(r) << "accepted the first " << cut << " bytes";
    }
    // Encoding takes a configuration without an id; the refusal comes when it is decoded. The
    // stored form is thus stricter than the wire form, which accepts an absent id.
    TunnelConfiguration noId = sample();
    noId.id.clear();
    EXPECT_FALSE(decodeStoredConfiguration(encodeStoredConfiguration(noId)));
}

TEST(TunnelConfiguration, NewIdsAreDistinctConfigurationIds) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = newConfigurationId();
        EXPECT_TRUE(isConfigurationId(id)) << id;
        // In the 8-4-4-4-12 layout of a UUID the third group starts at index 14 (8 + 1 + 4 + 1),
        // and its first digit is the version, 4 for a random one.
        EXPECT_EQ(id[14], '4') << id;
        seen.insert(id);
    }
    // The set drops repeats, so 100 entries after 100 rounds means that no id came twice.
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace tavro

#include "Shared/AppGroup.h"

#include "CaseName.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavro {
namespace {

TEST(TunnelStatus, RoundTripsEveryField) {
    TunnelStatus s;
    s.state = "connected";
    s.profile = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";
    s.ip = "10.0.0.5";
    s.ipv6Address = "fe80::211:22ff:fe33:4455";
    s.dns = {"10.0.0.1", "10.0.0.2"};
    s.bytesIn = 1234.5;
    s.bytesOut = 99;
    s.since = 1'700'000'000.25;
    s.error = "connection closed";
    s.log = {"09:05:03 [+] connecting to vpn:443 as alice", "09:05:04 строка"};
    s.histDown = std::vector<double>{1, 2, 3};
    s.histUp = std::vector<double>{0, 0, 5};
    const auto back = decodeStatus(encodeStatus(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(nlohmann::json::parse(encodeStatus(s)).size(), 13u);
}

TEST(TunnelStatus, DefaultsAndInvalidText) {
    TunnelStatus s;
    EXPECT_EQ(s.state, "disconnected");
    EXPECT_EQ(s.ifname, "utun");
    s.log = {std::string("bad \xFF byte")};
    const auto back = decodeStatus(encodeStatus(s));
    ASSERT_TRUE(back) << "invalid UTF-8 must not make the reply fail";
    EXPECT_EQ(back->log[0], "bad \xEF\xBF\xBD byte");
    EXPECT_FALSE(back->histDown) << "absent histories stay absent";
}

struct DecodeCase {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    bool accepted;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, AppliesTheRules) {
    nlohmann::json j = {{"state", "connected"}, {"profile", "p"}, {"ip", ""},   {"ifname", "utun"},
                        {"dns", nlohmann::json::array()}, {"bytesIn", 1}, {"bytesOut", 2.5}, {"since", 0},
                        {"error", ""}, {"log", {"a"}}, {"histDown", {1}}, {"histUp", {2}}};
    GetParam().change(j);
    EXPECT_EQ(decodeStatus(j.dump()).has_value(), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Decode,
    testing::Values(DecodeCase{"Complete", [](auto&) {}, true},
                    DecodeCase{"NoHistories", [](auto& j) { j.erase("histDown"), j.erase("histUp"); }, true},
                    DecodeCase{"NullHistories", [](auto& j) { j["histDown"] = nullptr, j["histUp"] = nullptr; }, true},
                    DecodeCase{"IPv6Address", [](auto& j) { j["ipv6Address"] = "fe80::1"; }, true},
                    DecodeCase{"IPv6AddressAsNumber", [](auto& j) { j["ipv6Address"] = 6; }, false},
                    DecodeCase{"UnknownKeyIgnored", [](auto& j) { j["extra"] = {{"x", 1}}; }, true},
                    DecodeCase{"NoSince", [](auto& j) { j.erase("since"); }, false},
                    DecodeCase{"NoLog", [](auto& j) { j.erase("log"); }, false},
                    DecodeCase{"NoState", [](auto& j) { j.erase("state"); }, false},
                    DecodeCase{"SinceAsText", [](auto& j) { j["since"] = "0"; }, false},
                    DecodeCase{"DNSWithNumber", [](auto& j) { j["dns"] = {1}; }, false},
                    DecodeCase{"HistoryAsText", [](auto& j) { j["histUp"] = "1,2"; }, false},
                    DecodeCase{"NotAnObject", [](auto& j) { j = nlohmann::json::array(); }, false}),
    test::CaseName{});

TEST(TunnelStatus, GarbageIsRejected) {
    EXPECT_FALSE(decodeStatus(""));
    EXPECT_FALSE(decodeStatus("{"));
    EXPECT_FALSE(decodeStatus("\xFF\xFE"));
}

} // namespace
} // namespace tavro

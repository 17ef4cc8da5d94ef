#include "platform/control/ControlFrame.h"

#include "CaseName.h"
#include "Hex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace tavro {
namespace {

using json = nlohmann::json;
using test::hex;

Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

Bytes rawFrame(const Bytes& payload) {
    Bytes f = header(static_cast<std::uint32_t>(payload.size()));
    append(f, payload);
    return f;
}

Bytes frame(const json& map) { return rawFrame(json::to_cbor(map)); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        append(out, p);
    return out;
}

// slice is bytes [from, to) of `b`; `to` past the end means to the end.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<Bytes> everyByte(const Bytes& b) {
    std::vector<Bytes> out;
    for (auto x : b)
        out.push_back({x});
    return out;
}

Bytes nested(std::size_t depth) {
    // {"a": [[[...]]]} with `depth` arrays of one element around a 0.
    Bytes b = hex("a1 61 61");
    b.insert(b.end(), depth, 0x81);
    b.push_back(0x00);
    return b;
}

Bytes manyValues(std::size_t n) {
    json values = json::array();
    for (std::size_t i = 0; i < n; ++i)
        values.push_back(1);
    return json::to_cbor(json{{"a", values}});
}

const json hello{{"op", "hello"}, {"id", 1}};
const json withBytes{{"op", "message"}, {"id", 2}, {"data", json::binary({0, 1, 0xff})}, {"wantsReply", true}};

struct FrameCase {
    std::string name;
    std::vector<Bytes> feeds;
    std::vector<json> frames;  // decoded, in order
    std::string error;         // part of the failure reason; "" = no failure, more input awaited

    friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

class FrameDecoderTable : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameDecoderTable, DecodesOrFails) {
    const FrameCase& c = GetParam();
    FrameDecoder decoder;
    std::vector<json> frames;
    std::optional<std::string> failure;
    for (const Bytes& feed : c.feeds) {
        decoder.feed(feed);
        for (int guard = 0; guard < 1000; ++guard) {
            auto next = decoder.next();
            if (!next) {
                failure = next.error();
                break;
            }
            if (!*next)
                break;
            frames.push_back(**next);
        }
        if (failure)
            break;
    }
    EXPECT_EQ(frames, c.frames);
    if (c.error.empty()) {
        EXPECT_FALSE(failure) << *failure;
        EXPECT_FALSE(decoder.failed());
    } else {
        ASSERT_TRUE(failure) << "expected a failure with " << c.error;
        EXPECT_NE(failure->find(c.error), std::string::npos) << *failure;
        EXPECT_TRUE(decoder.failed());
        EXPECT_EQ(decoder.buffered(), 0u) << "a failed decoder keeps nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FrameDecoderTable,
    testing::Values(
        FrameCase{"one_map", {frame(hello)}, {hello}, ""},
        FrameCase{"empty_map", {frame(json::object())}, {json::object()}, ""},
        FrameCase{"byte_string_kept", {frame(withBytes)}, {withBytes}, ""},
        FrameCase{"two_frames_in_one_feed", {concat({frame(hello), frame(withBytes)})}, {hello, withBytes}, ""},
        FrameCase{"split_at_every_byte", everyByte(frame(withBytes)), {withBytes}, ""},
        FrameCase{"split_inside_header",
                  {slice(frame(hello), 0, 2), slice(frame(hello), 2)},
                  {hello},
                  ""},
        FrameCase{"second_frame_partial",
                  {concat({frame(hello), slice(frame(hello), 0, frame(hello).size() - 1)})},
                  {hello},
                  ""},
        FrameCase{"largest_length_awaits_payload", {header(maxFramePayload)}, {}, ""},
        FrameCase{"length_over_limit", {header(maxFramePayload + 1)}, {}, "exceed the limit"},
        FrameCase{"length_all_ones", {header(0xffffffff)}, {}, "4294967295 bytes exceed"},
        FrameCase{"oversized_after_good", {concat({frame(hello), header(0x7fffffff)})}, {hello}, "exceed the limit"},
        FrameCase{"empty_payload", {rawFrame({})}, {}, "not valid CBOR"},
        FrameCase{"bad_cbor", {rawFrame(hex("ff ff ff"))}, {}, "not valid CBOR"},
        FrameCase{"truncated_cbor_inside_frame", {rawFrame(hex("a1 62 6f"))}, {}, "not valid CBOR"},
        FrameCase{"trailing_byte_inside_frame", {rawFrame(concat({json::to_cbor(hello), {0x00}}))}, {}, "not valid CBOR"},
        FrameCase{"integer_key", {rawFrame(hex("a1 01 02"))}, {}, "not valid CBOR"},
        FrameCase{"tagged_value", {rawFrame(hex("a1 61 61 c1 00"))}, {}, "not valid CBOR"},
        FrameCase{"huge_declared_array", {rawFrame(hex("a1 61 61 9b 00 00 00 01 00 00 00 00"))}, {}, "not valid CBOR"},
        FrameCase{"huge_declared_string", {rawFrame(hex("a1 61 61 7b 00 00 00 01 00 00 00 00"))}, {}, "not valid CBOR"},
        FrameCase{"array_not_map", {rawFrame(json::to_cbor(json::array({1, 2})))}, {}, "not a CBOR map"},
        FrameCase{"text_not_map", {rawFrame(json::to_cbor(json("hello")))}, {}, "not a CBOR map"},
        FrameCase{"nested_too_deeply", {rawFrame(nested(100))}, {}, "nested too deeply"},
        FrameCase{"nested_far_too_deeply", {rawFrame(nested(maxFramePayload - 8))}, {}, "nested too deeply"},
        FrameCase{"too_many_values", {rawFrame(manyValues(70000))}, {}, "too many values"},
        FrameCase{"good_then_bad", {frame(hello), rawFrame(hex("ff"))}, {hello}, "not valid CBOR"}),
    test::CaseName{});

TEST(FrameDecoder, StaysFailedAndDropsLaterInput) {
    FrameDecoder decoder;
    decoder.feed(rawFrame(hex("ff")));
    auto first = decoder.next();
    ASSERT_FALSE(first);
    decoder.feed(frame(hello));
    EXPECT_EQ(decoder.buffered(), 0u);
    auto again = decoder.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), first.error());
}

TEST(FrameDecoder, AcceptsTheLargestFrame) {
    // A map whose CBOR is exactly the limit: {"a": <bytes>}.
    const std::size_t overhead = json::to_cbor(json{{"a", json::binary(Bytes(70000))}}).size() - 70000;
    const json big{{"a", json::binary(Bytes(maxFramePayload - overhead, 0x5a))}};
    const Bytes f = frame(big);
    ASSERT_EQ(f.size(), 4 + maxFramePayload);
    FrameDecoder decoder;
    decoder.feed(f);
    auto next = decoder.next();
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(*next);
    EXPECT_EQ(**next, big);
}

TEST(EncodeFrame, RoundTripsAndRefusesWhatCannotBeAFrame) {
    auto encoded = encodeFrame(withBytes);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ(*encoded, frame(withBytes));

    EXPECT_FALSE(encodeFrame(json::array()));
    auto tooBig = encodeFrame(json{{"a", json::binary(Bytes(maxFramePayload))}});
    ASSERT_FALSE(tooBig);
    EXPECT_NE(tooBig.error().find("exceeds the limit"), std::string::npos) << tooBig.error();
}

} // namespace
} // namespace tavro

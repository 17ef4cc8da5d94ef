#include "Shared/CBOR.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using nlohmann::json;

Bytes nested(std::size_t depth) {
    Bytes b(depth, 0x81); // an array of one element, again and again
    b.push_back(0x00);
    return b;
}

TEST(CBOR, KeepsValueTypes) {
    const json j = {{"text", "т"}, {"int", -3}, {"big", 70000}, {"bool", true},
                    {"bytes", json::binary({0, 255})}, {"list", {json::binary({1}), "x"}}};
    const std::vector<std::uint8_t> wire = json::to_cbor(j);
    const auto back = decodeCBOR(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, j);
    EXPECT_TRUE((*back)["bytes"].is_binary());
    EXPECT_TRUE((*back)["int"].is_number_integer());
}

TEST(CBOR, RejectsMalformedTrailingAndDeep) {
    Bytes trailing = json::to_cbor(json{{"a", 1}});
    trailing.push_back(0x00);
    EXPECT_FALSE(decodeCBOR(trailing));
    EXPECT_FALSE(decodeCBOR(Bytes{}));
    EXPECT_FALSE(decodeCBOR(Bytes{0xBF}));                   // unterminated map
    EXPECT_FALSE(decodeCBOR(Bytes{0x9B, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})); // absurd array size
    EXPECT_TRUE(decodeCBOR(nested(cborMaxDepth)));
    EXPECT_EQ(decodeCBOR(nested(cborMaxDepth + 1)).error(), "nested too deeply");
    EXPECT_FALSE(decodeCBOR(nested(1'000'000))) << "must not recurse a million levels";
    Bytes many = {0x9A, 0x00, 0x01, 0x00, 0x00}; // an array of 65536 nulls
    many.insert(many.end(), 65536, 0xF6);
    EXPECT_EQ(decodeCBOR(many).error(), "too many values");
}

} // namespace
} // namespace tavro

#include "Engine/Crypto.h"

#include "CaseName.h"
#include "Hex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tavro {
namespace {

using test::ascii;
using test::hex;
using test::toHex;

struct DigestCase {
    std::string name;
    friend void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }
    std::function<Bytes()> compute;
    Bytes expected;
};

class KnownAnswers : public testing::TestWithParam<DigestCase> {};

TEST_P(KnownAnswers, Match) { EXPECT_EQ(toHex(GetParam().compute()), toHex(GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(
    Published, KnownAnswers,
    testing::Values(
        DigestCase{"MD4Empty", [] { return Crypto::md4({}); }, hex("31d6cfe0d16ae931b73c59d7e0c089c0")},
        DigestCase{"MD4abc", [] { return Crypto::md4(ascii("abc")); }, hex("a448017aaf21d8525fc10ae87aa6729d")},
        DigestCase{"SHA1abc", [] { return Crypto::sha1(ascii("abc")); },
                   hex("a9993e364706816aba3e25717850c26c9cd0d89d")},
        DigestCase{"SHA256abc", [] { return Crypto::sha256(ascii("abc")); },
                   hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")},
        DigestCase{"HMACSHA256ShortKey",
                   [] { return Crypto::hmacSHA256(ascii("Jefe"), ascii("what do ya want for nothing?")); },
                   hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")},
        DigestCase{"HMACSHA1ShortKey",
                   [] { return Crypto::hmacSHA1(ascii("Jefe"), ascii("what do ya want for nothing?")); },
                   hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
        // A key longer than the block is hashed first.
        DigestCase{"HMACSHA256LongKey",
                   [] {
                       return Crypto::hmacSHA256(
                           Bytes(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"));
                   },
                   hex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54")},
        DigestCase{"DES", [] { return Crypto::desEncryptBlock(hex("133457799BBCDFF1"), hex("0123456789ABCDEF")); },
                   hex("85E813540F0AB405")},
        DigestCase{"DESIgnoresParity",
                   [] { return Crypto::desEncryptBlock(hex("123556789ABDDEF0"), hex("0123456789ABCDEF")); },
                   hex("85E813540F0AB405")},
        // An all-zero key is weak; MS-CHAPv2 can produce it and must still encrypt.
        DigestCase{"DESWeakKey", [] { return Crypto::desEncryptBlock(Bytes(8, 0), Bytes(8, 0)); },
                   hex("8CA64DE9C1B123A7")}),
    test::CaseName{});

TEST(Crypto, RandomBytesHasRequestedSizeAndVaries) {
    EXPECT_TRUE(Crypto::randomBytes(0).empty());
    const Bytes a = Crypto::randomBytes(32);
    const Bytes b = Crypto::randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(Crypto::randomBytes(100000).size(), 100000u);
}

} // namespace
} // namespace tavro

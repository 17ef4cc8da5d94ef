#include "Engine/MSCHAPv2.h"

#include "Engine/Crypto.h"
#include "CaseName.h"
#include "Hex.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

namespace tavro {
namespace {

using test::ascii;
using test::hex;
using test::toHex;

// The worked example shared by RFC 2759 (MS-CHAPv2) and RFC 3079 (MPPE keys).
struct RFCSample {
    const std::string user = "User";
    const std::string password = "clientPass";
    const Bytes authChal = hex("5B5D7C7D7B3F2F3E3C2C602132262628");
    const Bytes peerChal = hex("21402324255E262A28295F2B3A337C7E");
    const Bytes ntResp = hex("82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
};

TEST(MSCHAP, RFC2759WorkedExample) {
    RFCSample s;
    EXPECT_EQ(toHex(MSCHAP::challengeHash(s.peerChal, s.authChal, s.user)), toHex(hex("D02E4386BCE91226")));
    EXPECT_EQ(toHex(MSCHAP::ntPasswordHash(s.password)), toHex(hex("44EBBA8D5312B8D611474411F56989AE")));
    EXPECT_EQ(toHex(MSCHAP::ntPasswordHashHash(MSCHAP::ntPasswordHash(s.password))),
              toHex(hex("41C00C584BD2D91C4017A2A12FA59F3F")));
    EXPECT_EQ(toHex(MSCHAP::generateNTResponse(s.authChal, s.peerChal, s.user, s.password)), toHex(s.ntResp));
    EXPECT_EQ(MSCHAP::authenticatorResponse(s.authChal, s.peerChal, s.user, s.password, s.ntResp),
              "S=407A5589115FD0D6209F510FE9C04566932CDA56");
}

TEST(MSCHAP, RFC3079SampleKeys128) {
    RFCSample s;
    const Bytes phh = MSCHAP::ntPasswordHashHash(MSCHAP::ntPasswordHash(s.password));
    const Bytes mk = MSCHAP::masterKey(phh, s.ntResp);
    EXPECT_EQ(toHex(mk), toHex(hex("FDECE3717A8C838CB388E527AE3CDD31")));
    // The RFC's sample is the server's send key, which is the client's receive key.
    const Bytes serverSend = hex("8B7CDC149B993A1BA118CB153F56DCCB");
    EXPECT_EQ(toHex(MSCHAP::asymStartKey(mk, 16, true, true)), toHex(serverSend));
    EXPECT_EQ(toHex(MSCHAP::asymStartKey(mk, 16, false, false)), toHex(serverSend));
    // The client's send key is the server's receive key.
    EXPECT_EQ(MSCHAP::asymStartKey(mk, 16, true, false), MSCHAP::asymStartKey(mk, 16, false, true));
    EXPECT_NE(MSCHAP::asymStartKey(mk, 16, true, false), serverSend);
}

TEST(MSCHAP, ClientHLAKIsSendThenReceive) {
    RFCSample s;
    const Bytes mk = MSCHAP::masterKey(MSCHAP::ntPasswordHashHash(MSCHAP::ntPasswordHash(s.password)), s.ntResp);
    Bytes expected = MSCHAP::asymStartKey(mk, 16, true, false);
    append(expected, hex("8B7CDC149B993A1BA118CB153F56DCCB"));
    EXPECT_EQ(toHex(MSCHAP::clientHLAK(s.password, s.ntResp)), toHex(expected));
}

TEST(MSCHAP, Constants) {
    EXPECT_EQ(MSCHAP::magicMaster().size(), 27u);
    EXPECT_EQ(MSCHAP::magicSend().size(), 84u);
    EXPECT_EQ(MSCHAP::magicRecv().size(), 84u);
    EXPECT_EQ(MSCHAP::pad1(), Bytes(40, 0x00));
    EXPECT_EQ(MSCHAP::pad2(), Bytes(40, 0xF2));
    EXPECT_EQ(MSCHAP::sstpLabel(), ascii("SSTP inner method derived CMK"));
}

struct Utf16Case {
    std::string name;
    friend void PrintTo(const Utf16Case& c, std::ostream* os) { *os << c.name; }
    std::string text;
    Bytes expected;
};

class Utf16 : public testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16, EncodesLowByteFirst) { EXPECT_EQ(toHex(MSCHAP::utf16le(GetParam().text)), toHex(GetParam().expected)); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf16,
    testing::Values(Utf16Case{"Empty", "", {}}, Utf16Case{"Ascii", "Ab", hex("41 00 62 00")},
                    Utf16Case{"Cyrillic", "пароль", hex("3F 04 30 04 40 04 3E 04 3B 04 4C 04")},
                    Utf16Case{"BeyondBMP", "\xF0\x9F\x94\x91", hex("3D D8 11 DD")}, // U+1F511
                    Utf16Case{"InvalidByte", "a\xFF" "b", hex("61 00 FD FF 62 00")},
                    Utf16Case{"TruncatedSequence", "\xD0", hex("FD FF")},
                    Utf16Case{"EncodedSurrogate", "\xED\xA0\x80", hex("FD FF FD FF FD FF")},
                    Utf16Case{"Overlong", "\xC0\xAF", hex("FD FF FD FF")}),
    test::CaseName{});

TEST(MSCHAP, EmptyPasswordHashesNoBytes) { EXPECT_EQ(MSCHAP::ntPasswordHash(""), Crypto::md4({})); }

TEST(MSCHAP, UserNameEntersChallengeHashUnchanged) {
    RFCSample s;
    Bytes input = s.peerChal;
    append(input, s.authChal);
    append(input, ascii("DOMAIN\\User"));
    Bytes expected = Crypto::sha1(input);
    expected.resize(8);
    EXPECT_EQ(MSCHAP::challengeHash(s.peerChal, s.authChal, "DOMAIN\\User"), expected);
}

TEST(MSCHAP, DesKeyFrom7) {
    EXPECT_EQ(toHex(MSCHAP::desKeyFrom7(Bytes(7, 0xFF))), "fe ff ff ff ff ff ff fe");
    EXPECT_EQ(MSCHAP::desKeyFrom7(Bytes(7, 0x00)), Bytes(8, 0x00));
    // Seven bits per output byte, high bits first: 0x80 in byte 0 ends up in
    // the top of k0, and the low bit of b6 at the top of k7's low bits.
    EXPECT_EQ(toHex(MSCHAP::desKeyFrom7(hex("80 00 00 00 00 00 01"))), "80 00 00 00 00 00 00 02");
}

// An independent HMAC-SHA256 straight from OpenSSL, for checking PRF+.
Bytes referenceHMAC(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

TEST(MSCHAP, PrfPlusBlocks) {
    const Bytes key = hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const Bytes seed = ascii("seed");

    // 32 bytes: one block, T1 = HMAC(key, seed || 20 00 || 01).
    Bytes m1 = seed;
    append(m1, hex("20 00 01"));
    EXPECT_EQ(toHex(MSCHAP::prfPlus(key, seed, 32)), toHex(referenceHMAC(key, m1)));

    // 33 bytes: the length in the seed changes, and a second block follows.
    Bytes n1 = seed;
    append(n1, hex("21 00 01"));
    const Bytes t1 = referenceHMAC(key, n1);
    Bytes n2 = t1;
    append(n2, seed);
    append(n2, hex("21 00 02"));
    Bytes expected = t1;
    append(expected, referenceHMAC(key, n2));
    expected.resize(33);
    EXPECT_EQ(toHex(MSCHAP::prfPlus(key, seed, 33)), toHex(expected));

    // The length is little-endian: 300 = 2C 01.
    Bytes l1 = seed;
    append(l1, hex("2C 01 01"));
    EXPECT_EQ(toHex(ByteView(MSCHAP::prfPlus(key, seed, 300)).first(32)), toHex(referenceHMAC(key, l1)));

    EXPECT_TRUE(MSCHAP::prfPlus(key, seed, 0).empty());
    EXPECT_EQ(MSCHAP::prfPlus(key, seed, 8160).size(), 8160u);
}

TEST(MSCHAP, DeriveCMKIsOneLabelledBlock) {
    const Bytes hlak = Crypto::sha256(ascii("some HLAK"));
    Bytes m = ascii("SSTP inner method derived CMK");
    append(m, hex("20 00 01"));
    EXPECT_EQ(toHex(MSCHAP::deriveCMK(hlak)), toHex(referenceHMAC(hlak, m)));
}

// With SHA-1 the PRF's blocks are HMAC-SHA1 and the CMK 20 bytes: the
// length in T1 is 20 (14 00), not 32.
TEST(MSCHAP, SHA1PRFAndCMK) {
    auto hmacSHA1 = [](ByteView key, ByteView data) {
        Bytes out(20);
        unsigned int len = 0;
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
        return out;
    };
    const Bytes hlak = Crypto::sha256(ascii("some HLAK"));
    Bytes m = ascii("SSTP inner method derived CMK");
    append(m, hex("14 00 01"));
    EXPECT_EQ(toHex(MSCHAP::deriveCMKSHA1(hlak)), toHex(hmacSHA1(hlak, m)));

    const Bytes seed = ascii("seed");
    Bytes n1 = seed;
    append(n1, hex("15 00 01"));
    const Bytes t1 = hmacSHA1(hlak, n1);
    Bytes n2 = t1;
    append(n2, seed);
    append(n2, hex("15 00 02"));
    Bytes expected = t1;
    append(expected, hmacSHA1(hlak, n2));
    expected.resize(21);
    EXPECT_EQ(toHex(MSCHAP::prfPlusSHA1(hlak, seed, 21)), toHex(expected));
    EXPECT_EQ(MSCHAP::prfPlusSHA1(hlak, seed, 9000).size(), 5100u);
}

} // namespace
} // namespace tavro

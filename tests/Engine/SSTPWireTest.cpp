#include "Engine/SSTPWire.h"

#include "CaseName.h"
#include "Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

using test::hex;
using test::toHex;

Bytes own(ByteView v) { return Bytes(v.begin(), v.end()); }

// Drains the reader, returning every whole packet in order.
std::vector<SSTPPacket> drain(SSTPReader& r) {
    std::vector<SSTPPacket> out;
    while (auto p = r.next())
        out.push_back(std::move(*p));
    return out;
}

struct BuildCase {
    std::string name;
    friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
    Bytes built;
    Bytes expected;
};

class Builders : public testing::TestWithParam<BuildCase> {};

TEST_P(Builders, ProduceExactBytes) {
    EXPECT_EQ(toHex(GetParam().built), toHex(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, Builders,
    testing::Values(
        BuildCase{"CallConnectRequest",
                  sstpCtrl(SSTPProto::callConnectRequest, sstpAttr(SSTPProto::attrEncap, be16(1)), 1),
                  hex("10 01 00 0E 00 01 00 01 00 01 00 06 00 01")},
        BuildCase{"EchoResponse", sstpCtrl(SSTPProto::echoResponse, {}, 0), hex("10 01 00 08 00 09 00 00")},
        BuildCase{"CallDisconnect", sstpCtrl(SSTPProto::callDisconnect, {}, 0), hex("10 01 00 08 00 06 00 00")},
        BuildCase{"LCPTerminateRequest", sstpData(pppFrame(SSTPProto::pppLCP, hex("05 01 00 04"))),
                  hex("10 00 00 0C FF 03 C0 21 05 01 00 04")},
        // The attribute count is written as given, never derived.
        BuildCase{"CountAsGiven", sstpCtrl(SSTPProto::callConnected, {}, 3), hex("10 01 00 08 00 04 00 03")},
        BuildCase{"EmptyData", sstpData({}), hex("10 00 00 04")},
        BuildCase{"PPPDataInOneBuffer", sstpPPPData(SSTPProto::pppLCP, hex("05 01 00 04")),
                  sstpData(pppFrame(SSTPProto::pppLCP, hex("05 01 00 04")))},
        BuildCase{"PPPDataEmptyInfo", sstpPPPData(SSTPProto::pppIP, {}), hex("10 00 00 08 FF 03 00 21")},
        BuildCase{"Be16KeepsLow16Bits", be16(65541), hex("00 05")},
        BuildCase{"Be16", be16(0x1234), hex("12 34")}),
    test::CaseName{});

TEST(SSTPReader, WholePacketInOneFeed) {
    SSTPReader r;
    r.feed(hex("10 01 00 0E 00 01 00 01 00 01 00 06 00 01"));
    auto pkts = drain(r);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_TRUE(pkts[0].isControl);
    EXPECT_EQ(toHex(pkts[0].pkt), "10 01 00 0e 00 01 00 01 00 01 00 06 00 01");
    EXPECT_EQ(r.buffered(), 0u);
}

TEST(SSTPReader, SplitOneByteAtATime) {
    const Bytes request = hex("10 01 00 0E 00 01 00 01 00 01 00 06 00 01");
    SSTPReader r;
    for (std::size_t i = 0; i + 1 < request.size(); ++i) {
        r.feed(ByteView(request).subspan(i, 1));
        EXPECT_FALSE(r.next()) << "after byte " << i;
    }
    r.feed(ByteView(request).subspan(request.size() - 1));
    auto p = r.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(own(p->pkt), request);
    EXPECT_FALSE(r.next());
}

TEST(SSTPReader, MergedPacketsComeOutInOrder) {
    // A data packet, a control packet and the first half of a third, in one read.
    SSTPReader r;
    r.feed(hex("10 00 00 06 AA BB  10 03 00 08 00 09 00 00  10 00 00 0A 01 02"));
    auto pkts = drain(r);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(toHex(pkts[0].pkt), "10 00 00 06 aa bb");
    EXPECT_FALSE(pkts[0].isControl);
    EXPECT_EQ(toHex(pkts[1].pkt), "10 03 00 08 00 09 00 00");
    EXPECT_TRUE(pkts[1].isControl) << "flags 0x03 has the control bit set";
    EXPECT_EQ(r.buffered(), 6u);

    r.feed(hex("03 04 05 06"));
    pkts = drain(r);
    ASSERT_EQ(pkts.size(), 1u);
    EXPECT_EQ(toHex(pkts[0].pkt), "10 00 00 0a 01 02 03 04 05 06");
    EXPECT_FALSE(pkts[0].isControl) << "flags 0x02 has the control bit clear";
}

TEST(SSTPReader, LengthBelowFourBlocksForGood) {
    for (const char* header : {"10 01 00 03", "10 00 00 00"}) {
        SSTPReader r;
        r.feed(hex(header));
        r.feed(hex("10 01 00 08 00 09 00 00"));
        EXPECT_FALSE(r.next()) << header;
        EXPECT_TRUE(r.blocked());
        r.feed(hex("10 01 00 08 00 09 00 00"));
        EXPECT_FALSE(r.next()) << "a blocked stream never resynchronises";
        EXPECT_EQ(r.buffered(), 0u) << "a blocked stream does not hoard input";
    }
}

// The length is the low twelve bits; the four above are reserved, and a
// server that sets them still means the low twelve.
TEST(SSTPReader, ReservedLengthBitsIgnored) {
    SSTPReader r;
    r.feed(hex("10 01 F0 08 00 09 00 00 10 00 80 06 AA BB 10 00 0F FF"));
    auto pkts = drain(r);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(toHex(own(pkts[0].pkt)), "10 01 f0 08 00 09 00 00");
    EXPECT_EQ(toHex(own(pkts[1].pkt)), "10 00 80 06 aa bb");
    r.feed(Bytes(0x0FFF - 8, 0x5A));
    EXPECT_FALSE(r.next()) << "4095 bytes are not yet there";
    r.feed(hex("5A 5A 5A 5A"));
    auto p = r.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pkt.size(), 0x0FFFu);
    r.feed(hex("10 00 F0 02"));
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.blocked()) << "a length of 2 under the reserved bits";
}

TEST(SSTPReader, MaximumLengthAcrossManyFeeds) {
    Bytes pkt = hex("10 00 0F FF");
    pkt.resize(0x0FFF, 0x11);
    Bytes stream = pkt;
    append(stream, pkt);
    SSTPReader r;
    std::size_t got = 0;
    for (std::size_t off = 0; off < stream.size(); off += 1000) {
        r.feed(ByteView(stream).subspan(off, std::min<std::size_t>(1000, stream.size() - off)));
        for (auto& p : drain(r)) {
            EXPECT_EQ(own(p.pkt), pkt);
            ++got;
        }
    }
    EXPECT_EQ(got, 2u);
}

// One stream cut into reads in many ways. The bytes lent to read come from
// one buffer that is reused and scribbled over after each call, and the
// packets are copied only after the call returns: every packet must come
// out whole and in order, and nothing lent may be kept. With `alternate`,
// every other piece goes through feed and next instead.
struct CutCase {
    std::string name;
    std::vector<std::size_t> sizes; // read sizes, repeated until the stream ends
    bool alternate = false;
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class ReaderCuts : public testing::TestWithParam<CutCase> {};

TEST_P(ReaderCuts, EveryPacketWholeAndInOrder) {
    const CutCase& c = GetParam();
    std::vector<Bytes> packets = {hex("10 01 00 08 00 09 00 00"), hex("10 00 00 04"), hex("10 00 00 06 AA BB")};
    for (const std::size_t size : {std::size_t{1400}, std::size_t{0x0FFF}, std::size_t{9}, std::size_t{1400}}) {
        Bytes p(size, static_cast<std::uint8_t>(size));
        p[0] = 0x10;
        p[1] = 0x00;
        p[2] = static_cast<std::uint8_t>(size >> 8);
        p[3] = static_cast<std::uint8_t>(size);
        packets.push_back(std::move(p));
    }
    Bytes stream;
    for (int round = 0; round < 3; ++round)
        for (const Bytes& p : packets)
            append(stream, p);

    SSTPReader r;
    std::vector<Bytes> got;
    Bytes lent;
    std::size_t piece = 0;
    for (std::size_t off = 0; off < stream.size(); ++piece) {
        const std::size_t n = std::min(c.sizes[piece % c.sizes.size()], stream.size() - off);
        lent.assign(stream.begin() + static_cast<std::ptrdiff_t>(off),
                    stream.begin() + static_cast<std::ptrdiff_t>(off + n));
        off += n;
        std::vector<SSTPPacket> out;
        if (c.alternate && piece % 2 == 1) {
            r.feed(lent);
            out = drain(r);
        } else {
            r.read(lent, [&](const SSTPPacket& p) { out.push_back(p); });
        }
        for (const SSTPPacket& p : out) {
            EXPECT_EQ(p.isControl, (p.pkt[1] & 1) != 0);
            got.push_back(own(p.pkt));
        }
        std::fill(lent.begin(), lent.end(), 0xEE);
    }
    ASSERT_EQ(got.size(), 3 * packets.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], packets[i % packets.size()]) << "packet " << i;
    EXPECT_EQ(r.buffered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, ReaderCuts,
    testing::Values(CutCase{"OneByte", {1}}, CutCase{"InsideHeaders", {2, 3, 5}},
                    CutCase{"TLSRecords", {16384}}, CutCase{"WholeStream", {1u << 20}},
                    CutCase{"MixedSizes", {1, 70000, 7, 1399}}, CutCase{"AlternatingWithFeed", {3, 5000}, true},
                    CutCase{"AlternatingLarge", {70000, 1}, true}),
    test::CaseName{});

TEST(SSTPReader, ReadBlocksOnLengthBelowFour) {
    SSTPReader r;
    const Bytes good = hex("10 00 00 06 AA BB");
    Bytes bytes = good;
    append(bytes, hex("10 00 00 02 10 00 00 06 AA BB"));
    std::vector<Bytes> got;
    r.read(bytes, [&](const SSTPPacket& p) { got.push_back(own(p.pkt)); });
    EXPECT_EQ(got, std::vector<Bytes>{good}) << "packets before the bad length still come out";
    EXPECT_TRUE(r.blocked());
    r.read(good, [&](const SSTPPacket& p) { got.push_back(own(p.pkt)); });
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(r.buffered(), 0u);
}

struct PPPCase {
    std::string name;
    friend void PrintTo(const PPPCase& c, std::ostream* os) { *os << c.name; }
    Bytes frame;
    std::uint16_t proto;
    Bytes info;
};

class ParsePPP : public testing::TestWithParam<PPPCase> {};

TEST_P(ParsePPP, SplitsProtocolAndInformation) {
    const auto& c = GetParam();
    PPPFrame f = parsePPP(c.frame);
    EXPECT_EQ(f.proto, c.proto);
    EXPECT_EQ(toHex(f.info), toHex(c.info));
}

INSTANTIATE_TEST_SUITE_P(
    Compressions, ParsePPP,
    testing::Values(PPPCase{"Full", hex("FF 03 C0 21 01 02"), 0xC021, hex("01 02")},
                    PPPCase{"NoAddressControl", hex("C0 21 01 02"), 0xC021, hex("01 02")},
                    PPPCase{"CompressedProtocol", hex("21 45 00"), 0x21, hex("45 00")},
                    PPPCase{"AddressControlAndCompressedProtocol", hex("FF 03 21 45 00"), 0x21, hex("45 00")},
                    PPPCase{"ProtocolOnly", hex("FF 03 80 21"), 0x8021, {}},
                    PPPCase{"Empty", {}, 0, {}},
                    PPPCase{"AddressControlOnly", hex("FF 03"), 0, {}},
                    PPPCase{"SingleEvenByte", hex("C0"), 0, {}},
                    PPPCase{"SingleOddByte", hex("21"), 0x21, {}},
                    PPPCase{"LoneAddressByte", hex("FF"), 0xFF, {}}),
    test::CaseName{});

} // namespace
} // namespace tavro

// Cutting what a TUN device with offloads hands over into the tunnel's
// packets: large TCP and UDP packets cut at their segment size, checksums
// the kernel left undone, and malformed reads refused. Every packet made is
// checked with a checksum routine of the test's own.

#include "platform/net/Segmentation.h"

#include "IPv4Checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

namespace tavro {
namespace {

using test::get16;
using test::get32;
using test::ipChecksumValid;
using test::put16;
using test::put32;
using test::pseudoSum;
using test::sum16;
using test::transportChecksumValid;

// The cut treats these differently: CWR belongs on the first segment, PSH and FIN on the last, ACK
// on all of them.
constexpr std::uint8_t tcpFIN = 0x01, tcpPSH = 0x08, tcpACK = 0x10, tcpCWR = 0x80;

// The pattern repeats only after 251 bytes, a prime, so it does not line up with the usual block
// or segment sizes. A piece copied from the wrong offset therefore shows up in the comparison.
std::uint8_t patternByte(std::size_t i) { return static_cast<std::uint8_t>(i * 7 % 251); }

// ipv4 is a packet from 10.0.0.5 to 10.9.0.1 with `transport` behind its
// header (which has a valid checksum), identification `id`.
Bytes ipv4(std::uint8_t protocol, const Bytes& transport, std::uint32_t id = 0x1000) {
    // The vector starts zeroed, and the checksum field must still be zero when the header is
    // summed below.
    Bytes p(20);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(20 + transport.size()));
    put16(p, 4, id);
    put16(p, 6, 0x4000); // don't fragment
    p[8] = 64;
    p[9] = protocol;
    const std::uint8_t addresses[] = {10, 0, 0, 5, 10, 9, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    // This has to come after every other header field is set and before the transport bytes are
    // appended, because sum16 runs over all of p, which at this point is just the 20-byte header.
    put16(p, 10, ~sum16(p) & 0xFFFF);
    append(p, transport);
    return p;
}

Bytes payloadOf(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = patternByte(i);
    return b;
}

// tcp is a TCP segment with a timestamp option (a 32-byte header) and
// `payload`; its checksum is left as the kernel leaves it under offload:
// the pseudo-header's sum, not complemented.
Bytes tcpPacket(const Bytes& payload, std::uint32_t seq, std::uint8_t flags, std::uint32_t id = 0x1000) {
    // 20 bytes of fixed header and 12 of options, which is the 8 words the data offset gives
    // below.
    Bytes t(32);
    put16(t, 0, 40000);
    put16(t, 2, 5201);
    put32(t, 4, seq);
    put32(t, 8, 0x01020304);
    t[12] = 8 << 4;
    t[13] = flags;
    put16(t, 14, 502);
    // Two one-byte no-ops pad the ten-byte timestamp option to 12 bytes, a whole number of words.
    const std::uint8_t options[] = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    std::copy(std::begin(options), std::end(options), t.begin() + 20);
    append(t, payload);
    Bytes p = ipv4(6, t, id);
    // The field is at 20 + 16 = 36. It can only be filled once ipv4 has written the addresses and
    // protocol that the pseudo-header is made of.
    put16(p, 36, pseudoSum(p, t.size()));
    return p;
}

Bytes udpPacket(const Bytes& payload, std::uint32_t id = 0x1000) {
    Bytes u(8);
    put16(u, 0, 40001);
    put16(u, 2, 5201);
    put16(u, 4, static_cast<std::uint32_t>(8 + payload.size()));
    append(u, payload);
    Bytes p = ipv4(17, u, id);
    // The UDP checksum is at 20 + 6 = 26 and, as for TCP, holds only the pseudo-header's sum until
    // segmentPacket completes it.
    put16(p, 26, pseudoSum(p, u.size()));
    return p;
}

// kernelHeader is what the kernel puts in front of a packet it left its
// checksum to us for, and maybe its segmentation.
OffloadHeader kernelHeader(std::uint8_t gsoType, std::uint16_t segmentSize, std::uint16_t checksumOffset) {
    OffloadHeader h;
    h.flags = OffloadHeader::needsChecksum;
    h.gsoType = gsoType;
    // 52 is 20 bytes of IPv4 and 32 of TCP. The UDP tests pass the same value though their headers
    // take 28 bytes, and they still expect 28 in front of each datagram.
    h.headerLength = 52;
    h.segmentSize = segmentSize;
    // Counted from the start of the IPv4 header. checksumOffset is counted from here: 16 for TCP,
    // 6 for UDP.
    h.checksumStart = 20;
    h.checksumOffset = checksumOffset;
    return h;
}

// Copies the views into owned bytes, so that a whole batch can be compared with a vector of
// packets.
std::vector<Bytes> packetsOf(const PacketBatch& batch) {
    std::vector<Bytes> out;
    for (const ByteView p : batch)
        out.emplace_back(p.begin(), p.end());
    return out;
}

// segments is the payload divided by the segment size, rounded up, but at least one: 20000 / 1360
// gives 15, and an empty payload still gives 1. The name becomes part of the test's name, so it
// may hold only letters, digits and underscores.
struct CutCase {
    std::string name;
    std::size_t payload;
    std::uint16_t segmentSize;
    std::size_t segments;
};

class TCPCut : public testing::TestWithParam<CutCase> {};

TEST_P(TCPCut, SegmentsCarryTheStreamWithTheirOwnHeaders) {
    const CutCase& c = GetParam();
    const Bytes payload = payloadOf(c.payload);
    // Sequence number and identification about to wrap.
    const std::uint32_t seq = 0xFFFFF000;
    const std::uint32_t id = 0xFFFE;
    const Bytes big = tcpPacket(payload, seq, tcpACK | tcpPSH | tcpFIN | tcpCWR, id);
    PacketBatch out;
    out.add(Bytes{0xEE}); // what the batch held before stays
    const auto made = segmentPacket(kernelHeader(OffloadHeader::gsoTCPv4, c.segmentSize, 16), big, out);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, c.segments);
    // The loop reads up to out[c.segments], so a wrong count must stop the test before it.
    ASSERT_EQ(out.size(), c.segments + 1);
    EXPECT_EQ(Bytes(out[0].begin(), out[0].end()), Bytes{0xEE});

    Bytes stream;
    for (std::size_t i = 0; i < c.segments; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const ByteView s = out[i + 1];
        // Full segments until the rest is smaller: for 20000 bytes at 1360, segment 14 gets 20000
        // - 14 * 1360 = 960. With no payload this is 0, and the segment is 52 bytes of headers.
        const std::size_t length = std::min<std::size_t>(c.segmentSize, c.payload - i * c.segmentSize);
        ASSERT_EQ(s.size(), 52 + length);
        EXPECT_EQ(get16(s, 2), s.size());
        // Each segment is a packet of its own with the next identification, modulo 16 bits:
        // 0xFFFE, 0xFFFF, then 0.
        EXPECT_EQ(get16(s, 4), (id + i) & 0xFFFF);
        // The comparisons with the big packet leave out bytes 10 and 11, the header checksum,
        // which changes with the length and identification and is verified by itself.
        EXPECT_TRUE(std::equal(s.begin() + 6, s.begin() + 10, big.begin() + 6)) << "flags, TTL, protocol";
        EXPECT_TRUE(std::equal(s.begin() + 12, s.begin() + 20, big.begin() + 12)) << "addresses";
        EXPECT_TRUE(ipChecksumValid(s));
        // The sum is made in a wider type, and the cast brings it back modulo 2^32. At 1360 bytes
        // a segment, number 3 starts at 0xFFFFFFF0 and number 4 at 0x00000540.
        EXPECT_EQ(get32(s, 24), static_cast<std::uint32_t>(seq + i * c.segmentSize));
        EXPECT_EQ(get32(s, 28), 0x01020304u) << "acknowledgement";
        // The first and last conditions are separate, so a packet that yields a single segment
        // keeps all of its flags.
        std::uint8_t flags = tcpACK;
        if (i == 0)
            flags |= tcpCWR;
        if (i + 1 == c.segments)
            flags |= tcpPSH | tcpFIN;
        EXPECT_EQ(s[33], flags);
        EXPECT_TRUE(std::equal(s.begin() + 34, s.begin() + 36, big.begin() + 34)) << "window";
        // Bytes 36 and 37 are skipped: they hold the TCP checksum, which differs per segment and
        // is verified below.
        EXPECT_TRUE(std::equal(s.begin() + 38, s.begin() + 52, big.begin() + 38)) << "options";
        EXPECT_TRUE(transportChecksumValid(s));
        stream.insert(stream.end(), s.begin() + 52, s.end());
    }
    // Joined in order, the payloads must give the original back, which rules out gaps, overlaps
    // and swapped segments.
    EXPECT_EQ(stream, payload);
}

// Whole64KiB is the largest packet a 16-bit total length can describe: 65483 bytes of payload make
// 48 segments of 1348 and a last one of 779. NoPayload and ExactlyOne guard the lower edge, where
// rounding could give no segment or an extra empty one.
INSTANTIATE_TEST_SUITE_P(Cuts, TCPCut,
                         testing::Values(CutCase{"Large", 20000, 1360, 15}, CutCase{"OddLastSegment", 1361, 1360, 2},
                                         CutCase{"ExactlyOne", 1360, 1360, 1},
                                         CutCase{"TinySegments", 100, 1, 100},
                                         CutCase{"Whole64KiB", 65535 - 52, 1348, 49},
                                         CutCase{"NoPayload", 0, 1360, 1}),
                         [](const auto& param) { return param.param.name; });

// The checksum is summed while the payload is copied, in blocks with a
// tail of any length: every segment length up to a few blocks, odd ones
// included, must come out right for TCP and UDP.
TEST(Segmentation, ChecksumsHoldForEverySegmentLength) {
    for (std::uint16_t size = 1; size <= 48; ++size) {
        SCOPED_TRACE("segment size " + std::to_string(size));
        const std::size_t n = size;
        // This always makes three full segments and a shorter or equal fourth, because n / 2 + 1
        // is at least 1 and at most n. Size 1 gives 4 bytes in four segments; size 48 gives 169
        // bytes, with a tail of 25.
        const Bytes payload = payloadOf(3 * n + n / 2 + 1);
        const std::pair<Bytes, OffloadHeader> packets[] = {
            {tcpPacket(payload, 7, tcpACK), kernelHeader(OffloadHeader::gsoTCPv4, size, 16)},
            {udpPacket(payload, 0x2000), kernelHeader(OffloadHeader::gsoUDPv4, size, 6)},
        };
        for (const auto& [big, header] : packets) {
            PacketBatch out;
            ASSERT_TRUE(segmentPacket(header, big, out));
            ASSERT_EQ(out.size(), 4u);
            for (const ByteView s : out)
                EXPECT_TRUE(transportChecksumValid(s));
        }
    }
}

TEST(Segmentation, UDPIsCutIntoDatagramsOfTheSegmentSize) {
    const Bytes payload = payloadOf(8000);
    const Bytes big = udpPacket(payload, 0x2000);
    PacketBatch out;
    const auto made = segmentPacket(kernelHeader(OffloadHeader::gsoUDPv4, 1372, 6), big, out);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(*made, 6u);
    Bytes received;
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE("datagram " + std::to_string(i));
        const ByteView d = out[i];
        // Five datagrams of 1372 bytes carry 6860, which leaves 1140 for the sixth.
        const std::size_t length = i < 5 ? 1372 : 8000 - 5 * 1372;
        ASSERT_EQ(d.size(), 28 + length);
        EXPECT_EQ(get16(d, 2), d.size());
        EXPECT_EQ(get16(d, 4), 0x2000 + i);
        EXPECT_TRUE(ipChecksumValid(d));
        EXPECT_EQ(get16(d, 20), 40001u);
        EXPECT_EQ(get16(d, 22), 5201u);
        // Each piece is a complete datagram with its own UDP header and length, not an IP fragment
        // of the big one.
        EXPECT_EQ(get16(d, 24), 8 + length);
        // A sum that comes out as zero has to be sent as 0xFFFF, which is equal to it in ones'
        // complement.
        EXPECT_NE(get16(d, 26), 0u) << "a UDP checksum of zero means none";
        EXPECT_TRUE(transportChecksumValid(d));
        received.insert(received.end(), d.begin() + 28, d.end());
    }
    EXPECT_EQ(received, payload);
}

TEST(Segmentation, AChecksumLeftUndoneIsCompletedAndTheRestKept) {
    struct Case {
        std::string name;
        Bytes packet;
        std::uint16_t checksumOffset;
    };
    const Case cases[] = {
        {"TCP", tcpPacket(payloadOf(999), 7, tcpACK | tcpPSH), 16},
        {"UDP", udpPacket(payloadOf(1001)), 6},
        {"UDPEmpty", udpPacket({}), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacketBatch out;
        // With gsoNone and segment size 0 there is nothing to cut: the packet comes out whole,
        // with the checksum finished at the offset the header names.
        const auto made = segmentPacket(kernelHeader(OffloadHeader::gsoNone, 0, c.checksumOffset), c.packet, out);
        ASSERT_TRUE(made) << made.error();
        ASSERT_EQ(out.size(), 1u);
        const Bytes p(out[0].begin(), out[0].end());
        EXPECT_TRUE(transportChecksumValid(p));
        // Putting the original's two checksum bytes back into the result must give the original
        // packet, so a change to any other byte is caught.
        Bytes unchanged = p;
        unchanged[20 + c.checksumOffset] = c.packet[20 + c.checksumOffset];
        unchanged[21 + c.checksumOffset] = c.packet[21 + c.checksumOffset];
        EXPECT_EQ(unchanged, c.packet) << "only the checksum changes";
    }
}

TEST(Segmentation, APacketWithoutOffloadPassesAsItIs) {
    // Also what is not IPv4 at all: the device took it, the tunnel carries it.
    const Bytes packets[] = {udpPacket(payloadOf(10)), Bytes{0x60, 0, 0, 0, 0, 0, 17, 64}, Bytes{0x45}};
    // One batch serves all three packets, so the final comparison also checks that they are
    // appended in order.
    PacketBatch out;
    for (const Bytes& p : packets) {
        const auto made = segmentPacket(OffloadHeader{}, p, out);
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, 1u);
    }
    EXPECT_EQ(packetsOf(out), std::vector<Bytes>(std::begin(packets), std::end(packets)));
}

TEST(Segmentation, TheHeaderIsReadInHostOrder) {
    const OffloadHeader h = kernelHeader(OffloadHeader::gsoTCPv4, 1360, 16);
    std::uint8_t raw[OffloadHeader::size];
    raw[0] = h.flags;
    raw[1] = h.gsoType;
    // memcpy keeps the machine's own byte order, which is what read has to expect. The two-byte
    // values 52, 1360, 20 and 16 all differ, so a field read from another's place is noticed.
    std::memcpy(raw + 2, &h.headerLength, 2);
    std::memcpy(raw + 4, &h.segmentSize, 2);
    std::memcpy(raw + 6, &h.checksumStart, 2);
    std::memcpy(raw + 8, &h.checksumOffset, 2);
    const OffloadHeader read = OffloadHeader::read(raw);
    EXPECT_EQ(read.flags, h.flags);
    EXPECT_EQ(read.gsoType, h.gsoType);
    EXPECT_EQ(read.headerLength, h.headerLength);
    EXPECT_EQ(read.segmentSize, h.segmentSize);
    EXPECT_EQ(read.checksumStart, h.checksumStart);
    EXPECT_EQ(read.checksumOffset, h.checksumOffset);
}

struct MalformedCase {
    std::string name;
    std::uint8_t gsoType;
    // Damages the valid packet, its offload header or both, just before the cut.
    std::function<void(Bytes&, OffloadHeader&)> spoil;
    std::string reason; // part of the failure's text
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(Malformed, IsDroppedWithItsReason) {
    const MalformedCase& c = GetParam();
    // The offload type picks the packet to start from; the cases with no segmentation get the TCP
    // one.
    const bool udp = c.gsoType == OffloadHeader::gsoUDPv4;
    Bytes packet = udp ? udpPacket(payloadOf(3000)) : tcpPacket(payloadOf(3000), 1, tcpACK);
    OffloadHeader header = kernelHeader(c.gsoType, 1360, udp ? 6 : 16);
    // The spoilers leave the IPv4 header checksum as it was, so the expected reason has to name
    // the damaged field and not a checksum mismatch.
    c.spoil(packet, header);
    PacketBatch out;
    out.add(Bytes{1, 2, 3});
    const auto made = segmentPacket(header, packet, out);
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find(c.reason), std::string::npos) << made.error();
    // A refused packet must leave the batch as it was, since packets from earlier reads may be
    // waiting in it.
    EXPECT_EQ(out.size(), 1u) << "nothing appended";
}

// resize cuts or pads the packet and keeps its IPv4 total length in step.
void resize(Bytes& p, std::size_t size) {
    p.resize(size);
    // The total length sits in bytes 2 and 3, so a shorter packet has no room for it. Keeping it
    // in step matters because otherwise a case could be refused for its total length, not for the
    // damage it is about.
    if (size >= 4)
        put16(p, 2, static_cast<std::uint32_t>(size));
}

constexpr std::uint8_t tcp = OffloadHeader::gsoTCPv4;
constexpr std::uint8_t udp = OffloadHeader::gsoUDPv4;
constexpr std::uint8_t none = OffloadHeader::gsoNone;

// Many cases sit one step past a limit: 19 bytes for a 20-byte IPv4 header, 39 leaving 19 of the
// 20 TCP bytes, 27 leaving 7 of the 8 UDP bytes, and header lengths of 4 words where 5 is the
// least. ChecksumBeyondThePacket starts at the last byte of a 3052-byte packet, 3051, so with
// offset 16 the field would lie at 3067. The two total length cases cover both directions: a field
// smaller than the packet, and one byte larger after pop_back.
INSTANTIATE_TEST_SUITE_P(
    Reads, Malformed,
    testing::Values(
        MalformedCase{"Empty", none, [](Bytes& p, OffloadHeader&) { p.clear(); }, "empty"},
        MalformedCase{"ChecksumBeyondThePacket", none,
                      [](Bytes& p, OffloadHeader& h) { h.checksumStart = static_cast<std::uint16_t>(p.size() - 1); },
                      "checksum at byte"},
        MalformedCase{"ShorterThanAnIPv4Header", tcp, [](Bytes& p, OffloadHeader&) { resize(p, 19); }, "19 bytes"},
        MalformedCase{"IPv6", tcp, [](Bytes& p, OffloadHeader&) { p[0] = 0x60; }, "IP version 6"},
        MalformedCase{"IPv4HeaderTooShort", tcp, [](Bytes& p, OffloadHeader&) { p[0] = 0x44; }, "IPv4 header of 16"},
        MalformedCase{"IPv4HeaderBeyondThePacket", tcp,
                      [](Bytes& p, OffloadHeader&) {
                          resize(p, 40);
                          // 0x4F claims 15 words, 60 bytes, in a packet of 40 whose total length
                          // agrees, so only the header length is at fault.
                          p[0] = 0x4F;
                      },
                      "IPv4 header of 60"},
        MalformedCase{"TotalLengthShort", tcp, [](Bytes& p, OffloadHeader&) { put16(p, 2, 1500); }, "total length"},
        MalformedCase{"TotalLengthLong", udp, [](Bytes& p, OffloadHeader&) { p.pop_back(); }, "total length"},
        MalformedCase{"MoreFragments", tcp, [](Bytes& p, OffloadHeader&) { put16(p, 6, 0x2000); }, "fragment"},
        MalformedCase{"FragmentOffset", udp, [](Bytes& p, OffloadHeader&) { put16(p, 6, 0x0010); }, "fragment"},
        MalformedCase{"TCPOffloadOnUDP", tcp, [](Bytes& p, OffloadHeader&) { p[9] = 17; }, "on protocol 17"},
        MalformedCase{"UDPOffloadOnTCP", udp, [](Bytes& p, OffloadHeader&) { p[9] = 6; }, "on protocol 6"},
        MalformedCase{"TCPHeaderCutShort", tcp, [](Bytes& p, OffloadHeader&) { resize(p, 39); }, "cut short"},
        MalformedCase{"TCPHeaderTooShort", tcp, [](Bytes& p, OffloadHeader&) { p[32] = 4 << 4; }, "TCP header of 16"},
        MalformedCase{"TCPHeaderBeyondThePacket", tcp,
                      [](Bytes& p, OffloadHeader&) {
                          // 50 bytes leave 30 for TCP, enough for the fixed header, so the refusal
                          // must come from the data offset: 15 words put the header's end at 20 +
                          // 60 = 80.
                          resize(p, 50);
                          p[32] = 15 << 4;
                      },
                      "beyond the packet"},
        MalformedCase{"UDPHeaderCutShort", udp, [](Bytes& p, OffloadHeader&) { resize(p, 27); }, "beyond the packet"},
        MalformedCase{"SegmentSizeZero", tcp, [](Bytes&, OffloadHeader& h) { h.segmentSize = 0; }, "segment size 0"},
        MalformedCase{"ECN", tcp, [](Bytes&, OffloadHeader& h) { h.gsoType |= OffloadHeader::gsoECN; }, "ECN"},
        MalformedCase{"UDPFragmentationOffload", tcp, [](Bytes&, OffloadHeader& h) { h.gsoType = 3; },
                      "offload type 3"},
        MalformedCase{"TCPv6", tcp, [](Bytes&, OffloadHeader& h) { h.gsoType = 4; }, "offload type 4"}),
    [](const auto& param) { return param.param.name; });

} // namespace
} // namespace tavro

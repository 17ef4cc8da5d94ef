// Coalescing the tunnel's received packets into TUN device writes: which
// packets are merged and which go alone, checked on every write made. A
// merged write is checked the way the kernel takes it: its offload header,
// its lengths, its checksum completed, and cut again into the packets it
// was made of.

#include "platform/net/Coalescing.h"
#include "platform/net/Segmentation.h"

#include "IPv4Checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace tavro {
namespace {

using test::get16;
using test::get32;
using test::put16;
using test::put32;
using test::sum16;

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40,
                       CWR = 0x80;
// 4096 below the wrap. With payloads of 1000 bytes, segment 4 starts at offset 4000, or
// 0xFFFFFFA0, and crosses zero after 96 bytes; comparing sequence numbers without modular
// arithmetic would fail here.
constexpr std::uint32_t firstSeq = 0xFFFFF000; // the sequence numbers wrap inside a merge

// Seg describes one TCP packet of the tunnel's traffic; the defaults are a
// full segment of flow 0 over IPv4.
struct Seg {
    int flow = 0; // source port 40000 + flow
    bool v6 = false;
    std::uint32_t seq = firstSeq;
    std::size_t payload = 1000;
    std::uint8_t flags = ACK;
    // stream() counts this up by one per segment. Together with df it decides whether two segments
    // may merge, so a case that changes one has to consider the other.
    std::uint16_t id = 100;
    bool df = true;
    std::uint8_t ttl = 64;
    std::uint8_t tos = 0;
    std::uint32_t ack = 7;
    std::uint16_t window = 500;
    std::uint32_t timestamp = 1;
    bool badChecksum = false;
    bool badIPChecksum = false;
    bool ipOptions = false;
    bool moreFragments = false;
};

// Depends on the sequence number alone, so a payload that was moved, dropped or repeated shows up
// as different bytes. The pattern repeats after 251 bytes, and since 1000 is no multiple of 251,
// neighbouring segments of that size differ from each other.
std::uint8_t streamByte(std::uint32_t seq) { return static_cast<std::uint8_t>(seq * 7u % 251u); }

// build makes the packet: valid checksums unless asked otherwise, a
// timestamp option, payload bytes that follow from the sequence number.
Bytes build(const Seg& s) {
    // 20 bytes of fixed TCP header and 12 of options. checkMerged relies on this 32, so the two
    // must change together.
    Bytes tcp(32);
    put16(tcp, 0, static_cast<std::uint32_t>(40000 + s.flow));
    put16(tcp, 2, 5201);
    put32(tcp, 4, s.seq);
    put32(tcp, 8, s.ack);
    // The header length in 32-bit words goes in the upper four bits: 8 words are 32 bytes.
    tcp[12] = 8 << 4;
    tcp[13] = s.flags;
    put16(tcp, 14, s.window);
    const std::uint8_t options[] = {1, 1, 8, 10};
    std::copy(std::begin(options), std::end(options), tcp.begin() + 20);
    put32(tcp, 24, s.timestamp);
    put32(tcp, 28, 9);
    // The payload is added before any checksum is taken, since the TCP checksum and the length
    // fields of the IP header all cover it.
    for (std::size_t i = 0; i < s.payload; ++i)
        tcp.push_back(streamByte(s.seq + static_cast<std::uint32_t>(i)));

    Bytes ip;
    std::uint32_t pseudo = 0;
    if (s.v6) {
        ip.assign(40, 0);
        // The traffic class straddles two bytes: its upper four bits share byte 0 with the
        // version, its lower four are the upper half of byte 1. With tos 4 byte 0 stays 0x60 and
        // byte 1 becomes 0x40.
        ip[0] = static_cast<std::uint8_t>(0x60 | s.tos >> 4);
        ip[1] = static_cast<std::uint8_t>(s.tos << 4);
        put16(ip, 4, static_cast<std::uint32_t>(tcp.size()));
        ip[6] = 6;
        ip[7] = s.ttl;
        ip[8] = 0xfd;
        ip[23] = 5;
        ip[24] = 0xfd;
        ip[39] = 1;
        // The pseudo-header sum for IPv6: both addresses, the 32 bytes from offset 8, then
        // protocol 6 and the TCP length.
        pseudo = sum16(ByteView(ip).subspan(8, 32), 6 + static_cast<std::uint32_t>(tcp.size()));
    } else {
        const std::size_t ipLength = s.ipOptions ? 24 : 20;
        ip.assign(ipLength, 0);
        // Version 4 and the header length in words: 20 bytes give 0x45, 24 bytes with options give
        // 0x46.
        ip[0] = static_cast<std::uint8_t>(0x40 | ipLength / 4);
        ip[1] = s.tos;
        put16(ip, 2, static_cast<std::uint32_t>(ipLength + tcp.size()));
        put16(ip, 4, s.id);
        put16(ip, 6, (s.df ? 0x4000u : 0u) | (s.moreFragments ? 0x2000u : 0u));
        ip[8] = s.ttl;
        ip[9] = 6;
        const std::uint8_t addresses[] = {10, 9, 0, 1, 10, 0, 0, 5};
        std::copy(std::begin(addresses), std::end(addresses), ip.begin() + 12);
        if (s.ipOptions)
            ip[20] = 1; // no-operation options
        // Has to come after the other header fields and while bytes 10 and 11 are still zero, as
        // the sum covers the whole header. Flipping the lowest bit gives a checksum that is wrong
        // by one bit and nothing else about the packet changes.
        put16(ip, 10, (~sum16(ip) & 0xFFFF) ^ (s.badIPChecksum ? 1u : 0u));
        pseudo = test::pseudoSum(ip, tcp.size());
    }
    // The checksum field is still zero when the sum is taken, and the pseudo-header sum from
    // either branch above is carried in as its start value.
    put16(tcp, 16, (~sum16(tcp, pseudo) & 0xFFFF) ^ (s.badChecksum ? 1u : 0u));
    append(ip, tcp);
    return ip;
}

// stream is `count` consecutive full segments of one flow, identifications
// counting up.
std::vector<Seg> stream(std::size_t count, int flow = 0, std::size_t payload = 1000) {
    std::vector<Seg> out;
    for (std::size_t i = 0; i < count; ++i) {
        Seg s;
        s.flow = flow;
        s.payload = payload;
        // The addition is done in 32 bits and wraps past zero as TCP's own numbering does.
        s.seq = firstSeq + static_cast<std::uint32_t>(i * payload);
        s.id = static_cast<std::uint16_t>(100 + i);
        out.push_back(s);
    }
    return out;
}

// Input is what a case feeds: TCP packets it describes, or raw bytes.
struct Input {
    std::vector<Bytes> packets;
    // Not explicit, so that the lambdas in the table can hand over a list of segments or of raw
    // packets alike. The packets are built here once and then stay put, which matters because the
    // test's views point into them.
    Input(const std::vector<Seg>& segs) {
        for (const Seg& s : segs)
            packets.push_back(build(s));
    }
    Input(std::vector<Bytes> raw) : packets(std::move(raw)) {}
};

using Groups = std::vector<std::vector<std::size_t>>;

struct Case {
    std::string name;
    std::function<Input()> input;
    // The input packets each write carries, in the order of the writes;
    // empty packets belong to none.
    Groups writes;
};

// Takes the list by value and returns the changed copy, so calls can be chained on a fresh stream.
// `at` has to be below the list's size.
template <class F>
std::vector<Seg> with(std::vector<Seg> segs, std::size_t at, F change) {
    change(segs[at]);
    return segs;
}

// Half open: range(0, 3) is 0, 1, 2, and range(46, 50) is the four packets left after a full
// merge.
std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> r;
    for (std::size_t i = from; i < to; ++i)
        r.push_back(i);
    return r;
}

std::vector<Seg> concat(std::vector<Seg> a, const std::vector<Seg>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes one from each list in turn and, once the shorter is used up, the rest of the longer. Two
// streams of three give flow 0 the places 0, 2, 4 and flow 1 the places 1, 3, 5.
std::vector<Seg> interleave(const std::vector<Seg>& a, const std::vector<Seg>& b) {
    std::vector<Seg> out;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size())
            out.push_back(a[i]);
        if (i < b.size())
            out.push_back(b[i]);
    }
    return out;
}

// One flag a segment may not carry for the merge to take it.
std::vector<Case> flagCases() {
    // The flagged segment sits at index 2 of four. Segments 0 and 1 have merged by then; the
    // flagged one closes that merge and goes alone, and segment 3 does not join the earlier two
    // although it belongs to the same flow, since that would carry it past segment 2.
    std::vector<Case> cases;
    for (const auto& [name, flag] : std::vector<std::pair<std::string, std::uint8_t>>{
             {"FIN", FIN}, {"SYN", SYN}, {"RST", RST}, {"URG", URG}, {"ECE", ECE}, {"CWR", CWR}})
        cases.push_back({"a middle segment with " + name + " goes alone",
                         [bit = flag] { return Input(with(stream(4), 2, [bit](Seg& s) { s.flags = static_cast<std::uint8_t>(s.flags | bit); })); },
                         {{0, 1}, {2}, {3}}});
    // The flags are replaced here, not added to, so ACK itself is gone.
    cases.push_back({"a segment without ACK goes alone",
                     [] { return Input(with(stream(3), 1, [](Seg& s) { s.flags = 0; })); }, {{0}, {1}, {2}}});
    return cases;
}

std::vector<Case> cases() {
    // Two rows depend on arithmetic. With 1400-byte payloads, 46 segments and 52 bytes of headers
    // make 64452 bytes; a 47th would make 65852, more than the 65535 an IPv4 length field can
    // hold, so the merge breaks at 46. With 100-byte payloads the size is far off and the limit of
    // 64 segments applies first, leaving 36 for the second write.
    std::vector<Case> c = {
        {"consecutive segments merge", [] { return Input(stream(5)); }, {range(0, 5)}},
        {"a lone segment goes as it came", [] { return Input(stream(1)); }, {{0}}},
        {"a short last segment merges",
         [] { return Input(with(stream(4), 3, [](Seg& s) { s.payload = 10; })); }, {range(0, 4)}},
        {"a short segment ends the merge",
         [] {
             auto s = with(stream(3), 1, [](Seg& x) { x.payload = 10; });
             // Moves the third segment up to where the short one ends. Without this there would be
             // a gap in the sequence too, and the row would not show that the short segment alone
             // ends the merge.
             s[2].seq = s[1].seq + 10;
             return Input(s);
         },
         {{0, 1}, {2}}},
        {"a larger segment than the first starts anew",
         [] {
             auto s = stream(2, 0, 500);
             // Continues both the sequence and the identifications (100, 101, 102), so its size is
             // the only thing that speaks against merging. Offload cuts at one segment size, the
             // first one's, and no segment but the last may differ from it, and that one only by
             // being shorter.
             s.push_back(Seg{.seq = s[1].seq + 500, .payload = 1000, .id = 102});
             return Input(s);
         },
         {{0, 1}, {2}}},
        {"PSH on the last segment merges and is kept",
         [] { return Input(with(stream(3), 2, [](Seg& s) { s.flags = static_cast<std::uint8_t>(s.flags | PSH); })); }, {range(0, 3)}},
        {"PSH ends the merge",
         [] { return Input(with(stream(4), 1, [](Seg& s) { s.flags = static_cast<std::uint8_t>(s.flags | PSH); })); }, {{0, 1}, {2, 3}}},
        {"a gap ends the merge",
         [] {
             auto s = stream(4);
             s.erase(s.begin() + 2);
             return Input(s);
         },
         {{0, 1}, {2}}},
        {"a duplicate ends the merge",
         [] {
             auto s = stream(3);
             // The order becomes 0, 1, 1 again, 2. The repeated segment cannot follow itself and
             // starts a new merge, which segment 2 then continues; hence the second group of two.
             s.insert(s.begin() + 2, s[1]);
             return Input(s);
         },
         {{0, 1}, {2, 3}}},
        {"segments out of order are not merged backwards",
         [] {
             auto s = stream(4);
             // The segments arrive as 0, 2, 1, 3. None begins where the one before it ended, so
             // four writes come out in the order of arrival.
             std::swap(s[1], s[2]);
             return Input(s);
         },
         {{0}, {1}, {2}, {3}}},
        {"interleaved flows merge each", [] { return Input(interleave(stream(3, 0), stream(3, 1))); },
         {{0, 2, 4}, {1, 3, 5}}},
        {"nine flows at once: the oldest merge is closed for the ninth",
         [] {
             // Indexes 0 to 8 are the first segments of flows 0 to 8, and 9 to 16 the second
             // segments of flows 1 to 8. Eight merges can be open at once, so flow 8's first
             // segment pushes out flow 0, whose lone packet is written first; the other eight
             // still find their partners, such as 1 with 9.
             std::vector<Seg> s;
             for (int f = 0; f < 9; ++f)
                 s.push_back(stream(2, f)[0]);
             for (int f = 1; f < 9; ++f)
                 s.push_back(stream(2, f)[1]);
             return Input(s);
         },
         {{0}, {1, 9}, {2, 10}, {3, 11}, {4, 12}, {5, 13}, {6, 14}, {7, 15}, {8, 16}}},
        {"a merge stops below 64 KiB", [] { return Input(stream(50, 0, 1400)); }, {range(0, 46), range(46, 50)}},
        {"a merge stops at 64 segments", [] { return Input(stream(100, 0, 100)); },
         {range(0, 64), range(64, 100)}},
        {"IPv6 segments go alone, unmerged",
         [] {
             auto s = stream(4);
             for (Seg& x : s)
                 x.v6 = true;
             return Input(s);
         },
         {{0}, {1}, {2}, {3}}},
        {"an IPv6 segment amid an IPv4 flow goes alone",
         [] { return Input(with(stream(4), 2, [](Seg& s) { s.v6 = true; })); }, {{0, 1}, {2}, {3}}},
        {"equal identifications with DF merge",
         [] {
             // With DF set the identification may stand still or count up by one, but the step
             // between the first two holds for the rest of the merge. In a row further down 100,
             // 101, 101 goes from a step of 1 to a step of 0, and the last segment is left out.
             auto s = stream(3);
             for (Seg& x : s)
                 x.id = 7;
             return Input(s);
         },
         {range(0, 3)}},
        {"equal identifications without DF do not",
         [] {
             auto s = stream(2);
             for (Seg& x : s) {
                 x.id = 7;
                 // Without DF the identification tells fragments of different packets apart.
                 // Cutting a merged packet would number the segments 7 and 8 where 7 and 7 came
                 // in, so these must not merge.
                 x.df = false;
             }
             return Input(s);
         },
         {{0}, {1}}},
        {"identifications that jump end the merge",
         [] { return Input(with(stream(3), 2, [](Seg& s) { s.id = 300; })); }, {{0, 1}, {2}}},
        {"identifications that change their step end the merge",
         [] { return Input(with(stream(3), 2, [](Seg& s) { s.id = 101; })); }, {{0, 1}, {2}}},
        {"other timestamps end the merge",
         [] {
             auto s = stream(3);
             // Segments 1 and 2 share the new timestamp, so they still merge with each other once
             // the first is closed off.
             s[1].timestamp = s[2].timestamp = 2;
             return Input(s);
         },
         {{0}, {1, 2}}},
        {"another TTL ends the merge", [] { return Input(with(stream(2), 1, [](Seg& s) { s.ttl = 63; })); },
         {{0}, {1}}},
        {"another TOS ends the merge", [] { return Input(with(stream(2), 1, [](Seg& s) { s.tos = 4; })); },
         {{0}, {1}}},
        {"another acknowledgment ends the merge",
         [] { return Input(with(stream(2), 1, [](Seg& s) { s.ack = 8; })); }, {{0}, {1}}},
        {"another window ends the merge",
         [] { return Input(with(stream(2), 1, [](Seg& s) { s.window = 501; })); }, {{0}, {1}}},
        {"a bad TCP checksum goes alone",
         [] { return Input(with(stream(3), 1, [](Seg& s) { s.badChecksum = true; })); }, {{0}, {1}, {2}}},
        {"a bad IPv4 header checksum goes alone",
         [] { return Input(with(stream(3), 1, [](Seg& s) { s.badIPChecksum = true; })); }, {{0}, {1}, {2}}},
        {"IPv4 options go alone",
         [] { return Input(with(stream(3), 1, [](Seg& s) { s.ipOptions = true; })); }, {{0}, {1}, {2}}},
        {"a fragment goes alone",
         [] { return Input(with(stream(3), 1, [](Seg& s) { s.moreFragments = true; })); }, {{0}, {1}, {2}}},
        {"a pure acknowledgment goes alone",
         [] { return Input(with(stream(3), 1, [](Seg& s) { s.payload = 0; })); }, {{0}, {1}, {2}}},
        {"something not TCP closes the merges of its addresses only",
         [] {
             // The order is flow 0, flow 1, the datagram, flow 0, flow 1. What follows the
             // datagram starts new merges that find no second segment, so all five packets are
             // written singly.
             Input in(interleave(stream(2, 0), stream(2, 1)));
             Bytes udp = build(Seg{});
             udp[9] = 17;
             in.packets.insert(in.packets.begin() + 2, udp);
             return in;
         },
         // Flows 0 and 1 share the addresses: both merges close, in the
         // order they opened, before the datagram.
         {{0}, {1}, {2}, {3}, {4}}},
        {"malformed packets go as they came and keep their place",
         [] {
             Input in(stream(4));
             Bytes cut = in.packets[1];
             cut.resize(30);
             Bytes longer = in.packets[2];
             longer.push_back(0);
             const Bytes notIP = {0x00, 1, 2};
             // The copies above are taken first because this replaces the list they come from.
             // Index 3 is the empty packet, which yields no write, and so 3 is absent from the
             // expected groups. `longer` has one byte more than its IP header states, and the last
             // two oddities are too short to hold a header at all.
             in.packets = {in.packets[0], cut, notIP, Bytes{}, longer, {0x45}, {0x60, 0}, in.packets[3]};
             return in;
         },
         {{0}, {1}, {2}, {4}, {5}, {6}, {7}}},
    };
    // Added at the end; the order of cases has no bearing on the outcome, since each runs with its
    // own coalescer.
    for (Case& f : flagCases())
        c.push_back(std::move(f));
    return c;
}

// complete does what the kernel does with a checksum left to it: sums from
// checksumStart to the end and stores the complement at checksumOffset.
void complete(Bytes& packet, const OffloadHeader& h) {
    // For the merged packets here this is 20 + 16 = 36, the checksum field of a TCP header behind
    // an IPv4 header without options.
    const std::size_t at = std::size_t{h.checksumStart} + h.checksumOffset;
    std::uint32_t sum = 0;
    // Adds big-endian 16-bit words; an odd last byte counts as the upper half of a word padded
    // with zero. The sum includes what the field already holds, which is how the pseudo-header
    // part left there by the coalescer gets in. With at most 65535 bytes the 32-bit sum cannot
    // overflow, and sum16 folds it to 16 bits afterwards.
    for (std::size_t i = h.checksumStart; i < packet.size(); i += 2)
        sum += (static_cast<std::uint32_t>(packet[i]) << 8) + (i + 1 < packet.size() ? packet[i + 1] : 0u);
    put16(packet, at, ~sum16({}, sum) & 0xFFFF);
}

// checkMerged checks one merged write against the packets it carries.
void checkMerged(const Bytes& write, const std::vector<Bytes>& parts) {
    // Needs at least two parts, as parts[1] is read further down. The write starts with the
    // offload header and the IP packet follows right behind it.
    const OffloadHeader h = OffloadHeader::read(write);
    Bytes packet(write.begin() + OffloadHeader::size, write.end());
    const Bytes& first = parts.front();
    // Fixed sizes are enough: the cases show that packets with IPv4 options are not merged, and
    // build gives each TCP header 32 bytes.
    const std::size_t ipLength = 20;
    const std::size_t headerLength = ipLength + 32;
    EXPECT_EQ(h.flags, OffloadHeader::needsChecksum);
    EXPECT_EQ(h.gsoType, OffloadHeader::gsoTCPv4);
    EXPECT_EQ(h.headerLength, headerLength);
    // The first packet's payload length, 1000 by default. The last part may be shorter, so the
    // size must not be taken from that one.
    EXPECT_EQ(h.segmentSize, first.size() - headerLength);
    EXPECT_EQ(h.checksumStart, ipLength);
    EXPECT_EQ(h.checksumOffset, 16);
    EXPECT_EQ(get16(packet, 2), packet.size());

    // The payloads in order, behind the first packet's headers.
    Bytes payloads;
    for (const Bytes& p : parts)
        payloads.insert(payloads.end(), p.begin() + static_cast<std::ptrdiff_t>(headerLength), p.end());
    EXPECT_TRUE(std::equal(packet.begin() + static_cast<std::ptrdiff_t>(headerLength), packet.end(),
                           payloads.begin(), payloads.end()))
        << "the payloads changed";
    // The flag byte has to come from the last part: a PSH on it has to appear in the merged
    // header, though the first packet did not carry it.
    EXPECT_EQ(packet[ipLength + 13], parts.back()[ipLength + 13]) << "flags of the last segment";

    // Completed on a copy, because the cut further down must get the packet with its checksum
    // still left open, as the offload header says.
    Bytes completed = packet;
    complete(completed, h);
    EXPECT_TRUE(test::transportChecksumValid(completed)) << "the checksum does not complete to a valid one";
    EXPECT_TRUE(test::ipChecksumValid(packet));
    // Cut again as the kernel would, the packets come back as they were,
    // with identifications counting up.
    if (get16(parts[1], 4) != get16(first, 4) + 1)
        return;
    // Groups with equal identifications have returned above: cutting numbers the segments upwards,
    // so 7, 7, 7 would come back as 7, 8, 9 and could not match the input.
    PacketBatch cut;
    const Result<std::size_t> made = segmentPacket(h, packet, cut);
    ASSERT_TRUE(made.ok()) << made.error();
    ASSERT_EQ(cut.size(), parts.size());
    // Compares whole packets, headers included, so lengths, sequence numbers, flags and both
    // checksums of each segment have to be restored exactly.
    for (std::size_t i = 0; i < parts.size(); ++i)
        EXPECT_TRUE(std::ranges::equal(cut[i], parts[i])) << "segment " << i << " cut again differs";
}

class Coalescing : public testing::TestWithParam<Case> {};

TEST_P(Coalescing, WritesCarryThePacketsAsTheKernelWouldMergeThem) {
    const Case& c = GetParam();
    const Input in = c.input();
    // Views into `in`, which therefore has to outlive both passes; the coalescer's writes refer to
    // the same memory.
    const std::vector<ByteView> views(in.packets.begin(), in.packets.end());
    Coalescer coalescer;
    // Twice through the same coalescer: nothing of one batch stays for the next.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        coalescer.coalesce(views);
        // An ASSERT, since the loop below indexes the writes by the expected count.
        ASSERT_EQ(coalescer.size(), c.writes.size());
        std::size_t merged = 0;
        for (std::size_t w = 0; w < c.writes.size(); ++w) {
            SCOPED_TRACE("write " + std::to_string(w));
            Bytes write;
            // A write is a list of separate pieces meant for a gathering write; joined in order
            // they are what the device would receive.
            for (const ByteView piece : coalescer[w])
                write.insert(write.end(), piece.begin(), piece.end());
            const auto& group = c.writes[w];
            ASSERT_GE(write.size(), OffloadHeader::size);
            if (group.size() == 1) {
                const Bytes& p = in.packets[group[0]];
                // An all-zero offload header means no checksum to complete and no segmentation, so
                // the packet has to be deliverable as it stands, a wrong checksum included.
                EXPECT_TRUE(std::all_of(write.begin(), write.begin() + OffloadHeader::size,
                                        [](std::uint8_t b) { return b == 0; }))
                    << "a packet alone asks for offload work";
                EXPECT_TRUE(std::equal(write.begin() + OffloadHeader::size, write.end(), p.begin(), p.end()))
                    << "not packet " << group[0] << " as it came";
                continue;
            }
            merged += group.size();
            std::vector<Bytes> parts;
            for (const std::size_t i : group)
                parts.push_back(in.packets[i]);
            checkMerged(write, parts);
        }
        // Counts the packets that went into merged writes, not the merged writes themselves, and
        // starts over with each batch: the second pass expects the same number, not twice as much.
        EXPECT_EQ(coalescer.mergedPackets(), merged);
    }
}

// GoogleTest allows only letters, digits and underscores in a test name, so spaces and punctuation
// are replaced. Names must stay distinct afterwards: two that differ in punctuation alone would
// collide.
INSTANTIATE_TEST_SUITE_P(Cases, Coalescing, testing::ValuesIn(cases()), [](const auto& param) {
    std::string name = param.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
});

// Pieces refer to the packets and to the coalescer's own headers; a batch
// that grows the coalescer's buffers must not leave earlier writes pointing
// at freed memory (the sanitizer build catches that here).
TEST(CoalescingBuffers, ALargerBatchAfterASmallOneKeepsItsWritesValid) {
    Coalescer coalescer;
    const Input small(stream(2));
    const std::vector<ByteView> smallViews(small.packets.begin(), small.packets.end());
    coalescer.coalesce(smallViews);
    std::vector<Seg> segs;
    // Eight flows of 30 segments, one flow after the other, so write w carries the packets from 30
    // * w up to 30 * (w + 1). Each merge has 30 * 200 + 52 = 6052 bytes and 30 segments, under
    // both limits, and eight is as many merges as can be open together.
    for (int f = 0; f < 8; ++f)
        segs = concat(segs, stream(30, f, 200));
    const Input large(segs);
    const std::vector<ByteView> views(large.packets.begin(), large.packets.end());
    coalescer.coalesce(views);
    ASSERT_EQ(coalescer.size(), 8u);
    for (std::size_t w = 0; w < coalescer.size(); ++w) {
        Bytes write;
        for (const ByteView piece : coalescer[w])
            write.insert(write.end(), piece.begin(), piece.end());
        // The writes are read only after the whole batch has been coalesced, so a piece that
        // pointed into a buffer since moved would be read here.
        std::vector<Bytes> parts(large.packets.begin() + static_cast<std::ptrdiff_t>(30 * w),
                                 large.packets.begin() + static_cast<std::ptrdiff_t>(30 * (w + 1)));
        checkMerged(write, parts);
    }
    // 8 * 30; the two packets of the small batch before are not included.
    EXPECT_EQ(coalescer.mergedPackets(), 240u);
}

} // namespace
} // namespace tavro

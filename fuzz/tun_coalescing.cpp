// Feeds the coalescer a batch of TCP segments of a few IPv4 flows that
// decode builds from the input: valid checksums and consecutive sequence
// numbers unless the input asks for something else, so that merges are the
// common case. Checks every write: each packet goes out exactly once; a
// packet alone behind an all-zero header, as it came; a merged write made of
// valid segments only, its IPv4 header checksum valid, its TCP checksum
// valid once completed as the kernel completes it, its payload the
// segments' payloads in order, and cut again as the kernel would, the
// segments it took; the packets of one flow in the order given.

#include "platform/net/Coalescing.h"
#include "platform/net/Segmentation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

// The byte loops of the checksum helpers and of the payload stay out of the
// coverage feedback (and out of line, as inlining would bring them back):
// their compares, traced byte by byte, took most of each run and say
// nothing of the coalescer.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#pragma clang attribute push(__attribute__((noinline)), apply_to = function)
#endif
#include "tests/support/IPv4Checks.h"

namespace {

// fill writes the payload bytes of `seq` on: retransmitted bytes are the
// same bytes.
void fill(std::uint8_t* to, std::size_t n, std::uint32_t seq, std::uint8_t address) {
    for (std::size_t i = 0; i < n; ++i)
        to[i] = static_cast<std::uint8_t>((seq + i) * 7u % 251u + address);
}

} // namespace
#if defined(__clang__)
#pragma clang attribute pop
#pragma clang attribute pop
#endif

using namespace tavro;
using test::get16;
using test::get32;
using test::put16;
using test::put32;

namespace {

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40, CWR = 0x80;

// The input: a batch header of `batchHeader` bytes, then `perPacket` bytes
// for each packet, at most `maxPackets` (more than a merge takes).
//
// Batch header: [0] bit 0 two flows, bit 1 the odd flows from another
// address, bits 2-3 the TCP options (none, timestamps, 40 bytes, MSS), bit 4
// equal identifications, bit 5 no DF, bits 6-7 both set ten flows (more
// than are merged at once); [1-2], [3-4] the even and odd flows' segment
// size (1 to 1460); [5-8] the first sequence number.
//
// Packet [a b c d]: a bit 0 the flow, with ten flows plus 2 * (b bits 3-5
// modulo 5); a bits 1-3 the sequence number: the next one (0-5), a gap of
// d + 1 (6), the last segment's again (7); a bits 4-7 what else (0-9
// nothing, 10 a flag from d, 11 PSH, 12 a header field from d, 13 a bit
// flipped after the checksums, 14 not a TCP segment of the flow, 15 empty or
// cut short). b and c the payload: the flow's segment size unless b's top
// bits are both set, then 14 bits of b and c, up to twice that size.
constexpr std::size_t batchHeader = 9;
constexpr std::size_t perPacket = 4;
constexpr std::size_t maxPackets = 96;

struct Flow {
    std::uint16_t port = 0;
    std::uint8_t address = 0; // last byte of the source address
    std::size_t mss = 0;
    std::uint32_t seq = 0;     // the next segment's
    std::uint32_t lastSeq = 0; // the last segment's
    std::uint16_t id = 0;      // the next segment's
};

// tcpOptions are the option bytes of a variant, their length a multiple of 4.
Bytes tcpOptions(unsigned variant, std::uint32_t timestamp) {
    Bytes o;
    if (variant == 3)
        return {2, 4, 0x05, 0xB4};
    if (variant == 0)
        return o;
    o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 9};
    put32(o, 4, timestamp);
    if (variant == 2) {
        // Three SACK blocks fill the options to their 40 bytes.
        o.insert(o.end(), {1, 1, 5, 26});
        for (std::uint8_t i = 0; i < 24; ++i)
            o.push_back(i);
    }
    return o;
}

// setChecksums stores valid IPv4 header and transport checksums.
void setChecksums(Bytes& p) {
    const std::size_t ip = test::ipHeaderLength(p);
    const std::size_t at = ip + (p[9] == 17 ? 6 : 16);
    p[10] = p[11] = p[at] = p[at + 1] = 0;
    put16(p, 10, test::internetChecksum(ByteView(p).first(ip)));
    const ByteView transport = ByteView(p).subspan(ip);
    put16(p, at, ~test::sum16(transport, test::pseudoSum(p, transport.size())) & 0xFFFF);
}

std::vector<Bytes> decode(const std::uint8_t* data, std::size_t size) {
    std::vector<Bytes> packets;
    if (size < batchHeader)
        return packets;
    const std::uint8_t config = data[0];
    const bool twoFlows = (config & 1) != 0;
    const bool tenFlows = config >> 6 == 3;
    const unsigned optionsVariant = (config >> 2) & 3;
    const bool sameIds = (config & 0x10) != 0;
    const bool df = (config & 0x20) == 0;
    Flow flows[10];
    for (std::size_t i = 0; i < 10; ++i) {
        Flow& f = flows[i];
        const std::size_t odd = i & 1;
        f.port = static_cast<std::uint16_t>(40000 + i);
        f.address = odd != 0 && (config & 2) != 0 ? 2 : 1;
        f.mss = 1 + static_cast<std::size_t>(data[1 + 2 * odd] << 8 | data[2 + 2 * odd]) % 1460;
        f.seq = f.lastSeq = get32(ByteView(data, size), 5) + (static_cast<std::uint32_t>(i) << 28);
        f.id = static_cast<std::uint16_t>(f.seq >> 16);
    }

    for (std::size_t at = batchHeader; at + perPacket <= size && packets.size() < maxPackets; at += perPacket) {
        const std::uint8_t a = data[at], b = data[at + 1], c = data[at + 2], d = data[at + 3];
        Flow& f = flows[tenFlows ? (a & 1) + 2 * ((b >> 3 & 7) % 5) : twoFlows ? a & 1 : 0];
        const unsigned change = a >> 4;
        std::size_t payload = f.mss;
        if (b >> 6 == 3)
            payload = static_cast<std::size_t>((b & 0x3F) << 8 | c) % (2 * f.mss + 1);
        std::uint32_t seq = f.seq;
        if ((a >> 1 & 7) == 6)
            seq += 1u + d;
        else if ((a >> 1 & 7) == 7)
            seq = f.lastSeq;
        std::uint8_t flags = ACK;
        if (change == 10) {
            static constexpr std::uint8_t picks[] = {ACK | FIN, ACK | SYN, ACK | RST, ACK | URG,
                                                     ACK | ECE, ACK | CWR, 0, PSH};
            flags = picks[d % sizeof picks];
        } else if (change == 11) {
            flags = ACK | PSH;
        }
        const unsigned field = change == 12 ? d % 10u : 10u;

        const Bytes options = tcpOptions(optionsVariant, field == 0 ? 2u : 1u);
        const std::size_t ipLength = field == 1 ? 24 : 20;
        const std::size_t tcpLength = 20 + options.size();
        Bytes p(ipLength + tcpLength + payload, 0);
        p[0] = static_cast<std::uint8_t>(0x40 | ipLength / 4);
        p[1] = field == 2 ? 4 : 0;
        put16(p, 2, static_cast<std::uint32_t>(p.size()));
        put16(p, 4, field == 3 ? f.id + 7u : f.id);
        put16(p, 6, ((df != (field == 4)) ? 0x4000u : 0u) | (field == 5 ? 0x2000u : 0u));
        p[8] = field == 6 ? 63 : 64;
        p[9] = 6;
        const std::uint8_t addresses[] = {10, 9, 0, f.address, 10, 0, 0, 5};
        std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
        if (ipLength == 24)
            p[20] = p[21] = p[22] = p[23] = 1; // no-operation options
        std::uint8_t* tcp = p.data() + ipLength;
        put16(p, ipLength, f.port);
        put16(p, ipLength + 2, 5201);
        put32(p, ipLength + 4, seq);
        put32(p, ipLength + 8, field == 7 ? 8 : 7);
        tcp[12] = static_cast<std::uint8_t>(tcpLength / 4 << 4);
        tcp[13] = flags;
        put16(p, ipLength + 14, field == 8 ? 501 : 500);
        std::copy(options.begin(), options.end(), tcp + 20);
        fill(tcp + tcpLength, payload, seq, f.address);
        if (field == 9)
            tcp[12] = static_cast<std::uint8_t>(tcp[12] | 1); // the AE flag
        setChecksums(p);

        if (change == 13) {
            p[d % p.size()] = static_cast<std::uint8_t>(p[d % p.size()] ^ 1u << (c & 7));
        } else if (change == 14) {
            if (d % 3 == 0) {
                // A UDP datagram of the same addresses.
                p[9] = 17;
                put16(p, ipLength + 4, static_cast<std::uint32_t>(p.size() - ipLength));
                setChecksums(p);
            } else if (d % 3 == 1) {
                p[0] = static_cast<std::uint8_t>(0x60 | (p[0] & 0x0F)); // IPv6 by its version
            } else {
                p.resize(std::min<std::size_t>(p.size(), d % 60u));
            }
        } else if (change == 15) {
            p.resize((d & 1) != 0 ? 0 : std::min<std::size_t>(p.size(), d));
        }
        f.lastSeq = seq;
        f.seq = seq + static_cast<std::uint32_t>(payload);
        f.id = static_cast<std::uint16_t>(sameIds ? f.id : f.id + 1);
        packets.push_back(std::move(p));
    }
    return packets;
}

// validSegment: whether `p` is a whole IPv4 TCP packet with valid checksums.
bool validSegment(ByteView p) {
    if (p.size() < 20 || p[0] >> 4 != 4)
        return false;
    const std::size_t ip = test::ipHeaderLength(p);
    return ip >= 20 && p.size() >= ip + 20 && get16(p, 2) == p.size() && p[9] == 6 && test::ipChecksumValid(p) &&
           test::transportChecksumValid(p);
}

std::size_t headersOf(ByteView segment) {
    const std::size_t ip = test::ipHeaderLength(segment);
    return ip + std::size_t{static_cast<unsigned>(segment[ip + 12] >> 4)} * 4;
}

// owner answers the input packet `piece` lies in, or -1.
long owner(const std::vector<Bytes>& packets, ByteView piece) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        if (!p.empty() && piece.data() >= p.data() && piece.data() + piece.size() <= p.data() + p.size())
            return static_cast<long>(i);
    }
    return -1;
}

// A flow key of an IPv4 packet: addresses, and the ports behind a 20-byte
// header.
bool sameIPv4Flow(const Bytes& a, const Bytes& b) {
    return a.size() >= 24 && b.size() >= 24 && a[0] == 0x45 && b[0] == 0x45 &&
           std::memcmp(a.data() + 12, b.data() + 12, 12) == 0;
}

// complete does what the kernel does with a checksum left to it.
void complete(Bytes& packet, const OffloadHeader& h) {
    const std::size_t at = std::size_t{h.checksumStart} + h.checksumOffset;
    put16(packet, at, ~test::sum16(ByteView(packet).subspan(h.checksumStart)) & 0xFFFF);
}

// sameBut: `a` and `b` equal but for the IPv4 and TCP checksums, and the
// identification unless `ids`.
bool sameBut(ByteView a, ByteView b, bool ids) {
    if (a.size() != b.size() || a.size() < 20 || a.size() < test::ipHeaderLength(a) + 20)
        return false;
    const std::size_t tcpChecksum = test::ipHeaderLength(a) + 16;
    auto same = [&](std::size_t from, std::size_t to) {
        return std::memcmp(a.data() + from, b.data() + from, to - from) == 0;
    };
    return same(0, 4) && (!ids || same(4, 6)) && same(6, 10) && same(12, tcpChecksum) &&
           same(tcpChecksum + 2, a.size());
}

void checkMerged(const std::vector<Bytes>& packets, std::span<const ByteView> pieces, std::vector<long>& writeOf,
                 long w) {
    const OffloadHeader header = OffloadHeader::read(pieces[0]);
    Bytes whole(pieces[0].begin() + OffloadHeader::size, pieces[0].end());
    std::vector<std::size_t> taken;
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        const long i = owner(packets, pieces[k]);
        if (i < 0 || (!taken.empty() && static_cast<std::size_t>(i) <= taken.back()) ||
            writeOf[static_cast<std::size_t>(i)] >= 0)
            std::abort(); // not a packet given, out of order, or written twice
        const Bytes& p = packets[static_cast<std::size_t>(i)];
        if (!validSegment(p) || pieces[k].data() != p.data() + headersOf(p) ||
            pieces[k].data() + pieces[k].size() != p.data() + p.size())
            std::abort(); // an invalid segment merged, or not its whole payload
        writeOf[static_cast<std::size_t>(i)] = w;
        taken.push_back(static_cast<std::size_t>(i));
        whole.insert(whole.end(), pieces[k].begin(), pieces[k].end());
    }
    const Bytes& first = packets[taken[0]];
    if (header.flags != OffloadHeader::needsChecksum || header.gsoType != OffloadHeader::gsoTCPv4 ||
        header.checksumStart != 20 || header.checksumOffset != 16 || header.headerLength != headersOf(first) ||
        header.segmentSize != first.size() - headersOf(first) || get16(whole, 2) != whole.size() ||
        !test::ipChecksumValid(whole))
        std::abort();
    Bytes completed = whole;
    complete(completed, header);
    if (!test::transportChecksumValid(completed))
        std::abort();
    // Cut again as the kernel would: the segments taken, but for the
    // checksums (recomputed) and, when all were equal, the identifications
    // (counted up).
    PacketBatch cut;
    const Result<std::size_t> made = segmentPacket(header, whole, cut);
    if (!made || *made != taken.size())
        std::abort();
    const bool ids = taken.size() < 2 || get16(packets[taken[1]], 4) != get16(first, 4);
    for (std::size_t k = 0; k < taken.size(); ++k)
        if (!sameBut(cut[k], packets[taken[k]], ids) || !test::transportChecksumValid(cut[k]))
            std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<Bytes> packets = decode(data, size);
    const std::vector<ByteView> views(packets.begin(), packets.end());
    static Coalescer coalescer; // reused across inputs, as in the service
    coalescer.coalesce(views);

    std::vector<long> writeOf(packets.size(), -1);
    std::size_t merged = 0;
    for (std::size_t w = 0; w < coalescer.size(); ++w) {
        const std::span<const ByteView> pieces = coalescer[w];
        if (pieces.size() < 2 || pieces.size() > Coalescer::maxPieces || pieces[0].size() < OffloadHeader::size)
            std::abort();
        if (OffloadHeader::read(pieces[0]).gsoType != OffloadHeader::gsoNone) {
            merged += pieces.size() - 1;
            checkMerged(packets, pieces, writeOf, static_cast<long>(w));
            continue;
        }
        // Alone: the header is all zero and the packet is one given.
        if (pieces.size() != 2 || pieces[0].size() != OffloadHeader::size ||
            std::any_of(pieces[0].begin(), pieces[0].end(), [](std::uint8_t b) { return b != 0; }))
            std::abort();
        const long i = owner(packets, pieces[1]);
        if (i < 0 || pieces[1].data() != packets[static_cast<std::size_t>(i)].data() ||
            pieces[1].size() != packets[static_cast<std::size_t>(i)].size() ||
            writeOf[static_cast<std::size_t>(i)] >= 0)
            std::abort();
        writeOf[static_cast<std::size_t>(i)] = static_cast<long>(w);
    }
    if (merged != coalescer.mergedPackets())
        std::abort();
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].empty() != (writeOf[i] < 0))
            std::abort(); // lost, or an empty packet written
        for (std::size_t j = i + 1; j < packets.size(); ++j)
            if (sameIPv4Flow(packets[i], packets[j]) && writeOf[i] > writeOf[j])
                std::abort();
    }
    return 0;
}

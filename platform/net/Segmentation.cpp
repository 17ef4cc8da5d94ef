#include "platform/net/Segmentation.h"

#include "platform/net/PacketFields.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tavro {

namespace {

constexpr std::size_t minIPv4Header = 20;
constexpr std::size_t udpHeader = 8;
using namespace packet;

// The ones'-complement sum does not depend on byte order as long as every
// word is read the same way: words are read in host order and the folded
// result is stored back the same way, which puts it in network order. It
// does not depend on the word size either, as 2^64 and 2^16 are both 1
// modulo 0xFFFF: 64-bit words are added in two chains, each counting its
// own carries, which are added back at the end.
struct WordSum {
    std::uint64_t a = 0, b = 0, ca = 0, cb = 0;

    void add16(const std::uint8_t* block) {
        std::uint64_t x, y;
        std::memcpy(&x, block, 8);
        std::memcpy(&y, block + 8, 8);
        a += x;
        ca += a < x;
        b += y;
        cb += b < y;
    }

    // addTail adds the last n (< 16) bytes; an odd last byte is the high
    // half of a word padded with zero.
    void addTail(const std::uint8_t* p, std::size_t n) {
        std::uint8_t tail[16] = {};
        std::memcpy(tail, p, n);
        add16(tail);
    }

    std::uint64_t into(std::uint64_t sum) const {
        for (const std::uint64_t v : {a, b, ca + cb}) {
            sum += v;
            sum += sum < v; // end-around carry
        }
        return sum;
    }
};

std::uint64_t addWords(std::uint64_t sum, const std::uint8_t* p, std::size_t n) {
    WordSum words;
    for (; n >= 16; p += 16, n -= 16)
        words.add16(p);
    words.addTail(p, n);
    return words.into(sum);
}

// copyAddWords copies n bytes from `from` to `to` and adds them to `sum`
// in the same pass.
std::uint64_t copyAddWords(std::uint64_t sum, std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
    WordSum words;
    for (; n >= 16; from += 16, to += 16, n -= 16) {
        std::memcpy(to, from, 16);
        words.add16(from);
    }
    std::memcpy(to, from, n);
    words.addTail(from, n);
    return words.into(sum);
}

// fold reduces a sum to 16 bits, in host-order word form.
std::uint16_t fold(std::uint64_t sum) {
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// storeChecksum writes the complement of `sum` at `at`; a zero result goes
// as all ones, which means the same and is what UDP needs (zero there means
// no checksum).
void storeChecksum(std::uint8_t* at, std::uint64_t sum) {
    std::uint16_t c = static_cast<std::uint16_t>(~fold(sum));
    if (c == 0)
        c = 0xFFFF;
    std::memcpy(at, &c, 2);
}

// pseudoHeaderSum is the sum over the addresses of `ip` (an IPv4 header),
// the protocol and the transport length.
std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) {
    std::uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    put16(pseudo + 10, length);
    return addWords(0, pseudo, sizeof pseudo);
}

Failure malformed(std::string what) { return Failure{std::move(what)}; }

// planWhole checks where a checksum the kernel left undone goes.
Result<SegmentPlan> planWhole(const OffloadHeader& header, ByteView packet) {
    SegmentPlan plan;
    if (packet.empty())
        return malformed("empty packet");
    if ((header.flags & OffloadHeader::needsChecksum) == 0)
        return plan;
    const std::size_t at = std::size_t{header.checksumStart} + header.checksumOffset;
    if (at + 2 > packet.size())
        return malformed("checksum at byte " + std::to_string(at) + " of a " + std::to_string(packet.size()) +
                         "-byte packet");
    plan.completeChecksum = true;
    plan.checksumStart = header.checksumStart;
    plan.checksumAt = at;
    return plan;
}

// planCut checks a packet to be cut: IPv4 of `protocol`, whole, with room
// for its transport header.
Result<SegmentPlan> planCut(const OffloadHeader& header, ByteView packet, std::uint8_t protocol) {
    const std::uint8_t* p = packet.data();
    const std::size_t size = packet.size();
    if (size < minIPv4Header)
        return malformed("offload packet of " + std::to_string(size) + " bytes");
    if (p[0] >> 4 != 4)
        return malformed("offload packet of IP version " + std::to_string(p[0] >> 4));
    const std::size_t ipLength = std::size_t{p[0] & 0x0Fu} * 4;
    if (ipLength < minIPv4Header || ipLength > size)
        return malformed("IPv4 header of " + std::to_string(ipLength) + " bytes in " + std::to_string(size));
    if (get16(p + 2) != size)
        return malformed("IPv4 total length " + std::to_string(get16(p + 2)) + " in a read of " +
                         std::to_string(size) + " bytes");
    if ((get16(p + 6) & 0x3FFF) != 0)
        return malformed("offload packet is a fragment");
    if (p[9] != protocol)
        return malformed("offload type for protocol " + std::to_string(protocol) + " on protocol " +
                         std::to_string(p[9]));
    std::size_t transportLength = udpHeader;
    if (protocol == protocolTCP) {
        if (size < ipLength + minTCPHeader)
            return malformed("TCP header cut short");
        transportLength = static_cast<std::size_t>(p[ipLength + 12] >> 4) * 4;
        if (transportLength < minTCPHeader)
            return malformed("TCP header of " + std::to_string(transportLength) + " bytes");
    }
    if (ipLength + transportLength > size)
        return malformed("transport header beyond the packet");
    if (header.segmentSize == 0)
        return malformed("segment size 0");

    SegmentPlan plan;
    plan.kind = protocol == protocolTCP ? SegmentPlan::Kind::tcp : SegmentPlan::Kind::udp;
    plan.ipHeaderLength = ipLength;
    plan.headerLength = ipLength + transportLength;
    plan.segmentSize = header.segmentSize;
    const std::size_t payload = size - plan.headerLength;
    plan.count = std::max<std::size_t>(1, (payload + plan.segmentSize - 1) / plan.segmentSize);
    return plan;
}

} // namespace

OffloadHeader OffloadHeader::read(ByteView bytes) {
    OffloadHeader h;
    h.flags = bytes[0];
    h.gsoType = bytes[1];
    std::memcpy(&h.headerLength, bytes.data() + 2, 2);
    std::memcpy(&h.segmentSize, bytes.data() + 4, 2);
    std::memcpy(&h.checksumStart, bytes.data() + 6, 2);
    std::memcpy(&h.checksumOffset, bytes.data() + 8, 2);
    return h;
}

Result<SegmentPlan> planSegments(const OffloadHeader& header, ByteView packet) {
    if ((header.gsoType & OffloadHeader::gsoECN) != 0)
        return malformed("ECN segmentation, which was not offered");
    switch (header.gsoType) {
    case OffloadHeader::gsoNone:
        return planWhole(header, packet);
    case OffloadHeader::gsoTCPv4:
        return planCut(header, packet, protocolTCP);
    case OffloadHeader::gsoUDPv4:
        return planCut(header, packet, protocolUDP);
    default:
        return malformed("offload type " + std::to_string(header.gsoType));
    }
}

void writeSegment(const SegmentPlan& plan, ByteView packet, std::size_t index, PacketBatch& out) {
    if (plan.kind == SegmentPlan::Kind::whole) {
        const std::span<std::uint8_t> room = out.prepare(packet.size());
        std::memcpy(room.data(), packet.data(), packet.size());
        if (plan.completeChecksum) {
            // The kernel left the pseudo-header's sum in the checksum field.
            std::uint8_t* start = room.data() + plan.checksumStart;
            storeChecksum(room.data() + plan.checksumAt,
                          addWords(0, start, packet.size() - plan.checksumStart));
        }
        out.commit(packet.size());
        return;
    }

    const std::size_t h = plan.headerLength;
    const std::size_t ipLength = plan.ipHeaderLength;
    const std::size_t payload = packet.size() - h;
    const std::size_t offset = index * plan.segmentSize;
    const std::size_t length = std::min(plan.segmentSize, payload - offset);
    const bool first = index == 0;
    const bool last = index + 1 == plan.count;

    const std::span<std::uint8_t> room = out.prepare(h + length);
    std::uint8_t* ip = room.data();
    std::memcpy(ip, packet.data(), h);

    put16(ip + 2, h + length);
    put16(ip + 4, (get16(ip + 4) + index) & 0xFFFF);
    ip[10] = ip[11] = 0;
    storeChecksum(ip + 10, addWords(0, ip, ipLength));

    std::uint8_t* transport = ip + ipLength;
    const std::size_t transportLength = h - ipLength + length;
    std::uint8_t protocol = protocolUDP;
    std::uint8_t* checksum = transport + 6;
    if (plan.kind == SegmentPlan::Kind::tcp) {
        protocol = protocolTCP;
        checksum = transport + 16;
        put32(transport + 4, static_cast<std::uint32_t>(get32(transport + 4) + offset));
        std::uint8_t& flags = transport[13];
        if (!last)
            flags = static_cast<std::uint8_t>(flags & ~(tcpFIN | tcpPSH));
        if (!first)
            flags = static_cast<std::uint8_t>(flags & ~tcpCWR);
    } else {
        put16(transport + 4, transportLength);
    }
    checksum[0] = checksum[1] = 0;
    // The transport header's length is even, so the payload's words line up.
    const std::uint64_t headerSum = addWords(pseudoHeaderSum(ip, protocol, transportLength), transport, h - ipLength);
    storeChecksum(checksum, copyAddWords(headerSum, ip + h, packet.data() + h + offset, length));
    out.commit(h + length);
}

std::uint64_t checksumAdd(std::uint64_t sum, ByteView bytes) { return addWords(sum, bytes.data(), bytes.size()); }

std::uint16_t checksumFold(std::uint64_t sum) { return fold(sum); }

Result<std::size_t> segmentPacket(const OffloadHeader& header, ByteView packet, PacketBatch& out) {
    const Result<SegmentPlan> plan = planSegments(header, packet);
    if (!plan)
        return plan.failure();
    for (std::size_t i = 0; i < plan->count; ++i)
        writeSegment(*plan, packet, i, out);
    return plan->count;
}

} // namespace tavro

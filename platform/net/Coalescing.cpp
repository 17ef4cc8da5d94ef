#include "platform/net/Coalescing.h"

#include "platform/net/PacketFields.h"
#include "platform/net/Segmentation.h"

#include <cstring>

namespace tavro {

namespace {

using namespace packet;

constexpr std::size_t ipv4Header = 20;
constexpr std::size_t maxIPLength = 65535;
constexpr std::uint16_t ipv4DF = 0x4000;
constexpr std::size_t tcpChecksumAt = 16;

void putHost16(std::uint8_t* p, std::size_t v) {
    const auto word = static_cast<std::uint16_t>(v);
    std::memcpy(p, &word, 2);
}

// The addresses of an IPv4 packet, for the pseudo-header and for telling
// flows apart.
ByteView addressesOf(const std::uint8_t* ip) { return ByteView(ip + 12, 8); }

// pseudoHeaderSum is the sum of the TCP pseudo-header of `ip` for a
// transport length below 64 KiB.
std::uint64_t pseudoHeaderSum(const std::uint8_t* ip, std::size_t transportLength) {
    std::uint8_t rest[4] = {0, protocolTCP, 0, 0};
    put16(rest + 2, transportLength);
    return checksumAdd(checksumAdd(0, addressesOf(ip)), ByteView(rest, sizeof rest));
}

// sameFlow: same addresses and ports of two segments, both with a 20-byte
// IPv4 header.
bool sameFlow(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a + 12, b + 12, 8 + 4) == 0; }

constexpr std::uint8_t noOffload[OffloadHeader::size] = {};

} // namespace

bool Coalescer::parse(ByteView packet, Segment& s) {
    const std::uint8_t* ip = packet.data();
    const std::size_t n = packet.size();
    // IPv4 with exactly a 20-byte header: options are never merged. The
    // tunnel carries IPv4 only, and the device was offered no IPv6 offload.
    if (n < ipv4Header + minTCPHeader || ip[0] != 0x45 || get16(ip + 2) != n || (get16(ip + 6) & 0x3FFF) != 0 ||
        ip[9] != protocolTCP || checksumFold(checksumAdd(0, ByteView(ip, ipv4Header))) != 0xFFFF)
        return false;
    const std::uint8_t* tcp = ip + ipv4Header;
    const std::size_t tcpLength = std::size_t{static_cast<unsigned>(tcp[12] >> 4)} * 4;
    // The low bits of the offset byte hold the reserved and AE flags.
    if (tcpLength < minTCPHeader || ipv4Header + tcpLength > n || (tcp[12] & 0x0F) != 0)
        return false;
    if (tcp[13] != tcpACK && tcp[13] != (tcpACK | tcpPSH))
        return false;
    s.headerLength = ipv4Header + tcpLength;
    s.payload = n - s.headerLength;
    if (s.payload == 0)
        return false;
    // The merged packet carries a checksum the kernel does not check again:
    // a segment whose own checksum is wrong goes alone, for the kernel to drop.
    const std::size_t transport = n - ipv4Header;
    if (checksumFold(checksumAdd(pseudoHeaderSum(ip, transport), ByteView(tcp, transport))) != 0xFFFF)
        return false;
    s.packet = packet;
    s.seq = get32(tcp + 4);
    s.push = (tcp[13] & tcpPSH) != 0;
    return true;
}

void Coalescer::coalesce(std::span<const ByteView> packets) {
    pieces_.clear();
    writes_.clear();
    headers_.clear();
    merged_ = 0;
    for (Run& r : runs_)
        r.open = false;
    // Enough that nothing moves while the batch is worked: a packet makes
    // at most two pieces and one write, and a merged write takes two packets.
    pieces_.reserve(2 * packets.size());
    writes_.reserve(packets.size());
    headers_.reserve(packets.size() / 2 + 1);

    for (const ByteView p : packets) {
        if (p.empty())
            continue;
        Segment s;
        if (!parse(p, s)) {
            closeFlow(p);
            passThrough(p);
            continue;
        }
        Run* run = nullptr;
        for (Run& r : runs_)
            if (r.open && sameFlow(r.first.packet.data(), p.data())) {
                run = &r;
                break;
            }
        if (run && joins(*run, s)) {
            const std::uint16_t id = get16(p.data() + 4);
            if (run->count == 1)
                run->idStep = id == run->lastId ? 0 : 1;
            run->lastId = id;
            run->payloads[run->count++] = p.subspan(s.headerLength);
            run->payload += s.payload;
            run->nextSeq += static_cast<std::uint32_t>(s.payload);
            run->ended = s.push || s.payload < run->first.payload;
            run->push = s.push;
            continue;
        }
        if (run)
            close(*run);
        open(freeRun(), s);
    }
    for (;;) {
        Run* oldest = nullptr;
        for (Run& r : runs_)
            if (r.open && (!oldest || r.opened < oldest->opened))
                oldest = &r;
        if (!oldest)
            break;
        close(*oldest);
    }
}

bool Coalescer::joins(const Run& run, const Segment& s) const {
    const Segment& f = run.first;
    if (run.ended || run.count == maxSegments || s.headerLength != f.headerLength || s.payload > f.payload ||
        s.seq != run.nextSeq || f.headerLength + run.payload + s.payload > maxIPLength)
        return false;
    const std::uint8_t* a = f.packet.data();
    const std::uint8_t* b = s.packet.data();
    // TOS, the DF bit, TTL; identifications equal (only with DF) or
    // counting up.
    if (a[1] != b[1] || get16(a + 6) != get16(b + 6) || a[8] != b[8])
        return false;
    const std::uint16_t id = get16(b + 4);
    const bool same = id == run.lastId && (get16(a + 6) & ipv4DF) != 0;
    const bool next = id == static_cast<std::uint16_t>(run.lastId + 1);
    if (run.count == 1 ? !(same || next) : !(run.idStep == 0 ? same : next))
        return false;
    // Acknowledgment, header length, window, and the options byte for byte.
    const std::uint8_t* ta = a + ipv4Header;
    const std::uint8_t* tb = b + ipv4Header;
    return get32(ta + 8) == get32(tb + 8) && ta[12] == tb[12] && get16(ta + 14) == get16(tb + 14) &&
           std::memcmp(ta + minTCPHeader, tb + minTCPHeader, f.headerLength - ipv4Header - minTCPHeader) == 0;
}

void Coalescer::open(Run& run, const Segment& s) {
    run.open = true;
    run.opened = ++opened_;
    run.first = s;
    run.nextSeq = s.seq + static_cast<std::uint32_t>(s.payload);
    run.lastId = get16(s.packet.data() + 4);
    run.idStep = -1;
    run.payload = s.payload;
    run.count = 1;
    run.payloads[0] = s.packet.subspan(s.headerLength);
    run.ended = s.push;
    run.push = s.push;
}

Coalescer::Run& Coalescer::freeRun() {
    Run* oldest = &runs_[0];
    for (Run& r : runs_) {
        if (!r.open)
            return r;
        if (r.opened < oldest->opened)
            oldest = &r;
    }
    close(*oldest);
    return *oldest;
}

void Coalescer::closeFlow(ByteView packet) {
    const std::uint8_t* ip = packet.data();
    const bool known = ip[0] >> 4 == 4 && packet.size() >= ipv4Header;
    for (;;) {
        Run* oldest = nullptr;
        for (Run& r : runs_) {
            if (!r.open)
                continue;
            if (known && std::memcmp(addressesOf(ip).data(), addressesOf(r.first.packet.data()).data(), 8) != 0)
                continue;
            if (!oldest || r.opened < oldest->opened)
                oldest = &r;
        }
        if (!oldest)
            return;
        close(*oldest);
    }
}

void Coalescer::passThrough(ByteView packet) {
    writes_.push_back({pieces_.size(), 2});
    pieces_.push_back(ByteView(noOffload, sizeof noOffload));
    pieces_.push_back(packet);
}

void Coalescer::close(Run& run) {
    run.open = false;
    const Segment& f = run.first;
    if (run.count == 1) {
        passThrough(f.packet);
        return;
    }
    std::uint8_t* h = headers_.emplace_back().data();
    const std::size_t total = f.headerLength + run.payload;
    // The offload header, in host order: one TCP packet to be cut at the
    // first segment's size, its checksum to be completed from the TCP
    // header on.
    h[0] = OffloadHeader::needsChecksum;
    h[1] = OffloadHeader::gsoTCPv4;
    putHost16(h + 2, f.headerLength);
    putHost16(h + 4, f.payload);
    putHost16(h + 6, ipv4Header);
    putHost16(h + 8, tcpChecksumAt);

    std::uint8_t* ip = h + OffloadHeader::size;
    std::memcpy(ip, f.packet.data(), f.headerLength);
    put16(ip + 2, total);
    ip[10] = ip[11] = 0;
    putHost16(ip + 10, static_cast<std::uint16_t>(~checksumFold(checksumAdd(0, ByteView(ip, ipv4Header)))));
    std::uint8_t* tcp = ip + ipv4Header;
    if (run.push)
        tcp[13] = static_cast<std::uint8_t>(tcp[13] | tcpPSH);
    // Under the offload the checksum field holds the pseudo-header's sum,
    // not complemented; the rest is summed where the packet is cut or taken.
    putHost16(tcp + tcpChecksumAt, checksumFold(pseudoHeaderSum(ip, total - ipv4Header)));

    writes_.push_back({pieces_.size(), 1 + run.count});
    pieces_.push_back(ByteView(h, OffloadHeader::size + f.headerLength));
    for (std::size_t i = 0; i < run.count; ++i)
        pieces_.push_back(run.payloads[i]);
    merged_ += run.count;
}

} // namespace tavro

// Feeds one read of a TUN device with offloads (the 10-byte offload header,
// then the packet) to the segmenter, and checks what it makes: as many
// packets as it planned; a packet taken whole as it came but for the
// checksum it was asked to complete, which must come out valid when the read
// left it as the kernel does; a cut packet's pieces each a whole IPv4 packet
// with valid header and transport checksums and consecutive TCP sequence
// numbers, no longer than the headers plus one segment, together carrying
// the original payload in order.

#include "platform/net/Segmentation.h"

#include "tests/support/IPv4Checks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavro;
using test::get16;
using test::get32;

namespace {

constexpr std::uint8_t protocolTCP = 6;
constexpr std::uint8_t protocolUDP = 17;

// kernelPartial: whether `packet` is an unfragmented IPv4 TCP or UDP packet
// whose checksum the header leaves to be completed the way the kernel does:
// summed from the transport header on, into the transport's checksum field,
// which holds the pseudo-header's sum.
bool kernelPartial(const OffloadHeader& header, ByteView packet) {
    if ((header.flags & OffloadHeader::needsChecksum) == 0 || packet.size() < 20 || packet[0] >> 4 != 4)
        return false;
    const std::size_t ip = test::ipHeaderLength(packet);
    if (ip < 20 || get16(packet, 2) != packet.size() || (get16(packet, 6) & 0x3FFF) != 0 || header.checksumStart != ip)
        return false;
    const std::size_t at = packet[9] == protocolTCP ? 16 : packet[9] == protocolUDP ? 6 : 0;
    const std::size_t minimum = packet[9] == protocolTCP ? 20 : 8;
    if (at == 0 || header.checksumOffset != at || packet.size() < ip + minimum)
        return false;
    // Sums that differ by 0xFFFF are the same in ones' complement.
    return get16(packet, ip + at) % 0xFFFF == test::pseudoSum(packet, packet.size() - ip) % 0xFFFF;
}

} // namespace

// libFuzzer reads its flags after this hook. Without -max_len it would make
// inputs of at most 4 KiB (or the largest seed), far below an offloaded read
// of 64 KiB: the flag goes in unless the command line has one.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static char maxLen[] = "-max_len=65600";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    if (std::none_of(args.begin(), args.end(), [](const char* a) { return std::strncmp(a, "-max_len=", 9) == 0; }))
        args.insert(args.begin() + 1, maxLen);
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < OffloadHeader::size)
        return 0;
    const ByteView input(data, size);
    const OffloadHeader header = OffloadHeader::read(input);
    const ByteView packet = input.subspan(OffloadHeader::size);
    PacketBatch out;
    const Result<SegmentPlan> plan = planSegments(header, packet);
    const Result<std::size_t> made = segmentPacket(header, packet, out);
    if (plan.ok() != made.ok())
        std::abort();
    if (!made) {
        if (!out.empty())
            std::abort();
        return 0;
    }
    if (*made != plan->count || out.size() != plan->count || plan->count == 0)
        std::abort();
    if (plan->kind == SegmentPlan::Kind::whole) {
        const ByteView p = out[0];
        if (p.size() != packet.size())
            std::abort();
        // Byte for byte as it came, the checksum field aside when completed.
        const std::size_t at = plan->completeChecksum ? plan->checksumAt : p.size();
        if (std::memcmp(p.data(), packet.data(), std::min(at, p.size())) != 0 ||
            (at < p.size() && std::memcmp(p.data() + at + 2, packet.data() + at + 2, p.size() - at - 2) != 0))
            std::abort();
        if (kernelPartial(header, packet) && !test::transportChecksumValid(p))
            std::abort();
        return 0;
    }
    const std::size_t h = plan->headerLength;
    const std::size_t ip = plan->ipHeaderLength;
    const bool tcp = plan->kind == SegmentPlan::Kind::tcp;
    std::size_t offset = h;
    for (const ByteView p : out) {
        if (p.size() < h || p.size() > h + plan->segmentSize || get16(p, 2) != p.size() || !test::ipChecksumValid(p) ||
            !test::transportChecksumValid(p))
            std::abort();
        if (tcp && get32(p, ip + 4) != static_cast<std::uint32_t>(get32(packet, ip + 4) + (offset - h)))
            std::abort();
        if (std::memcmp(p.data() + h, packet.data() + offset, p.size() - h) != 0)
            std::abort();
        offset += p.size() - h;
    }
    if (offset != packet.size())
        std::abort();
    return 0;
}

// Feeds one read of a TUN device with offloads (the 10-byte offload header,
// then the packet) to the segmenter, and checks what it makes: as many
// packets as it planned; a cut packet's pieces each a whole IPv4 packet with
// a valid header checksum, no longer than the headers plus one segment,
// together carrying the original payload in order.

#include "platform/Segmentation.h"

#include <cstdlib>
#include <cstring>

using namespace tavro;

namespace {

std::size_t get16(ByteView b, std::size_t at) { return static_cast<std::size_t>(b[at] << 8 | b[at + 1]); }

bool headerChecksumValid(ByteView ip, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(get16(ip, i));
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

} // namespace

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
        if (out[0].size() != packet.size())
            std::abort();
        return 0;
    }
    const std::size_t h = plan->headerLength;
    std::size_t offset = h;
    for (const ByteView p : out) {
        if (p.size() < h || p.size() > h + plan->segmentSize || get16(p, 2) != p.size() ||
            !headerChecksumValid(p, plan->ipHeaderLength))
            std::abort();
        if (std::memcmp(p.data() + h, packet.data() + offset, p.size() - h) != 0)
            std::abort();
        offset += p.size() - h;
    }
    if (offset != packet.size())
        std::abort();
    return 0;
}

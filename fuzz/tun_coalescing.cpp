// Feeds a batch of received packets to the coalescer: the input is packets
// back to back, each behind a two-byte length. Checks what it makes: every
// packet goes out exactly once; a packet alone behind an all-zero header, as
// it came; a merged write cut again into as many IPv4 packets as it took,
// each with the payload of the packet it came from; and packets of one
// IPv4 flow (addresses and ports) in the order given.

#include "platform/Coalescing.h"
#include "platform/Segmentation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavro;

namespace {

// owner answers the input packet `piece` starts in, or -1.
long owner(const std::vector<ByteView>& packets, ByteView piece) {
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const ByteView p = packets[i];
        if (!p.empty() && piece.data() >= p.data() && piece.data() + piece.size() <= p.data() + p.size())
            return static_cast<long>(i);
    }
    return -1;
}

// A flow key of a plain IPv4 packet: addresses and the first four bytes
// behind the header.
bool sameIPv4Flow(ByteView a, ByteView b) {
    return a.size() >= 24 && b.size() >= 24 && a[0] == 0x45 && b[0] == 0x45 &&
           std::memcmp(a.data() + 12, b.data() + 12, 12) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<ByteView> packets;
    for (std::size_t at = 0; at + 2 <= size;) {
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(data[at] << 8 | data[at + 1]),
                                                         size - at - 2);
        packets.emplace_back(data + at + 2, length);
        at += 2 + length;
    }
    static Coalescer coalescer; // reused across inputs, as in the service
    coalescer.coalesce(packets);

    std::vector<long> writeOf(packets.size(), -1);
    std::size_t merged = 0;
    for (std::size_t w = 0; w < coalescer.size(); ++w) {
        const std::span<const ByteView> pieces = coalescer[w];
        if (pieces.size() < 2 || pieces.size() > Coalescer::maxPieces || pieces[0].size() < OffloadHeader::size)
            std::abort();
        const OffloadHeader header = OffloadHeader::read(pieces[0]);
        if (header.gsoType == OffloadHeader::gsoNone) {
            // Alone: the header is all zero and the packet is one given.
            if (pieces.size() != 2 || pieces[0].size() != OffloadHeader::size ||
                std::any_of(pieces[0].begin(), pieces[0].end(), [](std::uint8_t b) { return b != 0; }))
                std::abort();
            const long i = owner(packets, pieces[1]);
            if (i < 0 || pieces[1].data() != packets[static_cast<std::size_t>(i)].data() ||
                pieces[1].size() != packets[static_cast<std::size_t>(i)].size() || writeOf[static_cast<std::size_t>(i)] >= 0)
                std::abort();
            writeOf[static_cast<std::size_t>(i)] = static_cast<long>(w);
            continue;
        }
        // Merged: payload pieces of packets given in order.
        const std::size_t count = pieces.size() - 1;
        merged += count;
        long last = -1;
        std::vector<std::uint8_t> whole(pieces[0].begin() + OffloadHeader::size, pieces[0].end());
        for (std::size_t k = 1; k < pieces.size(); ++k) {
            const long i = owner(packets, pieces[k]);
            if (i <= last || writeOf[static_cast<std::size_t>(i)] >= 0)
                std::abort();
            writeOf[static_cast<std::size_t>(i)] = static_cast<long>(w);
            last = i;
            whole.insert(whole.end(), pieces[k].begin(), pieces[k].end());
        }
        if (whole[0] >> 4 != 4)
            continue; // the segmenter cuts IPv4 only
        PacketBatch cut;
        const Result<std::size_t> made = segmentPacket(header, whole, cut);
        if (!made || *made != count)
            std::abort();
        for (std::size_t k = 0; k < count; ++k) {
            const ByteView payload = cut[k].subspan(header.headerLength);
            if (payload.size() != pieces[k + 1].size() ||
                std::memcmp(payload.data(), pieces[k + 1].data(), payload.size()) != 0)
                std::abort();
        }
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

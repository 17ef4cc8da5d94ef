// Gives arbitrary bytes to SSTPReader in chunks whose sizes the input picks,
// each chunk either fed (then drained) or lent to read from a copy that is
// freed right after, and checks what comes out is well formed.

#include "Engine/SSTPWire.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

namespace {

void check(const SSTPPacket& p, std::size_t& out) {
    if (p.pkt.size() < 4)
        std::abort();
    const std::size_t length = sstpLength(p.pkt[2], p.pkt[3]);
    if (p.pkt.size() != length || p.isControl != ((p.pkt[1] & 1) != 0))
        std::abort();
    out += p.pkt.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SSTPReader reader;
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t pos = 0;
    while (pos < size) {
        // One byte chooses the next chunk's size (1 to 256 bytes) and, by its
        // lowest bit, whether the chunk is lent or fed.
        const bool lend = data[pos] & 1;
        const std::size_t chunk = std::min<std::size_t>(std::size_t{data[pos]} + 1, size - pos - 1);
        ++pos;
        if (lend) {
            const Bytes lent(data + pos, data + pos + chunk);
            reader.read(lent, [&](const SSTPPacket& p) { check(p, out); });
        } else {
            reader.feed(ByteView(data + pos, chunk));
            while (auto p = reader.next())
                check(*p, out);
        }
        in += chunk;
        pos += chunk;
        if (out + reader.buffered() > in)
            std::abort();
    }
    return 0;
}

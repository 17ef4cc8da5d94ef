// Feeds arbitrary bytes to SSTPReader in chunks whose sizes the input picks,
// draining it after every feed, and checks what comes out is well formed.

#include "Engine/SSTPWire.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SSTPReader reader;
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t pos = 0;
    while (pos < size) {
        // One byte chooses the next chunk's size (1 to 256 bytes).
        const std::size_t chunk = std::min<std::size_t>(std::size_t{data[pos]} + 1, size - pos - 1);
        ++pos;
        reader.feed(ByteView(data + pos, chunk));
        in += chunk;
        pos += chunk;
        while (auto p = reader.next()) {
            const std::size_t length = std::size_t{p->pkt[2]} << 8 | p->pkt[3];
            if (p->pkt.size() < 4 || p->pkt.size() != length || p->isControl != ((p->pkt[1] & 1) != 0))
                std::abort();
            out += p->pkt.size();
        }
        if (out + reader.buffered() > in)
            std::abort();
    }
    return 0;
}

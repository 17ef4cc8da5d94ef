// Feeds arbitrary bytes to the control socket's FrameDecoder in chunks whose
// sizes the input picks, draining it after every feed, and checks that it
// fails for good after a bad frame and never holds more than one frame
// plus the last chunk.

#include "platform/control/ControlFrame.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FrameDecoder decoder;
    std::size_t pos = 0;
    bool failed = false;
    while (pos < size) {
        // Two bytes choose the next chunk's size (1 to 65536 bytes), so
        // both tiny and frame-sized feeds occur.
        std::size_t chunk = data[pos];
        if (pos + 1 < size)
            chunk = chunk << 8 | data[pos + 1];
        pos = std::min(pos + 2, size);
        chunk = std::min(chunk + 1, size - pos);
        decoder.feed(ByteView(data + pos, chunk));
        pos += chunk;
        for (;;) {
            auto next = decoder.next();
            if (!next) {
                failed = true;
                if (!decoder.failed() || decoder.buffered() != 0)
                    std::abort();
                break;
            }
            if (failed)
                std::abort(); // a failed decoder must stay failed
            if (!*next)
                break;
            if (!(*next)->is_object())
                std::abort();
            // Whatever was decoded encodes again within the limit or is
            // refused cleanly.
            (void)encodeFrame(**next);
        }
        if (decoder.buffered() > 4 + maxFramePayload + chunk)
            std::abort();
    }
    return 0;
}

// Feeds a RecordReader what a server might send once the handshake is
// done. The input is a program of steps, each a kind byte and a two-byte
// length before its bytes:
//   kind % 4 == 0  the bytes go to the wire as they are
//   kind % 4 == 1  sealed as records of the content type in their first byte
//   kind % 4 == 2  sealed as application data
//   kind % 4 == 3  the server's sealer moves to its next keys
// The wire then arrives in pieces and is read in reads whose sizes come
// from the kind bytes. Checks: what is delivered is a prefix of what was
// sealed as application data; once the stream ended or failed it stays
// so; after the end of input the stream is over; reading never loops.

#include "platform/RecordReader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes secret(32, 0x11);
    auto sealer = RecordSealer::make(0x1301, secret);
    RecordReader reader(RecordSealer::make(0x1301, secret));
    if (!sealer)
        std::abort();
    GrowBuffer wire;
    Bytes sent;
    std::vector<std::size_t> sizes{1};
    for (std::size_t at = 0; at + 3 <= size;) {
        const std::uint8_t kind = data[at];
        const std::size_t length = std::min<std::size_t>(std::size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
        const ByteView bytes(data + at + 3, length);
        at += 3 + length;
        sizes.push_back(std::size_t{kind} * 67 + 1);
        switch (kind % 4) {
        case 0:
            wire.append(bytes);
            break;
        case 1:
            // A content type of 0 cannot be told from padding: no sender
            // makes it.
            if (bytes.empty() || bytes[0] == 0)
                break;
            if (!sealer->seal(bytes[0], bytes.subspan(1), wire))
                std::abort();
            if (bytes[0] == RecordSealer::applicationData)
                sent.insert(sent.end(), bytes.begin() + 1, bytes.end());
            break;
        case 2:
            if (!sealer->seal(RecordSealer::applicationData, bytes, wire))
                std::abort();
            sent.insert(sent.end(), bytes.begin(), bytes.end());
            break;
        default:
            if (!sealer->update())
                std::abort();
        }
    }

    Bytes delivered;
    Bytes buffer(16384 * 4);
    std::size_t turn = 0;
    bool over = false;
    // A read gives a byte at least, or leaves nothing to read until more
    // arrives: this bounds a reader that loops.
    const std::size_t maxReads = 2 * wire.size() + 16;
    std::size_t reads = 0;
    auto drain = [&] {
        while (reader.ready()) {
            if (++reads > maxReads)
                std::abort();
            const std::size_t room = std::min(sizes[turn++ % sizes.size()], buffer.size());
            const std::size_t n = reader.read({buffer.data(), room});
            if (n > room)
                std::abort();
            delivered.insert(delivered.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            const bool nowOver = reader.status() != RecordReader::Status::open;
            if (over && !nowOver)
                std::abort(); // an ended stream came back
            over = nowOver;
            if (over || n == 0)
                break;
        }
    };
    for (std::size_t at = 0; at < wire.size();) {
        const std::size_t piece = std::min(sizes[turn % sizes.size()] * 3, wire.size() - at);
        std::memcpy(reader.space(piece).data(), wire.data() + at, piece);
        reader.received(piece);
        at += piece;
        drain();
    }
    reader.endOfInput();
    drain();
    if (reader.status() == RecordReader::Status::open)
        std::abort(); // the input has ended, so must the stream
    if (delivered.size() > sent.size() || !std::equal(delivered.begin(), delivered.end(), sent.begin()))
        std::abort();
    return 0;
}

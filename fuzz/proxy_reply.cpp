// Reads arbitrary bytes as a proxy's answer to the CONNECT request, cut
// into pieces as they may arrive, and checks what the reader promises.

#include "platform/transport/ProxyHandshake.h"

#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces.
    const std::size_t piece = 1 + data[0] % 64;
    ByteView stream(data + 1, size - 1);
    ProxyReplyReader reader;
    std::size_t consumed = 0;
    auto outcome = ProxyReplyReader::Outcome::more;
    for (std::size_t at = 0; at < stream.size() && outcome == ProxyReplyReader::Outcome::more; at += piece) {
        const ByteView chunk = stream.subspan(at, std::min(piece, stream.size() - at));
        outcome = reader.feed(chunk);
        if (reader.taken() > chunk.size())
            std::abort();
        consumed += reader.taken();
    }
    if (consumed > ProxyReplyReader::maxHeaderBytes)
        std::abort();
    const ProxyReply& reply = reader.reply();
    if (outcome == ProxyReplyReader::Outcome::done) {
        // A whole header ends with its blank line, and has a status.
        if (reply.status < 100 || reply.status > 999 || consumed < 2 || stream[consumed - 1] != '\n')
            std::abort();
    }
    if (reply.statusLine.size() > ProxyReply::maxStatusLine || reply.schemes.size() > ProxyReply::maxSchemes)
        std::abort();
    for (char c : reply.statusLine)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            std::abort();
    return 0;
}

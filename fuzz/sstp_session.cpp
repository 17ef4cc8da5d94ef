// Plays arbitrary server bytes, in chunks whose sizes the input picks, into a
// session after begin. The callbacks record what comes out but never act.

#include "Engine/SSTPSession.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto session = std::make_shared<SSTPSession>(
        SSTPSession::Config{.username = "DOMAIN\\user", .hashUser = "user", .password = "pw", .routes = {"10.0.0.0/8"},
                            .mtu = 1400},
        Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    std::size_t outputs = 0;
    std::size_t events = 0;
    session->onOutput = [&](const Bytes& b) {
        // Everything the session sends is a whole SSTP packet.
        if (b.size() < 4 || (std::size_t{b[2]} << 8 | b[3]) != b.size())
            std::abort();
        ++outputs;
    };
    session->onEvent = [&](SSTPSession::Event) { ++events; };
    session->begin();
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t chunk = std::min<std::size_t>(std::size_t{data[pos]} + 1, size - pos - 1);
        ++pos;
        session->feed(ByteView(data + pos, chunk));
        pos += chunk;
    }
    return 0;
}

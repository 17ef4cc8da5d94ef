// Plays arbitrary server bytes, in chunks whose sizes the input picks, into a
// session after begin; then the owner ends the call, and the same bytes play
// again into the closing session, each chunk followed by a timeout of the
// wait it names. The callbacks record what comes out but never act. The
// input plays into a session without IPv6 and one that negotiates IPV6CP,
// whose restart timer runs out after the chunks the input marks.

#include "Engine/SSTPSession.h"

#include <algorithm>
#include <cstdlib>

using namespace tavro;

namespace {

void playInto(const std::uint8_t* data, std::size_t size, bool ipv6) {
    auto session = std::make_shared<SSTPSession>(
        SSTPSession::Config{.username = "DOMAIN\\user", .hashUser = "user", .password = "pw", .routes = {"10.0.0.0/8"},
                            .mtu = 1400, .ipv6 = ipv6},
        Bytes{0x30, 0x03, 0x02, 0x01, 0x00});
    std::size_t outputs = 0;
    std::size_t events = 0;
    bool over = false;
    session->onOutput = [&](const Bytes& b) {
        // Everything the session sends is a whole SSTP packet, and nothing
        // once it said the call is over.
        if (b.size() < 4 || (std::size_t{b[2]} << 8 | b[3]) != b.size() || over)
            std::abort();
        ++outputs;
    };
    session->onEvent = [&](SSTPSession::Event e) {
        if (const auto* c = std::get_if<SSTPSession::Closing>(&e)) {
            if (over)
                std::abort();
            over = c->wait == SSTPSession::Closing::Wait::none;
        }
        ++events;
    };
    auto play = [&](bool closing) {
        std::size_t pos = 0;
        while (pos < size) {
            const std::size_t chunk = std::min<std::size_t>(std::size_t{data[pos]} + 1, size - pos - 1);
            ++pos;
            const bool timeout = (data[pos - 1] & 1) != 0;
            session->feed(ByteView(data + pos, chunk));
            pos += chunk;
            if (closing)
                session->closingTimedOut();
            else if (timeout)
                session->ipv6cpTimedOut(); // IPV6CP's restart timer, where the input's length byte is odd
        }
    };
    session->begin();
    play(false);
    session->disconnect();
    play(true);
    // Four waits at most: two Terminate-Requests, the Call Disconnect, its Ack.
    for (int i = 0; i < 4; ++i)
        session->closingTimedOut();
    if (!over)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    playInto(data, size, false);
    playInto(data, size, true);
    return 0;
}

#pragma once

// The HTTP CONNECT exchange with a proxy, without I/O: the request the
// client sends, and a reader of the proxy's reply as it arrives.

#include "Engine/Bytes.h"
#include "Tunnel/HTTPProxy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro {

// connectRequest is the CONNECT request for serverHost:port, with Basic
// credentials when the proxy has a user. The text holds the encoded
// password: wipe it once sent.
std::string connectRequest(const std::string& serverHost, std::uint16_t port, const HTTPProxy& proxy);

// ProxyReply is what the reader found in a whole reply header.
struct ProxyReply {
    int status = 0;
    // The status line as it may be shown: printable ASCII (anything else
    // becomes "?"), at most maxStatusLine bytes.
    std::string statusLine;
    // The authentication schemes of its Proxy-Authenticate headers, as
    // given ("Basic", "Digest", "NTLM"), at most maxSchemes of them.
    std::vector<std::string> schemes;
    bool offersBasic() const;

    static constexpr std::size_t maxStatusLine = 160;
    static constexpr std::size_t maxSchemes = 8;
};

// ProxyReplyReader reads a reply header from the stream in pieces of any
// size. Lines end with CR LF or a bare LF; an empty line ends the header.
// The body of a reply, and what follows the header of a 2xx (the tunnel's
// first bytes), are not the reader's: taken() tells where they begin.
class ProxyReplyReader {
public:
    // A header of more bytes than this (the blank line included) is refused.
    static constexpr std::size_t maxHeaderBytes = 16 * 1024;

    enum class Outcome { more, done, malformed, tooLong };

    // feed reads the next bytes of the stream; once the outcome is not
    // `more`, it reads nothing more and gives that outcome again.
    Outcome feed(ByteView bytes);
    // taken is how many bytes of the last feed belong to the header; the
    // rest of them follow it.
    std::size_t taken() const { return taken_; }
    const ProxyReply& reply() const { return reply_; }
    // problem says what made the reply malformed.
    const std::string& problem() const { return problem_; }

private:
    Outcome endLine();
    Outcome fail(std::string why);
    void readAuthenticate(const std::string& value);

    Outcome outcome_ = Outcome::more;
    std::size_t total_ = 0;
    std::size_t taken_ = 0;
    std::size_t lines_ = 0;
    bool afterCR_ = false;
    std::string line_;
    ProxyReply reply_;
    std::string problem_;
};

} // namespace tavro

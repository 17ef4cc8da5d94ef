#pragma once

// An HTTP proxy between the client and the server: the tunnel's TCP
// connection goes to the proxy, which opens the way to the server on an
// HTTP CONNECT request; TLS then runs to the server through it, exactly as
// without a proxy. What the provider and the connection share about it.

#include "Tunnel/SSTPError.h"

#include <cstdint>
#include <string>

namespace tavro {

// HTTPProxy is the proxy of one run. The password is wiped when an
// HTTPProxy is destroyed; it goes into the Proxy-Authorization header and
// nowhere else (never a log line, status or error text).
struct HTTPProxy {
    HTTPProxy() = default;
    HTTPProxy(const HTTPProxy&) = default;
    HTTPProxy(HTTPProxy&&) = default;
    HTTPProxy& operator=(const HTTPProxy&) = default;
    HTTPProxy& operator=(HTTPProxy&&) = default;
    ~HTTPProxy();

    std::string host;
    std::uint16_t port = 0;
    std::string user;     // empty: no Proxy-Authorization
    std::string password;

    bool hasCredentials() const { return !user.empty(); }
    // endpoint names the proxy in log lines and errors: "proxy.example:3128".
    std::string endpoint() const;
};

// The errors of the way through a proxy are TunnelErrors of this domain;
// their descriptions are the lines the log and the status show.
namespace proxy {
inline constexpr const char* errorDomain = "Proxy";
enum Code : std::int64_t {
    unreachable = 1,  // no TCP connection to the proxy (or its name not found)
    authRequired = 2, // 407 (or 401), and no credentials were sent
    authRefused = 3,  // 407 (or 401) to the credentials sent
    refused = 4,      // any other status than 2xx: 403, 5xx, ...
    malformed = 5,    // a reply that is no HTTP reply
    tooLong = 6,      // no end of the reply's header within the bound
    timeout = 7,      // no whole reply in time
    closed = 8,       // the proxy closed before its reply was whole
};
// isAuthFailure is true for the errors another attempt would meet again
// with the same credentials: a 407 (or 401).
bool isAuthFailure(const TunnelError& e);
} // namespace proxy

// isHostText says whether `host` may stand in an HTTP request line and a
// Host header as it is: a DNS name or an IPv4 or IPv6 address, nothing
// else (no space, control character, slash, "@" or brackets).
bool isHostText(const std::string& host);

// isCredentialText says whether `text` may go into Basic credentials:
// no control characters (and a user name also no ":").
bool isCredentialText(const std::string& text, bool isUser);

} // namespace tavro

#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tavro {

// SSTPError is a failure of the tunnel provider; its description is the
// text the user sees in the log, the status and the service's answers.
struct SSTPError {
    enum class Kind { auth, aborted, timeout, cert, pinned, badConfig, httpFailed, closed };

    Kind kind;
    std::string payload; // the detail text of auth, aborted, timeout, cert, pinned; closed's, when known

    static SSTPError auth(std::string text) { return {Kind::auth, std::move(text)}; }
    static SSTPError aborted(std::string text) { return {Kind::aborted, std::move(text)}; }
    static SSTPError timeout(std::string text) { return {Kind::timeout, std::move(text)}; }
    static SSTPError cert(std::string text) { return {Kind::cert, std::move(text)}; }
    static SSTPError pinned(std::string text) { return {Kind::pinned, std::move(text)}; }
    static SSTPError badConfig() { return {Kind::badConfig, {}}; }
    static SSTPError httpFailed() { return {Kind::httpFailed, {}}; }
    // closed is a link that ended without an error: `how` tells how, when
    // the server said so (its Terminate-Request).
    static SSTPError closed(std::string how = {}) { return {Kind::closed, std::move(how)}; }

    std::string description() const;

    bool operator==(const SSTPError&) const = default;
};

// TunnelError is an error as the tunnel service hands it on: a domain, a
// code within it, and the user-readable description. Platform failures
// (a refused connection, a TLS alert, a refused TUN device) arrive as
// TunnelErrors too, for example domain "POSIX" with the errno.
struct TunnelError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    // The domain of SSTPErrors; the code is the kind's position, from 1.
    static constexpr const char* sstpDomain = "SSTPTavro.SSTPError";
    static TunnelError from(const SSTPError& e);

    bool operator==(const TunnelError&) const = default;
};

// Any error the provider handles.
using ProviderError = std::variant<SSTPError, TunnelError>;

std::string describe(const ProviderError& e);
TunnelError toTunnelError(const ProviderError& e);

} // namespace tavro

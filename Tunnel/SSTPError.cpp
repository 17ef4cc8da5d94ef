#include "Tunnel/SSTPError.h"

namespace tavro {

std::string SSTPError::description() const {
    switch (kind) {
    case Kind::auth:
    case Kind::aborted:
    case Kind::timeout:
        return payload;
    case Kind::cert:
        return "server certificate is not trusted (" + payload +
               "); for a self-signed server turn on \"Skip certificate check\"";
    case Kind::pinned:
        return "server certificate is not issued by the profile's CA (" + payload +
               "); the server or the CA in the profile was changed";
    case Kind::badConfig:
        return "bad configuration";
    case Kind::httpFailed:
        return "SSTP HTTP handshake failed";
    case Kind::closed:
        return payload.empty() ? "connection closed" : payload;
    }
    return payload;
}

TunnelError TunnelError::from(const SSTPError& e) {
    return {sstpDomain, static_cast<std::int64_t>(e.kind) + 1, e.description()};
}

std::string describe(const ProviderError& e) {
    return std::visit(
        [](const auto& v) {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, SSTPError>)
                return v.description();
            else
                return v.description;
        },
        e);
}

TunnelError toTunnelError(const ProviderError& e) {
    if (const auto* s = std::get_if<SSTPError>(&e))
        return TunnelError::from(*s);
    return std::get<TunnelError>(e);
}

} // namespace tavro

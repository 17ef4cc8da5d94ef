#include "Tunnel/HTTPProxy.h"

#include "Shared/Wipe.h"

#include <algorithm>

namespace tavro {

HTTPProxy::~HTTPProxy() { wipe(password); }

std::string HTTPProxy::endpoint() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool proxy::isAuthFailure(const TunnelError& e) {
    return e.domain == errorDomain && (e.code == authRequired || e.code == authRefused);
}

bool isHostText(const std::string& host) {
    if (host.empty())
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == ':';
    });
}

bool isCredentialText(const std::string& text, bool isUser) {
    return std::none_of(text.begin(), text.end(), [isUser](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || (isUser && c == ':');
    });
}

} // namespace tavro

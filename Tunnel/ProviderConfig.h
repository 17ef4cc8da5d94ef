#pragma once

// Reading the provider-configuration dictionary that the application puts
// into each tunnel configuration. A key that is absent or holds a value of
// another type counts as absent and takes its default.

#include "Engine/SSTPSession.h"
#include "Tunnel/HTTPProxy.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tavro {

// ProviderSettings is everything a run takes from the dictionary. The
// password is wiped when a ProviderSettings is destroyed.
struct ProviderSettings {
    ProviderSettings() = default;
    ProviderSettings(const ProviderSettings&) = default;
    ProviderSettings(ProviderSettings&&) = default;
    ProviderSettings& operator=(const ProviderSettings&) = default;
    ProviderSettings& operator=(ProviderSettings&&) = default;
    ~ProviderSettings();

    std::string serverHost;              // "server"
    bool updateRequired = false;         // "updateRequired"
    std::string profileId;               // "profileId"
    std::uint16_t serverPort = 443;      // "port"
    SSTPSession::Config cfg;             // "username", "hashUser", "password" ("пароль"), "routes", "mtu"
    bool insecureTLS = false;            // "insecureTLS"
    std::vector<Bytes> caCerts;          // "caCerts": the elements that parse as certificates
    std::vector<std::string> dnsDomains; // "dnsDomains"
    double holdtime = 35;                // "holdtime", seconds, never negative
    bool autoReconnect = true;           // "autoReconnect"
    // "proxyHost", "proxyPort", "proxyUser", "proxyPassword": the HTTP proxy
    // the connection goes through; nothing without a "proxyHost" (or with
    // an empty one).
    std::optional<HTTPProxy> proxy;
    bool blockOutside = false;           // "blockOutside": nothing leaves beside the tunnel
    bool allowLocalNetworks = false;     // "allowLocalNetworks": with blockOutside, the local networks do
};

// readProviderConfiguration reads `dict`. It returns nothing, a bad
// configuration, when `dict` is not a dictionary, has no text "server", has
// a "port" outside 0 to 65535, an "mtu" outside 68 to 4087 (what one SSTP
// data packet can carry), or a name longer than its bound in
// Shared/ConfigurationLimits.h: "server", "username", "hashUser", an entry
// of "routes" or of "dnsDomains", "proxyHost", "proxyUser", "proxyPassword".
// Names go into log lines; a bound on them bounds the lines.
// With a proxy it is also a bad configuration when "proxyPort" is not an
// integer of 1 to 65535, "proxyHost" or "server" is no host name or address
// (they go into the CONNECT request as they are), "proxyUser" holds a ":"
// or a control character, "proxyPassword" a control character, or a
// "proxyPassword" comes without a "proxyUser".
// An empty "server" is read as it is: the connection fails it (no server
// name), never a lookup that would answer with this host.
std::optional<ProviderSettings> readProviderConfiguration(const nlohmann::json& dict);

} // namespace tavro

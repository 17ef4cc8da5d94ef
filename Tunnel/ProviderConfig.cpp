#include "Tunnel/ProviderConfig.h"

#include "Shared/Certificate.h"
#include "Shared/ConfigurationLimits.h"
#include "Shared/Wipe.h"

#include <algorithm>
#include <limits>

namespace tavro {

namespace {

using nlohmann::json;

// The SSTP length field has 12 bits, so a whole packet is at most 4095 bytes;
// a data packet spends 4 of them on its SSTP header and 4 on the PPP header
// (FF 03 00 21), which leaves 4087 for the IP packet. A larger MTU would wrap
// the length and desynchronise the server. Below 68 an IPv4 packet cannot
// carry its largest header, and the TUN device refuses such an MTU.
constexpr std::int64_t minMTU = 68;
constexpr std::int64_t maxMTU = 4087;

const json* find(const json& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& dict, const char* key) {
    const json* v = find(dict, key);
    if (!v || !v->is_string())
        return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> boolean(const json& dict, const char* key) {
    const json* v = find(dict, key);
    if (!v || !v->is_boolean())
        return std::nullopt;
    return v->get<bool>();
}

// integer reads a whole number that fits 64 signed bits; CBOR stores
// non-negative ones unsigned, and larger ones cannot be meant.
std::optional<std::int64_t> integer(const json& dict, const char* key) {
    const json* v = find(dict, key);
    if (!v || !v->is_number_integer())
        return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
}

std::optional<std::vector<std::string>> texts(const json& dict, const char* key) {
    const json* v = find(dict, key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<std::string> out;
    for (const json& e : *v) {
        if (!e.is_string())
            return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::optional<std::vector<Bytes>> byteStrings(const json& dict, const char* key) {
    const json* v = find(dict, key);
    if (!v || !v->is_array())
        return std::nullopt;
    std::vector<Bytes> out;
    for (const json& e : *v) {
        if (!e.is_binary())
            return std::nullopt;
        const auto& b = e.get_binary();
        out.emplace_back(b.begin(), b.end());
    }
    return out;
}

bool within(const std::string& name, std::size_t bound) { return name.size() <= bound; }

bool allWithin(const std::vector<std::string>& names, std::size_t bound) {
    return std::all_of(names.begin(), names.end(), [bound](const std::string& n) { return within(n, bound); });
}

} // namespace

ProviderSettings::~ProviderSettings() { wipe(cfg.password); }

namespace {

// readProxy reads the proxy keys: nothing inside when there is no proxy,
// nothing at all when the keys make no proxy that can be used.
std::optional<std::optional<HTTPProxy>> readProxy(const json& dict, const std::string& server) {
    auto host = text(dict, "proxyHost");
    if (!host || host->empty())
        return std::optional<HTTPProxy>{};
    HTTPProxy p;
    p.host = std::move(*host);
    const auto port = integer(dict, "proxyPort");
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    p.port = static_cast<std::uint16_t>(*port);
    p.user = text(dict, "proxyUser").value_or("");
    p.password = text(dict, "proxyPassword").value_or("");
    if (!within(p.host, limits::serverNameBytes) || !isHostText(p.host) || !isHostText(server) ||
        !within(p.user, limits::userNameBytes) || !within(p.password, limits::proxyPasswordBytes) ||
        !isCredentialText(p.user, true) || !isCredentialText(p.password, false) ||
        (p.user.empty() && !p.password.empty()))
        return std::nullopt;
    return std::optional<HTTPProxy>(std::move(p));
}

} // namespace

std::optional<ProviderSettings> readProviderConfiguration(const json& dict) {
    if (!dict.is_object())
        return std::nullopt;
    auto server = text(dict, "server");
    if (!server)
        return std::nullopt;

    ProviderSettings s;
    s.serverHost = std::move(*server);
    s.updateRequired = boolean(dict, "updateRequired").value_or(false);
    s.profileId = text(dict, "profileId").value_or("");

    if (const json* port = find(dict, "port"); port && port->is_number_integer()) {
        const auto value = integer(dict, "port");
        if (!value || *value < 0 || *value > 65535)
            return std::nullopt;
        s.serverPort = static_cast<std::uint16_t>(*value);
    }

    s.cfg.username = text(dict, "username").value_or("");
    s.cfg.hashUser = text(dict, "hashUser").value_or(s.cfg.username);
    // "пароль" is the older key for the same value.
    s.cfg.password = text(dict, "password").value_or(text(dict, "пароль").value_or(""));
    s.cfg.routes = texts(dict, "routes").value_or(std::vector<std::string>{"0.0.0.0/0"});
    if (const json* mtu = find(dict, "mtu"); mtu && mtu->is_number_integer()) {
        const auto value = integer(dict, "mtu");
        if (!value || *value < minMTU || *value > maxMTU)
            return std::nullopt;
        s.cfg.mtu = *value;
    }

    s.insecureTLS = boolean(dict, "insecureTLS").value_or(false);
    for (Bytes& der : byteStrings(dict, "caCerts").value_or(std::vector<Bytes>{}))
        if (isCertificateDER(der))
            s.caCerts.push_back(std::move(der));
    s.dnsDomains = texts(dict, "dnsDomains").value_or(std::vector<std::string>{});
    if (auto hold = integer(dict, "holdtime"))
        s.holdtime = static_cast<double>(std::max<std::int64_t>(*hold, 0));
    s.autoReconnect = boolean(dict, "autoReconnect").value_or(true);
    auto proxy = readProxy(dict, s.serverHost);
    if (!proxy)
        return std::nullopt;
    s.proxy = std::move(*proxy);
    s.blockOutside = boolean(dict, "blockOutside").value_or(false);
    s.allowLocalNetworks = boolean(dict, "allowLocalNetworks").value_or(false);

    if (!within(s.serverHost, limits::serverNameBytes) || !within(s.cfg.username, limits::userNameBytes) ||
        !within(s.cfg.hashUser, limits::userNameBytes) || !allWithin(s.cfg.routes, limits::routeEntryBytes) ||
        !allWithin(s.dnsDomains, limits::domainNameBytes))
        return std::nullopt;
    return s;
}

} // namespace tavro

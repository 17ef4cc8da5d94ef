#include "App/TunnelConfigs.h"

#include "App/Strings.h"
#include "Shared/ConfigurationLimits.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

namespace tavro::app {

namespace {

using json = nlohmann::json;

constexpr std::int64_t kDefaultPort = 443;
constexpr std::int64_t kDefaultMtu = 1400;
constexpr std::int64_t kDefaultHoldtime = 35;

json textArray(const QStringList& texts) {
    json out = json::array();
    for (const QString& text : texts)
        out.push_back(text.toStdString());
    return out;
}

json binaryArray(const QList<QByteArray>& blobs) {
    json out = json::array();
    for (const QByteArray& blob : blobs) {
        const auto* first = reinterpret_cast<const std::uint8_t*>(blob.constData());
        out.push_back(json::binary(json::binary_t::container_type(first, first + blob.size())));
    }
    return out;
}

} // namespace

bool isLiveStatus(int status) { return status >= kTunnelConnecting && status <= kTunnelDisconnecting; }

bool hasProviderProtocol(const TunnelConfiguration& configuration) {
    return configuration.providerConfiguration && configuration.providerConfiguration->is_object();
}

std::optional<QString> profileIdOf(const TunnelConfiguration& configuration) {
    if (!hasProviderProtocol(configuration))
        return std::nullopt;
    const json& dictionary = *configuration.providerConfiguration;
    const auto found = dictionary.find("profileId");
    if (found == dictionary.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

std::optional<std::int64_t> parseDecimal(const QString& text) {
    qsizetype at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'+' || text[at] == u'-')) {
        negative = text[at] == u'-';
        ++at;
    }
    if (at == text.size())
        return std::nullopt;
    // Accumulated as a negative number, whose range is the larger one.
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text[at].unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    if (value == lowest)
        return std::nullopt;
    return -value;
}

json providerDictionary(const Profile& profile, const QString& password, bool autoReconnect, bool updateRequired,
                        const QString& proxyPassword) {
    const QStringList routes = profile.routeList();
    std::int64_t holdtime = parseDecimal(profile.holdtime).value_or(kDefaultHoldtime);
    if (holdtime < 1)
        holdtime = 0;

    json dictionary = json::object();
    dictionary["server"] = profile.server.toStdString();
    dictionary["port"] = parseDecimal(profile.port).value_or(kDefaultPort);
    dictionary["username"] = profile.wireUsername().toStdString();
    dictionary["hashUser"] = profile.bareUser().toStdString();
    dictionary["password"] = password.toStdString();
    dictionary["routes"] = routes.isEmpty() ? json::array({"0.0.0.0/0"}) : textArray(routes);
    dictionary["dnsDomains"] = textArray(profile.dnsDomainList());
    dictionary["mtu"] = parseDecimal(profile.mtu).value_or(kDefaultMtu);
    dictionary["profileId"] = profile.id.toStdString();
    dictionary["insecureTLS"] = profile.insecureTLS;
    dictionary["caCerts"] = binaryArray(profile.caCertList());
    dictionary["holdtime"] = holdtime;
    dictionary["autoReconnect"] = autoReconnect;
    dictionary["blockOutside"] = profile.blockOutside;
    dictionary["allowLocalNetworks"] = profile.allowLocalNetworks;
    // The tunnel refuses to start while this is set; absent otherwise.
    if (updateRequired)
        dictionary["updateRequired"] = true;
    if (!profile.proxyHost.isEmpty()) {
        dictionary["proxyHost"] = profile.proxyHost.toStdString();
        dictionary["proxyPort"] = parseDecimal(profile.proxyPort).value_or(0);
        dictionary["proxyUser"] = profile.proxyUser.toStdString();
        // A password without a user would make the whole proxy a bad one.
        dictionary["proxyPassword"] = profile.proxyUser.isEmpty() ? std::string() : proxyPassword.toStdString();
    }
    return dictionary;
}

namespace {

// The characters the tunnel lets into a CONNECT request line as a host.
bool isHostText(const QString& host) {
    return !host.isEmpty() && std::all_of(host.begin(), host.end(), [](QChar q) {
        const char16_t c = q.unicode();
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
               c == u'.' || c == u'_' || c == u':';
    });
}

bool isCredentialText(const QString& text, bool isUser) {
    return std::none_of(text.begin(), text.end(), [isUser](QChar q) {
        const char16_t c = q.unicode();
        return c < 0x20 || c == 0x7f || (isUser && c == u':');
    });
}

bool within(const QString& text, std::size_t bytes) { return static_cast<std::size_t>(text.toUtf8().size()) <= bytes; }

} // namespace

std::optional<QString> proxyProblem(const Profile& profile, const QString& proxyPassword) {
    if (profile.proxyHost.isEmpty() && profile.proxyPort.isEmpty() && profile.proxyUser.isEmpty())
        return std::nullopt;
    if (profile.proxyHost.isEmpty())
        return tr(QStringLiteral("Enter the proxy host, or clear the proxy fields"));
    if (!within(profile.proxyHost, limits::serverNameBytes) || !isHostText(profile.proxyHost))
        return tr(QStringLiteral("The proxy host must be a plain host name or address"));
    const std::optional<std::int64_t> port = parseDecimal(profile.proxyPort);
    if (!port || *port < 1 || *port > 65535 || profile.proxyPort.startsWith(u'+'))
        return tr(QStringLiteral("The proxy port is a number from 1 to 65535"));
    if (!profile.server.isEmpty() && !isHostText(profile.server))
        return tr(QStringLiteral("With a proxy, the server must be a plain host name or address"));
    if (!within(profile.proxyUser, limits::userNameBytes) || !isCredentialText(profile.proxyUser, true))
        return tr(QStringLiteral("The proxy user may not contain \":\" or control characters, and is at most 256 bytes"));
    if (!within(proxyPassword, limits::proxyPasswordBytes) || !isCredentialText(proxyPassword, false))
        return tr(QStringLiteral("The proxy password may not contain control characters, and is at most 1024 bytes"));
    if (profile.proxyUser.isEmpty() && !proxyPassword.isEmpty())
        return tr(QStringLiteral("A proxy password needs a proxy user"));
    return std::nullopt;
}

QString passwordOf(const json& dictionary) {
    if (!dictionary.is_object())
        return QString();
    for (const char* key : {"password", "пароль"}) {
        const auto found = dictionary.find(key);
        if (found != dictionary.end() && found->is_string())
            return QString::fromStdString(found->get<std::string>());
    }
    return QString();
}

QStringList tunnelSlotsFor(const QString& appId, const QString& fallbackId) {
    return {(appId.isEmpty() ? fallbackId : appId) + QStringLiteral(".Tunnel")};
}

QString chooseSlot(const QString& profileId, const TunnelConfigTable& managers, const QStringList& candidates) {
    std::optional<QString> existing;
    bool live = false;
    if (const std::shared_ptr<TunnelConfig> own = managers.value(profileId)) {
        const TunnelConfiguration& c = own->configuration;
        if (hasProviderProtocol(c) && !c.providerBundleIdentifier.empty())
            existing = QString::fromStdString(c.providerBundleIdentifier);
        live = isLiveStatus(own->status);
    }
    // A running tunnel's extension is never changed under it.
    if (live && existing)
        return *existing;

    std::map<QString, int> named;
    std::set<QString> busy;
    for (auto entry = managers.cbegin(); entry != managers.cend(); ++entry) {
        if (entry.key() == profileId || !entry.value())
            continue;
        const TunnelConfiguration& c = entry.value()->configuration;
        if (!hasProviderProtocol(c) || c.providerBundleIdentifier.empty())
            continue;
        const QString slot = QString::fromStdString(c.providerBundleIdentifier);
        ++named[slot];
        if (isLiveStatus(entry.value()->status))
            busy.insert(slot);
    }
    const auto countOf = [&](const QString& slot) {
        const auto found = named.find(slot);
        return found == named.end() ? 0 : found->second;
    };

    QStringList free;
    for (const QString& slot : candidates)
        if (!busy.contains(slot))
            free.append(slot);

    if (existing && free.contains(*existing) && countOf(*existing) == 0)
        return *existing;
    if (!free.isEmpty()) {
        QString best = free.first();
        for (const QString& slot : free)
            if (countOf(slot) < countOf(best))
                best = slot;
        return best;
    }
    return existing ? *existing : candidates.first();
}

} // namespace tavro::app

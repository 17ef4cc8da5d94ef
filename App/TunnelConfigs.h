#pragma once

// The model's side of the saved tunnel configurations: the object it keeps
// per profile, the provider dictionary it builds from a profile, and the
// choice of the tunnel slot (the provider bundle identifier) a
// configuration names. Pure functions of their arguments; main thread only
// like the rest of the model (they read no global state but the profile's
// certificate parsing).

#include "App/Profile.h"
#include "platform/control/TunnelConfiguration.h"

#include <nlohmann/json.hpp>

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavro::app {

// Status numbers of a tunnel as the tunnel manager reports them.
inline constexpr int kTunnelInvalid = 0;
inline constexpr int kTunnelDisconnected = 1;
inline constexpr int kTunnelConnecting = 2;
inline constexpr int kTunnelConnected = 3;
inline constexpr int kTunnelReasserting = 4;
inline constexpr int kTunnelDisconnecting = 5;

// A tunnel is live from connecting to disconnecting (2 to 5).
bool isLiveStatus(int status);

// TunnelConfig is one profile's tunnel configuration as the model holds it:
// the configuration in memory, which may differ from the saved one until
// the next save (its id stays empty until the first save assigns one), and
// the tunnel's status number as last learned. The status is learned from
// the answers that carry it (loading all configurations, reloading one
// after a save) and from asking for it (VPNModel::refreshStatus); nothing
// else changes it. The model shares these objects with its running tasks,
// so a task finishing after the profile's entry was replaced or removed
// still works on the object it started with.
struct TunnelConfig {
    TunnelConfiguration configuration;
    int status = kTunnelInvalid;
};

// Profile id to the profile's configuration.
using TunnelConfigTable = QHash<QString, std::shared_ptr<TunnelConfig>>;

// A configuration has a provider protocol when it carries a provider
// dictionary; one without (created but never configured) names no slot
// and no profile.
bool hasProviderProtocol(const TunnelConfiguration& configuration);

// The "profileId" text of the configuration's provider dictionary; nothing
// when there is no dictionary or the value is not a text.
std::optional<QString> profileIdOf(const TunnelConfiguration& configuration);

// parseDecimal reads an optional "+" or "-" and then one or more ASCII
// digits, nothing else (no spaces); nothing when the text is not of that
// form or the value does not fit 64 bits.
std::optional<std::int64_t> parseDecimal(const QString& text);

// providerDictionary is the dictionary the tunnel reads at its start, built
// from `profile`: every key with its exact value type (integers, Booleans,
// texts, arrays, byte strings for the DER certificates), numbers that do
// not parse replaced by their defaults (port 443, mtu 1400, holdtime 35;
// a holdtime below 1 is 0), and "updateRequired" = true only when
// `updateRequired` is set. With a proxy host it also holds "proxyHost",
// "proxyPort" (an integer; 0 when it does not parse, which the tunnel
// refuses), "proxyUser" and "proxyPassword" (`proxyPassword`, empty
// without a user); without one none of the four.
nlohmann::json providerDictionary(const Profile& profile, const QString& password, bool autoReconnect,
                                  bool updateRequired, const QString& proxyPassword = QString());

// proxyProblem is what keeps the profile's proxy from being used, in the
// interface language, by the tunnel's own rules: a port of 1 to 65535, a
// host of at most 253 bytes that is a plain name or address (and then the
// server too), a user of at most 256 bytes without ":" or control
// characters, a password of at most 1024 bytes without control characters
// and only with a user. Nothing when the proxy is fine or there is none
// (no host, port or user).
std::optional<QString> proxyProblem(const Profile& profile, const QString& proxyPassword);

// The password a saved dictionary holds: the text under "password", else
// the text under "пароль" (written by an early build), else empty.
QString passwordOf(const nlohmann::json& dictionary);

// The extension slots of application `appId` (one in this build): the id
// followed by ".Tunnel"; an empty id stands for `fallbackId`.
QStringList tunnelSlotsFor(const QString& appId, const QString& fallbackId);

// chooseSlot is the slot profile `profileId`'s configuration names next.
// A live tunnel keeps the slot it runs in; otherwise the slot it names
// already if it is free and not shared, else the free slot (not taken by
// another profile's live tunnel) that the fewest other configurations
// name, the earlier on a tie, else what it names already or the first
// slot. `candidates` (the tunnel slots) must not be empty.
QString chooseSlot(const QString& profileId, const TunnelConfigTable& managers, const QStringList& candidates);

} // namespace tavro::app

#pragma once

// Profile is one connection profile as the user enters it: every number is
// kept as the text typed and parsed only when a tunnel configuration is
// built. The password is not part of it; the keychain keeps it under `id`.
//
// A plain value: copied, compared field by field. Main thread only, like
// everything of the model (`tr` reads the interface language).

#include "Shared/Result.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace tavro::app {

// A fresh profile identifier: a random UUID, upper-case, 8-4-4-4-12.
QString newProfileId();

struct Profile {
    QString id = newProfileId();
    QString name = defaultName();
    QString server;
    QString port;       // empty: 443
    QString domain;
    QString user;
    QString routes;     // comma-separated CIDR; empty: all traffic
    QString mtu = QStringLiteral("1400");
    bool insecureTLS = false;
    QString holdtime;   // reconnection pause in seconds; empty: the tunnel's default
    QString dnsDomains; // comma-separated search domains
    QString caCert;     // PEM blocks; empty: the system's trusted roots
    bool blockOutside = false;       // nothing leaves beside the tunnel while it runs
    bool allowLocalNetworks = false; // with blockOutside, the local networks still do
    // The HTTP proxy the connection goes through; no host: none. Its
    // password is a keychain item of its own (proxyAccount).
    QString proxyHost;
    QString proxyPort;
    QString proxyUser;

    bool operator==(const Profile&) const = default;

    // "New profile" in the current interface language.
    static QString defaultName();

    // list splits a comma-separated field: pieces trimmed of spaces and tabs
    // (not line breaks), empty ones dropped, order and duplicates kept.
    static QStringList list(const QString& text);

    // `port`, or "443" when it is empty.
    QString portOrDefault() const;
    QStringList routeList() const;
    // The search domains lower-cased, leading and trailing dots removed; a
    // domain of dots alone stays as an empty entry.
    QStringList dnsDomainList() const;
    // Whether every name of a DNS domain list is more than dots.
    static bool dnsDomainsValid(const QString& text);
    // The DER certificates of `caCert`, one per valid PEM block.
    QList<QByteArray> caCertList() const;
    // The user name without its domain: the last piece after a "\" or "/",
    // or `user` itself when it holds nothing but separators.
    QString bareUser() const;
    // The login sent to the server: the bare user name, prefixed with
    // `domain` and "\" when there is a domain.
    QString wireUsername() const;
};

// Stored lists larger than these are refused whole: they come from our own
// settings file, where nothing legitimate comes near them.
inline constexpr qsizetype kMaxProfilesJSON = 4 * 1024 * 1024;
inline constexpr qsizetype kMaxProfiles = 10000;

// decodeProfiles reads a JSON array of profile objects. Missing and null
// keys take the field's default; a key of another JSON type, an element
// that is not an object, a document that is not an array, or more than the
// limits above fail the whole list, with a reason naming what was wrong.
Result<QList<Profile>> decodeProfiles(const QByteArray& json);

// encodeProfiles writes the JSON array with every key of each profile:
// strings, and Booleans for insecureTLS, blockOutside and
// allowLocalNetworks. It cannot fail.
QByteArray encodeProfiles(const QList<Profile>& profiles);

} // namespace tavro::app

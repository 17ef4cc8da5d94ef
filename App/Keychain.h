#pragma once

// Keychain keeps one password per profile in the user's secret store:
// service "SSTP Tavro", account the profile id. Every failure is swallowed
// (a failed read is the empty password); no call blocks for long, also
// when no secret store runs. Main thread only.
//
// A profile's proxy password is an item of its own under proxyAccount, so
// the items of the VPN passwords stay as they always were.

#include <QString>

namespace tavro::app {

// The account of profile `id`'s proxy password.
inline QString proxyAccount(const QString& id) { return id + QStringLiteral("/proxy"); }

class Keychain {
public:
    virtual ~Keychain() = default;
    // kcSet deletes the account's items, then stores `value` (also empty).
    virtual void kcSet(const QString& account, const QString& value) = 0;
    // kcGet is the stored password, or empty when there is none or it
    // cannot be read.
    virtual QString kcGet(const QString& account) = 0;
    // kcDel deletes the account's items.
    virtual void kcDel(const QString& account) = 0;
    // remembers says whether a password given to kcSet outlives this run:
    // the secret store answered the last call (the first call asks it).
    virtual bool remembers() { return true; }
};

} // namespace tavro::app

#pragma once

// Keychain keeps one password per profile in the user's secret store:
// service "SSTP Tavro", account the profile id. Every failure is swallowed
// (a failed read is the empty password); no call blocks for long, also
// when no secret store runs. Main thread only.

#include <QString>

namespace tavro::app {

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
};

} // namespace tavro::app

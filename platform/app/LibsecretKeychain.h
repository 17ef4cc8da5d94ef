#pragma once

// LibsecretKeychain keeps the profiles' passwords in the Secret Service
// (gnome-keyring, KWallet ...) through libsecret: one item per account in
// the default collection, with the attributes service = "SSTP Tavro" and
// account = the profile id, labelled "SSTP Tavro: <account>", holding the
// password's UTF-8 bytes. Items with the same two attributes are found and
// cleared whoever stored them (secret-tool, an earlier build).
//
// Each call is synchronous but bounded: it runs libsecret's asynchronous
// operations on a private GLib main context and gives up, cancelling them,
// once `limit` has passed, so that a stalled service or a prompt nobody
// answers cannot freeze the caller. Without DBUS_SESSION_BUS_ADDRESS every
// call fails at once; no bus is ever autolaunched. Failures are swallowed
// (a failed read is the empty password) and logged without any secret.
// Main thread only; not reentrant.

#include "App/Keychain.h"

#include <chrono>
#include <memory>
#include <optional>

namespace tavro::app {

class LibsecretKeychain final : public Keychain {
public:
    explicit LibsecretKeychain(std::chrono::milliseconds limit = std::chrono::seconds(2));
    ~LibsecretKeychain() override;
    LibsecretKeychain(const LibsecretKeychain&) = delete;
    LibsecretKeychain& operator=(const LibsecretKeychain&) = delete;

    void kcSet(const QString& account, const QString& value) override;
    QString kcGet(const QString& account) override;
    void kcDel(const QString& account) override;
    bool remembers() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::optional<bool> answered_; // by the last call; none before the first
};

} // namespace tavro::app

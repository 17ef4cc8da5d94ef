#pragma once

// KeyringSession is a private desktop session for keychain tests: a
// temporary home (HOME, XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME all inside it) and a dbus-daemon of its own whose only
// service directory is empty, so nothing is ever activated on it. On that
// bus one of three secret providers runs at a time, switched by serve():
// a gnome-keyring-daemon with an unlocked login keyring, nobody, or a
// connection that owns the Secret Service's name and never answers.
//
// One bus serves the whole test process: GIO shares one connection to the
// session bus within a process and may keep it past its last user, so a
// second bus would not be reached. shared() is that session, ended when
// the tests end.
//
// The processes are started and ended by their pids; they get SIGTERM
// should the test process die first. Nothing of the user's own session
// (bus, keyring, display) is touched. Main thread only.

#include "PrivateBus.h"

#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <string>

struct sd_bus;

namespace tavro::test {

class KeyringSession {
public:
    enum class Provider { Nobody, GnomeKeyring, NeverAnswers };

    KeyringSession() = default;
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // shared is the test process's session; its bus is started on first
    // use (check failure()) and everything ends with the tests.
    static KeyringSession& shared();

    // missingTools names the programs a session with `provider` needs and
    // this machine lacks; empty when all are there.
    static QString missingTools(Provider provider);

    // start brings up the directory and the bus. Empty on success, else why.
    QString start();
    // serve makes `provider` the one on the bus, ending the one before, and
    // waits (bounded) until it serves. Empty on success, else why.
    QString serve(Provider provider);
    // stop ends the session's processes and removes its directory.
    void stop();

    // failure is why the last start or serve failed; empty when it did not.
    const QString& failure() const { return failure_; }
    // address is the session bus's address.
    const QByteArray& address() const { return bus_.address(); }

    struct Run {
        int exitCode = -1;   // -1 when it did not run or did not finish
        QByteArray out;      // standard output
    };
    // secretTool runs secret-tool on this session's bus with `input` on its
    // standard input, for at most 10 s.
    Run secretTool(const QStringList& args, const QByteArray& input = {}) const;

private:
    QProcessEnvironment environment() const;
    std::unique_ptr<QProcess> spawn(const QString& program, const QStringList& args, const QString& log) const;
    QString startBus();
    QString startGnomeKeyring();
    QString startSilentOwner();
    QString waitForKeyring();
    void endProviders();

    std::unique_ptr<QTemporaryDir> dir_;
    PrivateBus bus_;
    std::unique_ptr<QProcess> keyring_;
    sd_bus* silentOwner_ = nullptr;
    QString failure_;
};

} // namespace tavro::test

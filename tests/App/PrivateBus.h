#pragma once

// PrivateBus is a session bus of a test's own: a dbus-daemon listening in
// a directory the caller owns, whose only service directory is empty, so
// nothing is ever activated on it and no service of the user's session
// answers in place of a test's stand-in. The daemon is ended by its own
// process handle, and gets SIGTERM should the test process die first.
// Nothing of the user's own session is touched. Main thread only.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <memory>

namespace tavro::test {

class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // start writes the bus configuration into `dir` (which must exist),
    // starts the daemon with `environment` and waits, at most 10 s, for its
    // address. Its errors go to `dir`/bus.log. Empty on success, else why.
    QString start(const QString& dir, const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // stop ends the daemon; idempotent.
    void stop();

    // address is the bus's address; empty when it is not running.
    const QByteArray& address() const { return address_; }

private:
    std::unique_ptr<QProcess> daemon_;
    QByteArray address_;
};

// endChild ends a process a test started: SIGTERM, then SIGKILL after 5 s.
void endChild(std::unique_ptr<QProcess>& process);

} // namespace tavro::test

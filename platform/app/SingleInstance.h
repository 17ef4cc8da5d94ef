#pragma once

// SingleInstance keeps the application to one process per user: the first
// launch holds a lock file and listens on a local socket beside it, in the
// user's runtime directory (mode 0700, so only the same user reaches it).
// A directory that is not the user's private one is not used at all: another
// user could plant a lock there that keeps the application from starting.
// A later launch finds the lock held, asks the running process to bring
// its window to the front, and then ends instead of starting a second
// model. A lock left by a process that died is taken over, and its socket
// file replaced.
//
// Main thread only; `claim` blocks for at most about two seconds, and only
// in a later launch. The running process reads each request with a bounded
// size and time, so a stray client can neither stall nor flood it.

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace tavro::app {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Role {
        first,     // this process runs the application; it now listens
        forwarded, // another process runs it and was asked to come forward
        stuck,     // another process holds the lock but does not answer
    };

    // `directory` holds "<name>.lock" and "<name>.socket".
    SingleInstance(QString directory, QString name, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime directory: $XDG_RUNTIME_DIR when it is private,
    // else "runtime-<user>" in the temporary directory, as Qt names it, made
    // (mode 0700) when missing.
    static QString defaultDirectory();

    // claim decides this process's role; call it once, before the model is
    // made. A directory that is not absolute, or not a directory of this
    // user's that only this user may enter (a symlink, another owner, open
    // to others), and a failure to listen are reported through `error` and
    // count as first: the application runs, only not single or reachable.
    Role claim();

    QString error() const { return error_; }
    // The pid of the running process when the role is not first, else 0.
    qint64 holder() const { return holder_; }

signals:
    // A later launch asked for the window. `token` is that launch's
    // desktop activation token ("" when it had none).
    void activationRequested(const QString& token);

private:
    void listen();
    void serve();
    Role forward();

    QString directory_;
    QString socketPath_;
    QLockFile lock_;
    QLocalServer* server_ = nullptr;
    QString error_;
    qint64 holder_ = 0;
};

} // namespace tavro::app

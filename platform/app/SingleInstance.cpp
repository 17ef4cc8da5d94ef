#include "platform/app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace tavro::app {
namespace {

// A request is one line: "activate", then a space and the launch's
// activation token when it has one. The answer is "ok".
constexpr char kRequest[] = "activate";
constexpr char kAnswer[] = "ok\n";
constexpr qsizetype kMaxRequest = 512;
constexpr qsizetype kMaxToken = 256;
// How long a later launch looks for the running one, which may be between
// taking the lock and listening; and how long the running one gives a
// client to send its line.
constexpr int kForwardMs = 2000;
constexpr int kServeMs = 2000;

// Tokens are opaque printable words; anything else is dropped, not passed on.
bool plausibleToken(const QByteArray& token) {
    if (token.size() > kMaxToken)
        return false;
    return std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

} // namespace

SingleInstance::SingleInstance(QString directory, QString name, QObject* parent)
    : QObject(parent),
      socketPath_(QDir(directory).filePath(name + QStringLiteral(".socket"))),
      lock_(QDir(directory).filePath(name + QStringLiteral(".lock"))) {
    // Held for the whole run: only a lock whose process is gone is stale.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr)
        server_->close(); // removes the socket file while the lock is still ours
}

QString SingleInstance::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

SingleInstance::Role SingleInstance::claim() {
    if (lock_.tryLock(0)) {
        listen();
        return Role::first;
    }
    if (lock_.error() != QLockFile::LockFailedError) {
        // An unusable runtime directory must not keep the application from
        // running; it is only not single then.
        error_ = QStringLiteral("cannot take the lock %1").arg(lock_.fileName());
        return Role::first;
    }
    QString host, app;
    lock_.getLockInfo(&holder_, &host, &app);
    return forward();
}

void SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket file here was left by a process that died.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
        error_ = QStringLiteral("cannot listen on %1: %2").arg(socketPath_, server_->errorString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

void SingleInstance::serve() {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
        client->setParent(this);
        auto* deadline = new QTimer(client);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, client, &QLocalSocket::abort);
        connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
        connect(client, &QLocalSocket::readyRead, this, [this, client] {
            if (!client->canReadLine()) {
                if (client->bytesAvailable() > kMaxRequest)
                    client->abort();
                return;
            }
            const QByteArray line = client->readLine(kMaxRequest).trimmed();
            const qsizetype space = line.indexOf(' ');
            const QByteArray word = space < 0 ? line : line.left(space);
            if (word != kRequest) {
                client->abort();
                return;
            }
            const QByteArray token = space < 0 ? QByteArray() : line.mid(space + 1);
            client->write(kAnswer);
            client->disconnectFromServer();
            emit activationRequested(plausibleToken(token) ? QString::fromLatin1(token) : QString());
        });
        deadline->start(kServeMs);
    }
}

SingleInstance::Role SingleInstance::forward() {
    const QDeadlineTimer deadline(kForwardMs);
    QByteArray request(kRequest);
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (!token.isEmpty() && plausibleToken(token))
        request += ' ' + token;
    request += '\n';
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(socketPath_);
        if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            QThread::msleep(50);
            continue;
        }
        socket.write(request);
        QByteArray answer;
        while (!answer.contains('\n') && socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            answer += socket.readAll();
        return answer == kAnswer ? Role::forwarded : Role::stuck;
    }
    return Role::stuck;
}

} // namespace tavro::app

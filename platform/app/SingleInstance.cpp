#include "platform/app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

// notPrivate says what keeps `directory` from being this user's alone, or
// "" when nothing does: a directory itself (not a symlink another user may
// have planted), owned by this user, that no one else may enter.
QString notPrivate(const QString& directory) {
    if (!QDir::isAbsolutePath(directory))
        return QStringLiteral("no runtime directory of this user's");
    struct stat st {};
    if (::lstat(QFile::encodeName(directory).constData(), &st) != 0)
        return QStringLiteral("cannot use the runtime directory %1: %2")
            .arg(directory, QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("the runtime directory %1 is not a directory").arg(directory);
    if (st.st_uid != ::geteuid())
        return QStringLiteral("the runtime directory %1 belongs to uid %2").arg(directory).arg(st.st_uid);
    if ((st.st_mode & 077) != 0)
        return QStringLiteral("the runtime directory %1 is open to other users (mode %2)")
            .arg(directory)
            .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    return {};
}

QString userName() {
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name[0] != '\0')
        return QFile::decodeName(found->pw_name);
    return QString::number(::geteuid());
}

} // namespace

SingleInstance::SingleInstance(QString directory, QString name, QObject* parent)
    : QObject(parent),
      directory_(directory),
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
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (notPrivate(runtime).isEmpty())
        return runtime;
    // Qt's fallback too. The folder is made here only if missing: one that
    // exists, whoever made it, is checked by claim before any use.
    const QString fallback = QDir::tempPath() + QStringLiteral("/runtime-") + userName();
    ::mkdir(QFile::encodeName(fallback).constData(), 0700);
    return fallback;
}

SingleInstance::Role SingleInstance::claim() {
    error_ = notPrivate(directory_);
    if (!error_.isEmpty())
        return Role::first;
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

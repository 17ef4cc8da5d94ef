#include "platform/app/ServiceTunnelManager.h"

#include "Shared/Wipe.h"
#include "platform/control/ControlReply.h"
#include "platform/control/ControlSocket.h"

#include <QLocalSocket>
#include <QMetaObject>
#include <QtGlobal>

#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace tavro::app {

namespace {

using json = nlohmann::json;

const char* const closedText = "The tunnel service closed the connection before answering.";
const char* const timeoutText = "The tunnel service did not answer in time.";
const char* const tooManyText = "Too many requests are waiting for the tunnel service.";

Failure badReply(const std::string& reason) { return Failure{"Bad reply from the tunnel service: " + reason + "."}; }

json idField(const std::string& id) { return json{{"configurationId", id}}; }

// Readers of a reply's result map, one per operation.

Result<Done> readNothing(const json&) { return Done{}; }

Result<TunnelManager::Versions> readVersions(const json& result) {
    auto version = result.find("version");
    auto build = result.find("build");
    if (version == result.end() || build == result.end() || !version->is_string() || !build->is_string())
        return badReply("no version");
    return TunnelManager::Versions{version->get<std::string>(), build->get<std::string>()};
}

Result<TunnelManager::Saved> readSaved(const json& entry) {
    auto saved = configurationEntryIn(entry);
    if (!saved)
        return badReply(saved.error());
    return TunnelManager::Saved{std::move(saved->configuration), saved->status};
}

Result<std::vector<TunnelManager::Saved>> readAll(const json& result) {
    auto list = result.find("configurations");
    if (list == result.end() || !list->is_array())
        return badReply("no configurations");
    std::vector<TunnelManager::Saved> out;
    out.reserve(list->size());
    for (const auto& entry : *list) {
        auto saved = readSaved(entry);
        if (!saved)
            return saved.failure();
        out.push_back(std::move(*saved));
    }
    return out;
}

Result<std::string> readId(const json& result) {
    auto id = result.find("id");
    if (id == result.end() || !id->is_string())
        return badReply("no id");
    return id->get<std::string>();
}

Result<int> readStatus(const json& result) {
    auto status = result.find("status");
    if (status == result.end() || !status->is_number_integer())
        return badReply("no status");
    return status->get<int>();
}

Result<std::optional<Bytes>> readMessageReply(const json& result) {
    auto reply = result.find("reply");
    if (reply == result.end() || reply->is_null())
        return std::optional<Bytes>{};
    if (!reply->is_binary())
        return badReply("the tunnel's reply is not bytes");
    const auto& bytes = reply->get_binary();
    return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

// outcomeOf reads a reply frame: its result map, or the service's error
// with the tunnel's origin when one is given.
Result<json> outcomeOf(const json& reply) {
    auto outcome = replyOutcome(reply);
    if (!outcome)
        return badReply("no result");
    return std::move(*outcome);
}

// refusalIn is the service's refusal of this user, when `reply` is it.
std::optional<Failure> refusalIn(const json& reply) {
    if (replyRequestId(reply))
        return std::nullopt;
    auto outcome = replyOutcome(reply);
    if (!outcome || *outcome || !isAccessRefusal(outcome->failure()))
        return std::nullopt;
    return Failure{ServiceTunnelManager::noPermissionText, outcome->failure().origin};
}

Failure connectFailure(QLocalSocket::LocalSocketError error, const QString& detail) {
    switch (error) {
    case QLocalSocket::ServerNotFoundError:
    case QLocalSocket::ConnectionRefusedError:
        return Failure{ServiceTunnelManager::notRunningText};
    case QLocalSocket::SocketAccessError:
        return Failure{ServiceTunnelManager::noPermissionText};
    default:
        return Failure{"Cannot connect to the tunnel service: " + detail.toStdString()};
    }
}

} // namespace

const char* const ServiceTunnelManager::notRunningText = "The tunnel service is not running.";

QString ServiceTunnelManager::defaultSocketPath() {
    const QString fromEnvironment = qEnvironmentVariable(controlSocketVariable);
    return fromEnvironment.isEmpty() ? QString::fromUtf8(defaultControlSocketPath) : fromEnvironment;
}

ServiceTunnelManager::ServiceTunnelManager(QString socketPath, ServiceConnectionLimits limits, QObject* parent)
    : TunnelManager(parent), path_(std::move(socketPath)), limits_(limits) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::CoarseTimer);
    connect(&deadline_, &QTimer::timeout, this, &ServiceTunnelManager::expire);
    idle_.setSingleShot(true);
    idle_.setTimerType(Qt::CoarseTimer);
    connect(&idle_, &QTimer::timeout, this, &ServiceTunnelManager::onIdle);
}

ServiceTunnelManager::~ServiceTunnelManager() {
    if (socket_) {
        socket_->disconnect(this);
        socket_->abort();
        delete socket_;
    }
    for (auto& [id, request] : outstanding_)
        wipe(request.frame);
}

// --- operations

template <class T>
void ServiceTunnelManager::request(const char* op, json fields, Result<T> (*read)(const json&), Completion<T> done) {
    send(op, std::move(fields), [read, done = std::move(done)](Result<json> outcome) {
        if (!outcome)
            return done(outcome.failure());
        done(read(*outcome));
    });
}

void ServiceTunnelManager::hello(Completion<Versions> done) {
    request("hello", json::object(), &readVersions, std::move(done));
}

void ServiceTunnelManager::loadAll(Completion<std::vector<Saved>> done) {
    request("loadAll", json::object(), &readAll, std::move(done));
}

void ServiceTunnelManager::save(const TunnelConfiguration& configuration, Completion<std::string> done) {
    request("save", json{{"configuration", configurationToJson(configuration)}}, &readId, std::move(done));
}

void ServiceTunnelManager::load(const std::string& id, Completion<Saved> done) {
    request("load", idField(id), &readSaved, std::move(done));
}

void ServiceTunnelManager::remove(const std::string& id, Completion<Done> done) {
    request("remove", idField(id), &readNothing, std::move(done));
}

void ServiceTunnelManager::start(const std::string& id, Completion<Done> done) {
    request("start", idField(id), &readNothing, std::move(done));
}

void ServiceTunnelManager::stop(const std::string& id, Completion<Done> done) {
    request("stop", idField(id), &readNothing, std::move(done));
}

void ServiceTunnelManager::status(const std::string& id, Completion<int> done) {
    request("status", idField(id), &readStatus, std::move(done));
}

void ServiceTunnelManager::message(const std::string& id, Bytes data, Completion<std::optional<Bytes>> done) {
    json fields = idField(id);
    fields["data"] = json::binary(std::move(data));
    fields["wantsReply"] = true;
    request("message", std::move(fields), &readMessageReply, std::move(done));
}

// --- requests

void ServiceTunnelManager::send(const char* op, json fields, Finish finish) {
    const std::int64_t id = nextId_++;
    fields["op"] = op;
    fields["id"] = id;
    auto frame = encodeFrame(fields);
    // A save carries the password.
    wipe(fields);
    if (!frame)
        return later(std::move(finish), Failure{frame.error()});
    if (outstanding_.size() >= limits_.maxOutstanding) {
        wipe(*frame);
        return later(std::move(finish), Failure{tooManyText});
    }
    outstanding_.emplace(id, Request{std::move(*frame), Clock::now() + limits_.timeout, std::move(finish), false});
    armDeadline();
    schedulePump();
}

void ServiceTunnelManager::later(Finish finish, Result<json> result) {
    // Dropped with the manager: the queued call is bound to it.
    QMetaObject::invokeMethod(
        this, [finish = std::move(finish), result = std::move(result)]() mutable { finish(std::move(result)); },
        Qt::QueuedConnection);
}

void ServiceTunnelManager::complete(std::int64_t id, Result<json> result) {
    auto it = outstanding_.find(id);
    if (it == outstanding_.end())
        return;
    Finish finish = std::move(it->second.finish);
    wipe(it->second.frame);
    outstanding_.erase(it);
    armDeadline();
    later(std::move(finish), std::move(result));
}

void ServiceTunnelManager::failAll(bool sentOnly, const Failure& failure) {
    std::vector<std::int64_t> ids;
    for (const auto& [id, request] : outstanding_)
        if (request.sent || !sentOnly)
            ids.push_back(id);
    for (std::int64_t id : ids)
        complete(id, failure);
}

// --- the connection

namespace {

// peerHasClosed: the other end has closed the stream and nothing of it is
// left to read. Asked without waiting.
bool peerHasClosed(const QLocalSocket& socket) {
    const qintptr fd = socket.socketDescriptor();
    if (fd < 0 || socket.bytesAvailable() > 0)
        return false;
    char byte = 0;
    return ::recv(static_cast<int>(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

} // namespace

void ServiceTunnelManager::schedulePump() {
    if (pumpQueued_)
        return;
    pumpQueued_ = true;
    QMetaObject::invokeMethod(this, &ServiceTunnelManager::pump, Qt::QueuedConnection);
}

void ServiceTunnelManager::pump() {
    pumpQueued_ = false;
    const bool unsent = std::any_of(outstanding_.begin(), outstanding_.end(),
                                    [](const auto& entry) { return !entry.second.sent; });
    if (!unsent)
        return;
    if (connected_ && peerHasClosed(*socket_)) {
        // The service went away while the connection was idle (a restart
        // the loop has not seen yet): the requests wait for a new one
        // instead of failing on this one.
        onDisconnected(socket_);
        return;
    }
    if (connected_)
        writeUnsent();
    else if (!socket_)
        openConnection();
}

void ServiceTunnelManager::openConnection() {
    auto* socket = new QLocalSocket(this);
    socket_ = socket;
    connected_ = false;
    decoder_ = FrameDecoder();
    connect(socket, &QLocalSocket::connected, this, [this, socket] { onConnected(socket); });
    connect(socket, &QLocalSocket::errorOccurred, this, [this, socket] { onError(socket); });
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] { onDisconnected(socket); });
    // A refused or missing socket is reported from inside this call.
    socket->connectToServer(path_);
}

void ServiceTunnelManager::onConnected(QLocalSocket* socket) {
    if (socket != socket_)
        return;
    // Reachable once it answers: a service that does not admit the user
    // answers only with its refusal.
    connected_ = true;
    writeUnsent();
}

void ServiceTunnelManager::onError(QLocalSocket* socket) {
    if (socket != socket_)
        return;
    if (connected_) {
        // The connection broke; replies already received still count.
        onReadable(socket);
        if (socket == socket_)
            dropConnection(Failure{closedText});
        return;
    }
    const Failure failure = connectFailure(socket->error(), socket->errorString());
    dropConnection(failure);
    setAvailable(false);
    // Nothing was sent: every request waited for this attempt.
    failAll(false, failure);
}

void ServiceTunnelManager::onReadable(QLocalSocket* socket) {
    if (socket != socket_ || !connected_)
        return;
    idle_.start(limits_.idleClose);
    const QByteArray bytes = socket->readAll();
    decoder_.feed(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                           static_cast<std::size_t>(bytes.size())));
    for (;;) {
        auto next = decoder_.next();
        if (!next) {
            // The stream cannot be read past a bad frame.
            dropConnection(badReply(next.error()));
            return;
        }
        if (!*next)
            return;
        takeReply(**next);
        wipe(**next);
    }
}

void ServiceTunnelManager::onDisconnected(QLocalSocket* socket) {
    if (socket != socket_)
        return;
    onReadable(socket);
    if (socket == socket_)
        dropConnection(Failure{closedText});
}

// dropConnection forgets the current connection, fails the requests sent
// on it with `sentFailure`, and reconnects for those still unsent.
void ServiceTunnelManager::dropConnection(const Failure& sentFailure) {
    QLocalSocket* socket = socket_;
    socket_ = nullptr;
    connected_ = false;
    decoder_ = FrameDecoder();
    idle_.stop();
    if (socket) {
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }
    failAll(true, sentFailure);
    schedulePump();
}

void ServiceTunnelManager::writeUnsent() {
    QLocalSocket* const socket = socket_;
    std::vector<std::int64_t> ids;
    for (const auto& [id, request] : outstanding_)
        if (!request.sent)
            ids.push_back(id);
    for (std::int64_t id : ids) {
        // A write may report a broken connection at once, which drops it
        // and the requests sent on it.
        if (socket_ != socket)
            return;
        auto it = outstanding_.find(id);
        if (it == outstanding_.end())
            continue;
        Bytes frame = std::move(it->second.frame);
        it->second.sent = true;
        const auto size = static_cast<qint64>(frame.size());
        const qint64 written = socket->write(reinterpret_cast<const char*>(frame.data()), size);
        wipe(frame);
        if (socket_ != socket)
            return;
        if (written != size) {
            dropConnection(Failure{"Cannot send to the tunnel service: " + socket->errorString().toStdString()});
            return;
        }
    }
    idle_.start(limits_.idleClose);
}

void ServiceTunnelManager::takeReply(const json& reply) {
    if (auto refusal = refusalIn(reply)) {
        // Everything waiting fails with it, sent or not; the next request
        // connects afresh, so a membership granted meanwhile counts.
        dropConnection(*refusal);
        failAll(false, *refusal);
        setAvailable(false);
        return;
    }
    const auto id = replyRequestId(reply);
    // Replies to requests that timed out, and the service's answer to a
    // frame it could not read (id null, the connection closes next), have
    // no request waiting.
    if (!id)
        return;
    setAvailable(true);
    complete(*id, outcomeOf(reply));
}

void ServiceTunnelManager::armDeadline() {
    if (outstanding_.empty()) {
        deadline_.stop();
        return;
    }
    const auto left = outstanding_.begin()->second.deadline - Clock::now();
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
    deadline_.start(std::max(ms, std::chrono::milliseconds(0)));
}

void ServiceTunnelManager::expire() {
    const auto now = Clock::now();
    std::vector<std::int64_t> due;
    for (const auto& [id, request] : outstanding_) {
        if (request.deadline > now)
            break;
        due.push_back(id);
    }
    for (std::int64_t id : due)
        complete(id, Failure{timeoutText});
    armDeadline();
}

void ServiceTunnelManager::onIdle() {
    if (!socket_ || !connected_)
        return;
    const bool waiting = std::any_of(outstanding_.begin(), outstanding_.end(),
                                     [](const auto& entry) { return entry.second.sent; });
    if (waiting) {
        idle_.start(limits_.idleClose);
        return;
    }
    dropConnection(Failure{closedText});
}

void ServiceTunnelManager::setAvailable(bool available) {
    if (available_ == available)
        return;
    available_ = available;
    emit availabilityChanged(available);
}

} // namespace tavro::app

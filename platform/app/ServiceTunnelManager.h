#pragma once

// ServiceTunnelManager is the TunnelManager of the tunnel service: every
// operation is one request over the service's control socket (frames of
// platform/ControlFrame.h, the ops and fields ControlClient sends).
//
// Requests are pipelined over one connection and matched to their replies
// by request id. Nothing touches the socket inside a call: connecting and
// writing run from the event loop, and every completion is a queued call
// on the main thread, exactly once: with the reply, or with a readable
// failure when the service is not running, refuses the user, closes the
// connection before answering, sends a bad frame (the connection is then
// closed) or does not answer within the timeout. A service error keeps its
// origin (domain and code). Nothing is ever sent twice.
//
// A user outside the group sstp-tavro meets either a socket it may not
// open (mode 0660) or the service's refusal at connect; both fail every
// waiting request with noPermissionText. The connection is opened on
// demand, at most one attempt at a time; after a failure or a refusal the
// next request tries again, so a membership granted meanwhile (the
// installer's) works without restarting the application. The manager closes a connection
// idle for `idleClose`, before the service would, so a request never meets
// a connection the service is just closing.
//
// Main thread only. Completions still owed when the manager is destroyed
// are dropped, never run.

#include "App/TunnelManager.h"
#include "platform/control/ControlFrame.h"

#include <nlohmann/json.hpp>

#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

class QLocalSocket;

namespace tavro::app {

struct ServiceConnectionLimits {
    std::chrono::milliseconds timeout{10000};    // per request, from the call to its reply
    std::size_t maxOutstanding = 256;            // requests waiting; beyond, a call fails at once
    std::chrono::milliseconds idleClose{100000}; // below the service's own idle timeout (120 s)
};

class ServiceTunnelManager final : public TunnelManager {
    Q_OBJECT
public:
    // Readable failures of the connection itself.
    static const char* const notRunningText;   // "The tunnel service is not running."
    using TunnelManager::noPermissionText;

    // defaultSocketPath is $SSTP_TAVRO_SOCKET when set and not empty, else
    // the system service's socket.
    static QString defaultSocketPath();

    explicit ServiceTunnelManager(QString socketPath = defaultSocketPath(), ServiceConnectionLimits limits = {},
                                  QObject* parent = nullptr);
    ~ServiceTunnelManager() override;
    ServiceTunnelManager(const ServiceTunnelManager&) = delete;
    ServiceTunnelManager& operator=(const ServiceTunnelManager&) = delete;

    void hello(Completion<Versions> done) override;
    void loadAll(Completion<std::vector<Saved>> done) override;
    void save(const TunnelConfiguration& configuration, Completion<std::string> done) override;
    void load(const std::string& id, Completion<Saved> done) override;
    void remove(const std::string& id, Completion<Done> done) override;
    void start(const std::string& id, Completion<Done> done) override;
    void stop(const std::string& id, Completion<Done> done) override;
    void status(const std::string& id, Completion<int> done) override;
    void message(const std::string& id, Bytes data, Completion<std::optional<Bytes>> done) override;

    // available is the last known reachability of the service: false once
    // a connection attempt fails or the service refuses the user, true
    // again once it answers a request (and at first).
    bool available() const { return available_; }
    // connected is true while a connection to the service is open.
    bool connected() const { return connected_; }

private:
    using Finish = std::function<void(Result<nlohmann::json>)>;
    using Clock = std::chrono::steady_clock;
    struct Request {
        Bytes frame;               // until written
        Clock::time_point deadline;
        Finish finish;
        bool sent = false;
    };

    template <class T>
    void request(const char* op, nlohmann::json fields, Result<T> (*read)(const nlohmann::json&),
                 Completion<T> done);
    void send(const char* op, nlohmann::json fields, Finish finish);
    void later(Finish finish, Result<nlohmann::json> result);
    void complete(std::int64_t id, Result<nlohmann::json> result);
    void failAll(bool sentOnly, const Failure& failure);

    void schedulePump();
    void pump();
    void openConnection();
    void onConnected(QLocalSocket* socket);
    void onError(QLocalSocket* socket);
    void onReadable(QLocalSocket* socket);
    void onDisconnected(QLocalSocket* socket);
    void dropConnection(const Failure& sentFailure);
    void writeUnsent();
    void takeReply(const nlohmann::json& reply);
    void armDeadline();
    void expire();
    void onIdle();
    void setAvailable(bool available);

    QString path_;
    ServiceConnectionLimits limits_;
    QLocalSocket* socket_ = nullptr; // the current connection or attempt; owned (deleted later)
    bool connected_ = false;
    bool pumpQueued_ = false;
    bool available_ = true;
    FrameDecoder decoder_;
    std::int64_t nextId_ = 1;
    std::map<std::int64_t, Request> outstanding_; // by id: deadlines grow with ids
    QTimer deadline_;
    QTimer idle_;
};

} // namespace tavro::app

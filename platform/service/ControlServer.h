#pragma once

// ControlServer is the tunnel service's control socket: a Unix stream
// socket carrying frames (ControlFrame.h) of requests and replies.
//
// Request: {"op": text, "id": integer, ...op fields}. Reply: {"id": the
// request's id, "result": map} or {"id": ..., "error": text}. A request
// without an integer id is answered with "id": null. A bad frame is answered
// with an error and the connection closes once the answer is written.
//
// The caller is the uid the kernel reports for the connecting process
// (SO_PEERCRED), never anything the client says. Who may connect at all is
// ControlAccess's rule, decided at accept before anything is read: a
// caller it refuses gets one reply, {"id": null, "error": "permission
// denied: ...", "errorDomain": "SSTPTavro", "errorCode": 403}, and the
// connection closes. A refusal costs one short write and takes no
// connection slot; a group database lookup that blocks delays accepting
// new connections only. Each connection has
// bounded buffers, a bound on requests in progress, and an idle timeout;
// a connection that stops reading is paused, then dropped, without
// holding up anyone else.

#include "Shared/Result.h"
#include "platform/service/ControlAccess.h"
#include "platform/control/ControlSocket.h"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class TunnelService;

struct ControlServerOptions {
    std::filesystem::path socketPath = defaultControlSocketPath;
    std::string group = "sstp-tavro";           // who may connect (ControlAccess); nothing checked when it does not exist
    GroupMembership membership = userInGroupDatabase; // the group database
    std::size_t maxConnections = 64;             // in total
    std::size_t maxConnectionsPerUid = 16;
    std::size_t maxRequestsInProgress = 8;       // per connection; reading pauses beyond
    std::chrono::milliseconds idleTimeout{120000}; // without a byte read or written
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // open creates the socket's directory if missing (mode 0755), replaces a
    // stale socket file, binds, and starts accepting. When the group exists
    // the socket gets mode 0666 and the group, and ControlAccess decides;
    // when not, mode 0660 with the service's group. Fails if another process
    // listens on the path, the path is not a socket, or the system refuses;
    // the reason names the path.
    static Result<std::shared_ptr<ControlServer>> open(asio::io_context& io, std::shared_ptr<TunnelService> service,
                                                      ControlServerOptions options);

    // adopt serves on `listener`, a listening Unix stream socket made by
    // someone else (the service manager, with socket activation), and takes
    // ownership of the descriptor. Its path, mode and group are its maker's:
    // options.socketPath is not used, and stop leaves the socket file in
    // place. options.group still decides who is admitted, when it exists.
    // On failure the descriptor is closed.
    static Result<std::shared_ptr<ControlServer>> adopt(asio::io_context& io, std::shared_ptr<TunnelService> service,
                                                       int listener, ControlServerOptions options);

    // passedListener is the control socket the service manager passed
    // (LISTEN_FDS, socket activation), which is then removed from the
    // environment; nothing when none was passed. A failure when what was
    // passed is not exactly one listening Unix stream socket.
    static Result<std::optional<int>> passedListener();
    ~ControlServer();

    // stop closes the listener and every connection and removes the socket
    // file. Idempotent.
    void stop();

    // connectionCount is the number of open connections.
    std::size_t connectionCount() const { return sessions_.size(); }

private:
    class Session;

    ControlServer(asio::io_context& io, std::shared_ptr<TunnelService> service, ControlServerOptions options);
    void accept();
    void admitOrRefuse(asio::local::stream_protocol::socket socket, const PeerCredentials& peer, bool admitted);
    void admit(asio::local::stream_protocol::socket socket, std::uint32_t uid);
    void refuse(asio::local::stream_protocol::socket& socket, std::uint32_t uid);
    void useGroup();
    void forget(Session* session);
    std::size_t connectionsOf(std::uint32_t uid) const;

    asio::io_context& io_;
    std::shared_ptr<TunnelService> service_;
    ControlServerOptions options_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;                       // paces accepting after a failed accept
    std::vector<std::shared_ptr<Session>> sessions_;
    bool stopped_ = false;
    bool ownsSocketFile_ = true;                     // false when adopted: the file is its maker's
    bool refusalLogged_ = false;                     // one log line per spell of refused connections
    std::optional<ControlAccess> access_;            // set by open and adopt
    std::unique_ptr<asio::thread_pool> lookups_;     // one thread for group database lookups, when a group exists
};

} // namespace tavro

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
// (SO_PEERCRED), never anything the client says. Each connection has
// bounded buffers, a bound on requests in progress, and an idle timeout;
// a connection that stops reading is paused, then dropped, without
// holding up anyone else.

#include "Shared/Result.h"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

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
    std::filesystem::path socketPath = "/run/sstp-tavro/tunnel.sock";
    std::string group = "sstp-tavro";           // group of the socket (mode 0660), when it exists
    std::size_t maxConnections = 64;             // in total
    std::size_t maxConnectionsPerUid = 16;
    std::size_t maxRequestsInProgress = 8;       // per connection; reading pauses beyond
    std::chrono::milliseconds idleTimeout{120000}; // without a byte read or written
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // open creates the socket's directory if missing (mode 0755), replaces a
    // stale socket file, binds, sets mode 0660 and the group, and starts
    // accepting. Fails if another process listens on the path, the path is
    // not a socket, or the system refuses; the reason names the path.
    static Result<std::shared_ptr<ControlServer>> open(asio::io_context& io, std::shared_ptr<TunnelService> service,
                                                      ControlServerOptions options);

    // adopt serves on `listener`, a listening Unix stream socket made by
    // someone else (the service manager, with socket activation), and takes
    // ownership of the descriptor. Its path, mode and group are its maker's:
    // options.socketPath and options.group are not used, and stop leaves the
    // socket file in place. On failure the descriptor is closed.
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
};

} // namespace tavro

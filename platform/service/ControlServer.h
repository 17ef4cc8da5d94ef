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
// connection slot.
//
// The group's name is looked up at start. One that does not exist leaves
// root and the service's uid alone admitted until a restart; a lookup that
// fails is tried again for the next caller the credentials do not admit.
//
// Accepting never waits for the group database. A caller its credentials
// do not admit waits, without a slot, while a worker thread asks the
// database: one lookup per uid at a time, at most maxWaitingPerUid
// connections of a uid and maxWaiting in all waiting for answers; a
// connection beyond those is closed at once, unanswered. A uid the database
// refused is refused at once for refusalMemory, so a stranger's loop of
// connections costs one lookup per period; a change to the database's
// local files (databaseFiles) ends that at once, so that a user just added
// to the group is not kept waiting. Each connection has
// bounded buffers, a bound on requests in progress, and an idle timeout;
// a connection that stops reading is paused, then dropped, without
// holding up anyone else.

#include "Shared/Result.h"
#include "platform/service/ControlAccess.h"
#include "platform/service/UserDatabase.h"
#include "platform/control/ControlSocket.h"

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class TunnelService;

struct ControlServerOptions {
    std::filesystem::path socketPath = defaultControlSocketPath;
    std::string group = "sstp-tavro";           // whose members may connect (ControlAccess); root and the service's uid only without it
    std::function<GroupLookup(const std::string&)> lookUpGroup = tavro::lookUpGroup; // the group's gid
    GroupMembership membership = userInGroupDatabase; // the group database
    std::chrono::milliseconds refusalMemory{5000}; // a uid the database refused is refused at once for this long
    std::vector<std::filesystem::path> databaseFiles{"/etc/group", "/etc/passwd"}; // a change to one ends that
    std::size_t maxWaitingPerUid = 4;            // connections of one uid waiting for its lookup
    std::size_t maxWaiting = 32;                 // connections waiting for lookups in all
    std::size_t lookupThreads = 2;               // lookups at once
    std::size_t maxConnections = 64;             // in total
    std::size_t maxConnectionsPerUid = 16;
    std::size_t maxRequestsInProgress = 8;       // per connection; reading pauses beyond
    std::chrono::milliseconds idleTimeout{120000}; // without a byte read or written
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
public:
    // open creates the socket's directory if missing (mode 0755), replaces a
    // stale socket file, binds, and starts accepting. When the group exists,
    // or the group database cannot tell yet, the socket gets mode 0666 (and
    // the group, when known) and ControlAccess decides; when the group does
    // not exist, mode 0660 with the service's group. Fails if the socket's
    // folder is not one that only root or the service's uid can write,
    // another process listens on the path, the path is not a socket, or the
    // system refuses; the reason names the path.
    static Result<std::shared_ptr<ControlServer>> open(asio::io_context& io, std::shared_ptr<TunnelService> service,
                                                      ControlServerOptions options);

    // adopt serves on `listener`, a listening Unix stream socket made by
    // someone else (the service manager, with socket activation), and takes
    // ownership of the descriptor. Its path, mode and group are its maker's:
    // options.socketPath is not used, and stop leaves the socket file in
    // place. options.group still decides who is admitted.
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
    using Socket = asio::local::stream_protocol::socket;
    using Clock = std::chrono::steady_clock;

    enum class GroupState { unknown, found, missing, failed };

    // Waiting is a connection waiting for the group database's answer.
    struct Waiting {
        Socket socket;
        PeerCredentials peer;
    };

    // LookupAnswer is what a worker found: the group, when it had to be
    // looked up again, and whether the database lists the uid in it.
    struct LookupAnswer {
        std::optional<GroupLookup> group;
        bool member = false;
        std::string databaseStamp; // databaseStamp() when the lookup began
    };

    // Refusal is a remembered refusal of a uid.
    struct Refusal {
        Clock::time_point until;
        std::string databaseStamp; // of the lookup that refused
    };

    ControlServer(asio::io_context& io, std::shared_ptr<TunnelService> service, ControlServerOptions options);
    void accept();
    void take(Socket socket);
    void lookUp(std::uint32_t uid);
    void answered(std::uint32_t uid, const LookupAnswer& answer);
    bool refusedRecently(std::uint32_t uid, Clock::time_point now);
    void rememberRefusal(std::uint32_t uid, Clock::time_point now, const std::string& databaseStamp);
    std::string databaseStamp() const;
    void admit(Socket socket, std::uint32_t uid);
    void refuse(Socket& socket);
    void noteGroup(const GroupLookup& lookup);
    void forget(Session* session);
    std::size_t connectionsOf(std::uint32_t uid) const;

    asio::io_context& io_;
    std::shared_ptr<TunnelService> service_;
    ControlServerOptions options_;
    const std::uint32_t serviceUid_;
    asio::local::stream_protocol::acceptor acceptor_;
    asio::steady_timer retry_;                       // paces accepting after a failed accept
    std::vector<std::shared_ptr<Session>> sessions_;
    bool stopped_ = false;
    bool ownsSocketFile_ = true;                     // false when adopted: the file is its maker's
    bool refusalLogged_ = false;                     // one log line per spell of connections beyond the caps
    bool droppedLogged_ = false;                     // one log line per spell of connections beyond the waiting bounds
    GroupState groupState_ = GroupState::unknown;
    std::string groupError_;                         // why the group's lookup failed, while it does
    ControlAccess access_;                           // follows groupState_
    std::map<std::uint32_t, std::vector<Waiting>> waiting_; // by uid; each uid has one lookup out
    std::size_t waitingCount_ = 0;
    std::map<std::uint32_t, Refusal> refusals_;
    std::unique_ptr<asio::thread_pool> lookups_;     // the group database's workers, made at the first lookup
};

} // namespace tavro

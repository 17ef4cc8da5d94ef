#include "platform/service/ControlServer.h"

#include "Shared/Wipe.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlReply.h"
#include "platform/base/SysLog.h"
#include "platform/service/TunnelService.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>

#include <grp.h>
#include <systemd/sd-daemon.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>

namespace tavro {

namespace {

using json = nlohmann::json;
using Uid = TunnelService::Uid;
namespace fs = std::filesystem;

// A reply of the largest size fits without pausing; beyond, reading waits.
constexpr std::size_t maxQueuedBytes = maxFramePayload + 4;

std::string shortText(const std::string& text) {
    constexpr std::size_t shown = 64;
    return text.size() > shown ? text.substr(0, shown) + "..." : text;
}

// Request reads the fields of one request and keeps the first problem.
struct Request {
    const json& map;

    Result<std::string> text(const char* key) const {
        auto it = map.find(key);
        if (it == map.end() || !it->is_string())
            return Failure{std::string("field \"") + key + "\" is missing or not text"};
        return it->get<std::string>();
    }
};

// dispatch runs one request of `caller` against the service; `reply` is
// called once with the result map or the error text.
void dispatch(TunnelService& service, Uid caller, const json& map, const TunnelService::Reply& reply) {
    const Request request{map};
    auto op = request.text("op");
    if (!op)
        return reply(Failure{op.error()});
    const std::string& name = *op;

    if (name == "hello")
        return service.hello(reply);
    if (name == "loadAll")
        return service.loadAll(caller, reply);
    if (name == "save") {
        auto it = map.find("configuration");
        if (it == map.end() || !it->is_object())
            return reply(Failure{"field \"configuration\" is missing or not a map"});
        auto configuration = configurationFromJson(*it);
        if (!configuration)
            return reply(Failure{configuration.error()});
        return service.save(caller, std::move(*configuration), reply);
    }

    using PerConfiguration = void (TunnelService::*)(Uid, const std::string&, const TunnelService::Reply&);
    static const std::array<std::pair<const char*, PerConfiguration>, 5> simple{{
        {"load", &TunnelService::load},
        {"remove", &TunnelService::remove},
        {"start", &TunnelService::start},
        {"stop", &TunnelService::stop},
        {"status", &TunnelService::status},
    }};
    const bool isMessage = name == "message";
    PerConfiguration handler = nullptr;
    for (const auto& [opName, method] : simple)
        if (name == opName)
            handler = method;
    if (!handler && !isMessage)
        return reply(Failure{"unknown operation \"" + shortText(name) + "\""});

    auto id = request.text("configurationId");
    if (!id)
        return reply(Failure{id.error()});
    if (handler)
        return (service.*handler)(caller, *id, reply);

    auto data = map.find("data");
    if (data == map.end() || !data->is_binary())
        return reply(Failure{"field \"data\" is missing or not bytes"});
    bool wantsReply = false;
    if (auto wants = map.find("wantsReply"); wants != map.end()) {
        if (!wants->is_boolean())
            return reply(Failure{"field \"wantsReply\" is not a Boolean"});
        wantsReply = wants->get<bool>();
    }
    const Bytes& bytes = data->get_binary();
    service.message(caller, *id, Bytes(bytes.begin(), bytes.end()), wantsReply, reply);
}

// encodeReply makes the frame of a reply. The result may carry a
// configuration with its password; the copies made on the way are wiped.
Bytes encodeReply(const json& requestId, Result<json> result) {
    json reply{{"id", requestId}};
    if (result) {
        reply["result"] = std::move(*result);
    } else {
        reply["error"] = result.error();
        if (const auto& origin = result.failure().origin) {
            reply["errorDomain"] = origin->domain;
            reply["errorCode"] = origin->code;
        }
    }
    auto frame = encodeFrame(reply);
    wipe(reply);
    if (frame)
        return std::move(*frame);
    // Only a result can be this large; its error fits.
    auto fallback = encodeFrame(json{{"id", requestId}, {"error", "reply is too large"}});
    return fallback ? std::move(*fallback) : Bytes{};
}

// prepareSocketPath makes the socket's directory if missing and clears a
// stale socket file left by an earlier run.
Result<Done> prepareSocketPath(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec)
            return Failure{"cannot create " + dir.string() + ": " + ec.message()};
        // Only a directory we made is ours to set.
        if (::chmod(dir.c_str(), 0755) != 0)
            return Failure{"cannot set the mode of " + dir.string() + ": " + std::strerror(errno)};
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Result<Done>(Done{}) : Failure{path.string() + ": " + std::strerror(errno)};
    if (!S_ISSOCK(st.st_mode))
        return Failure{path.string() + " exists and is not a socket"};

    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return Failure{std::string("cannot make a socket: ") + std::strerror(errno)};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(probe);
    if (connected == 0)
        return Failure{"another process is listening on " + path.string()};
    if (::unlink(path.c_str()) != 0)
        return Failure{"cannot remove the stale socket " + path.string() + ": " + std::strerror(errno)};
    return Done{};
}

// gidNamed is the gid of the group `name`; nothing when it does not exist.
std::optional<gid_t> gidNamed(const std::string& name) {
    std::vector<char> buffer(16384);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !found)
            return std::nullopt;
        return found->gr_gid;
    }
}

// refusalFrame is the one reply a caller that is not admitted gets.
const Bytes& refusalFrame() {
    static const Bytes frame = [] {
        auto encoded = encodeFrame(accessRefusalReply());
        return encoded ? std::move(*encoded) : Bytes{};
    }();
    return frame;
}

} // namespace

// Session is one client connection.
class ControlServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(ControlServer& server, asio::local::stream_protocol::socket socket, Uid uid)
        : server_(server), socket_(std::move(socket)), uid_(uid), idle_(socket_.get_executor()) {}

    Uid uid() const { return uid_; }

    void begin() {
        touch();
        pump();
    }

    // close ends the connection; idempotent. The server forgets the session
    // unless it is closing everything itself.
    void close(bool tellServer = true) {
        if (stopped_)
            return;
        stopped_ = true;
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        idle_.cancel();
        if (tellServer)
            server_.forget(this);
    }

private:
    // pump handles every buffered request it may, then reads more. Requests
    // stop being taken while too many are in progress or too many reply
    // bytes wait for a client that does not read; a reply or a finished
    // write resumes it.
    void pump() {
        if (pumping_)
            return;
        pumping_ = true;
        while (!stopped_ && !closing_) {
            if (inProgress_ >= server_.options_.maxRequestsInProgress || queuedBytes_ >= maxQueuedBytes)
                break;
            auto next = decoder_.next();
            if (!next) {
                // The stream cannot be read past a bad frame.
                queue(encodeReply(nullptr, Failure{next.error()}));
                closing_ = true;
                break;
            }
            if (!*next) {
                read();
                break;
            }
            handle(**next);
            // Requests may carry passwords (save); what the service keeps
            // it has copied.
            wipe(**next);
        }
        pumping_ = false;
    }

    void handle(const json& request) {
        json requestId = nullptr;
        if (auto it = request.find("id"); it != request.end() && it->is_number_integer())
            requestId = *it;
        auto answered = std::make_shared<bool>(false);
        auto reply = [weak = weak_from_this(), requestId, answered](Result<json> result) {
            if (*answered)
                return;
            *answered = true;
            if (auto self = weak.lock())
                self->finish(requestId, std::move(result));
        };
        ++inProgress_;
        if (requestId.is_null())
            return reply(Failure{"field \"id\" is missing or not an integer"});
        try {
            dispatch(*server_.service_, uid_, request, reply);
        } catch (const std::exception& e) {
            logService(std::string("a request failed: ") + e.what());
            reply(Failure{"internal error"});
        }
    }

    void finish(const json& requestId, Result<json> result) {
        --inProgress_;
        if (stopped_)
            return;
        queue(encodeReply(requestId, std::move(result)));
        pump();
    }

    void queue(Bytes frame) {
        if (frame.empty())
            return;
        queuedBytes_ += frame.size();
        outbox_.push_back(std::move(frame));
        write();
    }

    void write() {
        if (writing_ || stopped_ || outbox_.empty())
            return;
        writing_ = true;
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                              self->writing_ = false;
                              if (self->stopped_)
                                  return;
                              if (ec)
                                  return self->close();
                              self->touch();
                              self->queuedBytes_ -= self->outbox_.front().size();
                              wipe(self->outbox_.front());
                              self->outbox_.pop_front();
                              if (self->outbox_.empty() && self->closing_)
                                  return self->close();
                              self->write();
                              self->pump();
                          });
    }

    void read() {
        if (reading_ || stopped_ || closing_)
            return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(inbox_),
                                [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                                    self->reading_ = false;
                                    if (self->stopped_)
                                        return;
                                    if (ec) {
                                        // The client is gone; replies still owed have nowhere to go.
                                        return self->close();
                                    }
                                    self->touch();
                                    self->decoder_.feed(ByteView(self->inbox_.data(), n));
                                    OPENSSL_cleanse(self->inbox_.data(), n);
                                    self->pump();
                                });
    }

    void touch() {
        idle_.expires_after(server_.options_.idleTimeout);
        idle_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
            if (ec)
                return;
            if (auto self = weak.lock())
                self->close();
        });
    }

    ControlServer& server_;
    asio::local::stream_protocol::socket socket_;
    const Uid uid_;
    asio::steady_timer idle_;
    FrameDecoder decoder_;
    std::array<std::uint8_t, 16384> inbox_{};
    std::deque<Bytes> outbox_;
    std::size_t queuedBytes_ = 0;
    std::size_t inProgress_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool pumping_ = false;
    bool closing_ = false; // a bad frame was answered; close once written
    bool stopped_ = false;
};

Result<std::shared_ptr<ControlServer>> ControlServer::open(asio::io_context& io, std::shared_ptr<TunnelService> service,
                                                          ControlServerOptions options) {
    const fs::path path = options.socketPath;
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return Failure{"socket path " + path.string() + " is too long"};
    if (auto prepared = prepareSocketPath(path); !prepared)
        return Failure{prepared.error()};
    std::shared_ptr<ControlServer> server(new ControlServer(io, std::move(service), std::move(options)));
    std::error_code ec;
    auto& acceptor = server->acceptor_;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec)
        acceptor.bind(asio::local::stream_protocol::endpoint(path.string()), ec);
    if (ec)
        return Failure{"cannot bind " + path.string() + ": " + ec.message()};
    // Not connectable by anyone but us until the mode and group are set:
    // the service runs with umask 077 and listens only afterwards.
    server->useGroup();
    const auto& groupGid = server->access_->group();
    // With the group, the socket is open to every local user and the service
    // admits each caller itself: by the group database, which has a
    // membership the installer just added, where the caller's process still
    // has the groups of its login. Without it, the mode keeps others out.
    if (::chmod(path.c_str(), groupGid ? 0666 : 0660) != 0)
        return Failure{"cannot set the mode of " + path.string() + ": " + std::strerror(errno)};
    if (groupGid && ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(*groupGid)) != 0)
        logService("cannot give the control socket " + path.string() + " to group " + server->options_.group + ": " +
                   std::strerror(errno));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Failure{"cannot listen on " + path.string() + ": " + ec.message()};
    logService("listening on " + path.string());
    server->accept();
    return server;
}

Result<std::shared_ptr<ControlServer>> ControlServer::adopt(asio::io_context& io,
                                                           std::shared_ptr<TunnelService> service, int listener,
                                                           ControlServerOptions options) {
    std::shared_ptr<ControlServer> server(new ControlServer(io, std::move(service), std::move(options)));
    server->ownsSocketFile_ = false;
    server->useGroup();
    std::error_code ec;
    server->acceptor_.assign(asio::local::stream_protocol(), listener, ec);
    if (ec) {
        ::close(listener);
        return Failure{"cannot use the control socket passed by the service manager: " + ec.message()};
    }
    const auto local = server->acceptor_.local_endpoint(ec);
    logService("listening on " + (ec ? std::string("the control socket passed by the service manager")
                                     : local.path() + " (passed by the service manager)"));
    server->accept();
    return server;
}

Result<std::optional<int>> ControlServer::passedListener() {
    const int count = ::sd_listen_fds(1);
    if (count < 0)
        return Failure{std::string("cannot take the sockets passed by the service manager: ") + std::strerror(-count)};
    if (count == 0)
        return std::optional<int>();
    if (count > 1) {
        for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd)
            ::close(fd);
        return Failure{"the service manager passed " + std::to_string(count) +
                       " sockets; the service takes one, its control socket"};
    }
    const int fd = SD_LISTEN_FDS_START;
    const int isUnixListener = ::sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0);
    if (isUnixListener <= 0) {
        ::close(fd);
        return Failure{"the socket passed by the service manager is not a listening Unix stream socket"};
    }
    return std::optional<int>(fd);
}

ControlServer::ControlServer(asio::io_context& io, std::shared_ptr<TunnelService> service, ControlServerOptions options)
    : io_(io), service_(std::move(service)), options_(std::move(options)), acceptor_(io), retry_(io) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::useGroup() {
    const auto gid = gidNamed(options_.group);
    if (gid) {
        access_.emplace(static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(*gid), options_.membership);
        lookups_ = std::make_unique<asio::thread_pool>(1);
        return;
    }
    logService("group " + options_.group + " does not exist; every caller that can open the control socket is "
               "admitted, so only the socket's mode and group keep others out");
    access_.emplace(static_cast<std::uint32_t>(::geteuid()), std::nullopt, options_.membership);
}

void ControlServer::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    std::error_code ignored;
    retry_.cancel();
    if (acceptor_.is_open()) {
        acceptor_.close(ignored);
        if (ownsSocketFile_)
            ::unlink(options_.socketPath.c_str());
    }
    auto sessions = std::move(sessions_);
    sessions_.clear();
    for (auto& session : sessions)
        session->close(false);
}

void ControlServer::forget(Session* session) {
    std::erase_if(sessions_, [session](const auto& s) { return s.get() == session; });
}

std::size_t ControlServer::connectionsOf(std::uint32_t uid) const {
    return static_cast<std::size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [uid](const auto& s) { return s->uid() == uid; }));
}

void ControlServer::accept() {
    if (stopped_)
        return;
    acceptor_.async_accept([weak = weak_from_this()](const std::error_code& ec,
                                                     asio::local::stream_protocol::socket socket) {
        auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        if (ec) {
            // Out of descriptors, for instance: try again shortly rather
            // than spin.
            logService("accepting a control connection failed: " + ec.message());
            self->retry_.expires_after(std::chrono::milliseconds(200));
            self->retry_.async_wait([weak](const std::error_code& e) {
                if (auto s = weak.lock(); s && !e)
                    s->accept();
            });
            return;
        }
        try {
            const auto peer = peerCredentialsOf(socket.native_handle());
            if (!peer)
                return self->accept();
            if (self->access_->admittedByCredentials(*peer)) {
                self->admit(std::move(socket), peer->uid);
                return self->accept();
            }
            // The group database may be slow to answer: it is asked off the
            // loop, and the next accept waits for its answer, so a flood of
            // callers queues in the backlog instead of in the service.
            asio::post(*self->lookups_, [weak, access = *self->access_, socket = std::move(socket), peer = *peer,
                                         loop = self->io_.get_executor()]() mutable {
                const bool member = access.admits(peer);
                asio::post(loop, [weak, socket = std::move(socket), peer, member]() mutable {
                    auto server = weak.lock();
                    if (!server || server->stopped_)
                        return;
                    try {
                        server->admitOrRefuse(std::move(socket), peer, member);
                    } catch (const std::exception& e) {
                        logService(std::string("a control connection failed: ") + e.what());
                    }
                    server->accept();
                });
            });
            return;
        } catch (const std::exception& e) {
            logService(std::string("a control connection failed: ") + e.what());
        }
        self->accept();
    });
}

void ControlServer::admitOrRefuse(asio::local::stream_protocol::socket socket, const PeerCredentials& peer,
                                  bool admitted) {
    if (admitted)
        admit(std::move(socket), peer.uid);
    else
        refuse(socket, peer.uid);
}

void ControlServer::admit(asio::local::stream_protocol::socket socket, std::uint32_t uid) {
    if (sessions_.size() >= options_.maxConnections || connectionsOf(uid) >= options_.maxConnectionsPerUid) {
        // Closed at once, so the client sees the refusal instead of
        // waiting in the backlog.
        if (!refusalLogged_)
            logService("too many control connections; refusing new ones (uid " + std::to_string(uid) + ")");
        refusalLogged_ = true;
        return;
    }
    refusalLogged_ = false;
    auto session = std::make_shared<Session>(*this, std::move(socket), uid);
    sessions_.push_back(session);
    session->begin();
}

void ControlServer::refuse(asio::local::stream_protocol::socket& socket, std::uint32_t uid) {
    // One short write into the empty buffer of a new connection: it never
    // waits, and nothing the caller sent is read.
    const Bytes& frame = refusalFrame();
    const ssize_t ignored = ::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    std::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
    logForUser(uid, "uid " + std::to_string(uid) + " is not in the group " + options_.group +
                        "; its control connection was refused");
}

} // namespace tavro

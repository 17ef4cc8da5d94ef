#include "platform/service/ControlServer.h"

#include "Shared/Wipe.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlReply.h"
#include "platform/base/SysLog.h"
#include "platform/service/PrivateFolder.h"
#include "platform/service/TunnelService.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>

#include <fcntl.h>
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
// stale socket file left by an earlier run. The directory must be one only
// root or the service can write: in another, someone else could take the
// socket's name, or swap the socket for their own.
Result<Done> prepareSocketPath(const fs::path& path) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    if (auto checked = checkPrivateFolder(dir, "the control socket's folder"); !checked)
        return checked;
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

// setSocketFile gives the socket file just bound at `path` its mode and,
// when known, its group. A socket's own descriptor cannot do it (fchmod on
// it changes the socket, not the file connect checks), so both go through
// a descriptor of the file itself, taken without following a link and
// checked to be a socket of ours: what is changed is what was checked.
// A group that cannot be set is logged, not fatal: the mode admits all
// and the service decides.
Result<Done> setSocketFile(const fs::path& path, mode_t mode, std::optional<std::uint32_t> gid,
                           const std::string& groupName) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Failure{"cannot open the control socket " + path.string() + ": " + std::strerror(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return Failure{"the control socket " + path.string() + " changed after it was made"};
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::chmod(self.c_str(), mode) != 0) {
        const std::string why = std::strerror(errno);
        ::close(fd);
        return Failure{"cannot set the mode of " + path.string() + ": " + why};
    }
    if (gid && ::fchownat(fd, "", static_cast<uid_t>(-1), static_cast<gid_t>(*gid), AT_EMPTY_PATH) != 0)
        logService("cannot give the control socket " + path.string() + " to group " + groupName + ": " +
                   std::strerror(errno));
    ::close(fd);
    return Done{};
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
    server->noteGroup(server->options_.lookUpGroup(server->options_.group));
    // While there may be a group, the socket is open to every local user and
    // the service admits each caller itself: by the group database, which
    // has a membership the installer just added, where the caller's process
    // still has the groups of its login. Without one, the mode keeps others
    // out as well.
    const bool noGroup = server->groupState_ == GroupState::missing;
    std::optional<std::uint32_t> groupGid;
    if (server->groupState_ == GroupState::found)
        groupGid = server->access_.group();
    if (auto set = setSocketFile(path, noGroup ? 0660 : 0666, groupGid, server->options_.group); !set)
        return Failure{set.error()};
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
    server->noteGroup(server->options_.lookUpGroup(server->options_.group));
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
    : io_(io), service_(std::move(service)), options_(std::move(options)),
      serviceUid_(static_cast<std::uint32_t>(::geteuid())), acceptor_(io), retry_(io),
      access_(serviceUid_, std::nullopt, options_.membership) {}

ControlServer::~ControlServer() { stop(); }

void ControlServer::noteGroup(const GroupLookup& lookup) {
    const std::string& name = options_.group;
    const std::string closed = "only root and uid " + std::to_string(serviceUid_) + " may use the control socket";
    const GroupState before = groupState_;
    switch (lookup.outcome) {
    case GroupLookup::Outcome::found:
        if (before == GroupState::failed)
            logService("group " + name + " answers again (gid " + std::to_string(lookup.gid) +
                       "): its members may use the control socket");
        groupState_ = GroupState::found;
        access_ = ControlAccess(serviceUid_, lookup.gid, options_.membership);
        return;
    case GroupLookup::Outcome::missing:
        // For good: the group's name is wrong, or the group was deleted to
        // take the access away. A restart asks again.
        if (before != GroupState::missing)
            logService("group " + name + " does not exist: " + closed);
        groupState_ = GroupState::missing;
        break;
    case GroupLookup::Outcome::failed:
        // Asked again at the next connection of a caller its credentials do
        // not admit; logged once while the same error lasts.
        if (before != GroupState::failed || lookup.error != groupError_)
            logService("cannot look up group " + name + " (" + lookup.error + "): " + closed +
                       " until it answers; it is asked again at the next connection");
        groupState_ = GroupState::failed;
        groupError_ = lookup.error;
        break;
    }
    access_ = ControlAccess(serviceUid_, std::nullopt, options_.membership);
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
    waiting_.clear();
    waitingCount_ = 0;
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
    acceptor_.async_accept([weak = weak_from_this()](const std::error_code& ec, Socket socket) {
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
            self->take(std::move(socket));
        } catch (const std::exception& e) {
            logService(std::string("a control connection failed: ") + e.what());
        }
        self->accept();
    });
}

void ControlServer::take(Socket socket) {
    const auto peer = peerCredentialsOf(socket.native_handle());
    if (!peer)
        return;
    const std::uint32_t uid = peer->uid;
    if (access_.admittedByCredentials(*peer))
        return admit(std::move(socket), uid);
    // Why was logged once, when the group was found missing.
    if (groupState_ == GroupState::missing)
        return refuse(socket);
    if (refusedRecently(uid, Clock::now()))
        return refuse(socket);
    auto it = waiting_.find(uid);
    const std::size_t ofUid = it == waiting_.end() ? 0 : it->second.size();
    if (ofUid >= options_.maxWaitingPerUid || waitingCount_ >= options_.maxWaiting) {
        // Closed unanswered: the caller may be a member whose turn has not
        // come, and tries again.
        if (!droppedLogged_)
            logService("too many control connections wait for the group database; closing new ones (uid " +
                       std::to_string(uid) + ")");
        droppedLogged_ = true;
        return;
    }
    droppedLogged_ = false;
    if (it == waiting_.end())
        it = waiting_.emplace(uid, std::vector<Waiting>{}).first;
    it->second.push_back(Waiting{std::move(socket), *peer});
    ++waitingCount_;
    if (ofUid == 0)
        lookUp(uid);
}

void ControlServer::lookUp(std::uint32_t uid) {
    if (!lookups_)
        lookups_ = std::make_unique<asio::thread_pool>(std::max<std::size_t>(options_.lookupThreads, 1));
    // The group too, while its last lookup failed.
    std::optional<std::uint32_t> gid;
    if (groupState_ == GroupState::found)
        gid = access_.group();
    asio::post(*lookups_, [weak = weak_from_this(), loop = io_.get_executor(), uid, gid, name = options_.group,
                           lookUpGroup = options_.lookUpGroup, membership = options_.membership,
                           stamp = databaseStamp()] {
        LookupAnswer answer;
        answer.databaseStamp = stamp;
        try {
            std::optional<std::uint32_t> known = gid;
            if (!known) {
                answer.group = lookUpGroup(name);
                if (answer.group->outcome == GroupLookup::Outcome::found)
                    known = answer.group->gid;
            }
            answer.member = known && membership && membership(uid, *known);
        } catch (const std::exception& e) {
            if (!gid)
                answer.group = GroupLookup{GroupLookup::Outcome::failed, 0, e.what()};
            answer.member = false;
        }
        asio::post(loop, [weak, uid, answer = std::move(answer)] {
            auto server = weak.lock();
            if (!server || server->stopped_)
                return;
            try {
                server->answered(uid, answer);
            } catch (const std::exception& e) {
                logService(std::string("a control connection failed: ") + e.what());
            }
        });
    });
}

void ControlServer::answered(std::uint32_t uid, const LookupAnswer& answer) {
    if (answer.group)
        noteGroup(*answer.group);
    auto it = waiting_.find(uid);
    if (it == waiting_.end())
        return;
    std::vector<Waiting> waiting = std::move(it->second);
    waiting_.erase(it);
    waitingCount_ -= waiting.size();
    bool refused = false;
    for (Waiting& w : waiting) {
        // A group found just now may admit a process that carries it.
        if (answer.member || access_.admittedByCredentials(w.peer)) {
            admit(std::move(w.socket), uid);
        } else {
            refuse(w.socket);
            refused = true;
        }
    }
    // Only the database's no is remembered; while the group itself does not
    // answer, the next connection asks again.
    if (!refused || groupState_ != GroupState::found)
        return;
    rememberRefusal(uid, Clock::now(), answer.databaseStamp);
    logForUser(uid, "uid " + std::to_string(uid) + " is not in the group " + options_.group +
                        "; its control connection was refused");
}

bool ControlServer::refusedRecently(std::uint32_t uid, Clock::time_point now) {
    const auto it = refusals_.find(uid);
    if (it == refusals_.end())
        return false;
    if (now < it->second.until && it->second.databaseStamp == databaseStamp())
        return true;
    refusals_.erase(it);
    return false;
}

void ControlServer::rememberRefusal(std::uint32_t uid, Clock::time_point now, const std::string& stamp) {
    // Bounded: with every entry still fresh, a further uid is simply looked
    // up each time.
    constexpr std::size_t remembered = 1024;
    if (options_.refusalMemory <= std::chrono::milliseconds::zero())
        return;
    if (refusals_.size() >= remembered)
        std::erase_if(refusals_, [now](const auto& entry) { return entry.second.until <= now; });
    if (refusals_.size() < remembered)
        refusals_[uid] = Refusal{now + options_.refusalMemory, stamp};
}

std::string ControlServer::databaseStamp() const {
    // Editing a file (usermod, gpasswd, an administrator's editor) changes
    // its inode or its times and size.
    std::string stamp;
    for (const auto& file : options_.databaseFiles) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
            stamp += "-;";
            continue;
        }
        for (const auto value : {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                                 static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                                 static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                                 static_cast<long long>(st.st_ctim.tv_nsec)})
            stamp += std::to_string(value) + ",";
        stamp += ";";
    }
    return stamp;
}

void ControlServer::admit(Socket socket, std::uint32_t uid) {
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

void ControlServer::refuse(Socket& socket) {
    // One short write into the empty buffer of a new connection: it never
    // waits, and nothing the caller sent is read.
    const Bytes& frame = refusalFrame();
    const ssize_t ignored = ::send(socket.native_handle(), frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    std::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_both, ec);
    socket.close(ec);
}

} // namespace tavro

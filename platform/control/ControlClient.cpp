#include "platform/control/ControlClient.h"

#include "platform/control/ControlReply.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tavro {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

Result<Done> expectEmpty(const Result<json>& r) {
    if (!r)
        return r.failure();
    return Done{};
}

json idField(const std::string& id) { return json{{"configurationId", id}}; }

Failure badReply(const std::string& reason) { return Failure{"bad reply from the tunnel service: " + reason}; }

} // namespace

ControlClient::ControlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ControlClient::~ControlClient() { disconnect(); }

Result<Done> ControlClient::connect(const std::string& path) {
    disconnect();
    path_ = path;
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return Failure{"socket path " + path + " is too long"};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Failure{std::string("cannot make a socket: ") + std::strerror(errno)};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        ::close(fd);
        return Failure{"cannot connect to the tunnel service at " + path + ": " + std::strerror(err),
                       ErrorOrigin{"POSIX", err}};
    }
    fd_ = fd;
    decoder_ = FrameDecoder();
    return Done{};
}

void ControlClient::disconnect() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    decoder_ = FrameDecoder();
}

Result<Done> ControlClient::reconnectIfClosed() {
    if (fd_ < 0)
        return path_.empty() ? Result<Done>(Failure{"not connected to the tunnel service"}) : connect(path_);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
        std::array<std::uint8_t, 4096> scratch{};
        // Bytes here are late replies to calls that timed out; an end of
        // stream means the service closed an idle connection.
        const ssize_t n = ::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return connect(path_);
        if (n > 0)
            decoder_.feed(ByteView(scratch.data(), static_cast<std::size_t>(n)));
    }
    return Done{};
}

Result<Done> ControlClient::writeAll(const Bytes& bytes, Deadline deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;
            // A service that refused the caller wrote why before closing.
            if (auto why = closingReply()) {
                disconnect();
                return *why;
            }
            disconnect();
            return Failure{std::string("cannot send to the tunnel service: ") + std::strerror(err)};
        }
        pollfd p{fd_, POLLOUT, 0};
        const int wait = remainingMs(deadline);
        if (wait == 0 || ::poll(&p, 1, wait) == 0) {
            disconnect();
            return Failure{"the tunnel service did not answer in time"};
        }
    }
    return Done{};
}

Result<json> ControlClient::readFrame(Deadline deadline) {
    for (;;) {
        auto next = decoder_.next();
        if (!next)
            return fail("bad reply from the tunnel service: " + next.error());
        if (*next)
            return std::move(**next);
        pollfd p{fd_, POLLIN, 0};
        const int wait = remainingMs(deadline);
        const int ready = wait == 0 ? 0 : ::poll(&p, 1, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return fail("the tunnel service did not answer in time");
        std::array<std::uint8_t, 16384> buffer{};
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0)
            return fail("the tunnel service closed the connection");
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return fail(std::string("cannot read from the tunnel service: ") + std::strerror(errno));
        }
        decoder_.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
}

std::optional<Failure> ControlClient::closingReply() {
    std::array<std::uint8_t, 4096> buffer{};
    // Bounded: the service writes one short reply before it closes.
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        decoder_.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)));
    }
    for (;;) {
        auto next = decoder_.next();
        if (!next || !*next)
            return std::nullopt;
        if (replyRequestId(**next))
            continue;
        if (auto outcome = replyOutcome(**next); outcome && !*outcome)
            return outcome->failure();
    }
}

Result<json> ControlClient::fail(std::string reason) {
    // After a timeout or a bad frame the stream position is unknown.
    disconnect();
    return Failure{std::move(reason)};
}

Result<Done> ControlClient::sendRaw(const Bytes& bytes) {
    if (fd_ < 0)
        return Failure{"not connected to the tunnel service"};
    return writeAll(bytes, Clock::now() + timeout_);
}

Result<json> ControlClient::receiveReply() {
    if (fd_ < 0)
        return Failure{"not connected to the tunnel service"};
    return readFrame(Clock::now() + timeout_);
}

Result<json> ControlClient::call(const std::string& op, json fields) {
    if (auto ready = reconnectIfClosed(); !ready)
        return ready.failure();
    const Deadline deadline = Clock::now() + timeout_;
    const std::int64_t id = nextId_++;
    if (!fields.is_object())
        return Failure{"request fields must be a map"};
    fields["op"] = op;
    fields["id"] = id;
    auto frame = encodeFrame(fields);
    if (!frame)
        return Failure{frame.error()};
    if (auto sent = writeAll(*frame, deadline); !sent)
        return sent.failure();
    for (;;) {
        auto reply = readFrame(deadline);
        if (!reply)
            return reply;
        auto replyId = replyRequestId(*reply);
        auto outcome = replyOutcome(*reply);
        if (!replyId) {
            // About the connection, which the service closes next: it
            // refused the caller, or could not read what was sent.
            if (outcome && !*outcome) {
                disconnect();
                return outcome->failure();
            }
            continue;
        }
        // Replies to earlier calls that timed out are passed over.
        if (*replyId != id)
            continue;
        if (!outcome)
            return fail(badReply("no result").reason);
        return std::move(*outcome);
    }
}

Result<ControlClient::ServiceVersion> ControlClient::hello() {
    auto r = call("hello");
    if (!r)
        return r.failure();
    auto version = r->find("version");
    auto build = r->find("build");
    if (version == r->end() || build == r->end() || !version->is_string() || !build->is_string())
        return badReply("no version");
    return ServiceVersion{version->get<std::string>(), build->get<std::string>()};
}

Result<std::vector<ControlClient::SavedConfiguration>> ControlClient::loadAll() {
    auto r = call("loadAll");
    if (!r)
        return r.failure();
    auto list = r->find("configurations");
    if (list == r->end() || !list->is_array())
        return badReply("no configurations");
    std::vector<SavedConfiguration> out;
    for (const auto& entry : *list) {
        auto saved = configurationEntryIn(entry);
        if (!saved)
            return badReply(saved.error());
        out.push_back(std::move(*saved));
    }
    return out;
}

Result<std::string> ControlClient::save(const TunnelConfiguration& configuration) {
    auto r = call("save", json{{"configuration", configurationToJson(configuration)}});
    if (!r)
        return r.failure();
    auto id = r->find("id");
    if (id == r->end() || !id->is_string())
        return badReply("no id");
    return id->get<std::string>();
}

Result<ControlClient::SavedConfiguration> ControlClient::load(const std::string& id) {
    auto r = call("load", idField(id));
    if (!r)
        return r.failure();
    auto saved = configurationEntryIn(*r);
    if (!saved)
        return badReply(saved.error());
    return saved;
}

Result<Done> ControlClient::remove(const std::string& id) { return expectEmpty(call("remove", idField(id))); }

Result<Done> ControlClient::start(const std::string& id) { return expectEmpty(call("start", idField(id))); }

Result<Done> ControlClient::stop(const std::string& id) { return expectEmpty(call("stop", idField(id))); }

Result<ControlClient::TunnelStatus> ControlClient::status(const std::string& id) {
    auto r = call("status", idField(id));
    if (!r)
        return r.failure();
    auto status = r->find("status");
    if (status == r->end() || !status->is_number_integer())
        return badReply("no status");
    TunnelStatus out{status->get<int>(), std::nullopt, std::nullopt};
    if (auto error = r->find("lastError"); error != r->end() && error->is_string()) {
        out.lastError = error->get<std::string>();
        out.lastErrorOrigin = errorOriginIn(*r, "lastErrorDomain", "lastErrorCode");
    }
    return out;
}

Result<std::optional<Bytes>> ControlClient::message(const std::string& id, const Bytes& data, bool wantsReply) {
    json fields = idField(id);
    fields["data"] = json::binary(data);
    fields["wantsReply"] = wantsReply;
    auto r = call("message", std::move(fields));
    if (!r)
        return r.failure();
    auto reply = r->find("reply");
    if (reply == r->end() || reply->is_null())
        return std::optional<Bytes>{};
    if (!reply->is_binary())
        return badReply("reply is not bytes");
    const auto& bytes = reply->get_binary();
    return std::optional<Bytes>(Bytes(bytes.begin(), bytes.end()));
}

} // namespace tavro

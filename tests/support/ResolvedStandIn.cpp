#include "ResolvedStandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

namespace tavro::test {

namespace fs = std::filesystem;

namespace {

constexpr auto startLimit = std::chrono::seconds(10);

std::string busConfig(const fs::path& socket) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=)" +
           socket.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

std::string render(const std::uint8_t* bytes, std::size_t size, int family) {
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16)) {
        char text[INET6_ADDRSTRLEN];
        if (::inet_ntop(family, bytes, text, sizeof text))
            return text;
    }
    std::string out = "family" + std::to_string(family) + ":";
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < size; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

const sd_bus_vtable* resolvedVtable(sd_bus_message_handler_t handler) {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", handler, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", handler, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", handler, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("RevertLink", "i", "", handler, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };
    return vtable;
}

} // namespace

// --- PrivateBus

PrivateBus::PrivateBus(fs::path dir) : dir_(std::move(dir)) {}

PrivateBus::~PrivateBus() { stop(); }

std::string PrivateBus::start() {
    if (pid_ > 0)
        return "already running";
    const fs::path config = dir_ / "bus.conf";
    const fs::path socket = dir_ / "bus.sock";
    {
        std::ofstream out(config);
        out << busConfig(socket);
        if (!out)
            return "cannot write " + config.string();
    }
    ::unlink(socket.c_str()); // left by a daemon that was killed
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("pipe: ") + std::strerror(errno);
    std::string configArg = "--config-file=" + config.string();
    const char* argv[] = {"dbus-daemon", configArg.c_str(), "--print-address", "--nofork", nullptr};
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    const fs::path log = dir_ / "bus.log";
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        // Its complaints (no raised fd limit without privileges) go to a file.
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (err >= 0)
            ::dup2(err, STDERR_FILENO);
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) {
        stop();
        return "dbus-daemon printed no address (is it installed?)";
    }
    address_ = line.substr(0, end);
    return {};
}

void PrivateBus::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        ::usleep(10'000);
    }
    pid_ = -1;
    address_.clear();
}

// --- ResolvedStandIn

ResolvedStandIn::~ResolvedStandIn() { stop(); }

std::string ResolvedStandIn::start(const std::string& address) {
    if (thread_.joinable())
        return "already serving";
    stopping_ = false;
    std::promise<std::string> ready;
    auto answer = ready.get_future();
    // The connection lives on the serving thread from open to close.
    thread_ = std::thread([this, address, ready = std::move(ready)]() mutable {
        auto fail = [&](const char* what, int r) {
            if (bus_)
                bus_ = sd_bus_close_unref(bus_);
            ready.set_value(std::string(what) + ": " + std::strerror(-r));
        };
        int r = sd_bus_new(&bus_);
        if (r < 0)
            return fail("sd_bus_new", r);
        if ((r = sd_bus_set_address(bus_, address.c_str())) < 0 || (r = sd_bus_set_bus_client(bus_, 1)) < 0 ||
            (r = sd_bus_start(bus_)) < 0)
            return fail("connecting to the private bus", r);
        if ((r = sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                          "org.freedesktop.resolve1.Manager", resolvedVtable(&onCall), this)) < 0)
            return fail("serving the manager object", r);
        if ((r = sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0)) < 0)
            return fail("taking org.freedesktop.resolve1", r);
        ready.set_value({});
        serve();
    });
    std::string failed = answer.get();
    if (!failed.empty())
        thread_.join();
    return failed;
}

void ResolvedStandIn::serve() {
    while (!stopping_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0)
            break;
        if (r == 0)
            sd_bus_wait(bus_, 50'000); // µs; bounds how long stop waits
    }
    for (auto* m : stalled_)
        sd_bus_message_unref(m);
    stalled_.clear();
    bus_ = sd_bus_flush_close_unref(bus_);
}

void ResolvedStandIn::stop() {
    if (!thread_.joinable())
        return;
    stopping_ = true;
    thread_.join();
}

std::vector<std::string> ResolvedStandIn::calls() const {
    std::lock_guard lock(lock_);
    return calls_;
}

void ResolvedStandIn::clearCalls() {
    std::lock_guard lock(lock_);
    calls_.clear();
}

void ResolvedStandIn::failNext(const std::string& method, const std::string& name, const std::string& message) {
    std::lock_guard lock(lock_);
    faults_[method] = Fault{false, name, message};
}

void ResolvedStandIn::stallNext(const std::string& method) {
    std::lock_guard lock(lock_);
    faults_[method] = Fault{true, {}, {}};
}

int ResolvedStandIn::onCall(sd_bus_message* m, void* self, sd_bus_error* error) {
    return static_cast<ResolvedStandIn*>(self)->handle(m, error);
}

int ResolvedStandIn::handle(sd_bus_message* m, sd_bus_error* error) {
    const std::string method = sd_bus_message_get_member(m);
    std::int32_t ifindex = 0;
    int r = sd_bus_message_read(m, "i", &ifindex);
    if (r < 0)
        return r;
    std::string line = method + " " + std::to_string(ifindex);
    if (method == "SetLinkDNS") {
        if ((r = sd_bus_message_enter_container(m, 'a', "(iay)")) < 0)
            return r;
        while ((r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
            std::int32_t family = 0;
            const void* bytes = nullptr;
            std::size_t size = 0;
            if ((r = sd_bus_message_read(m, "i", &family)) < 0 ||
                (r = sd_bus_message_read_array(m, 'y', &bytes, &size)) < 0 ||
                (r = sd_bus_message_exit_container(m)) < 0)
                return r;
            line += " " + render(static_cast<const std::uint8_t*>(bytes), size, family);
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    } else if (method == "SetLinkDomains") {
        if ((r = sd_bus_message_enter_container(m, 'a', "(sb)")) < 0)
            return r;
        const char* name = nullptr;
        int routingOnly = 0;
        while ((r = sd_bus_message_read(m, "(sb)", &name, &routingOnly)) > 0)
            line += std::string(" ") + (routingOnly ? "~" : "") + name;
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    } else if (method == "SetLinkDefaultRoute") {
        int enable = 0;
        if ((r = sd_bus_message_read(m, "b", &enable)) < 0)
            return r;
        line += enable ? " true" : " false";
    }

    Fault fault;
    bool faulty = false;
    {
        std::lock_guard lock(lock_);
        calls_.push_back(line);
        if (auto it = faults_.find(method); it != faults_.end()) {
            fault = it->second;
            faulty = true;
            faults_.erase(it);
        }
    }
    if (faulty && fault.stall) {
        stalled_.push_back(sd_bus_message_ref(m)); // answered never; released at stop
        return 1;
    }
    if (faulty)
        return sd_bus_error_set(error, fault.name.c_str(), fault.message.c_str());
    return sd_bus_reply_method_return(m, nullptr);
}

} // namespace tavro::test

#include "Cli/Commands.h"

#include "platform/control/ControlClient.h"
#include "platform/control/ControlReply.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace tavro::cli {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int statusDisconnected = 1;

// CommandError is a failure with the exit code it ends the program with.
struct CommandError {
    std::string text;
    int code = exitFailed;
};

std::optional<CommandError> connectTo(ControlClient& client, const std::string& path) {
    auto connected = client.connect(path);
    if (connected)
        return std::nullopt;
    const Failure& why = connected.failure();
    const int error = why.origin && why.origin->domain == "POSIX" ? static_cast<int>(why.origin->code) : 0;
    // A socket of mode 0660 outside its group; a socket open to all answers
    // with the service's own refusal at the first request instead.
    if (error == EACCES || error == EPERM)
        return CommandError{accessRefusedText, exitUnreachable};
    if (error == ENOENT || error == ECONNREFUSED || error == ENOTDIR)
        return CommandError{"the tunnel service is not running at " + path, exitUnreachable};
    return CommandError{why.reason, exitUnreachable};
}

// readSecretLine reads one line from `fd`, without its line end.
std::optional<std::string> readSecretLine(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The terminal whose echo is off, and its settings before, for a signal
// that ends the program at the prompt to put back: the user's shell would
// otherwise go on without echo.
volatile sig_atomic_t quietTerminal = -1;
termios echoingSettings{};
constexpr int endingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

extern "C" void echoAgainAndEnd(int number) {
    const int fd = quietTerminal;
    if (fd >= 0) {
        ::tcsetattr(fd, TCSANOW, &echoingSettings);
        const ssize_t ignored = ::write(fd, "\n", 1);
        (void)ignored;
    }
    // Ends the program by the same signal once this handler returns.
    ::signal(number, SIG_DFL);
    ::raise(number);
}

// EchoOff turns the terminal's echo off for its lifetime, and on again also
// when one of the ending signals ends the program meanwhile. A signal the
// program was started to ignore stays ignored.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd, &echoingSettings) != 0)
            return;
        quietTerminal = fd;
        struct sigaction restore {};
        restore.sa_handler = echoAgainAndEnd;
        sigemptyset(&restore.sa_mask);
        for (int number : endingSignals)
            sigaddset(&restore.sa_mask, number);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i) {
            ::sigaction(endingSignals[i], nullptr, &previous_[i]);
            if (previous_[i].sa_handler != SIG_IGN)
                ::sigaction(endingSignals[i], &restore, nullptr);
        }
        termios quiet = echoingSettings;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
        active_ = true;
    }
    ~EchoOff() {
        if (!active_)
            return;
        ::tcsetattr(fd_, TCSAFLUSH, &echoingSettings);
        for (std::size_t i = 0; i < std::size(endingSignals); ++i)
            ::sigaction(endingSignals[i], &previous_[i], nullptr);
        quietTerminal = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    int fd_;
    bool active_ = false;
    struct sigaction previous_[std::size(endingSignals)] {};
};

// promptPassword asks on the controlling terminal with echo off.
std::optional<std::string> promptPassword(const std::string& prompt = "Password: ") {
    const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    ssize_t ignored = ::write(fd, prompt.data(), prompt.size());
    std::optional<std::string> line;
    {
        EchoOff quiet(fd);
        line = readSecretLine(fd);
    }
    ignored = ::write(fd, "\n", 1);
    (void)ignored;
    ::close(fd);
    return line;
}

struct Session {
    const Command& command;
    std::ostream& out;
    std::ostream& err;
    ControlClient client{10s};

    int fail(const std::string& text, int code = exitFailed) {
        err << "sstp-tavro: " << text << "\n";
        return code;
    }
    int fail(const CommandError& e) { return fail(e.text, e.code); }
    // A failure of the service: its refusal of the user is the same exit as
    // a socket the user may not open.
    int fail(const Failure& f) {
        return isAccessRefusal(f) ? fail(accessRefusedText, exitUnreachable) : fail(f.reason);
    }

    // find resolves NAME: an id, else a unique description.
    Result<ControlClient::SavedConfiguration> find(const std::string& name) {
        auto all = client.loadAll();
        if (!all)
            return all.failure();
        for (const auto& saved : *all)
            if (saved.configuration.id == name)
                return saved;
        for (const auto& saved : *all)
            if (saved.configuration.description == name)
                return saved;
        return Failure{"no configuration named " + name};
    }

    std::optional<TunnelStatus> record(const std::string& id) {
        auto reply = client.message(id, Bytes{'s', 't', 'a', 't', 'u', 's'}, true);
        if (!reply || !*reply)
            return std::nullopt;
        return decodeStatus(std::string((*reply)->begin(), (*reply)->end()));
    }

    std::optional<std::string> password() {
        if (command.profile.passwordStdin)
            return readSecretLine(STDIN_FILENO);
        return promptPassword();
    }

    std::string noPassword() const {
        return command.profile.passwordStdin ? "no password on standard input"
                                             : "no password given (no terminal to ask on; use --password-stdin)";
    }

    // proxyPassword reads after the VPN password, if that comes from
    // standard input too: its line comes first.
    std::optional<std::string> proxyPassword() {
        if (command.profile.proxyPasswordStdin)
            return readSecretLine(STDIN_FILENO);
        return promptPassword("Proxy password: ");
    }

    std::string noProxyPassword() const {
        return command.profile.proxyPasswordStdin
                   ? (command.profile.passwordStdin ? "no proxy password on standard input (the line after the password)"
                                                    : "no proxy password on standard input")
                   : "no proxy password given (no terminal to ask on; use --proxy-password-stdin)";
    }

    // addProxyPassword asks for the proxy password when `wanted`; a proxy
    // password needs a proxy user and a proxy.
    std::optional<std::string> addProxyPassword(json& dict, bool wanted) {
        const bool hasUser = dict.contains("proxyUser");
        if ((hasUser || dict.contains("proxyPassword")) && !dict.contains("proxyHost"))
            return "a proxy user needs a proxy (--proxy HOST:PORT or --proxy env)";
        if (command.profile.proxyPasswordStdin && !hasUser)
            return "--proxy-password-stdin needs a proxy user (--proxy-user USER)";
        if (!wanted && !command.profile.proxyPasswordStdin)
            return std::nullopt;
        if (!hasUser)
            return std::nullopt;
        auto secret = proxyPassword();
        if (!secret)
            return noProxyPassword();
        dict["proxyPassword"] = std::move(*secret);
        return std::nullopt;
    }

    // options are the command's, with --proxy env read.
    Result<ProfileOptions> options() const {
        ProfileOptions o = command.profile;
        if (o.proxyFromEnvironment) {
            auto proxy = proxyFromEnvironment([](const char* name) { return std::getenv(name); });
            if (!proxy)
                return proxy.failure();
            o.proxy = std::move(*proxy);
        }
        return o;
    }

    // dictionary applies the options (and --from, --ca) over `base`.
    Result<json> dictionary(json base) {
        auto resolved = options();
        if (!resolved)
            return resolved.failure();
        const ProfileOptions& o = *resolved;
        if (o.fromFile) {
            std::ifstream in(*o.fromFile, std::ios::binary);
            if (!in)
                return Failure{"--from: cannot read " + *o.fromFile};
            std::ostringstream text;
            text << in.rdbuf();
            auto fromFile = dictionaryFromJSONText(text.str(), *o.fromFile);
            if (!fromFile)
                return fromFile.failure();
            if (!base.is_object())
                base = json::object();
            for (const auto& [key, value] : fromFile->items())
                base[key] = value;
        }
        std::optional<std::vector<Bytes>> certs;
        if (o.caFile) {
            auto read = certificatesFromPEM(*o.caFile);
            if (!read)
                return read.failure();
            certs = std::move(*read);
        }
        return applyProfileOptions(std::move(base), o, certs);
    }

    int list() {
        auto all = client.loadAll();
        if (!all)
            return fail(all.failure());
        for (const auto& saved : *all) {
            const auto& c = saved.configuration;
            out << c.description << "  " << c.id << "  " << (c.serverAddress.empty() ? "-" : c.serverAddress)
                << "  " << statusWord(saved.status) << "\n";
        }
        return exitOk;
    }

    int add() {
        auto all = client.loadAll();
        if (!all)
            return fail(all.failure());
        for (const auto& saved : *all)
            if (saved.configuration.description == command.target)
                return fail("a configuration named " + command.target + " exists already");
        auto dict = dictionary(json::object());
        if (!dict)
            return fail(dict.failure());
        if (!dict->contains("server") || !(*dict)["server"].is_string())
            return fail("the configuration has no server");
        if (!dict->contains("password")) {
            auto secret = password();
            if (!secret)
                return fail(noPassword());
            (*dict)["password"] = std::move(*secret);
        }
        if (auto problem = addProxyPassword(*dict, !dict->contains("proxyPassword")))
            return fail(*problem);
        (*dict)["profileId"] = newConfigurationId();
        TunnelConfiguration c;
        c.description = command.target;
        c.providerBundleIdentifier = "sstp-tavro";
        c.serverAddress = (*dict)["server"].get<std::string>();
        c.providerConfiguration = std::move(*dict);
        auto id = client.save(c);
        if (!id)
            return fail(id.failure());
        out << "added " << command.target << " (" << *id << ")\n";
        return exitOk;
    }

    int edit() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        TunnelConfiguration c = found->configuration;
        auto dict = dictionary(c.providerConfiguration.value_or(json::object()));
        if (!dict)
            return fail(dict.failure());
        if (command.profile.passwordStdin || command.profile.passwordPrompt) {
            auto secret = password();
            if (!secret)
                return fail(noPassword());
            (*dict)["password"] = std::move(*secret);
        }
        // A new proxy user (given, or in a new proxy's URL without its
        // password) gets its password asked for.
        const ProfileOptions& o = command.profile;
        const bool newUser = o.proxyUser || (o.proxyFromEnvironment && !dict->contains("proxyPassword"));
        if (auto problem = addProxyPassword(*dict, newUser))
            return fail(*problem);
        if (dict->contains("server") && (*dict)["server"].is_string())
            c.serverAddress = (*dict)["server"].get<std::string>();
        c.providerConfiguration = std::move(*dict);
        auto id = client.save(c);
        if (!id)
            return fail(id.failure());
        out << "changed " << c.description << "\n";
        return exitOk;
    }

    int remove() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        auto done = client.remove(found->configuration.id);
        if (!done)
            return fail(done.failure());
        out << "removed " << found->configuration.description << "\n";
        return exitOk;
    }

    int down() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        auto done = client.stop(found->configuration.id);
        return done ? exitOk : fail(done.failure());
    }

    int up() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        const std::string id = found->configuration.id;
        auto started = client.start(id);
        if (!started)
            return fail(started.failure());
        if (command.noWait)
            return exitOk;
        std::vector<std::string> seen;
        for (;;) {
            if (auto r = record(id)) {
                for (const auto& line : newLogLines(seen, r->log))
                    out << line << "\n";
                out.flush();
                seen = r->log;
                if (r->state == "connected") {
                    out << "connected" << (r->ip.empty() ? "" : ", address " + r->ip) << "\n";
                    return exitOk;
                }
                if (r->state == "error")
                    return fail(r->error.empty() ? "the tunnel failed" : r->error);
            }
            auto status = client.status(id);
            if (!status)
                return fail(status.failure());
            if (status->status == statusDisconnected) {
                if (status->lastError)
                    return fail(*status->lastError);
                return fail("the tunnel stopped");
            }
            std::this_thread::sleep_for(1s);
        }
    }

    int statusAll() {
        auto all = client.loadAll();
        if (!all)
            return fail(all.failure());
        for (const auto& saved : *all)
            out << saved.configuration.description << "  " << statusWord(saved.status) << "\n";
        return exitOk;
    }

    int statusOne() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        const std::string id = found->configuration.id;
        auto status = client.status(id);
        if (!status)
            return fail(status.failure());
        std::optional<TunnelStatus> r = record(id);
        if (!r) {
            r.emplace();
            r->error = status->lastError.value_or("");
        }
        if (command.json) {
            out << encodeStatus(*r) << "\n";
            return exitOk;
        }
        out << "name:      " << found->configuration.description << "\n"
            << "status:    " << statusWord(status->status) << "\n"
            << "blocking:  outside the tunnel "
            << blockingText(found->configuration.providerConfiguration.value_or(json::object())) << "\n"
            << formatStatus(*r, static_cast<double>(std::time(nullptr)));
        return exitOk;
    }

    int log() {
        auto found = find(command.target);
        if (!found)
            return fail(found.failure());
        const std::string id = found->configuration.id;
        std::vector<std::string> seen;
        bool any = false;
        for (;;) {
            auto r = record(id);
            if (!r) {
                if (!any)
                    return fail("tunnel is not running");
                return exitOk;
            }
            any = true;
            for (const auto& line : newLogLines(seen, r->log))
                out << line << "\n";
            out.flush();
            seen = r->log;
            if (!command.follow)
                return exitOk;
            std::this_thread::sleep_for(1s);
        }
    }
};

} // namespace

int runCommand(const Command& command, std::ostream& out, std::ostream& err) {
    Session s{command, out, err};
    if (auto refused = connectTo(s.client, command.socket))
        return s.fail(*refused);
    const std::string& v = command.verb;
    if (v == "list")
        return s.list();
    if (v == "add")
        return s.add();
    if (v == "edit")
        return s.edit();
    if (v == "remove")
        return s.remove();
    if (v == "up")
        return s.up();
    if (v == "down")
        return s.down();
    if (v == "status")
        return command.target.empty() ? s.statusAll() : s.statusOne();
    if (v == "log")
        return s.log();
    return s.fail("unknown command " + v, exitUsage);
}

} // namespace tavro::cli

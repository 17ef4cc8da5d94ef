// SSTPTavroTunnel: the tunnel service. One io_context on one thread
// runs the control socket, the configuration store and every tunnel run.

#include "platform/service/ConfigurationStore.h"
#include "platform/service/ControlServer.h"
#include "platform/service/PrivateFolder.h"
#include "platform/control/ControlSocket.h"
#include "platform/net/DNSConfigurator.h"
#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/net/NftOutsideBlock.h"
#include "platform/base/SysLog.h"
#include "platform/service/TunnelService.h"

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

const std::string usage =
    std::string("usage: SSTPTavroTunnel [--foreground] [--socket PATH] [--state-dir DIR] [--socket-group NAME]\n"
    "                       [--runtime-dir DIR] [--dns-backend auto|resolved|resolvconf|none]\n"
    "       SSTPTavroTunnel --version | --help\n"
    "\n"
    "  --foreground          also write the service's log lines to standard error\n"
    "  --socket PATH         control socket (default ") + tavro::defaultControlSocketPath + "), in a folder\n"
    "                        only root or the service's user can write; a socket passed by the\n"
    "                        service manager (socket activation) takes its place\n"
    "  --state-dir DIR       saved configurations (default /var/lib/sstp-tavro)\n"
    "  --socket-group NAME   group whose members may use the socket, checked against the\n"
    "                        group database at each connection (default sstp-tavro); while\n"
    "                        it cannot be found, only root and the service's user may use it\n"
    "  --runtime-dir DIR     what the service keeps about applied DNS, in its dns/ folder\n"
    "                        (default: the socket's folder); only root or the service's\n"
    "                        user may write it; when given, also which tunnels ran when\n"
    "                        a signal stopped the service, which the next start brings\n"
    "                        up again (systemd keeps the folder across a restart, such as\n"
    "                        an upgrade's, and removes it on a stop)\n"
    "  --dns-backend NAME    how tunnel DNS is applied: auto (systemd-resolved when it runs,\n"
    "                        else resolvconf when installed, else not at all; the default),\n"
    "                        resolved, resolvconf or none\n"
    "  --version             print the version and build, then exit\n"
    "  --help                print this text, then exit\n";

struct Options {
    bool foreground = false;
    std::string socket = tavro::defaultControlSocketPath;
    std::string stateDir = "/var/lib/sstp-tavro";
    std::string group = "sstp-tavro";
    std::string runtimeDir; // empty: the socket's folder
    tavro::DNSOptions::Backend dnsBackend = tavro::DNSOptions::Backend::automatic;
};

// --- tunnels brought up again after a restart

// The running tunnels, one "UID ID" line each, in a file of the service's
// own runtime folder.
using Runs = std::vector<std::pair<std::uint32_t, std::string>>;
constexpr std::size_t kResumeBound = 64 * 1024;

void noteRunning(const std::filesystem::path& file, const Runs& runs) {
    if (runs.empty())
        return;
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        for (const auto& [uid, id] : runs)
            out << uid << ' ' << id << '\n';
        if (!out.flush()) {
            tavro::logService("cannot note the running tunnels in " + file.string());
            return;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec)
        tavro::logService("cannot note the running tunnels in " + file.string() + ": " + ec.message());
}

// takeRunning reads and removes what noteRunning left; lines that are not
// "UID ID" are skipped.
Runs takeRunning(const std::filesystem::path& file) {
    Runs runs;
    std::ifstream in(file);
    if (!in)
        return runs;
    std::string text(kResumeBound, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        const std::size_t space = line.find(' ');
        if (space == 0 || space == std::string_view::npos || space > 10)
            continue;
        const std::string_view uid = line.substr(0, space), id = line.substr(space + 1);
        if (uid.find_first_not_of("0123456789") != std::string_view::npos || id.empty() || id.size() > 64 ||
            id.find_first_not_of("0123456789abcdefABCDEF-") != std::string_view::npos)
            continue;
        const unsigned long value = std::stoul(std::string(uid));
        if (value > UINT32_MAX)
            continue;
        runs.emplace_back(static_cast<std::uint32_t>(value), std::string(id));
    }
    return runs;
}

std::optional<tavro::DNSOptions::Backend> backendNamed(std::string_view name) {
    using B = tavro::DNSOptions::Backend;
    if (name == "auto")
        return B::automatic;
    if (name == "resolved")
        return B::resolved;
    if (name == "resolvconf")
        return B::resolvconf;
    if (name == "none")
        return B::none;
    return std::nullopt;
}

// keepMemoryPrivate keeps the service's memory, which holds every user's
// passwords, out of core files and away from other processes of its uid:
// no core dump, no ptrace attach, /proc/PID/mem and friends owned by root.
// Before anything else, so no secret is ever in a dumpable process.
void keepMemoryPrivate() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        std::fprintf(stderr, "SSTPTavroTunnel: cannot turn core dumps off: %s\n", std::strerror(errno));
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "SSTPTavroTunnel: cannot make the process non-dumpable: %s\n", std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    keepMemoryPrivate();
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "SSTPTavroTunnel: %s needs a value\n%s", argv[i], usage.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        if (arg == "--foreground") {
            options.foreground = true;
        } else if (arg == "--socket") {
            if (!value(options.socket))
                return 2;
        } else if (arg == "--state-dir") {
            if (!value(options.stateDir))
                return 2;
        } else if (arg == "--socket-group") {
            if (!value(options.group))
                return 2;
        } else if (arg == "--runtime-dir") {
            if (!value(options.runtimeDir))
                return 2;
        } else if (arg == "--dns-backend") {
            std::string name;
            if (!value(name))
                return 2;
            auto backend = backendNamed(name);
            if (!backend) {
                std::fprintf(stderr, "SSTPTavroTunnel: unknown DNS backend %s\n%s", name.c_str(), usage.c_str());
                return 2;
            }
            options.dnsBackend = *backend;
        } else if (arg == "--version") {
            std::printf("SSTPTavroTunnel %s (build %s)\n", TAVRO_VERSION, TAVRO_BUILD);
            return 0;
        } else if (arg == "--help") {
            std::fputs(usage.c_str(), stdout);
            return 0;
        } else {
            std::fprintf(stderr, "SSTPTavroTunnel: unknown option %s\n%s", argv[i], usage.c_str());
            return 2;
        }
    }

    // Everything the service creates (state files, the socket before its
    // mode is set) starts private.
    ::umask(077);
    // A client that hangs up mid-reply must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    tavro::openSystemLog(options.foreground);

    // Start-up failures also go to standard error, where an administrator
    // running the service by hand looks first.
    auto fatal = [&](const std::string& message) {
        tavro::logService(message);
        if (!options.foreground)
            std::fprintf(stderr, "SSTPTavroTunnel: %s\n", message.c_str());
        return 1;
    };

    asio::io_context io(1);
    // Taken before the control socket listens: a SIGTERM from then on waits
    // for the loop (Asio queues it) instead of ending the process uncleanly.
    asio::signal_set signals(io, SIGTERM, SIGINT);
    tavro::ConfigurationStore store(options.stateDir);
    if (auto opened = store.open(); !opened)
        return fatal(opened.error());
    // A crashed run leaves what outlives its TUN device: the server's host
    // route through the real gateway, the table blocking traffic outside the
    // tunnel, and resolvconf records.
    for (const auto& line : tavro::removeLeftoverRoutes())
        tavro::logService(line);
    // Its table that blocked traffic outside the tunnel stayed, so nothing
    // leaked while the service was away; the service opens it again.
    for (const auto& line : tavro::removeLeftoverBlock())
        tavro::logService(line);
    tavro::DNSOptions dnsOptions;
    dnsOptions.backend = options.dnsBackend;
    const std::filesystem::path runtimeDir =
        options.runtimeDir.empty() ? std::filesystem::path(options.socket).parent_path()
                                   : std::filesystem::path(options.runtimeDir);
    // Its dns/ folder names records a later run deletes.
    if (auto checked = tavro::checkPrivateFolder(
            runtimeDir, options.runtimeDir.empty() ? "the control socket's folder" : "the runtime folder");
        !checked)
        return fatal(checked.error());
    dnsOptions.stateDirectory = (runtimeDir / "dns").string();
    auto dns = tavro::makeDNSConfigurator(dnsOptions);
    for (const auto& line : dns->removeLeftovers())
        tavro::logService(line);

    tavro::ServiceOptions serviceOptions;
    serviceOptions.version = TAVRO_VERSION;
    serviceOptions.build = TAVRO_BUILD;
    serviceOptions.runPlatform = [dns](std::shared_ptr<tavro::AsioScheduler> queue) {
        return tavro::makeLinuxRunPlatform(std::move(queue), dns);
    };
    auto service = tavro::TunnelService::create(io, std::move(store), serviceOptions);
    service->loadConfigurations();
    // Only a service given its runtime folder (systemd's) resumes: one run
    // by hand or by a test starts with no tunnel.
    const std::optional<std::filesystem::path> resumeFile =
        options.runtimeDir.empty() ? std::nullopt : std::optional(runtimeDir / "resume");
    if (resumeFile) {
        for (const auto& [uid, id] : takeRunning(*resumeFile)) {
            service->start(uid, id, [id = id](const tavro::Result<nlohmann::json>& started) {
                tavro::logService("tunnel " + id +
                                  (started ? " started again after the restart" : " not started again: " + started.error()));
            });
        }
    }

    tavro::ControlServerOptions serverOptions;
    serverOptions.socketPath = options.socket;
    serverOptions.group = options.group;
    auto passed = tavro::ControlServer::passedListener();
    if (!passed)
        return fatal(passed.error());
    auto server = *passed ? tavro::ControlServer::adopt(io, service, **passed, serverOptions)
                          : tavro::ControlServer::open(io, service, serverOptions);
    if (!server)
        return fatal(server.error());

    // The first SIGTERM or SIGINT stops every tunnel cleanly (each bounded
    // in time); a second one ends the loop at once.
    bool stopping = false;
    std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec, int signal) {
        if (ec)
            return;
        if (stopping) {
            tavro::logService("stopping at once on a second signal");
            io.stop();
            return;
        }
        stopping = true;
        tavro::logService(std::string("stopping on ") + ::strsignal(signal));
        if (resumeFile)
            noteRunning(*resumeFile, service->running());
        (*server)->stop();
        service->shutdown([&io] { io.stop(); });
        signals.async_wait(onSignal);
    };
    signals.async_wait(onSignal);

    tavro::logService(std::string("SSTPTavroTunnel ") + TAVRO_VERSION + " (build " + TAVRO_BUILD + ") running");
    for (;;) {
        try {
            io.run();
            break;
        } catch (const std::exception& e) {
            // Handlers catch at their own boundary; this is the last net so
            // one faulty handler never takes the running tunnels down.
            tavro::logService(std::string("unexpected failure in the event loop: ") + e.what());
        }
    }
    (*server)->stop();
    tavro::logService("stopped");
    return 0;
}

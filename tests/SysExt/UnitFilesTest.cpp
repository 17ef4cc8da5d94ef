// The tunnel service as the system installs it: the unit files, sysusers
// and tmpfiles entries and polkit rule installed into a temporary root and
// checked with systemd's tools; and the real SSTPTavroTunnel started the
// way the socket unit starts it, with its control socket passed in.

#include "platform/control/ControlClient.h"

#include "ActivatedService.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace {

using test::ActivatedService;
using test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct CommandRun {
    int exitCode = -1;
    std::string output; // standard output and error
};

// run runs a shell command line, bounded to a minute, and answers its exit
// code and output.
CommandRun run(const std::string& commandLine) {
    CommandRun r;
    std::FILE* pipe = ::popen(("timeout 60 " + commandLine + " 2>&1").c_str(), "r");
    if (!pipe)
        return r;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        r.output.append(buffer, n);
    const int status = ::pclose(pipe);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool have(const char* tool) { return run(std::string("sh -c 'command -v ") + tool + "'").exitCode == 0; }

// --- installed files

class InstalledUnit : public testing::Test {
protected:
    void SetUp() override {
        const CommandRun installed = run(std::string(TAVRO_CMAKE_COMMAND) + " --install " + TAVRO_SYSEXT_BUILD_DIR +
                                  " --prefix " + usr_.string());
        ASSERT_EQ(installed.exitCode, 0) << installed.output;
    }

    fs::path unit(const std::string& name) const { return usr_ / "lib/systemd/system" / name; }

    TempDir root_;
    fs::path usr_ = root_.path() / "usr";
};

TEST_F(InstalledUnit, PutsEveryPieceInPlaceAndTheServiceNamesTheInstalledBinary) {
    const fs::path binary = usr_ / "libexec/sstp-tavro/SSTPTavroTunnel";
    for (const fs::path& p : {binary, unit("sstp-tavro-tunnel.service"), unit("sstp-tavro-tunnel.socket"),
                              usr_ / "lib/sysusers.d/sstp-tavro.conf", usr_ / "lib/tmpfiles.d/sstp-tavro.conf",
                              usr_ / "share/polkit-1/rules.d/50-sstp-tavro.rules"})
        EXPECT_TRUE(fs::is_regular_file(p)) << p;
    const std::string service = test::readText(unit("sstp-tavro-tunnel.service"));
    EXPECT_TRUE(contains(service, "\nExecStart=" + binary.string() + " ")) << service;
}

TEST_F(InstalledUnit, PassesSystemdAnalyzeVerify) {
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const CommandRun verified = run("systemd-analyze verify --man=no " + unit("sstp-tavro-tunnel.service").string() +
                                    " " + unit("sstp-tavro-tunnel.socket").string());
    EXPECT_EQ(verified.exitCode, 0) << verified.output;
    // verify reports unknown settings and bad values as warnings only.
    for (const char* part : {"Unknown key", "Unknown section", "Failed to parse", "ignoring", "Invalid"})
        EXPECT_FALSE(contains(verified.output, part)) << verified.output;
}

TEST_F(InstalledUnit, RunsAsItsOwnUserWithNetworkAdministrationOnly) {
    if (!have("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const CommandRun security = run("systemd-analyze security --offline=yes --no-pager " +
                             unit("sstp-tavro-tunnel.service").string());
    ASSERT_EQ(security.exitCode, 0) << security.output;
    // The checks that tell a confined service from root with a few
    // capabilities fewer.
    for (const char* line :
         {"✓ User=/DynamicUser=", "✓ ProtectKernelTunables=", "✓ CapabilityBoundingSet=~CAP_(CHOWN",
          "✓ CapabilityBoundingSet=~CAP_SYS_ADMIN", "✓ NoNewPrivileges=", "✓ SystemCallFilter=~@privileged"})
        EXPECT_TRUE(contains(security.output, line)) << "missing \"" << line << "\" in\n" << security.output;
}

TEST_F(InstalledUnit, SysusersMakesTheServiceUserAndTheSocketGroup) {
    if (!have("systemd-sysusers"))
        GTEST_SKIP() << "systemd-sysusers is not installed";
    fs::create_directories(root_.path() / "etc");
    const CommandRun made = run("systemd-sysusers --root=" + root_.path().string() + " " +
                         (usr_ / "lib/sysusers.d/sstp-tavro.conf").string());
    ASSERT_EQ(made.exitCode, 0) << made.output;
    const std::string passwd = test::readText(root_.path() / "etc/passwd");
    const std::string group = test::readText(root_.path() / "etc/group");
    EXPECT_TRUE(contains(passwd, "\nsstp-tavro-tunnel:") || passwd.rfind("sstp-tavro-tunnel:", 0) == 0) << passwd;
    EXPECT_TRUE(contains(passwd, ":/usr/sbin/nologin")) << passwd;
    EXPECT_TRUE(contains(group, "sstp-tavro:")) << group;
    EXPECT_TRUE(contains(group, "sstp-tavro-tunnel:")) << group;
}

// --- socket activation

class SocketActivation : public testing::Test {
protected:
    // startWith starts the service with `passed` handed in.
    void startWith(std::vector<int> passed) {
        ActivatedService::Options o;
        o.command = {TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--state-dir", (temp_.path() / "state").string(),
                     "--runtime-dir", temp_.path().string(), "--socket", (temp_.path() / "unused.sock").string(),
                     "--dns-backend", "none"};
        o.passed = std::move(passed);
        o.stderrFile = temp_.path() / "service.stderr";
        service_ = std::make_unique<ActivatedService>(std::move(o));
        ASSERT_TRUE(service_->start());
    }

    TempDir temp_;
    std::unique_ptr<ActivatedService> service_;
};

TEST_F(SocketActivation, ServesOnThePassedSocketAndLeavesItToItsMaker) {
    const fs::path path = temp_.path() / "tunnel.sock";
    const int listener = test::listeningSocket(path, 0660);
    ASSERT_GE(listener, 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(startWith({listener}));
    ::close(listener);

    ControlClient client(10s);
    ASSERT_TRUE(client.connect(path.string()));
    auto hello = client.hello();
    ASSERT_TRUE(hello) << hello.error() << service_->stderrText();
    EXPECT_FALSE(fs::exists(temp_.path() / "unused.sock")) << "the service made a socket of its own";
    client.disconnect();

    EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the service removed a socket it did not make";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(SocketActivation, RefusesWhatIsNotOneListeningStreamSocket) {
    struct Case {
        const char* name;
        std::function<std::vector<int>(const fs::path& dir)> make;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"datagram socket",
         [](const fs::path& dir) {
             return std::vector<int>{test::listeningSocket(dir / "d.sock", 0660, std::nullopt, SOCK_DGRAM, false)};
         },
         "not a listening Unix stream socket"},
        {"stream socket that does not listen",
         [](const fs::path& dir) {
             return std::vector<int>{test::listeningSocket(dir / "n.sock", 0660, std::nullopt, SOCK_STREAM, false)};
         },
         "not a listening Unix stream socket"},
        {"TCP listener",
         [](const fs::path&) {
             const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_in address{};
             address.sin_family = AF_INET;
             address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
                 return std::vector<int>{-1};
             return std::vector<int>{fd};
         },
         "not a listening Unix stream socket"},
        {"two sockets",
         [](const fs::path& dir) {
             return std::vector<int>{test::listeningSocket(dir / "a.sock", 0660),
                                     test::listeningSocket(dir / "b.sock", 0660)};
         },
         "passed 2 sockets"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<int> passed = c.make(dir.path());
        for (int fd : passed)
            ASSERT_GE(fd, 0) << std::strerror(errno);
        fs::remove(temp_.path() / "service.stderr");
        ASSERT_NO_FATAL_FAILURE(startWith(passed));
        for (int fd : passed)
            ::close(fd);
        EXPECT_EQ(service_->waitExit(20s), 1) << service_->stderrText();
        EXPECT_TRUE(contains(service_->stderrText(), c.error)) << service_->stderrText();
    }
}

} // namespace
} // namespace tavro

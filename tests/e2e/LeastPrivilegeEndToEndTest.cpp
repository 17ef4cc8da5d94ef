// The tunnel service as its unit runs it, end to end: SSTPTavroTunnel under
// a uid of its own with CAP_NET_ADMIN alone (setpriv), its control socket
// made beforehand and passed in (socket activation), /proc/sys read-only
// and /proc showing its own process only as the unit's sandbox has it,
// /dev/net/tun open to all as udev makes it, in a client network namespace; it brings a tunnel up against the real
// SSTP server, with traffic outside it blocked, and takes it down again.
// Root only.

#include "EndToEnd.h"

#include "ActivatedService.h"
#include "ServiceProcess.h"

#include "Shared/AppGroup.h"
#include "platform/control/ControlClient.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace tavro {
namespace {

using e2e::ClientNetwork;
using e2e::ProcessRun;
using e2e::TestServer;
using test::ActivatedService;
using test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* virtualHost = "192.168.30.1";
constexpr const char* tunnelName = "E2E-least-privilege";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// freeId is a uid that is also a free gid, named by no account or group:
// nothing on the system belongs to it.
std::optional<uid_t> freeId() {
    for (uid_t id = 61000; id < 62000; ++id)
        if (!::getpwuid(id) && !::getgrgid(static_cast<gid_t>(id)))
            return id;
    return std::nullopt;
}

// statusField is the value of one "Name:\t..." line of /proc/PID/status.
std::string statusField(pid_t pid, const std::string& name) {
    const std::string text = test::readText("/proc/" + std::to_string(pid) + "/status");
    const auto at = text.find("\n" + name + ":\t");
    if (at == std::string::npos)
        return {};
    const auto from = at + name.size() + 3;
    std::string value = text.substr(from, text.find('\n', from) - from);
    while (!value.empty() && value.back() == ' ')
        value.pop_back();
    return value;
}

// readOnlyKernelTunables gives the calling process a mount namespace of its
// own in which /proc/sys is read-only, as ProtectKernelTunables= has it.
bool readOnlyKernelTunables() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           ::mount(nullptr, "/proc/sys", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// processesOnly mounts a /proc of the calling process's own mount namespace
// that shows processes only, and only the caller's own, as the unit's
// ProcSubset=pid and ProtectProc=invisible have it.
bool processesOnly() {
    return ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "subset=pid,hidepid=invisible") == 0;
}

// tunOpenToAll gives the mount namespace of the calling process a
// /dev/net/tun of mode 0666, as udev makes it on a systemd system; the
// machine's own node may be root's alone where no udev runs. Creating a
// device on it still takes CAP_NET_ADMIN.
bool tunOpenToAll() {
    return ::mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") == 0 &&
           ::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) == 0 && ::chmod("/dev/net/tun", 0666) == 0;
}

bool ownDirectory(const fs::path& dir, uid_t id) {
    return ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), id, static_cast<gid_t>(id)) == 0;
}

TEST(LeastPrivilegeEndToEnd, ServiceWithNetworkAdministrationOnlyBringsATunnelUpAndDown) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: runs an SSTP server, switches uids and makes TUN devices and routes in "
                        "network namespaces of its own";
    if (std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const std::optional<uid_t> id = freeId();
    ASSERT_TRUE(id) << "no free uid between 61000 and 62000";

    TestServer server;
    std::string why;
    ASSERT_TRUE(server.start(why)) << why;
    std::unique_ptr<ClientNetwork> network;
    try {
        network = std::make_unique<ClientNetwork>(server.netns());
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }

    // What the unit provides: the socket made by the socket unit (root's,
    // mode 0660), state and runtime folders owned by the service's user.
    TempDir temp;
    const fs::path socket = temp.path() / "tunnel.sock";
    const fs::path state = temp.path() / "state";
    const fs::path runtime = temp.path() / "runtime";
    ASSERT_TRUE(ownDirectory(state, *id) && ownDirectory(runtime, *id)) << std::strerror(errno);
    const int listener = test::listeningSocket(socket, 0660, 0);
    ASSERT_GE(listener, 0) << std::strerror(errno);

    const std::string who = std::to_string(*id);
    ActivatedService::Options o;
    o.command = {"setpriv", "--reuid=" + who, "--regid=" + who, "--clear-groups", "--inh-caps=-all,+net_admin",
                 "--ambient-caps=-all,+net_admin", "--bounding-set=-all,+net_admin", "--no-new-privs", "--",
                 TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--state-dir", state.string(), "--runtime-dir",
                 runtime.string(), "--dns-backend", "none"};
    o.passed = {listener};
    o.stderrFile = temp.path() / "service.stderr";
    const std::string netns = network->netns();
    o.inChild = [netns] { return test::enterNetworkNamespace(netns) && readOnlyKernelTunables() && processesOnly() &&
                                tunOpenToAll(); };
    ActivatedService service(std::move(o));
    ASSERT_TRUE(service.start());
    ::close(listener);
    auto log = [&] { return e2e::redacted(service.stderrText(), server.password()); };

    ControlClient control(10s);
    auto answers = [&] { return control.connect(socket.string()) && control.hello(); };
    ASSERT_TRUE(test::waitFor([&] { return !service.running() || answers(); }, 10s) && service.running())
        << log();

    // The service's process: its own uid and group, CAP_NET_ADMIN and
    // nothing else, none to gain.
    const pid_t pid = service.pid();
    EXPECT_EQ(statusField(pid, "Uid"), who + "\t" + who + "\t" + who + "\t" + who);
    EXPECT_EQ(statusField(pid, "Gid"), who + "\t" + who + "\t" + who + "\t" + who);
    EXPECT_EQ(statusField(pid, "Groups"), "");
    constexpr const char* netAdminOnly = "0000000000001000"; // bit 12, CAP_NET_ADMIN
    for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"})
        EXPECT_EQ(statusField(pid, set), netAdminOnly) << set;
    EXPECT_EQ(statusField(pid, "NoNewPrivs"), "1");

    auto cli = [&](std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), {TAVRO_CLI_EXECUTABLE, "--socket", socket.string()});
        ProcessRun r = e2e::runProcess(args, {}, input, 60s);
        EXPECT_FALSE(contains(r.all(), server.password())) << "sstp-tavro printed the password";
        r.out = e2e::redacted(std::move(r.out), server.password());
        r.err = e2e::redacted(std::move(r.err), server.password());
        return r;
    };
    const ProcessRun added = cli({"add", tunnelName, "--server", TestServer::address, "--user", server.user(), "--ca",
                                  server.caFile(), "--hold-time", "0", "--block-outside", "--password-stdin"},
                                 server.password() + "\n");
    ASSERT_EQ(added.exitCode, 0) << added.all();
    // The configuration is the service user's file, private to it.
    bool sawFile = false;
    for (const auto& entry : fs::directory_iterator(state)) {
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, *id) << entry.path();
        EXPECT_EQ(st.st_mode & 077, 0u) << entry.path();
        sawFile = true;
    }
    EXPECT_TRUE(sawFile);

    const ProcessRun up = cli({"up", tunnelName});
    ASSERT_EQ(up.exitCode, 0) << up.all() << "\nservice:\n" << log();
    EXPECT_TRUE(contains(up.out, "connected, address 192.168.30.")) << up.out;
    const ProcessRun status = cli({"status", tunnelName, "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    const std::optional<TunnelStatus> shown = decodeStatus(status.out);
    ASSERT_TRUE(shown) << status.out;
    EXPECT_EQ(shown->state, "connected");

    ASSERT_EQ(network->tunnelDevices(), std::vector<std::string>{shown->ifname});
    EXPECT_EQ(network->addressesOf(shown->ifname), std::vector<std::string>{shown->ip + "/32"});
    EXPECT_EQ(network->routesOfOurs(),
              (std::vector<std::string>{"0.0.0.0/1 dev " + shown->ifname, "128.0.0.0/1 dev " + shown->ifname,
                                        std::string(TestServer::address) + " via 192.0.2.1 dev veth0",
                                        "unreachable 8000::/1", "unreachable ::/1"}));
    // /proc/sys was out of the service's reach, yet its device has no IPv6
    // address of the kernel's own: at most the link-local address of its
    // IPV6CP identifier, which the record names.
    const nlohmann::json inet6 = e2e::ipJson(netns, {"-6", "addr", "show", "dev", shown->ifname});
    ASSERT_TRUE(inet6.is_array()) << inet6.dump();
    for (const auto& link : inet6)
        for (const auto& a : link.value("addr_info", nlohmann::json::array()))
            EXPECT_EQ(a.value("local", std::string()), shown->ipv6Address) << inet6.dump();
    EXPECT_FALSE(contains(service.stderrText(), "cannot turn IPv6 off")) << log();
    EXPECT_TRUE(e2e::ping(netns, virtualHost, why)) << why;
    // Blocking traffic outside the tunnel takes nothing beyond CAP_NET_ADMIN.
    const auto ourTable = [&] {
        return e2e::runProcess({"ip", "netns", "exec", netns, "nft", "list", "table", "inet", "sstp_tavro"}).exitCode ==
               0;
    };
    EXPECT_TRUE(ourTable()) << log();

    const ProcessRun down = cli({"down", tunnelName});
    EXPECT_EQ(down.exitCode, 0) << down.all();
    EXPECT_EQ(network->routesOfOurs(), std::vector<std::string>{});
    EXPECT_EQ(network->tunnelDevices(), std::vector<std::string>{});
    // down answers once the stop is under way.
    EXPECT_TRUE(test::waitFor([&] { return !ourTable(); }, 10s)) << log();

    control.disconnect();
    EXPECT_EQ(service.terminate(), 0) << log();
    EXPECT_FALSE(contains(service.stderrText(), server.password())) << "the service's log holds the password";
    EXPECT_TRUE(fs::exists(socket)) << "the service removed the socket it was given";
}

} // namespace
} // namespace tavro

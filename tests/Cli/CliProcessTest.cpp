// The real sstp-tavro program against the real tunnel service process on a
// temporary socket and state directory, run as a script would run it and
// on a terminal of its own.

#include "ChildProcess.h"
#include "ServiceProcess.h"
#include "TempGroup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace tavro {
namespace {

using test::ServiceProcess;
using test::TempDir;
using namespace std::chrono_literals;

using CliRun = test::ProcessRun;

// runCli runs sstp-tavro with `args`, `input` on its standard input, and
// kills it if it outlives `limit`.
CliRun runCli(const std::vector<std::string>& args, const std::string& input = "",
              std::chrono::milliseconds limit = 30s, std::optional<uid_t> asUid = std::nullopt) {
    std::vector<std::string> argv{TAVRO_CLI_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProcess(argv, {}, input, limit, asUid);
}

constexpr const char* password = "Tr0ub4dor-cli-secret";

class CliProcessTest : public testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<ServiceProcess>(temp_.path());
        ASSERT_TRUE(service_->start()) << service_->stderrText();
    }
    void TearDown() override {
        if (service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
    }

    CliRun cli(std::vector<std::string> args, const std::string& input = "", std::chrono::milliseconds limit = 30s) {
        args.insert(args.begin(), {"--socket", service_->socket().string()});
        CliRun r = runCli(args, input, limit);
        EXPECT_EQ(r.all().find(password), std::string::npos) << "the password leaked: " << r.all();
        return r;
    }

    CliRun addLoopback(const std::string& name) {
        return cli({"add", name, "--server", "127.0.0.1:1", "--user", "alice", "--hold-time", "0", "--password-stdin"},
                   std::string(password) + "\n");
    }

    TempDir temp_;
    std::unique_ptr<ServiceProcess> service_;
};

TEST_F(CliProcessTest, AddListStatusRemove) {
    CliRun added = addLoopback("Office");
    ASSERT_EQ(added.exitCode, 0) << added.all();

    CliRun list = cli({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.all();
    EXPECT_NE(list.out.find("Office"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("127.0.0.1"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("disconnected"), std::string::npos) << list.out;

    CliRun taken = addLoopback("Office");
    EXPECT_EQ(taken.exitCode, 1) << taken.all();
    EXPECT_EQ(taken.err, "sstp-tavro: a configuration named Office exists already\n");

    CliRun status = cli({"status", "Office"});
    ASSERT_EQ(status.exitCode, 0) << status.all();
    EXPECT_NE(status.out.find("status:    disconnected"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("blocking:  outside the tunnel off\n"), std::string::npos) << status.out;
    ASSERT_EQ(cli({"edit", "Office", "--block-outside"}).exitCode, 0);
    status = cli({"status", "Office"});
    EXPECT_NE(status.out.find("blocking:  outside the tunnel on\n"), std::string::npos) << status.out;
    CliRun all = cli({"status"});
    EXPECT_EQ(all.out, "Office  disconnected\n") << all.all();
    CliRun raw = cli({"status", "Office", "--json"});
    ASSERT_EQ(raw.exitCode, 0) << raw.all();
    EXPECT_NE(raw.out.find("\"state\":\"disconnected\""), std::string::npos) << raw.out;

    CliRun removed = cli({"remove", "Office"});
    EXPECT_EQ(removed.exitCode, 0) << removed.all();
    CliRun gone = cli({"status", "Office"});
    EXPECT_EQ(gone.exitCode, 1);
    EXPECT_EQ(gone.err, "sstp-tavro: no configuration named Office\n");
    EXPECT_EQ(cli({"list"}).out, "");
}

TEST_F(CliProcessTest, UpOfAnUnreachableServerFailsWithTheFinalLine) {
    ASSERT_EQ(addLoopback("Dead").exitCode, 0);
    // Two retries (3 s, then 6 s with hold time 0) come before the final
    // failure; the limit only stops a hang.
    CliRun up = cli({"up", "Dead"}, "", 60s);
    EXPECT_EQ(up.exitCode, 1) << up.all();
    EXPECT_NE(up.out.find("[x] "), std::string::npos) << up.all();
    EXPECT_EQ(up.err.rfind("sstp-tavro: ", 0), 0u) << up.err;
    // The run ends shortly after its final failure; then the error stays.
    CliRun after;
    EXPECT_TRUE(test::waitFor(
        [&] {
            after = cli({"status", "Dead"});
            return after.out.find("status:    disconnected") != std::string::npos;
        },
        15s))
        << after.all();
    EXPECT_NE(after.out.find("error:     "), std::string::npos) << after.all();
}

// saved answers the configuration named `name` as the service keeps it.
std::optional<TunnelConfiguration> saved(const ServiceProcess& service, const std::string& name) {
    ControlClient client(10s);
    if (!client.connect(service.socket().string()))
        return std::nullopt;
    auto all = client.loadAll();
    if (!all)
        return std::nullopt;
    for (const auto& s : *all)
        if (s.configuration.description == name)
            return s.configuration;
    return std::nullopt;
}

TEST_F(CliProcessTest, AddEditAndFromFileReachTheServiceWithTheirTypes) {
    ASSERT_EQ(addLoopback("Office").exitCode, 0);
    auto before = saved(*service_, "Office");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->providerBundleIdentifier, "sstp-tavro");
    EXPECT_EQ(before->serverAddress, "127.0.0.1");
    const nlohmann::json& d = *before->providerConfiguration;
    EXPECT_EQ(d["port"], 1);
    EXPECT_TRUE(d["port"].is_number_integer());
    EXPECT_EQ(d["password"], password);
    EXPECT_TRUE(isConfigurationId(d["profileId"].get<std::string>())) << d["profileId"];

    CliRun edit = cli({"edit", "Office", "--mtu", "1300", "--route", "10.0.0.0/8", "--password-stdin"}, "new-secret\n");
    ASSERT_EQ(edit.exitCode, 0) << edit.all();
    auto after = saved(*service_, "Office");
    ASSERT_TRUE(after);
    nlohmann::json expected = d;
    expected["mtu"] = 1300;
    expected["routes"] = nlohmann::json::array({"10.0.0.0/8"});
    expected["password"] = "new-secret";
    EXPECT_EQ(*after->providerConfiguration, expected);
    EXPECT_EQ(after->id, before->id);

    // By id as well as by name.
    CliRun byId = cli({"edit", before->id, "--no-reconnect"});
    ASSERT_EQ(byId.exitCode, 0) << byId.all();
    EXPECT_EQ((*saved(*service_, "Office")->providerConfiguration)["autoReconnect"], false);

    const std::string file = (temp_.path() / "home.json").string();
    std::ofstream(file) << R"({"server":"127.0.0.1","port":2,"username":"bob","routes":["192.168.0.0/16"]})";
    CliRun from = cli({"add", "Home", "--from", file, "--mtu", "1280", "--password-stdin"}, "pw\n");
    ASSERT_EQ(from.exitCode, 0) << from.all();
    auto home = saved(*service_, "Home");
    ASSERT_TRUE(home);
    EXPECT_EQ((*home->providerConfiguration)["port"], 2);
    EXPECT_EQ((*home->providerConfiguration)["mtu"], 1280);
    EXPECT_EQ((*home->providerConfiguration)["routes"], nlohmann::json::array({"192.168.0.0/16"}));

    std::ofstream(file) << "{not json";
    CliRun bad = cli({"add", "Bad", "--from", file, "--password-stdin"}, "pw\n");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_EQ(bad.err, "sstp-tavro: " + file + ": not valid JSON\n");
    EXPECT_FALSE(saved(*service_, "Bad"));
}

// The proxy password, a secret like the VPN password: standard input's
// second line after --password-stdin's, or its first alone.
TEST_F(CliProcessTest, ProxyOptionsAndTheirPasswordFromStandardInput) {
    const std::string proxySecret = "Pr0xy-cli-secret";
    CliRun add = cli({"add", "Office", "--server", "127.0.0.1:1", "--user", "alice", "--proxy", "127.0.0.2:3128",
                      "--proxy-user", "bob", "--password-stdin", "--proxy-password-stdin"},
                     std::string(password) + "\n" + proxySecret + "\n");
    ASSERT_EQ(add.exitCode, 0) << add.all();
    EXPECT_EQ(add.all().find(proxySecret), std::string::npos);
    auto d = *saved(*service_, "Office")->providerConfiguration;
    EXPECT_EQ(d["password"], password);
    EXPECT_EQ(d["proxyHost"], "127.0.0.2");
    EXPECT_EQ(d["proxyPort"], 3128);
    EXPECT_EQ(d["proxyUser"], "bob");
    EXPECT_EQ(d["proxyPassword"], proxySecret);

    CliRun proxyOnly = cli({"edit", "Office", "--proxy-password-stdin"}, "second-proxy-secret\n");
    ASSERT_EQ(proxyOnly.exitCode, 0) << proxyOnly.all();
    d = *saved(*service_, "Office")->providerConfiguration;
    EXPECT_EQ(d["password"], password);
    EXPECT_EQ(d["proxyPassword"], "second-proxy-secret");

    // A URL's password is taken from the environment, never repeated.
    CliRun env = test::runProcess({TAVRO_CLI_EXECUTABLE, "--socket", service_->socket().string(), "edit", "Office",
                             "--proxy", "env"},
                            {"https_proxy=http://carol:" + proxySecret + "@127.0.0.3:8080"}, "", 30s);
    ASSERT_EQ(env.exitCode, 0) << env.all();
    EXPECT_EQ(env.all().find(proxySecret), std::string::npos);
    d = *saved(*service_, "Office")->providerConfiguration;
    EXPECT_EQ(d["proxyHost"], "127.0.0.3");
    EXPECT_EQ(d["proxyUser"], "carol");
    EXPECT_EQ(d["proxyPassword"], proxySecret);

    // No terminal to ask on: a new proxy user without --proxy-password-stdin fails.
    CliRun noPrompt = cli({"edit", "Office", "--proxy-user", "dave"});
    EXPECT_EQ(noPrompt.exitCode, 1);
    EXPECT_EQ(noPrompt.err, "sstp-tavro: no proxy password given (no terminal to ask on; use --proxy-password-stdin)\n");
    CliRun missing = cli({"edit", "Office", "--password-stdin", "--proxy-password-stdin"}, "only-one-line\n");
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err, "sstp-tavro: no proxy password on standard input (the line after the password)\n");

    CliRun off = cli({"edit", "Office", "--no-proxy"});
    ASSERT_EQ(off.exitCode, 0) << off.all();
    d = *saved(*service_, "Office")->providerConfiguration;
    for (const char* key : {"proxyHost", "proxyPort", "proxyUser", "proxyPassword"})
        EXPECT_FALSE(d.contains(key)) << key;
}

TEST_F(CliProcessTest, OperationFailuresAreOneLineAndExitOne) {
    ASSERT_EQ(addLoopback("Office").exitCode, 0);
    struct Row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Row> rows{
        {{"up", "Nowhere"}, "sstp-tavro: no configuration named Nowhere\n"},
        {{"down", "Nowhere"}, "sstp-tavro: no configuration named Nowhere\n"},
        {{"log", "Office"}, "sstp-tavro: tunnel is not running\n"},
        // No terminal to ask on and no --password-stdin.
        {{"add", "Other", "--server", "h", "--user", "u"},
         "sstp-tavro: no password given (no terminal to ask on; use --password-stdin)\n"},
        {{"add", "Other", "--server", "h", "--user", "u", "--password-stdin"},
         "sstp-tavro: no password on standard input\n"},
        {{"edit", "Office", "--ca", "/nonexistent/cas.pem"}, "sstp-tavro: --ca: cannot read /nonexistent/cas.pem\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        CliRun r = cli(row.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, row.err);
    }
    EXPECT_FALSE(saved(*service_, "Other"));
}

TEST_F(CliProcessTest, UpNoWaitLogStatusDown) {
    ASSERT_EQ(addLoopback("Office").exitCode, 0);
    CliRun up = cli({"up", "Office", "--no-wait"});
    ASSERT_EQ(up.exitCode, 0) << up.all();
    CliRun log = cli({"log", "Office"});
    EXPECT_EQ(log.exitCode, 0) << log.all();
    EXPECT_FALSE(log.out.empty()) << "a started run has logged its first line";
    CliRun status = cli({"status", "Office"});
    EXPECT_EQ(status.exitCode, 0) << status.all();
    EXPECT_NE(status.out.find("status:    connecting"), std::string::npos) << status.out;
    CliRun raw = cli({"status", "Office", "--json"});
    EXPECT_NE(raw.out.find("\"log\":["), std::string::npos) << raw.out;
    CliRun down = cli({"down", "Office"});
    EXPECT_EQ(down.exitCode, 0) << down.all();
    EXPECT_TRUE(test::waitFor([&] { return cli({"status"}).out == "Office  disconnected\n"; }, 15s));
}

TEST_F(CliProcessTest, LogFollowRunsUntilTheRunEnds) {
    ASSERT_EQ(addLoopback("Office").exitCode, 0);
    ASSERT_EQ(cli({"up", "Office", "--no-wait"}).exitCode, 0);
    // The limit only stops a hang; the run fails after its two retries.
    CliRun follow = cli({"log", "Office", "--follow"}, "", 60s);
    EXPECT_EQ(follow.exitCode, 0) << follow.all();
    EXPECT_NE(follow.out.find("[x] "), std::string::npos) << follow.out;
    std::vector<std::string> lines;
    std::istringstream in(follow.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << "a line printed twice:\n" << follow.out;
}

// A user outside the group meets either a socket it may not open (no such
// group on the machine: mode 0660) or the service's own refusal (the group
// exists: mode 0666); both are the same text and exit code.
TEST_F(CliProcessTest, AUserOutsideTheGroupIsPermissionDenied) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another uid and the service with a group file of its own";
    TempDir groupDir;
    test::TempGroup group(groupDir.path());
    ASSERT_TRUE(group.ok()) << "no free gid for the test's group";
    ServiceProcess::Options withGroup;
    withGroup.socketGroup = group.name();
    ServiceProcess refusing(groupDir.path(), withGroup);
    refusing.seeGroupFile(group.file());
    ASSERT_TRUE(refusing.start()) << refusing.stderrText();

    struct Case {
        const char* name;
        std::string socket;
    };
    const Case cases[] = {
        {"a socket of mode 0660", service_->socket().string()},
        {"the service's refusal", refusing.socket().string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* verb : {"list", "status"}) {
            CliRun r = runCli({"--socket", c.socket, verb}, "", 30s, 65534);
            EXPECT_EQ(r.exitCode, 3) << r.all();
            EXPECT_EQ(r.err, "sstp-tavro: permission denied: add yourself to the group sstp-tavro\n");
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(refusing.terminate(), 0) << refusing.stderrText();
}

// TerminalRun runs sstp-tavro on a pseudo-terminal whose other side the
// test holds, as a person's terminal window would: the program's
// controlling terminal, where it asks for the password. As root the program
// runs as nobody in `group` (a MemberService's), so that what its own user
// could see of it shows.
class TerminalRun {
public:
    static constexpr uid_t nobody = 65534;

    TerminalRun(const std::vector<std::string>& args, gid_t group) {
        std::vector<std::string> argv{TAVRO_CLI_EXECUTABLE};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back(a.data());
        pointers.push_back(nullptr);
        std::fflush(nullptr);
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            if (::geteuid() == 0 && (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0 ||
                                     ::setresuid(nobody, nobody, nobody) != 0))
                ::_exit(126);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
    }
    ~TerminalRun() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0)
            ::close(terminal_);
    }
    TerminalRun(const TerminalRun&) = delete;
    TerminalRun& operator=(const TerminalRun&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& shown() const { return shown_; }

    // readUntil reads what the program shows until `text` is among it;
    // false if it is not within 10 s or the program's side closed first.
    bool readUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (shown_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd ready{terminal_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[512];
            const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            shown_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    void type(const std::string& keys) { ASSERT_EQ(::write(terminal_, keys.data(), keys.size()), ssize_t(keys.size())); }

    // Whether the terminal echoes what is typed; its settings outlive the
    // program.
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(terminal_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

    // wait answers the program's wait status once it ended, or nothing if
    // it did not within 10 s.
    std::optional<int> wait() {
        int status = 0;
        if (!test::waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s))
            return std::nullopt;
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string shown_;
};

// MemberService is a service whose socket group the terminal runs are in:
// the service admits only root and its own user while its group cannot be
// found, and as root the runs are nobody.
struct MemberService {
    MemberService() : group(dir.path()) {
        ServiceProcess::Options options;
        if (::geteuid() == 0)
            options.socketGroup = group.name();
        service = std::make_unique<ServiceProcess>(dir.path(), options);
        if (::geteuid() == 0)
            service->seeGroupFile(group.file());
    }
    ~MemberService() {
        if (service->running()) {
            EXPECT_EQ(service->terminate(), 0) << service->stderrText();
        }
    }
    gid_t gid() const { return ::geteuid() == 0 ? group.gid() : ::getegid(); }

    TempDir dir;
    test::TempGroup group;
    std::unique_ptr<ServiceProcess> service;
};

std::vector<std::string> addAskingForThePassword(const ServiceProcess& service) {
    return {"--socket", service.socket().string(), "add", "Office", "--server", "127.0.0.1:1", "--user", "alice"};
}

TEST_F(CliProcessTest, ThePasswordIsAskedForOnTheTerminalWithoutEcho) {
    MemberService member;
    ASSERT_TRUE(member.group.ok() && member.service->start()) << member.service->stderrText();
    TerminalRun run(addAskingForThePassword(*member.service), member.gid());
    ASSERT_TRUE(run.readUntil("Password: ")) << run.shown();
    ASSERT_TRUE(test::waitFor([&] { return !run.echoes(); }, 10s));
    run.type(std::string(password) + "\n");
    ASSERT_TRUE(run.readUntil("added Office")) << run.shown();
    EXPECT_EQ(run.shown().find(password), std::string::npos) << run.shown();
    EXPECT_TRUE(run.echoes());
    const auto status = run.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The service keeps configurations per user: asked as the program's.
    const auto typed = [&]() -> std::string {
        auto added = saved(*member.service, "Office");
        if (!added)
            return "not saved";
        return (*added->providerConfiguration)["password"] == password ? "" : "saved with another password";
    };
    EXPECT_EQ(::geteuid() == 0 ? test::runAs({TerminalRun::nobody, member.gid(), {}}, typed, 10s) : typed(), "");
}

// Ended by a signal at the prompt, the program first turns the terminal's
// echo back on, and still ends by that signal.
TEST_F(CliProcessTest, ASignalAtThePasswordPromptLeavesTheTerminalEchoing) {
    const struct {
        const char* name;
        std::function<void(TerminalRun&)> interrupt;
        int signal;
    } cases[] = {
        {"Ctrl-C", [](TerminalRun& run) { run.type("\x03"); }, SIGINT},
        {"Ctrl-\\", [](TerminalRun& run) { run.type("\x1c"); }, SIGQUIT},
        {"SIGTERM", [](TerminalRun& run) { ::kill(run.pid(), SIGTERM); }, SIGTERM},
    };
    MemberService member;
    ASSERT_TRUE(member.group.ok() && member.service->start()) << member.service->stderrText();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalRun run(addAskingForThePassword(*member.service), member.gid());
        ASSERT_TRUE(run.readUntil("Password: ")) << run.shown();
        ASSERT_TRUE(test::waitFor([&] { return !run.echoes(); }, 10s));
        c.interrupt(run);
        const auto status = run.wait();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal) << *status;
        EXPECT_TRUE(run.echoes());
    }
    EXPECT_FALSE(saved(*member.service, "Office"));
}

// Holding a password, the program makes no core file and is not dumpable:
// its /proc files (the folder aside) belong to root, so no other process of
// its user may read its memory or attach to it.
TEST_F(CliProcessTest, AtThePasswordPromptTheProgramMakesNoCoreAndIsNotDumpable) {
    MemberService member;
    ASSERT_TRUE(member.group.ok() && member.service->start()) << member.service->stderrText();
    TerminalRun run(addAskingForThePassword(*member.service), member.gid());
    ASSERT_TRUE(run.readUntil("Password: ")) << run.shown();
    const std::string proc = "/proc/" + std::to_string(run.pid());
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a dumpable process's files are its own user's ("
                             << (::geteuid() == 0 ? TerminalRun::nobody : ::geteuid()) << ")";
    std::ifstream limits(proc + "/limits");
    std::string line;
    while (std::getline(limits, line) && line.rfind("Max core file size", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, "0") << line;
    EXPECT_EQ(hard, "0") << line;
}

TEST(CliProcess, ServiceNotRunningIsExitThree) {
    TempDir temp;
    const std::string socket = (temp.path() / "absent.sock").string();
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"list"}, {"status"}, {"up", "x"}, {"log", "x"}}) {
        std::vector<std::string> args{"--socket", socket};
        args.insert(args.end(), command.begin(), command.end());
        SCOPED_TRACE(testing::PrintToString(args));
        CliRun r = runCli(args);
        EXPECT_EQ(r.exitCode, 3) << r.all();
        EXPECT_EQ(r.err, "sstp-tavro: the tunnel service is not running at " + socket + "\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CliProcess, HelpAndUsageErrors) {
    for (const std::string verb : {"", "list", "add", "edit", "remove", "up", "down", "status", "log"}) {
        SCOPED_TRACE(verb);
        CliRun r = verb.empty() ? runCli({"--help"}) : runCli({verb, "--help"});
        EXPECT_EQ(r.exitCode, 0) << r.all();
        EXPECT_EQ(r.out.rfind("usage: sstp-tavro", 0), 0u) << r.out;
    }
    CliRun bad = runCli({"add", "x", "--server", "h", "--user", "u", "--mtu", "70000"});
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_EQ(bad.err, "sstp-tavro: --mtu: 70000 is not between 68 and 4087\n");
}

} // namespace
} // namespace tavro

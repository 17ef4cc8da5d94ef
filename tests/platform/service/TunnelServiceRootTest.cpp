// The tunnel service's boundary between uids: real uid switching in forked
// children against the real SSTPTavroTunnel. Root only.

#include "platform/control/ControlClient.h"
#include "platform/control/ControlReply.h"

#include "Shared/ConfigurationLimits.h"

#include "ActivatedService.h"
#include "Samples.h"
#include "ServiceProcess.h"
#include "TempGroup.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

namespace tavro {
namespace {

using json = nlohmann::json;
using test::ChildAs;
using test::Identity;
using test::runAs;
using test::ServiceProcess;
using test::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The socket's group in these tests is the group of gid 65534; the other
// user is uid 65534 in it. The outsider is uid/gid 65533 with no groups.
constexpr uid_t otherUid = 65534;
constexpr gid_t socketGid = 65534;
const Identity member{otherUid, socketGid, {}};
const Identity outsider{65533, 65533, {}};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// goodConfiguration can start: a closed loopback port refuses its
// connection, and it retries at once.
TunnelConfiguration goodConfiguration() {
    TunnelConfiguration c = test::sampleConfiguration();
    (*c.providerConfiguration)["holdtime"] = 0;
    (*c.providerConfiguration)["username"] = "alice";
    return c;
}

// lines are the lines of `log` that contain one of `needles`.
std::size_t linesWithAny(const std::string& log, const std::vector<std::string>& needles) {
    std::size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (std::any_of(needles.begin(), needles.end(), [&](const auto& s) { return line.find(s) != std::string::npos; }))
            ++n;
    return n;
}

const std::string startsRefused = "too many tunnel starts; try again in a few seconds";

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class RootServiceTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: switches uids to test the service's boundary between users";
        const group* g = ::getgrgid(socketGid);
        if (!g)
            GTEST_SKIP() << "no group with gid " << socketGid << " on this system";
        options_.socketGroup = std::string(g->gr_name);
        startService();
    }

    void startService() {
        service_ = std::make_unique<ServiceProcess>(temp_.path(), options_);
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(client_.connect(service_->socket().string()));
        socket_ = service_->socket().string();
    }

    // restartWith stops the service, lets `prepare` change its state
    // directory, and starts it again.
    void restartWith(const std::function<void(const fs::path& stateDir)>& prepare) {
        client_.disconnect();
        ASSERT_EQ(service_->terminate(), 0) << service_->stderrText();
        prepare(service_->stateDir());
        startService();
    }

    void TearDown() override {
        client_.disconnect();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
    }

    TempDir temp_;
    ServiceProcess::Options options_;
    std::unique_ptr<ServiceProcess> service_;
    ControlClient client_{10s};
    std::string socket_;
};

TEST_F(RootServiceTest, SocketBelongsToTheGroupAndIsOpenToAll) {
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, socketGid);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

// An outsider can open the socket; the service answers its first request
// with the refusal, and the connection is closed.
TEST_F(RootServiceTest, AUidOutsideTheGroupIsRefused) {
    const std::string socket = socket_;
    EXPECT_EQ(runAs(outsider,
                    [&] {
                        ControlClient c(5s);
                        if (auto r = c.connect(socket); !r)
                            return "cannot connect: " + r.error();
                        auto hello = c.hello();
                        if (hello)
                            return std::string("an outsider was served");
                        if (hello.error() != accessRefusedText || !isAccessRefusal(hello.failure()))
                            return "unexpected refusal: " + hello.error();
                        return std::string();
                    }),
              "");
    EXPECT_TRUE(client_.hello()) << "root is admitted";
}

// Signal carries one byte between the test and a child, both ways.
class Signal {
public:
    Signal() {
        if (::pipe2(fds_, O_CLOEXEC) != 0)
            fds_[0] = fds_[1] = -1;
    }
    ~Signal() {
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    bool raise() const { return ::write(fds_[1], "x", 1) == 1; }
    // await waits up to `limit` for one byte.
    bool await(std::chrono::milliseconds limit) const {
        pollfd p{fds_[0], POLLIN, 0};
        char b;
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(fds_[0], &b, 1) == 1;
    }

private:
    int fds_[2];
};

// Membership is the group database's at each connection, not the groups
// the caller's process started with: one long-lived process of uid 65534,
// never in the group itself, is refused, admitted once the database lists
// its user (the change to the group file ends the refusal the service
// remembers), and refused again once it no longer does. Refused
// connections hold no slot: more of them than the service has slots stay
// open on the client's side while root is served.
TEST(ServiceAdmission, FollowsTheGroupDatabaseAtEachConnection) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: runs the service with a group file of its own and a client as uid 65534";
    const passwd* nobody = ::getpwuid(otherUid);
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyName = nobody->pw_name;
    TempDir temp;
    test::TempGroup group(temp.path());
    ASSERT_TRUE(group.ok()) << "no free gid for the test's group";
    ServiceProcess::Options options;
    options.socketGroup = group.name();
    ServiceProcess service(temp.path(), options);
    service.seeGroupFile(group.file());
    ASSERT_TRUE(service.start()) << service.stderrText();
    const std::string socket = service.socket().string();
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_gid, group.gid());

    struct Step {
        const char* name;
        std::vector<std::string> members;
        bool admitted;
    };
    const std::vector<Step> steps{
        {"not a member", {}, false},
        {"listed as a member", {nobodyName}, true},
        {"removed again", {}, false},
    };
    constexpr int flood = 100; // beyond the service's 64 connections in all
    Signal go, done;
    ChildAs child({otherUid, otherUid, {}}, [&]() -> std::string {
        ControlClient c(10s);
        if (auto r = c.connect(socket); !r)
            return "cannot connect: " + r.error();
        // The refusal comes unasked, then the end of the connection.
        auto refusal = c.receiveReply();
        if (!refusal)
            return "no refusal: " + refusal.error();
        if (*refusal != accessRefusalReply())
            return "refusal " + refusal->dump();
        if (auto end = c.receiveReply(); end.error() != "the tunnel service closed the connection")
            return "after the refusal: " + (end ? end->dump() : end.error());
        std::vector<std::unique_ptr<ControlClient>> held;
        for (int i = 0; i < flood; ++i) {
            held.push_back(std::make_unique<ControlClient>(10s));
            if (auto r = held.back()->connect(socket); !r)
                return "flood: " + r.error();
            if (auto r = held.back()->receiveReply(); !r || *r != accessRefusalReply())
                return "flood: no refusal";
        }
        if (!done.raise() || !go.await(60s))
            return "no word from the test";
        held.clear();
        for (const Step& step : steps) {
            if (!go.await(60s))
                return std::string("no word from the test at ") + step.name;
            c.disconnect();
            auto all = c.loadAll();
            if (all.ok() != step.admitted)
                return std::string(step.name) + ": " + (all ? "admitted" : all.error());
            if (!step.admitted && !isAccessRefusal(all.failure()))
                return std::string(step.name) + ": " + all.error();
            if (!done.raise())
                return "cannot answer the test";
        }
        return std::string();
    });
    ASSERT_TRUE(done.await(120s)) << child.wait(0ms);
    ControlClient root(30s);
    ASSERT_TRUE(root.connect(socket));
    auto hello = root.hello();
    EXPECT_TRUE(hello) << "root while refused connections stay open: " << hello.error();
    ASSERT_TRUE(go.raise());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(group.setMembers(step.members));
        ASSERT_TRUE(go.raise());
        ASSERT_TRUE(done.await(60s)) << child.wait(0ms);
    }
    EXPECT_EQ(child.wait(60s), "");
    const std::string log = service.stderrText();
    EXPECT_NE(log.find("uid 65534 is not in the group " + group.name()), std::string::npos) << log;
    EXPECT_EQ(service.terminate(), 0) << log;
}

// refusedAs connects as `who` and answers an empty text when the service
// refuses it, or what happened instead.
std::string refusedAs(const Identity& who, const std::string& socket) {
    return runAs(who, [&]() -> std::string {
        ControlClient c(10s);
        if (auto r = c.connect(socket); !r)
            return "cannot connect: " + r.error();
        auto hello = c.hello();
        if (hello)
            return std::string("served");
        if (hello.error() != accessRefusedText || !isAccessRefusal(hello.failure()))
            return "unexpected refusal: " + hello.error();
        return std::string();
    });
}

bool privateFolder(const fs::path& dir) { return ::mkdir(dir.c_str(), 0700) == 0; }

// Socket activation as the unit has it, its socket open to all (mode
// 0666), with a group name that does not resolve (a typo, or a group
// deleted to take the access away): a stranger is refused and root is
// served, and the log says why once, however many are refused.
TEST(ServiceAdmission, AGroupThatDoesNotExistAdmitsOnlyRootUnderSocketActivation) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: runs the service in a network namespace of its own and a client as another uid";
    if (std::system("command -v systemd-socket-activate >/dev/null") != 0)
        GTEST_SKIP() << "systemd-socket-activate (systemd) is not installed";
    TempDir temp;
    const fs::path socket = temp.path() / "tunnel.sock";
    const fs::path state = temp.path() / "state", runtime = temp.path() / "runtime";
    ASSERT_TRUE(privateFolder(state) && privateFolder(runtime)) << std::strerror(errno);
    const std::string missing = "tavro-no-group-" + std::to_string(::getpid());
    ASSERT_EQ(::getgrnam(missing.c_str()), nullptr);

    test::ActivatedService::Options o;
    // systemd-socket-activate takes the activation environment that
    // ActivatedService sets as its own.
    o.command = {"env", "-u", "LISTEN_FDS", "-u", "LISTEN_PID", "systemd-socket-activate", "--listen=" + socket.string(),
                 "--", TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--state-dir", state.string(), "--runtime-dir",
                 runtime.string(), "--socket-group", missing, "--dns-backend", "none"};
    o.stderrFile = temp.path() / "service.stderr";
    o.inChild = [] { return test::isolateNetwork(); };
    test::ActivatedService service(std::move(o));
    ASSERT_TRUE(service.start());
    // systemd-socket-activate makes the socket, and starts the service at
    // the first connection.
    ASSERT_TRUE(test::waitFor([&] { return fs::is_socket(socket) || !service.running(); }, 10s) && service.running())
        << service.stderrText();
    ASSERT_EQ(::chmod(socket.c_str(), 0666), 0) << "as the socket unit's SocketMode= has it";
    ControlClient root(10s);
    ASSERT_TRUE(test::waitFor([&] { return !service.running() || (root.connect(socket.string()) && root.hello()); },
                              10s) &&
                service.running())
        << service.stderrText();

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(refusedAs(outsider, socket.string()), "");
    EXPECT_TRUE(root.hello()) << "root is admitted";
    const std::string log = service.stderrText();
    EXPECT_EQ(occurrences(log, "group " + missing + " does not exist: only root and uid 0 may use the control socket"),
              1u)
        << log;
    EXPECT_EQ(service.terminate(), 0) << log;
}

// freeIds are `n` ids free both as uids and as gids on this machine.
std::vector<uid_t> freeIds(std::size_t n) {
    std::vector<uid_t> ids;
    for (uid_t id = 62000; id < 63000 && ids.size() < n; ++id)
        if (!::getpwuid(id) && !::getgrgid(static_cast<gid_t>(id)))
            ids.push_back(id);
    return ids;
}

using Users = std::vector<std::pair<std::string, uid_t>>;

// writePasswd writes a user database for a service in a mount namespace of
// its own: the machine's /etc/passwd, then `first`, then `fillers` users
// nobody uses, then `last`; each user has a primary group of its own uid.
bool writePasswd(const fs::path& file, const Users& first, std::size_t fillers, const Users& last) {
    std::ofstream out(file);
    out << test::readText("/etc/passwd");
    auto line = [&](const std::string& name, std::uint64_t uid) {
        out << name << ":x:" << uid << ":" << uid << "::/nonexistent:/usr/sbin/nologin\n";
    };
    for (const auto& [name, uid] : first)
        line(name, uid);
    for (std::size_t i = 0; i < fillers; ++i)
        line("tavro-filler" + std::to_string(i), 3000000 + i);
    for (const auto& [name, uid] : last)
        line(name, uid);
    out.close();
    return out && ::chmod(file.c_str(), 0644) == 0;
}

// useUserDatabase gives the calling process a mount namespace of its own in
// which `passwd` and `group` are /etc/passwd and /etc/group.
bool useUserDatabase(const fs::path& passwd, const fs::path& group) {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

// rawConnect opens a plain connection; -1 on failure.
int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Strangers flood the socket, sixteen processes of four users the user
// database has (none in the group) connecting and hanging up in a loop; a
// member is served meanwhile, both one whose process carries the group and
// one only the group database lists. The database is a large one, as a
// directory service has, with the strangers last: each of their lookups
// reads all of it. The flood goes on until the members are done: a flood
// that ran out its bound first fails the test.
TEST(ServiceAdmission, MembersAreServedWhileStrangersFlood) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: runs the service with a user database of its own and clients as other uids";
    TempDir temp;
    const std::vector<uid_t> ids = freeIds(5);
    ASSERT_EQ(ids.size(), 5u) << "no five free ids between 62000 and 63000";
    const uid_t memberUid = ids[0];
    const std::vector<uid_t> strangers(ids.begin() + 1, ids.end());
    const std::string tag = std::to_string(::getpid());
    const std::string memberName = "tavro-member-" + tag;
    Users strangerUsers;
    for (std::size_t i = 0; i < strangers.size(); ++i)
        strangerUsers.emplace_back("tavro-stranger" + std::to_string(i) + "-" + tag, strangers[i]);
    const fs::path passwd = temp.path() / "passwd";
    ASSERT_TRUE(writePasswd(passwd, {{memberName, memberUid}}, 300000, strangerUsers));
    test::TempGroup group(temp.path());
    ASSERT_TRUE(group.ok()) << "no free gid for the test's group";
    ASSERT_TRUE(group.setMembers({memberName}));

    const fs::path socket = temp.path() / "tunnel.sock";
    const fs::path state = temp.path() / "state", runtime = temp.path() / "runtime";
    ASSERT_TRUE(privateFolder(state) && privateFolder(runtime)) << std::strerror(errno);
    const int listener = test::listeningSocket(socket, 0666, group.gid());
    ASSERT_GE(listener, 0) << std::strerror(errno);
    // The backlog a socket unit has by default.
    ASSERT_EQ(::listen(listener, SOMAXCONN), 0);
    test::ActivatedService::Options o;
    o.command = {TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--state-dir", state.string(), "--runtime-dir",
                 runtime.string(), "--socket-group", group.name(), "--dns-backend", "none"};
    o.passed = {listener};
    o.stderrFile = temp.path() / "service.stderr";
    o.inChild = [&] { return test::isolateNetwork() && useUserDatabase(passwd, group.file()); };
    test::ActivatedService service(std::move(o));
    ASSERT_TRUE(service.start());
    ::close(listener);
    ControlClient root(10s);
    ASSERT_TRUE(test::waitFor([&] { return !service.running() || (root.connect(socket.string()) && root.hello()); },
                              10s) &&
                service.running())
        << service.stderrText();

    int ready[2], stop[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    std::shared_ptr<void> closePipes(nullptr, [&](void*) {
        for (int fd : {ready[0], ready[1], stop[0], stop[1]})
            ::close(fd);
    });
    const std::string path = socket.string();
    constexpr auto floodBound = 30s;
    std::vector<std::unique_ptr<ChildAs>> flood;
    for (const uid_t stranger : strangers)
        for (int i = 0; i < 4; ++i)
            flood.push_back(std::make_unique<ChildAs>(Identity{stranger, stranger, {}}, [&]() -> std::string {
                ControlClient c(10s);
                if (auto r = c.connect(path); !r)
                    return "cannot connect: " + r.error();
                if (auto hello = c.hello(); hello || !isAccessRefusal(hello.failure()))
                    return "a stranger was " + (hello ? std::string("served") : hello.error());
                if (::write(ready[1], "x", 1) != 1)
                    return "cannot tell the test";
                const auto bound = std::chrono::steady_clock::now() + floodBound;
                for (long rounds = 1;; ++rounds) {
                    pollfd p{stop[0], POLLIN, 0};
                    if (::poll(&p, 1, 0) == 1)
                        return rounds > 1 ? std::string() : "never flooded";
                    if (std::chrono::steady_clock::now() > bound)
                        return "the flood ran out its bound before the members were served";
                    if (const int fd = rawConnect(path); fd >= 0)
                        ::close(fd);
                }
            }));
    for (std::size_t i = 0; i < flood.size(); ++i) {
        pollfd p{ready[0], POLLIN, 0};
        char b;
        ASSERT_TRUE(::poll(&p, 1, 60000) == 1 && ::read(ready[0], &b, 1) == 1) << "the flood did not start";
    }

    struct Member {
        const char* name;
        Identity who;
    };
    const Member members[] = {
        {"a member whose process carries the group", {memberUid, memberUid, {group.gid()}}},
        {"a member only the group database lists", {memberUid, memberUid, {}}},
    };
    for (const Member& m : members) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(runAs(m.who,
                        [&]() -> std::string {
                            ControlClient c(floodBound);
                            if (auto r = c.connect(path); !r)
                                return "cannot connect: " + r.error();
                            if (auto hello = c.hello(); !hello)
                                return "hello: " + hello.error();
                            if (auto all = c.loadAll(); !all)
                                return "loadAll: " + all.error();
                            return std::string();
                        },
                        2 * floodBound),
                  "");
    }
    EXPECT_TRUE(root.hello()) << "root during the flood";
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    for (auto& stranger : flood)
        EXPECT_EQ(stranger->wait(2 * floodBound), "");
    EXPECT_EQ(service.terminate(), 0) << service.stderrText();
}

// Root owns a configuration; to uid 65534 it does not exist, and the
// other way round: root included, nobody but the owner sees one.
TEST_F(RootServiceTest, ConfigurationsAreInvisibleToOtherUids) {
    TunnelConfiguration rootConfig = test::sampleConfiguration();
    (*rootConfig.providerConfiguration)["holdtime"] = 0;
    auto rootId = client_.save(rootConfig);
    ASSERT_TRUE(rootId) << rootId.error();
    ASSERT_TRUE(client_.start(*rootId));

    const std::string socket = socket_;
    const std::string foreign = *rootId;
    std::string otherId;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string verdict = runAs(member, [&]() -> std::string {
        ControlClient c(10s);
        if (auto r = c.connect(socket); !r)
            return r.error();
        auto all = c.loadAll();
        if (!all || !all->empty())
            return "loadAll shows another uid's configurations: " + all.error();
        std::vector<std::pair<std::string, std::string>> answers{
            {"load", c.load(foreign).error()},
            {"remove", c.remove(foreign).error()},
            {"start", c.start(foreign).error()},
            {"stop", c.stop(foreign).error()},
            {"status", c.status(foreign).error()},
            {"message", c.message(foreign, text("status"), true).error()},
        };
        TunnelConfiguration over = test::sampleConfiguration("stolen");
        over.id = foreign;
        answers.emplace_back("save over", c.save(over).error());
        for (const auto& [op, error] : answers)
            if (error != "no such configuration")
                return op + " of another uid's configuration answered \"" + error + "\"";
        auto own = c.save(test::sampleConfiguration());
        if (!own)
            return "saving its own configuration failed: " + own.error();
        // Hand the id to the parent for the reverse check.
        if (::write(fds[1], own->data(), own->size()) != static_cast<ssize_t>(own->size()))
            return "cannot report the id";
        auto mine = c.loadAll();
        if (!mine || mine->size() != 1 || mine->front().configuration.id != *own)
            return "loadAll does not show exactly its own configuration";
        return std::string();
    });
    ::close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    EXPECT_EQ(verdict, "");
    ASSERT_GT(n, 0);
    otherId.assign(buffer, static_cast<std::size_t>(n));

    // Root is not the owner of uid 65534's configuration.
    EXPECT_EQ(client_.load(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.status(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.start(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.remove(otherId).error(), "no such configuration");
    auto all = client_.loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().configuration.id, *rootId);

    // The other uid's attempts changed nothing of root's.
    auto loaded = client_.load(*rootId);
    ASSERT_TRUE(loaded) << loaded.error();
    rootConfig.id = *rootId;
    EXPECT_EQ(loaded->configuration, rootConfig);
    EXPECT_EQ(service_->stderrText().find("tunnel " + *rootId + " stopping"), std::string::npos)
        << "the other uid's stop must not reach root's tunnel";
}

// A user floods the service: configurations up to its limits and beyond,
// starts and stops, lists. Root, another user, keeps being answered, its
// tunnel is left alone, its share of configurations and of the system log
// is its own; the flooding uid's log lines are held to its share (a burst
// of 20, then 2 a second), and one line says how many were dropped.
TEST_F(RootServiceTest, AFloodingUserDisturbsNoOtherAndItsLogIsBounded) {
    auto rootId = client_.save(goodConfiguration());
    ASSERT_TRUE(rootId) << rootId.error();
    ASSERT_TRUE(client_.start(*rootId));

    const std::string socket = socket_;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    constexpr int cycles = 100;
    const auto began = std::chrono::steady_clock::now();
    // Forked before this thread asks anything: the child must not inherit
    // a lock held mid-call.
    ChildAs flood(member, [&]() -> std::string {
        ControlClient c(20s);
        if (auto r = c.connect(socket); !r)
            return r.error();
        std::string ids;
        std::string refusal;
        for (std::size_t i = 0; i <= limits::configurationsPerOwner; ++i) {
            auto id = c.save(goodConfiguration());
            if (!id) {
                refusal = id.error();
                break;
            }
            ids += *id + "\n";
        }
        if (refusal != "too many configurations: the limit is 64 per user")
            return "the 65th save was answered \"" + refusal + "\"";
        const std::string tunnel = ids.substr(0, 36);
        int limited = 0;
        for (int i = 0; i < cycles; ++i) {
            // A stop ends the run shortly after its reply.
            bool started = false;
            bool refused = false;
            for (int attempt = 0; attempt < 1000 && !started && !refused; ++attempt) {
                auto r = c.start(tunnel);
                started = static_cast<bool>(r);
                refused = !r && r.error() == startsRefused && r.failure().origin == ErrorOrigin{"SSTPTavro", 429};
                if (!r && !refused && r.error() != "tunnel is stopping")
                    return "start: " + r.error();
                if (!r && !refused)
                    std::this_thread::sleep_for(5ms);
            }
            limited += refused;
            if (!started && !refused)
                return "the tunnel never finished stopping";
            if (auto r = c.stop(tunnel); !r)
                return "stop: " + r.error();
            if (auto all = c.loadAll(); !all || all->size() != limits::configurationsPerOwner)
                return "loadAll: " + all.error();
        }
        if (limited == 0)
            return "100 starts in a row were never limited";
        if (::write(fds[1], ids.data(), ids.size()) != static_cast<ssize_t>(ids.size()))
            return "cannot report the ids";
        return std::string();
    });

    // Root is answered all along.
    int answered = 0;
    while (!flood.done()) {
        auto hello = client_.hello();
        ASSERT_TRUE(hello) << hello.error();
        auto status = client_.status(*rootId);
        ASSERT_TRUE(status) << status.error();
        ++answered;
    }
    // Generous: a sanitizer build beside other tests runs the cycles several
    // times slower; root was checked all along regardless.
    EXPECT_EQ(flood.wait(std::chrono::minutes(5)), "");
    EXPECT_GT(answered, 0);
    ::close(fds[1]);
    std::string reported;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        reported.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    std::vector<std::string> hostile;
    std::istringstream ids(reported);
    for (std::string id; std::getline(ids, id);)
        hostile.push_back(id);
    ASSERT_EQ(hostile.size(), limits::configurationsPerOwner);

    // Every line of the flooding uid names one of its configurations or is
    // the count of its dropped lines.
    std::string log = service_->stderrText();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::vector<std::string> marks = hostile;
    marks.push_back("uid 65534: ");
    const std::size_t written = linesWithAny(log, marks);
    const auto bound = static_cast<std::size_t>(20 + 2 * seconds + 1);
    EXPECT_LE(written, bound) << "of at least " << 64 + 5 * cycles << " lines in " << seconds << " s";
    EXPECT_EQ(log.find("tunnel " + *rootId + " stopping"), std::string::npos) << "root's tunnel was left alone";

    // Root's share is untouched: it saves, and its lines are written.
    auto rootSecond = client_.save(test::sampleConfiguration());
    ASSERT_TRUE(rootSecond) << rootSecond.error();
    ASSERT_TRUE(client_.stop(*rootId));
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto s = client_.status(*rootId);
            return s && s->status == 1;
        },
        15s));
    log = service_->stderrText();
    EXPECT_NE(log.find("configuration " + *rootSecond + " created by uid 0"), std::string::npos) << log;
    EXPECT_TRUE(log.find("tunnel " + *rootId + " stopped") != std::string::npos ||
                log.find("tunnel " + *rootId + " ended") != std::string::npos)
        << log;

    // Once its share refills, the next line of the uid comes after one
    // that counts the dropped ones.
    const std::string tunnel = hostile.front();
    ASSERT_TRUE(test::waitFor(
        [&] {
            EXPECT_EQ(runAs(member,
                            [&]() -> std::string {
                                ControlClient c(10s);
                                if (auto r = c.connect(socket); !r)
                                    return r.error();
                                if (auto r = c.start(tunnel); !r)
                                    return r.error() == startsRefused ? std::string() : r.error();
                                return c.stop(tunnel) ? std::string() : "stop failed";
                            }),
                      "");
            return service_->stderrText().find("uid 65534: ") != std::string::npos;
        },
        20s));
    EXPECT_NE(service_->stderrText().find("log line(s) suppressed"), std::string::npos);
}

// A user who starts tunnels as fast as it can is refused beyond its share,
// at once and with a clear error, while another user is answered and
// starts as usual. Its tunnel to an empty server name fails as a connection
// error without reaching a listener on this host.
TEST_F(RootServiceTest, StartsBeyondAUidsRateAreRefusedAndAnEmptyServerNeverConnects) {
    auto rootId = client_.save(goodConfiguration());
    ASSERT_TRUE(rootId) << rootId.error();
    const std::string socket = socket_;
    EXPECT_EQ(runAs(member,
                    [&]() -> std::string {
                        ControlClient c(20s);
                        if (auto r = c.connect(socket); !r)
                            return r.error();
                        TunnelConfiguration empty = goodConfiguration();
                        (*empty.providerConfiguration)["server"] = "";
                        (*empty.providerConfiguration)["insecureTLS"] = true;
                        auto id = c.save(empty);
                        if (!id)
                            return "save: " + id.error();
                        int refused = 0;
                        for (int i = 0; i < 60 && refused == 0; ++i) {
                            if (auto r = c.stop(*id); !r)
                                return "stop: " + r.error();
                            auto r = c.start(*id);
                            if (r || r.error() == "tunnel is stopping")
                                continue;
                            if (r.error() != startsRefused || r.failure().origin != ErrorOrigin{"SSTPTavro", 429})
                                return "start: " + r.error();
                            ++refused;
                        }
                        if (refused == 0)
                            return "60 starts in a row were never limited";
                        // One start is let through again once the share refills.
                        std::string error;
                        const bool failed = test::waitFor(
                            [&] {
                                if (auto s = c.status(*id); s && s->status == 1 && s->lastError) {
                                    error = *s->lastError;
                                    return true;
                                }
                                (void)c.start(*id);
                                return false;
                            },
                            30s);
                        if (!failed)
                            return "the tunnel to an empty server never failed";
                        return error == "no server name is given" ? std::string() : "it failed with " + error;
                    }),
              "");

    // Root was never limited by the other user's starts.
    ASSERT_TRUE(client_.hello());
    auto started = client_.start(*rootId);
    EXPECT_TRUE(started) << started.error();
}

// storeFile writes configuration `c` as the service stores it; with
// `withName` false, in the older form without the owner's name.
void storeFile(const fs::path& stateDir, const TunnelConfiguration& c, bool withName) {
    json file = json::from_cbor(encodeStoredConfiguration(c));
    if (!withName)
        file.erase("ownerName");
    const Bytes bytes = json::to_cbor(file);
    const fs::path path = stateDir / (c.id + ".cbor");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

std::optional<uid_t> unusedUid() {
    for (uid_t uid = 65533; uid > 60000; --uid)
        if (!::getpwuid(uid))
            return uid;
    return std::nullopt;
}

// Ownership is the user, not the uid number: configurations whose uid is
// gone, or names another user now, are not served and stay on disk;
// files from before names were kept take the name their uid has at start.
TEST_F(RootServiceTest, ConfigurationsOfAGoneOrReusedUidAreNotServed) {
    const passwd* nobody = ::getpwuid(otherUid);
    ASSERT_NE(nobody, nullptr);
    const std::string otherName = nobody->pw_name;
    const auto gone = unusedUid();
    if (!gone)
        GTEST_SKIP() << "no unused uid between 60000 and 65533";

    struct Case {
        const char* name;
        uid_t owner;
        std::string ownerName;
        bool withName;
        bool served;
        std::string logged; // the line logged once when not served
        std::string id = newConfigurationId();
    };
    std::vector<Case> cases{
        {"uid given to another user", otherUid, "tavro-former-user", true, false,
         "belongs to uid 65534 (user tavro-former-user), which now names user " + otherName + "; not served"},
        {"uid deleted", *gone, "tavro-deleted-user", true, false,
         "belongs to uid " + std::to_string(*gone) + ", which no longer exists; not served"},
        {"same user", otherUid, otherName, true, true, ""},
        {"file from before names were kept", otherUid, "", false, true, ""},
    };
    restartWith([&](const fs::path& stateDir) {
        for (const Case& c : cases) {
            TunnelConfiguration configuration = test::sampleConfiguration();
            configuration.id = c.id;
            configuration.ownerUid = c.owner;
            configuration.ownerName = c.ownerName;
            storeFile(stateDir, configuration, c.withName);
        }
    });

    const std::string socket = socket_;
    for (const uid_t uid : {otherUid, *gone}) {
        std::set<std::string> expected;
        std::vector<std::string> hidden;
        for (const Case& c : cases) {
            if (c.owner != uid)
                continue;
            if (c.served)
                expected.insert(c.id);
            else
                hidden.push_back(c.id);
        }
        SCOPED_TRACE("uid " + std::to_string(uid));
        EXPECT_EQ(runAs({uid, uid, {socketGid}},
                        [&]() -> std::string {
                            ControlClient c(10s);
                            if (auto r = c.connect(socket); !r)
                                return r.error();
                            for (int round = 0; round < 2; ++round) {
                                auto all = c.loadAll();
                                if (!all)
                                    return "loadAll: " + all.error();
                                std::set<std::string> listed;
                                for (const auto& saved : *all)
                                    listed.insert(saved.configuration.id);
                                if (listed != expected)
                                    return "loadAll lists " + std::to_string(listed.size()) + " configuration(s)";
                            }
                            for (const auto& id : hidden)
                                for (const auto& error : {c.load(id).error(), c.start(id).error()})
                                    if (error != "no such configuration")
                                        return "a configuration that is not served answered \"" + error + "\"";
                            return std::string();
                        }),
                  "");
    }

    const std::string log = service_->stderrText();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fs::exists(service_->stateDir() / (c.id + ".cbor"))) << "kept on disk";
        EXPECT_EQ(occurrences(log, "configuration " + c.id + " " + c.logged), c.served ? 0u : 1u) << log;
    }
    // The older file now records its owner; the service writes it in the
    // background, so give the write its time.
    const fs::path older = service_->stateDir() / (cases.back().id + ".cbor");
    std::string ownerName;
    EXPECT_TRUE(test::waitFor(
        [&] {
            const std::string content = test::readText(older);
            const auto stored =
                decodeStoredConfiguration(ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
            ownerName = stored ? stored->ownerName : "(unreadable: " + stored.error() + ")";
            return ownerName == otherName;
        },
        10s))
        << "the file names " << ownerName;
}

} // namespace
} // namespace tavro

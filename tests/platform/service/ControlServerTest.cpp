// The control server in this process, on its own io_context thread, for
// the limits that a process test would need minutes or many clients to
// reach: the idle timeout, the connection caps and the bounds on callers
// waiting for the group database; and for what a process test cannot
// change under a running service: the user database, a group database
// that does not answer, and a group whose lookup fails.

#include "platform/service/ControlServer.h"

#include "platform/control/ControlClient.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlReply.h"
#include "platform/service/TunnelService.h"

#include "CaseName.h"
#include "Samples.h"
#include "TempDir.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace tavro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::TempDir;
using test::waitFor;

// rawConnect opens a plain connection to the socket; -1 on failure.
int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// closedByPeer waits up to `limit` for the end of stream on `fd`.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return false;
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

class ControlServerTest : public testing::Test {
protected:
    void start(ControlServerOptions options, ServiceOptions serviceOptions = {}) {
        options.socketPath = path_;
        ConfigurationStore store(temp_.path() / "state");
        ASSERT_TRUE(store.open());
        serviceOptions.version = "test";
        serviceOptions.build = "1";
        service_ = TunnelService::create(io_, std::move(store), serviceOptions);
        auto server = ControlServer::open(io_, service_, options);
        ASSERT_TRUE(server) << server.error();
        server_ = *server;
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        if (!thread_.joinable())
            return;
        asio::post(io_, [this] {
            server_->stop();
            work_.reset();
            service_->shutdown([] {});
        });
        thread_.join();
    }

    std::size_t connections() {
        std::promise<std::size_t> count;
        asio::post(io_, [&] { count.set_value(server_->connectionCount()); });
        return count.get_future().get();
    }

    TempDir temp_;
    std::string path_ = (temp_.path() / "tunnel.sock").string();
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(io_)};
    std::shared_ptr<TunnelService> service_;
    std::shared_ptr<ControlServer> server_;
    std::thread thread_;
};

TEST_F(ControlServerTest, IdleAndStalledConnectionsAreClosed) {
    ControlServerOptions options;
    options.idleTimeout = 300ms;
    start(options);

    const int silent = rawConnect(path_);
    const int halfFrame = rawConnect(path_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfFrame, 0);
    const std::uint8_t part[] = {0x00, 0x00, 0x00, 0x20, 0xa1};
    ASSERT_EQ(::send(halfFrame, part, sizeof part, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof part));
    EXPECT_TRUE(closedByPeer(silent, 10s));
    EXPECT_TRUE(closedByPeer(halfFrame, 10s));
    ::close(silent);
    ::close(halfFrame);
    EXPECT_TRUE(waitFor([&] { return connections() == 0; }, 10s));
}

TEST_F(ControlServerTest, ClientReconnectsAfterAnIdleClose) {
    ControlServerOptions options;
    options.idleTimeout = 300ms;
    start(options);

    ControlClient client(5s);
    ASSERT_TRUE(client.connect(path_));
    ASSERT_TRUE(client.hello());
    ASSERT_TRUE(waitFor([&] { return connections() == 0; }, 10s));
    auto hello = client.hello();
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->version, "test");
}

struct Caps {
    std::string name;
    std::size_t total;
    std::size_t perUid;

    friend void PrintTo(const Caps& c, std::ostream* os) { *os << c.name; }
};

class ConnectionCaps : public ControlServerTest, public testing::WithParamInterface<Caps> {};

// Two connections fill the cap under test; a third is closed at once, and
// once one of the two goes there is room again.
TEST_P(ConnectionCaps, RefuseConnectionsBeyondThem) {
    ControlServerOptions options;
    options.maxConnections = GetParam().total;
    options.maxConnectionsPerUid = GetParam().perUid;
    start(options);

    ControlClient first(5s), second(5s), third(5s);
    ASSERT_TRUE(first.connect(path_));
    ASSERT_TRUE(second.connect(path_));
    ASSERT_TRUE(first.hello());
    ASSERT_TRUE(second.hello());
    // The kernel accepts the connection; the service closes it at once.
    ASSERT_TRUE(third.connect(path_));
    EXPECT_FALSE(third.hello());

    first.disconnect();
    ASSERT_TRUE(waitFor([&] { return connections() == 1; }, 10s));
    ASSERT_TRUE(third.connect(path_));
    auto hello = third.hello();
    EXPECT_TRUE(hello) << hello.error();
    EXPECT_TRUE(second.hello());
}

INSTANTIATE_TEST_SUITE_P(Table, ConnectionCaps,
                         testing::Values(Caps{"per_uid", 64, 2}, Caps{"total", 2, 16}), test::CaseName{});

// UserDatabase stands in for the system's, so a test can delete a user or
// give its uid to another one while the service runs.
class UserDatabase {
public:
    std::function<UserLookup(std::uint32_t)> lookup() {
        return [this](std::uint32_t) {
            std::lock_guard lock(lock_);
            return now_;
        };
    }
    void set(UserLookup who) {
        std::lock_guard lock(lock_);
        now_ = std::move(who);
    }

private:
    std::mutex lock_;
    UserLookup now_{UserLookup::Outcome::found, "alice", {}};
};

const UserLookup alice{UserLookup::Outcome::found, "alice", {}};
const UserLookup bob{UserLookup::Outcome::found, "bob", {}};
const UserLookup gone{UserLookup::Outcome::missing, {}, {}};
const UserLookup unreachable{UserLookup::Outcome::failed, {}, "Connection refused"};

// The owner is checked again at each loadAll: a configuration is served
// only while its uid names the user who saved it, and comes back when it
// does again. Its file stays.
TEST_F(ControlServerTest, ConfigurationsFollowTheirUserNotTheirUid) {
    UserDatabase users;
    ServiceOptions serviceOptions;
    serviceOptions.lookUpUser = users.lookup();
    start(ControlServerOptions{}, serviceOptions);
    ControlClient client(5s);
    ASSERT_TRUE(client.connect(path_));
    auto id = client.save(test::sampleConfiguration());
    ASSERT_TRUE(id) << id.error();
    const fs::path file = temp_.path() / "state" / (*id + ".cbor");

    struct Step {
        const char* name;
        UserLookup who;
        bool served;
    };
    const Step steps[] = {
        {"the uid now names another user", bob, false},
        {"the user is back", alice, true},
        {"the uid was deleted", gone, false},
        {"the user database cannot answer", unreachable, false},
        {"the user database answers again", alice, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        users.set(step.who);
        auto all = client.loadAll();
        ASSERT_TRUE(all) << all.error();
        EXPECT_EQ(all->size(), step.served ? 1u : 0u);
        EXPECT_EQ(client.load(*id).error(), step.served ? "" : "no such configuration");
        EXPECT_EQ(client.status(*id).error(), step.served ? "" : "no such configuration");
        EXPECT_TRUE(fs::exists(file));
    }

    // A uid the user database does not know cannot save: nothing could
    // tell its configurations from a later user's.
    users.set(gone);
    auto refused = client.save(test::sampleConfiguration());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("is not in the user database"), std::string::npos) << refused.error();
}

// A list that cannot go in one frame is refused with the sizes named,
// before anything is copied; it never reaches the frame encoder.
TEST_F(ControlServerTest, LoadAllBeyondOneFrameIsRefusedWithItsSize) {
    ServiceOptions serviceOptions;
    serviceOptions.maxBytesPerOwner = 4 * maxFramePayload; // beyond what a frame holds
    start(ControlServerOptions{}, serviceOptions);
    ControlClient client(10s);
    ASSERT_TRUE(client.connect(path_));
    TunnelConfiguration big = test::sampleConfiguration();
    (*big.providerConfiguration)["caCerts"] = nlohmann::json::array({nlohmann::json::binary(Bytes(60 * 1024, 1))});
    for (int i = 0; i < 18; ++i)
        ASSERT_TRUE(client.save(big));
    auto all = client.loadAll();
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().find("too large to list together"), std::string::npos) << all.error();
    EXPECT_NE(all.error().find("the limit is 1024 KiB"), std::string::npos) << all.error();
}

// A save is answered once its file is on disk, and a slow disk holds up
// that save only: the loop answers everyone else meanwhile.
TEST_F(ControlServerTest, AStalledDiskHoldsUpOnlyTheSaveWaitingForIt) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    ServiceOptions serviceOptions;
    serviceOptions.storeGate = [&] {
        ++held;
        released.wait();
    };
    start(ControlServerOptions{}, serviceOptions);

    ControlClient saver(30s);
    ASSERT_TRUE(saver.connect(path_));
    auto pendingSave = std::async(std::launch::async, [&] { return saver.save(test::sampleConfiguration()); });
    ASSERT_TRUE(waitFor([&] { return held.load() == 1; }, 10s));

    ControlClient other(5s);
    ASSERT_TRUE(other.connect(path_));
    EXPECT_TRUE(other.hello());
    auto all = other.loadAll();
    ASSERT_TRUE(all) << all.error();
    EXPECT_TRUE(all->empty()) << "listed before it was on disk";
    EXPECT_EQ(pendingSave.wait_for(0s), std::future_status::timeout);

    release.set_value();
    auto id = pendingSave.get();
    ASSERT_TRUE(id) << id.error();
    const fs::path file = temp_.path() / "state" / (*id + ".cbor");
    EXPECT_TRUE(fs::exists(file));
    all = other.loadAll();
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 1u);

    // A remove beside a save of the same configuration, in either order,
    // leaves no file and no configuration.
    auto again = std::async(std::launch::async, [&] {
        TunnelConfiguration c = test::sampleConfiguration();
        c.id = *id;
        return saver.save(c);
    });
    auto removed = other.remove(*id);
    again.get(); // saved before the remove, or refused after it
    EXPECT_TRUE(removed) << removed.error();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(other.load(*id).error(), "no such configuration");
}

// asUid runs `body` in a thread of its own whose effective uid is `uid`:
// the raw system call changes that thread's credentials only, which the
// kernel records for a connection it makes. Needs root.
template <class Body>
void asUid(uid_t uid, Body body) {
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0)
            return;
        body();
        // The thread ends here; its credentials with it.
    }).join();
}

// connectAs connects `client` as `uid`.
bool connectAs(ControlClient& client, const std::string& path, uid_t uid) {
    bool connected = false;
    asUid(uid, [&] { connected = static_cast<bool>(client.connect(path)); });
    return connected;
}

// rawConnectAs opens a plain connection as `uid`; -1 on failure.
int rawConnectAs(const std::string& path, uid_t uid) {
    int fd = -1;
    asUid(uid, [&] { fd = rawConnect(path); });
    return fd;
}

// pending says whether nothing has come on `fd` yet, not even its end.
bool pending(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// readToEnd reads `fd` until the end of stream, up to `limit`; nothing
// when the stream did not end in time.
std::optional<Bytes> readToEnd(int fd, std::chrono::milliseconds limit) {
    Bytes all;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return all;
        all.insert(all.end(), buffer, buffer + n);
    }
}

const Bytes& refusal() {
    static const Bytes frame = *encodeFrame(accessRefusalReply());
    return frame;
}

constexpr std::uint32_t testGid = 970;
const GroupLookup groupFound{GroupLookup::Outcome::found, testGid, {}};
const GroupLookup groupMissing{GroupLookup::Outcome::missing, 0, {}};
const GroupLookup groupFailed{GroupLookup::Outcome::failed, 0, "Connection refused"};

// HangingDatabase is a group database that holds every lookup of the uids
// it is told to until released; the others it answers at once. It
// outlives the test body: the server keeps a lookup until TearDown.
struct HangingDatabase {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex lock;                     // guards the sets and the counts
    std::set<std::uint32_t> held;        // uids whose lookups hang
    std::set<std::uint32_t> members;     // uids the database lists
    std::map<std::uint32_t, int> asked;  // lookups per uid
    bool answered = false;

    void answer() {
        if (!answered)
            release.set_value();
        answered = true;
    }
    int askedAbout(std::uint32_t uid) {
        std::lock_guard guard(lock);
        return asked[uid];
    }
    GroupMembership membership(const std::shared_ptr<HangingDatabase>& self) {
        return [self](std::uint32_t uid, std::uint32_t) {
            bool hangs = false;
            {
                std::lock_guard guard(self->lock);
                ++self->asked[uid];
                hangs = self->held.count(uid) > 0;
            }
            if (hangs)
                self->released.wait();
            std::lock_guard guard(self->lock);
            return self->members.count(uid) > 0;
        };
    }
};

// A group database that does not answer for one caller holds up that
// caller only: root's open connection and its new ones are served, and a
// member the database answers for at once is admitted meanwhile. Its
// answer refuses the caller without taking a connection slot, and the
// refusal is remembered: the next connection of that uid is refused
// without asking.
TEST_F(ControlServerTest, AGroupDatabaseThatHangsHoldsUpOnlyTheCallerItIsAskedAbout) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: connects as other uids";
    auto database = std::make_shared<HangingDatabase>();
    database->held = {65533};
    database->members = {65532};
    // Even when an assertion ends the test early, the lookup must end.
    std::shared_ptr<void> answerAtEnd(nullptr, [database](void*) { database->answer(); });
    ControlServerOptions options;
    options.group = "tavro-test";
    options.lookUpGroup = [](const std::string&) { return groupFound; };
    options.membership = database->membership(database);
    options.refusalMemory = std::chrono::hours(1);
    start(options);

    ControlClient root(30s);
    ASSERT_TRUE(root.connect(path_));
    ASSERT_TRUE(root.hello());
    EXPECT_EQ(database->askedAbout(0), 0) << "root is admitted by its credentials";

    ControlClient waiting(30s);
    ASSERT_TRUE(connectAs(waiting, path_, 65533));
    ASSERT_TRUE(waitFor([&] { return database->askedAbout(65533) == 1; }, 10s));
    ControlClient later(30s);
    ASSERT_TRUE(later.connect(path_));
    auto hello = later.hello();
    EXPECT_TRUE(hello) << "a new connection of root while the database hangs: " << hello.error();
    ControlClient member(30s);
    ASSERT_TRUE(connectAs(member, path_, 65532));
    hello = member.hello();
    EXPECT_TRUE(hello) << "a member while the database hangs for another uid: " << hello.error();
    EXPECT_TRUE(root.loadAll());
    EXPECT_EQ(connections(), 3u);

    database->answer();
    auto refused = waiting.hello();
    EXPECT_EQ(refused.error(), accessRefusedText);
    EXPECT_TRUE(!refused && isAccessRefusal(refused.failure()));
    EXPECT_EQ(connections(), 3u) << "a refusal holds no connection";

    ControlClient again(30s);
    ASSERT_TRUE(connectAs(again, path_, 65533));
    EXPECT_EQ(again.hello().error(), accessRefusedText);
    EXPECT_EQ(database->askedAbout(65533), 1) << "a remembered refusal asks nothing";
}

// A remembered refusal ends when a file of the database changes, so that a
// user just added to the group is admitted at once; until then the
// database is not asked again.
TEST_F(ControlServerTest, ARememberedRefusalEndsWhenTheDatabaseFilesChange) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: connects as another uid";
    auto database = std::make_shared<HangingDatabase>();
    const fs::path groupFile = temp_.path() / "group";
    std::ofstream(groupFile) << "tavro-test:x:970:\n";
    ControlServerOptions options;
    options.group = "tavro-test";
    options.lookUpGroup = [](const std::string&) { return groupFound; };
    options.membership = database->membership(database);
    options.refusalMemory = std::chrono::hours(1);
    options.databaseFiles = {groupFile};
    start(options);

    for (int i = 0; i < 2; ++i) {
        ControlClient refused(30s);
        ASSERT_TRUE(connectAs(refused, path_, 65533));
        EXPECT_EQ(refused.hello().error(), accessRefusedText);
    }
    EXPECT_EQ(database->askedAbout(65533), 1);

    {
        std::lock_guard guard(database->lock);
        database->members = {65533};
    }
    std::ofstream(groupFile, std::ios::app) << "other:x:971:\n";
    ControlClient admitted(30s);
    ASSERT_TRUE(connectAs(admitted, path_, 65533));
    auto hello = admitted.hello();
    EXPECT_TRUE(hello) << hello.error();
    EXPECT_EQ(database->askedAbout(65533), 2);
}

// Connections waiting for the database are bounded, per uid and in all:
// one beyond is closed at once and unanswered, while root is served. Each
// uid is looked up once however many of its connections wait, and the
// answer goes to all of them.
TEST_F(ControlServerTest, ConnectionsWaitingForTheGroupDatabaseAreBounded) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: connects as other uids";
    auto database = std::make_shared<HangingDatabase>();
    database->held = {65533, 65532};
    std::shared_ptr<void> answerAtEnd(nullptr, [database](void*) { database->answer(); });
    ControlServerOptions options;
    options.group = "tavro-test";
    options.lookUpGroup = [](const std::string&) { return groupFound; };
    options.membership = database->membership(database);
    options.maxWaitingPerUid = 2;
    options.maxWaiting = 3;
    start(options);

    std::vector<int> fds;
    std::shared_ptr<void> closeAtEnd(nullptr, [&fds](void*) {
        for (int fd : fds)
            ::close(fd);
    });
    auto open = [&](uid_t uid) {
        fds.push_back(rawConnectAs(path_, uid));
        return fds.back();
    };
    const int first = open(65533), second = open(65533);
    ASSERT_TRUE(first >= 0 && second >= 0);
    ASSERT_TRUE(waitFor([&] { return database->askedAbout(65533) == 1; }, 10s));
    const int beyondUid = open(65533);
    ASSERT_GE(beyondUid, 0);
    EXPECT_EQ(readToEnd(beyondUid, 10s), Bytes{}) << "the third of one uid is closed unanswered";
    const int third = open(65532);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(waitFor([&] { return database->askedAbout(65532) == 1; }, 10s));
    const int beyondAll = open(65532);
    ASSERT_GE(beyondAll, 0);
    EXPECT_EQ(readToEnd(beyondAll, 10s), Bytes{}) << "the fourth in all is closed unanswered";
    ControlClient root(30s);
    ASSERT_TRUE(root.connect(path_));
    auto hello = root.hello();
    EXPECT_TRUE(hello) << hello.error();
    for (int fd : {first, second, third})
        EXPECT_TRUE(pending(fd)) << "a connection waiting for its answer";

    database->answer();
    for (int fd : {first, second, third})
        EXPECT_EQ(readToEnd(fd, 10s), refusal());
    EXPECT_EQ(database->askedAbout(65533), 1);
    EXPECT_EQ(database->askedAbout(65532), 1);
}

struct Unresolved {
    std::string name;
    std::vector<GroupLookup> answers; // of the group's lookups in turn; the last one repeats
    std::vector<bool> admitted;       // each connection of a member in turn
    int lookups;                      // of the group in all, the one at start included

    friend void PrintTo(const Unresolved& c, std::ostream* os) { *os << c.name; }
};

class UnresolvedGroup : public ControlServerTest, public testing::WithParamInterface<Unresolved> {};

// While the group's name does not resolve, only root and the service's uid
// are admitted, even a user the group database lists. A group that does
// not exist stays so until a restart; a lookup that failed is asked again
// at the next connection, and once it answers the group's members are
// admitted.
TEST_P(UnresolvedGroup, AdmitsOnlyRootAndTheServiceUntilTheGroupAnswers) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: connects as another uid";
    struct Lookups {
        std::mutex lock;
        std::vector<GroupLookup> answers;
        int asked = 0;
        std::vector<std::uint32_t> membershipGids;
    };
    auto lookups = std::make_shared<Lookups>();
    lookups->answers = GetParam().answers;
    ControlServerOptions options;
    options.group = "tavro-test";
    options.lookUpGroup = [lookups](const std::string& name) {
        EXPECT_EQ(name, "tavro-test");
        std::lock_guard guard(lookups->lock);
        const auto at = std::min<std::size_t>(static_cast<std::size_t>(lookups->asked++), lookups->answers.size() - 1);
        return lookups->answers[at];
    };
    options.membership = [lookups](std::uint32_t, std::uint32_t gid) {
        std::lock_guard guard(lookups->lock);
        lookups->membershipGids.push_back(gid);
        return true;
    };
    start(options);

    for (std::size_t i = 0; i < GetParam().admitted.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        ControlClient member(30s);
        ASSERT_TRUE(connectAs(member, path_, 65533));
        auto hello = member.hello();
        if (GetParam().admitted[i]) {
            EXPECT_TRUE(hello) << hello.error();
        } else {
            EXPECT_EQ(hello.error(), accessRefusedText);
        }
        ControlClient root(30s);
        ASSERT_TRUE(root.connect(path_));
        EXPECT_TRUE(root.hello());
    }
    std::lock_guard guard(lookups->lock);
    EXPECT_EQ(lookups->asked, GetParam().lookups);
    for (const auto gid : lookups->membershipGids)
        EXPECT_EQ(gid, testGid) << "membership is asked only of a group found";
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnresolvedGroup,
    testing::Values(Unresolved{"no_such_group", {groupMissing, groupFound}, {false, false}, 1},
                    Unresolved{"lookup_error_then_found", {groupFailed, groupFailed, groupFound}, {false, true}, 3},
                    Unresolved{"lookup_error_then_no_such_group", {groupFailed, groupMissing, groupFound},
                               {false, false}, 2}),
    test::CaseName{});

} // namespace
} // namespace tavro

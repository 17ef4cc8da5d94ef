// The control server in this process, on its own io_context thread, for
// the limits that a process test would need minutes or many clients to
// reach: the idle timeout and the connection caps; and for what a process
// test cannot change under a running service: the user database and a
// group database that does not answer.

#include "platform/service/ControlServer.h"

#include "platform/control/ControlClient.h"
#include "platform/control/ControlReply.h"
#include "platform/service/TunnelService.h"

#include "CaseName.h"
#include "Samples.h"
#include "TempDir.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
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

// connectAs connects `client` with effective uid `uid` in a thread of its
// own: the raw system call changes that thread's credentials only, which
// the kernel records for the connection. Needs root.
bool connectAs(ControlClient& client, const std::string& path, uid_t uid) {
    bool connected = false;
    std::thread([&] {
        if (::syscall(SYS_setresuid, -1, uid, -1) != 0)
            return;
        connected = static_cast<bool>(client.connect(path));
        // The thread ends here; its credentials with it.
    }).join();
    return connected;
}

// A group database that does not answer holds up new connections only:
// an open connection is served meanwhile. Its answer admits the caller,
// or refuses it without taking a connection slot.
TEST_F(ControlServerTest, AGroupDatabaseThatHangsHoldsUpOnlyNewConnections) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: connects as another uid";
    const group* nogroup = ::getgrgid(65534);
    if (!nogroup)
        GTEST_SKIP() << "no group with gid 65534 on this system";
    // Outlives the test body: the server keeps the lookup until TearDown.
    struct Database {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<int> asked{0};
        std::atomic<bool> member{false};
        bool answered = false;
        void answer() {
            if (!answered)
                release.set_value();
            answered = true;
        }
    };
    auto database = std::make_shared<Database>();
    // Even when an assertion ends the test early, the lookup must end.
    std::shared_ptr<void> answerAtEnd(nullptr, [database](void*) { database->answer(); });
    std::atomic<int>& asked = database->asked;
    ControlServerOptions options;
    options.group = nogroup->gr_name;
    options.membership = [database](std::uint32_t, std::uint32_t) {
        if (++database->asked == 1)
            database->released.wait();
        return database->member.load();
    };
    start(options);

    ControlClient root(30s);
    ASSERT_TRUE(root.connect(path_));
    ASSERT_TRUE(root.hello());
    EXPECT_EQ(asked.load(), 0) << "root is admitted by its credentials";

    ControlClient waiting(30s);
    ASSERT_TRUE(connectAs(waiting, path_, 65533));
    ASSERT_TRUE(waitFor([&] { return asked.load() == 1; }, 10s));
    for (int i = 0; i < 3; ++i) {
        auto all = root.loadAll();
        EXPECT_TRUE(all) << "while the database hangs: " << all.error();
    }
    EXPECT_EQ(connections(), 1u);

    database->answer();
    auto refused = waiting.hello();
    EXPECT_EQ(refused.error(), accessRefusedText);
    EXPECT_TRUE(!refused && isAccessRefusal(refused.failure()));
    EXPECT_EQ(connections(), 1u) << "a refusal holds no connection";

    database->member = true;
    ControlClient admitted(30s);
    ASSERT_TRUE(connectAs(admitted, path_, 65533));
    auto hello = admitted.hello();
    EXPECT_TRUE(hello) << hello.error();
    EXPECT_EQ(connections(), 2u);
}

} // namespace
} // namespace tavro

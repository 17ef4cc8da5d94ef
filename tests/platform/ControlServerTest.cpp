// The control server in this process, on its own io_context thread, for
// the limits that a process test would need minutes or many clients to
// reach: the idle timeout and the connection caps.

#include "platform/ControlServer.h"

#include "platform/ControlClient.h"
#include "platform/TunnelService.h"

#include "CaseName.h"
#include "TempDir.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <future>
#include <thread>

namespace tavro {
namespace {

using namespace std::chrono_literals;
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
    void start(ControlServerOptions options) {
        options.socketPath = path_;
        ConfigurationStore store(temp_.path() / "state");
        ASSERT_TRUE(store.open());
        ServiceOptions serviceOptions;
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

} // namespace
} // namespace tavro

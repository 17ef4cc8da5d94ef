#pragma once

// Pieces of the end-to-end tests: child processes with captured output,
// the SoftEther test server (tests/sstpserver/sstp-test-server) as one
// instance of its own, the client's network namespace joined to the
// server's by a veth pair, and an ICMP echo sent from inside a namespace.
// All of it needs root. Everything made here carries the process id in its
// name and is removed by the destructor of the object that made it, also
// after a failed assertion.

#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavro::e2e {

using namespace std::chrono_literals;

using test::ProcessRun;
using test::runProcess;

// ipJson runs `ip -n <netns> -j <args...>` and parses what it prints; null
// when ip fails or prints no JSON.
nlohmann::json ipJson(const std::string& netns, std::vector<std::string> args);

// ipCommand runs `ip -n <netns> <args...>`; true when it succeeds.
bool ipCommand(const std::string& netns, std::vector<std::string> args);

// redacted is `text` with every occurrence of `secret` replaced by "***",
// for assertion messages.
std::string redacted(std::string text, const std::string& secret);

// TestServer is one instance of the SoftEther harness: its network
// namespace and work directory are named after this process. The password
// is made here, reaches the harness through its environment only, and is
// never printed. The destructor stops the instance and removes the work
// directory.
class TestServer {
public:
    // The server's address as clients reach it: on the namespace's
    // loopback, one hop beyond the client's gateway. The certificate names it.
    static constexpr const char* address = "198.51.100.7";
    // The gateway side of the veth pairs of ClientNetwork.
    static constexpr const char* gateway = "192.0.2.1";

    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // start brings the instance up and puts `address` on its loopback.
    // The reason of a failure is the harness's own output.
    bool start(std::string& reason);
    // restartServer stops and starts the server process; the namespace and
    // its links stay. With `kill` the process dies at once, as in a crash.
    ProcessRun restartServer(bool kill = false);
    // disconnectSessions makes the hub's administrator disconnect every
    // client session; exit status 1 when there was none.
    ProcessRun disconnectSessions();
    // logCount counts the server log's lines holding `text` (a fixed string).
    int logCount(const std::string& text);

    const std::string& netns() const { return netns_; }
    std::string caFile() const { return workDir_ + "/ca.pem"; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }

private:
    ProcessRun harness(const std::vector<std::string>& args, std::chrono::milliseconds limit = 90s);

    std::string netns_;
    std::string workDir_;
    std::string user_ = "demo";
    std::string password_;
    bool started_ = false;
};

// SharedServer is the one TestServer of a test binary, registered with
// testing::AddGlobalTestEnvironment: started before the first test (as
// root only), stopped after the last, also when tests failed. A test
// checks `server` and `failure` before it uses it.
class SharedServer : public testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0)
            return;
        server = std::make_unique<TestServer>();
        if (!server->start(failure) && failure.empty())
            failure = "the SSTP test server did not start";
    }
    void TearDown() override { server.reset(); }

    static inline std::unique_ptr<TestServer> server;
    static inline std::string failure;
};

// ClientNetwork is a network namespace of its own with a veth pair into
// the server's namespace, IPv6 beside IPv4 on it as on most networks:
//
//   client   lo up, veth0 192.0.2.2/24 2001:db8:2::2/64,
//            default via 192.0.2.1 and via 2001:db8:2::1
//   server   <peer> 192.0.2.1/24 2001:db8:2::1/64 and the outside host
//            2001:db8:7::7/128
//
// The destructor deletes the namespace and waits until the peer is gone
// from the server's namespace, so that the next one can take its address.
class ClientNetwork {
public:
    explicit ClientNetwork(std::string serverNetns); // throws std::runtime_error naming the failed step
    ~ClientNetwork();
    ClientNetwork(const ClientNetwork&) = delete;
    ClientNetwork& operator=(const ClientNetwork&) = delete;

    // An IPv6 host beyond the gateway, and the gateway on the local subnet.
    static constexpr const char* outsideIPv6Host = "2001:db8:7::7";
    static constexpr const char* ipv6Gateway = "2001:db8:2::1";

    const std::string& netns() const { return netns_; }

    bool removeDefaultRoute();
    bool restoreDefaultRoute();

    // routesOfOurs lists the routes (IPv4 and IPv6) carrying the tunnel's
    // route protocol in every table, sorted, as "dst dev D",
    // "dst via G dev D" or "unreachable dst".
    std::vector<std::string> routesOfOurs();
    // tunnelDevices are the names of the tunnel's TUN devices.
    std::vector<std::string> tunnelDevices();
    // addressesOf lists the IPv4 addresses of `device` as "a.b.c.d/len".
    std::vector<std::string> addressesOf(const std::string& device);
    // deviceFor is the device the kernel would send a packet to
    // `destination` through; empty when there is no route.
    std::string deviceFor(const std::string& destination);

private:
    void remove();

    std::string serverNetns_;
    std::string netns_;
    std::string peer_;
};

// ping sends ICMP echo requests from inside `netns` to `address`, one at a
// time (at most `tries`, each waiting up to `wait`), until one is answered.
// The reason of a failure names what went wrong.
bool ping(const std::string& netns, const std::string& address, std::string& reason, int tries = 3,
          std::chrono::milliseconds wait = 2s);

// connectError is the errno of a TCP connect from inside `netns` to port 9
// of an IPv6 address where nothing listens: ECONNREFUSED when the SYN got
// there and the reset came back, 0 when something listened after all. A
// send timeout bounds a SYN that goes nowhere.
int connectError(const std::string& netns, const std::string& ipv6Address);

} // namespace tavro::e2e

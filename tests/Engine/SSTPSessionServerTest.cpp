// The session against a real SSTP server: SoftEther VPN Server in a network
// namespace made for the test (tests/sstpserver/sstp-test-server), reached
// over a plain blocking TLS connection from inside that namespace. Needs
// root; skips elsewhere.

#include "Engine/SSTPSession.h"
#include "IPv4Checks.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace tavro {
namespace {

using Session = SSTPSession;
using Clock = std::chrono::steady_clock;

const std::string harness = TAVRO_SSTP_TEST_SERVER;
// A server instance of this process's own: runs beside other test runs.
const std::string netnsName = "tavro-eng-" + std::to_string(::getpid()) + "-srv";
const std::string workDir = [] {
    std::string dir = "/tmp/tavro-eng-" + std::to_string(::getpid()) + "-XXXXXX";
    return ::mkdtemp(dir.data()) ? dir : std::string();
}();
const std::string vpnUser = "demo";
const std::string vpnPassword = "Tavro-e2e-Pw-7c1f";

int runHarness(const std::string& command) {
    const std::string line = "SSTP_NETNS=" + netnsName + " SSTP_WORKDIR=" + workDir + " SSTP_USER=" + vpnUser +
                             " " + harness + " " + command;
    // The password goes through the environment, never a command line.
    setenv("SSTP_PASS", vpnPassword.c_str(), 1);
    const int rc = std::system(line.c_str());
    unsetenv("SSTP_PASS");
    return rc;
}

// Runs the calling thread in another network namespace until destroyed.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name) {
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~NetnsScope() {
        if (entered_)
            setns(home_, CLONE_NEWNET);
        if (home_ >= 0)
            close(home_);
    }
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

// A blocking TLS client with a receive timeout, verifying the server
// against the test CA.
class TLSClient {
public:
    bool connect(const std::string& caFile, std::string& error) {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_.get(), caFile.c_str(), nullptr) != 1)
            return error = "cannot load " + caFile, false;
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{.tv_sec = 2, .tv_usec = 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(443);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return error = "TCP connect failed", false;
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        static char serverName[] = "localhost";
        SSL_ctrl(ssl_.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, serverName); // SNI
        SSL_set1_host(ssl_.get(), "localhost");
        if (SSL_connect(ssl_.get()) != 1)
            return error = "TLS handshake failed", false;
        X509* leaf = SSL_get0_peer_certificate(ssl_.get());
        unsigned char* der = nullptr;
        const int len = i2d_X509(leaf, &der);
        leafDER_.assign(der, der + len);
        OPENSSL_free(der);
        return true;
    }

    void write(ByteView b) { ASSERT_EQ(SSL_write(ssl_.get(), b.data(), static_cast<int>(b.size())), int(b.size())); }

    // read returns the bytes of one TLS read; empty on timeout or close.
    Bytes read() {
        Bytes buf(65536);
        const int n = SSL_read(ssl_.get(), buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) {
            closed_ = SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ;
            return {};
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    bool closed() const { return closed_; }
    const Bytes& leafDER() const { return leafDER_; }

    ~TLSClient() {
        ssl_.reset();
        if (fd_ >= 0)
            close(fd_);
    }

private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SSLFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SSLFree> ssl_;
    int fd_ = -1;
    bool closed_ = false;
    Bytes leafDER_;
};

// One call to the server: the session wired to a TLS connection, with every
// event recorded.
struct LiveCall {
    TLSClient tls;
    std::shared_ptr<Session> session;
    std::vector<std::string> logs;
    std::optional<Session::Connected> connected;
    std::optional<std::string> authFailed;
    std::vector<Bytes> ipPackets;
    SSTPReader controlWatch; // the server's control messages, seen by the test
    std::vector<std::uint16_t> controlTypes;
    std::vector<Session::Closing::Wait> closing;

    ::testing::AssertionResult open(const std::string& password) {
        std::string error;
        if (!tls.connect(workDir + "/ca.pem", error))
            return ::testing::AssertionFailure() << error;
        session = std::make_shared<Session>(
            Session::Config{.username = vpnUser, .hashUser = vpnUser, .password = password, .routes = {}, .mtu = 1400},
            tls.leafDER());
        session->onOutput = [this](const Bytes& b) { tls.write(b); };
        session->onEvent = [this](Session::Event e) {
            if (auto* l = std::get_if<Session::Log>(&e))
                logs.push_back(l->text);
            else if (auto* c = std::get_if<Session::Connected>(&e))
                connected = *c;
            else if (auto* f = std::get_if<Session::AuthFailed>(&e))
                authFailed = f->message;
            else if (auto* p = std::get_if<Session::IPPacket>(&e))
                ipPackets.emplace_back(p->packet.begin(), p->packet.end());
            else if (auto* step = std::get_if<Session::Closing>(&e))
                closing.push_back(step->wait);
        };

        tls.write(session->httpRequest("localhost"));
        std::string header;
        Bytes rest;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const Bytes got = tls.read();
            header.append(got.begin(), got.end());
            if (auto end = header.find("\r\n\r\n"); end != std::string::npos) {
                rest.assign(header.begin() + static_cast<std::ptrdiff_t>(end + 4), header.end());
                header.resize(end);
                break;
            }
            if (tls.closed())
                break;
        }
        if (header.rfind("HTTP/1.1 200", 0) != 0)
            return ::testing::AssertionFailure() << "HTTP answer: " << header;
        session->begin();
        deliver(rest);
        return ::testing::AssertionSuccess();
    }

    void deliver(ByteView bytes) {
        controlWatch.feed(bytes);
        while (auto p = controlWatch.next())
            if (p->isControl && p->pkt.size() >= 8)
                controlTypes.push_back(static_cast<std::uint16_t>(p->pkt[4] << 8 | p->pkt[5]));
        session->feed(bytes);
    }

    // pump feeds received bytes until `done` or the deadline.
    template <class Done>
    bool pump(Done done, std::chrono::seconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline || tls.closed())
                return false;
            deliver(tls.read());
        }
        return true;
    }
};

void putChecksum(Bytes& b, std::size_t at, ByteView over) {
    const std::uint16_t c = tavro::test::internetChecksum(over);
    b[at] = static_cast<std::uint8_t>(c >> 8);
    b[at + 1] = static_cast<std::uint8_t>(c & 0xFF);
}

// icmpEcho is an IPv4 ICMP echo request from `src` to `dst`.
Bytes icmpEcho(ByteView src, ByteView dst, std::uint16_t id, std::uint16_t seq) {
    Bytes icmp = {8, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id & 0xFF), std::uint8_t(seq >> 8),
                  std::uint8_t(seq & 0xFF), 't', 'a', 'v', 'r', 'o'};
    putChecksum(icmp, 2, icmp);
    Bytes ip = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0};
    append(ip, src);
    append(ip, dst);
    const std::size_t total = ip.size() + icmp.size();
    ip[2] = std::uint8_t(total >> 8);
    ip[3] = std::uint8_t(total & 0xFF);
    putChecksum(ip, 10, ip);
    append(ip, icmp);
    return ip;
}

bool isEchoReply(ByteView ip, std::uint16_t id, std::uint16_t seq) {
    if (ip.size() < 28 || (ip[0] >> 4) != 4 || ip[9] != 1)
        return false;
    const ByteView icmp = ip.subspan(std::size_t{ip[0] & 0x0Fu} * 4);
    return icmp.size() >= 8 && icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id && (icmp[6] << 8 | icmp[7]) == seq;
}

class RealServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0)
            return;
        started_ = !workDir.empty() && runHarness("start") == 0;
    }
    static void TearDownTestSuite() {
        if (geteuid() == 0)
            runHarness("stop");
        std::error_code ignored;
        std::filesystem::remove_all(workDir, ignored);
    }
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to run an SSTP server in a network namespace";
        ASSERT_TRUE(started_) << "the SSTP test server did not start";
    }
    static inline bool started_ = false;
};

TEST_F(RealServer, LogsInReachesTheNetworkAndDisconnects) {
    NetnsScope ns(netnsName);
    ASSERT_TRUE(ns.entered());

    LiveCall call;
    ASSERT_TRUE(call.open(vpnPassword));
    ASSERT_TRUE(call.pump([&] { return call.connected || call.authFailed; }, std::chrono::seconds(20)))
        << "no IPCP completion; log so far: " << ::testing::PrintToString(call.logs);
    ASSERT_FALSE(call.authFailed) << *call.authFailed;

    const std::vector<std::string> expectedLogs = {"[+] SSTP call connected, negotiating PPP",
                                                   "[+] MS-CHAPv2 response sent as '" + vpnUser + "'",
                                                   "[+] authentication OK"};
    EXPECT_EQ(call.logs, expectedLogs);
    // SecureNAT's defaults: a pool in 192.168.30.0/24, DNS on its virtual host.
    EXPECT_EQ(call.connected->ip.rfind("192.168.30.", 0), 0u) << call.connected->ip;
    EXPECT_EQ(call.connected->dns, std::vector<std::string>{"192.168.30.1"});
    EXPECT_EQ(runHarness("log-grep -q 'Successfully authenticated as user \"" + vpnUser + "\"'"), 0);

    // A ping to the server's virtual host comes back through the tunnel.
    const Bytes mine = *ipv4Bytes(call.connected->ip);
    const Bytes host = *ipv4Bytes(std::string("192.168.30.1"));
    call.tls.write(call.session->encapsulate(icmpEcho(mine, host, 0x7a7a, 1)));
    EXPECT_TRUE(call.pump(
        [&] {
            return std::ranges::any_of(call.ipPackets, [](const Bytes& p) { return isEchoReply(p, 0x7a7a, 1); });
        },
        std::chrono::seconds(10)))
        << "no echo reply among " << call.ipPackets.size() << " packets";

    // A keepalive is answered without disturbing the call.
    call.tls.write(call.session->keepalive(1));

    // Disconnect: the server answers each step at once, the Terminate-Request
    // with its Ack and the Call Disconnect with its Ack, and the call is over.
    call.session->disconnect();
    EXPECT_TRUE(call.pump([&] { return call.closing.size() == 3; }, std::chrono::seconds(10)))
        << ::testing::PrintToString(call.closing.size());
    using Wait = Session::Closing::Wait;
    EXPECT_EQ(call.closing, (std::vector<Wait>{Wait::terminateAck, Wait::disconnectAck, Wait::none}));
    EXPECT_EQ(std::ranges::count(call.controlTypes, SSTPProto::callDisconnectAck), 1);
}

TEST_F(RealServer, WrongPasswordIsRefused) {
    NetnsScope ns(netnsName);
    ASSERT_TRUE(ns.entered());

    LiveCall call;
    ASSERT_TRUE(call.open("not-the-password"));
    ASSERT_TRUE(call.pump([&] { return call.authFailed || call.connected; }, std::chrono::seconds(20)));
    ASSERT_TRUE(call.authFailed);
    EXPECT_EQ(call.authFailed->rfind("authentication failed: E=691", 0), 0u) << *call.authFailed;
    EXPECT_EQ(call.logs.back(), "[+] MS-CHAPv2 response sent as '" + vpnUser + "'");
    // The session ended the call with its Call Abort: nothing more is
    // answered, and the server's log tells the session went.
    call.session->disconnect();
    EXPECT_EQ(call.closing, std::vector<Session::Closing::Wait>{Session::Closing::Wait::none});
}

} // namespace
} // namespace tavro

// The provider's TLS connection against a real TLS server on loopback: the
// three certificate modes, the HTTP handshake as the server's bytes arrive,
// and the crypto binding over the certificate actually presented.

#include "platform/base/AsioScheduler.h"
#include "platform/transport/TLSConnection.h"

#include "CaseName.h"
#include "Engine/Crypto.h"
#include "FakeTunnelPlatform.h"
#include "Shared/AppGroup.h"
#include "FakeProxy.h"
#include "TestTLSServer.h"
#include "TinyProxy.h"
#include "Tunnel/PacketTunnelProvider.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::TestIdentity;
using test::TestPKI;
using test::TestTLSServer;

// The test's PKI: "system" trusts root A (through SSL_CERT_FILE); root B is
// known to nobody but the profiles that pin it.
struct PKI {
    TestIdentity rootA = TestPKI::makeCA("Tavro Test Root A");
    TestIdentity rootB = TestPKI::makeCA("Tavro Test Root B");
    TestIdentity leafA = TestPKI::issue(&rootA, "localhost", {"localhost", "127.0.0.1"});
    TestIdentity leafB = TestPKI::issue(&rootB, "localhost", {"localhost", "127.0.0.1"});
    TestIdentity otherHostA = TestPKI::issue(&rootA, "elsewhere.example", {"elsewhere.example"});
    TestIdentity otherHostB = TestPKI::issue(&rootB, "elsewhere.example", {"elsewhere.example"});
    TestIdentity selfSigned = TestPKI::issue(nullptr, "localhost", {"localhost"});
    std::string trustFile;

    PKI() {
        trustFile = (std::filesystem::temp_directory_path() / ("tavro-roots-" + std::to_string(getpid()) + ".pem"));
        TestPKI::writePEM(trustFile, {rootA});
        setenv("SSL_CERT_FILE", trustFile.c_str(), 1);
        setenv("SSL_CERT_DIR", "/nonexistent", 1); // only root A counts as a system root here
    }
    ~PKI() { std::filesystem::remove(trustFile); }
};

PKI& pki() {
    static PKI p;
    return p;
}

// --- the connection alone ---

struct Outcome {
    std::optional<Connection::State> final;
    std::optional<TunnelError> error;
    Bytes leaf;
    std::optional<std::string> rejection;
    std::string httpAnswer;
};

Outcome connectOnce(TestTLSServer& server, const std::string& host, TLSPolicy policy) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    TLSConnectionFactory factory(strand);
    Outcome out;
    policy.verified = [&](const Bytes& leaf, std::optional<std::string> rejection) {
        out.leaf = leaf;
        out.rejection = std::move(rejection);
    };
    auto conn = factory.make(host, server.port(), std::move(policy));
    conn->start([&](Connection::State s, std::optional<TunnelError> e) {
        if (s == Connection::State::failed) {
            out.final = s;
            out.error = e;
        } else if (s == Connection::State::ready) {
            out.final = s;
            const std::string req = "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n"
                                    "Host: x\r\n\r\n";
            conn->send(Bytes(req.begin(), req.end()));
            conn->receive(65536, [&](ByteView b, bool, std::optional<TunnelError>) {
                out.httpAnswer.assign(b.begin(), b.end());
            });
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(out.final == Connection::State::failed || !out.httpAnswer.empty()))
        io.run_for(20ms);
    conn->cancel();
    io.run_for(50ms);
    return out;
}

struct ModeCase {
    std::string name;
    TestIdentity PKI::*leaf;
    std::string host;
    bool pinB;
    bool insecure;
    std::string rejection; // empty: accepted
    friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class CertificateModes : public testing::TestWithParam<ModeCase> {};

TEST_P(CertificateModes, DecideInTheHandshake) {
    const ModeCase& c = GetParam();
    TestTLSServer server({.leaf = pki().*c.leaf, .chain = {}, .peer = {}, .splits = {}});
    TLSPolicy policy;
    if (c.pinB)
        policy.caCerts = {pki().rootB.der()};
    policy.insecureTLS = c.insecure;
    const Outcome out = connectOnce(server, c.host, std::move(policy));
    EXPECT_EQ(out.leaf, (pki().*c.leaf).der()) << "the leaf is captured in every mode";
    if (c.rejection.empty()) {
        EXPECT_EQ(out.final, Connection::State::ready) << (out.error ? out.error->description : "");
        EXPECT_FALSE(out.rejection);
        EXPECT_EQ(out.httpAnswer.rfind("HTTP/1.1 200 OK", 0), 0u);
    } else {
        EXPECT_EQ(out.final, Connection::State::failed);
        ASSERT_TRUE(out.rejection);
        EXPECT_EQ(*out.rejection, c.rejection);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Server, CertificateModes,
    testing::Values(
        ModeCase{"SystemTrusted", &PKI::leafA, "localhost", false, false, ""},
        ModeCase{"SystemTrustedByAddress", &PKI::leafA, "127.0.0.1", false, false, ""},
        ModeCase{"SystemUnknownRoot", &PKI::leafB, "localhost", false, false, "unable to get local issuer certificate"},
        ModeCase{"SystemSelfSigned", &PKI::selfSigned, "localhost", false, false, "self-signed certificate"},
        ModeCase{"SystemWrongHost", &PKI::otherHostA, "localhost", false, false, "hostname mismatch"},
        ModeCase{"PinnedEvenWhenInsecure", &PKI::leafB, "localhost", true, true, ""},
        ModeCase{"PinnedRejectsSystemRoot", &PKI::leafA, "localhost", true, false,
                 "unable to get local issuer certificate"},
        ModeCase{"PinnedChecksHost", &PKI::otherHostB, "localhost", true, false, "hostname mismatch"},
        ModeCase{"InsecureSelfSigned", &PKI::selfSigned, "localhost", false, true, ""},
        ModeCase{"InsecureAnyHost", &PKI::otherHostA, "localhost", false, true, ""}),
    test::CaseName{});

TEST(TLSConnection, RefusedPortFailsWithPOSIXError) {
    std::uint16_t closedPort = 0;
    {
        TestTLSServer s({.leaf = pki().leafA, .chain = {}, .peer = {}, .splits = {}});
        closedPort = s.port();
    }
    asio::io_context io;
    TLSConnectionFactory factory(asio::make_strand(io));
    std::optional<TunnelError> error;
    auto conn = factory.make("127.0.0.1", closedPort, {});
    conn->start([&](Connection::State s, std::optional<TunnelError> e) {
        if (s == Connection::State::failed)
            error = e;
    });
    for (int i = 0; i < 100 && !error; ++i)
        io.run_for(20ms);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "POSIX");
    EXPECT_EQ(error->code, ECONNREFUSED);
}

// runFor runs `io` for `d`, also after it ran out of work (answers may
// come from other threads).
void runFor(asio::io_context& io, std::chrono::milliseconds d) {
    io.restart();
    if (io.run_for(d) == 0)
        std::this_thread::sleep_for(d);
}

// An empty server name is no name: never a lookup (which would answer with
// this host) and never a certificate check against nothing, in any mode.
TEST(TLSConnection, AnEmptyHostFailsWithoutAConnection) {
    struct Case {
        const char* name;
        bool pinB;
        bool insecure;
    };
    for (const Case c : {Case{"system", false, false}, Case{"pinned", true, false}, Case{"insecure", false, true}}) {
        TestTLSServer server({.leaf = pki().otherHostA, .chain = {}, .peer = {}, .splits = {}});
        TLSPolicy policy;
        if (c.pinB)
            policy.caCerts = {pki().rootB.der()};
        policy.insecureTLS = c.insecure;
        bool verified = false;
        asio::io_context io;
        TLSConnectionFactory factory(asio::make_strand(io));
        policy.verified = [&](const Bytes&, std::optional<std::string>) { verified = true; };
        auto conn = factory.make("", server.port(), std::move(policy));
        std::vector<Connection::State> states;
        std::optional<TunnelError> error;
        conn->start([&](Connection::State s, std::optional<TunnelError> e) {
            states.push_back(s);
            error = e;
        });
        EXPECT_TRUE(states.empty()) << c.name << ": never inside start";
        for (int i = 0; i < 100 && states.empty(); ++i)
            runFor(io, 10ms);
        ASSERT_EQ(states, std::vector{Connection::State::failed}) << c.name;
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "DNS");
        EXPECT_EQ(error->description, "no server name is given");
        EXPECT_FALSE(verified);
        EXPECT_FALSE(conn->peerAddress());
        server.stop();
        EXPECT_EQ(server.handshakes(), 0) << c.name;
    }
}

// Every connection of a factory shares one context per trust policy, and
// the name each one checks stays its own.
TEST(TLSConnection, SharedContextsKeepEachConnectionsHostCheck) {
    asio::io_context io;
    auto contexts = std::make_shared<TLSContexts>();
    TLSConnectionFactory factory(asio::make_strand(io), 0, contexts);
    const auto outcome = [&](const TestIdentity& leaf, const std::string& host, bool pinB) {
        TestTLSServer server({.leaf = leaf, .chain = {}, .peer = {}, .splits = {}});
        TLSPolicy policy;
        if (pinB)
            policy.caCerts = {pki().rootB.der()};
        std::optional<std::string> rejection;
        std::optional<Connection::State> final;
        policy.verified = [&](const Bytes&, std::optional<std::string> r) { rejection = std::move(r); };
        auto conn = factory.make(host, server.port(), std::move(policy));
        conn->start([&](Connection::State s, std::optional<TunnelError>) {
            if (s == Connection::State::ready || s == Connection::State::failed)
                final = s;
        });
        for (int i = 0; i < 500 && !final; ++i)
            runFor(io, 10ms);
        conn->cancel();
        runFor(io, 20ms);
        return std::make_pair(final, rejection.value_or(""));
    };
    using R = std::pair<std::optional<Connection::State>, std::string>;
    EXPECT_EQ(outcome(pki().leafA, "localhost", false), (R{Connection::State::ready, ""}));
    EXPECT_EQ(outcome(pki().otherHostA, "localhost", false), (R{Connection::State::failed, "hostname mismatch"}));
    EXPECT_EQ(outcome(pki().leafA, "127.0.0.1", false), (R{Connection::State::ready, ""}));
    EXPECT_EQ(outcome(pki().leafB, "localhost", true), (R{Connection::State::ready, ""}));
    EXPECT_EQ(outcome(pki().otherHostB, "localhost", true), (R{Connection::State::failed, "hostname mismatch"}));
    EXPECT_EQ(outcome(pki().leafA, "localhost", true),
              (R{Connection::State::failed, "unable to get local issuer certificate"}));
    EXPECT_EQ(contexts->size(), 2u) << "one for the system's roots, one for the pinned root";

    TLSPolicy other;
    other.caCerts = {pki().rootA.der()};
    const auto a = contexts->contextFor(other);
    ASSERT_TRUE(a);
    EXPECT_EQ(*contexts->contextFor(other), *a) << "the same set, the same context";
    other.caCerts = {pki().rootA.der(), pki().rootB.der()};
    EXPECT_NE(*contexts->contextFor(other), *a) << "another set, another context";
    TLSPolicy insecure;
    insecure.insecureTLS = true;
    EXPECT_NE(*contexts->contextFor(insecure), *contexts->contextFor(TLSPolicy{}));
}

TEST(TLSContexts, KeepsTheMostRecentlyUsed) {
    TLSContexts contexts(2);
    TLSPolicy system;
    TLSPolicy pinnedA;
    pinnedA.caCerts = {pki().rootA.der()};
    TLSPolicy pinnedB;
    pinnedB.caCerts = {pki().rootB.der()};
    const auto first = *contexts.contextFor(pinnedA);
    contexts.contextFor(system);
    contexts.contextFor(pinnedA); // now the most recent
    contexts.contextFor(pinnedB); // drops the system's
    EXPECT_EQ(contexts.size(), 2u);
    EXPECT_EQ(*contexts.contextFor(pinnedA), first);
}

// One uid's lookups that never answer do not touch another uid's
// connection to an address, nor its own: literals are never looked up.
TEST(TLSConnection, AnotherUidsStuckLookupsDelayNoAddressConnection) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    auto lookups = std::make_shared<NameLookups>(NameLookupLimits{.perOwner = 2, .total = 4, .timeout = 600s},
                                                 [&](const std::string&) {
                                                     std::unique_lock lock(mutex);
                                                     cv.wait(lock, [&] { return open; });
                                                     return LookupAnswer{};
                                                 });
    TestTLSServer server({.leaf = pki().leafA, .chain = {}, .peer = {}, .splits = {}});
    asio::io_context io;
    auto contexts = std::make_shared<TLSContexts>();
    TLSConnectionFactory hostile(asio::make_strand(io), 1000, contexts, lookups);
    TLSConnectionFactory other(asio::make_strand(io), 1001, contexts, lookups);
    std::vector<std::shared_ptr<Connection>> flood;
    int refused = 0;
    for (int i = 0; i < 8; ++i) {
        flood.push_back(hostile.make("never" + std::to_string(i) + ".invalid", 443, {}));
        flood.back()->start([&](Connection::State s, std::optional<TunnelError>) { refused += s == Connection::State::failed; });
    }
    for (int i = 0; i < 100 && refused < 6; ++i)
        runFor(io, 10ms);
    EXPECT_EQ(refused, 6) << "beyond its share of 2, each failed at once";

    for (const auto& [factory, name] : {std::pair{&other, "other uid"}, std::pair{&hostile, "hostile uid"}}) {
        std::optional<Connection::State> final;
        auto conn = factory->make("127.0.0.1", server.port(), {});
        conn->start([&](Connection::State s, std::optional<TunnelError>) {
            if (s == Connection::State::ready || s == Connection::State::failed)
                final = s;
        });
        for (int i = 0; i < 500 && !final; ++i)
            runFor(io, 10ms);
        EXPECT_EQ(final, Connection::State::ready) << name;
        conn->cancel();
    }
    for (auto& c : flood)
        c->cancel();
    {
        const std::lock_guard lock(mutex);
        open = true;
    }
    cv.notify_all();
    for (int i = 0; i < 500 && lookups->underWay(1000) > 0; ++i)
        runFor(io, 10ms);
    EXPECT_EQ(lookups->underWay(1000), 0u);
}

// A reconnect whose lookup cannot leave (a block of traffic outside the
// tunnel) reaches what an earlier attempt reached, past beforeConnect;
// without such endpoints the lookup's failure stands.
TEST(TLSConnection, AFailedLookupFallsBackToTheEndpointsGiven) {
    auto lookups = std::make_shared<NameLookups>(NameLookupLimits{}, [](const std::string&) {
        return LookupAnswer{{}, TunnelError{"DNS", EAI_AGAIN, "Temporary failure in name resolution"}};
    });
    TestTLSServer server({.leaf = pki().otherHostA, .chain = {}, .peer = {}, .splits = {}});
    for (const bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "with fallback" : "without");
        asio::io_context io;
        TLSConnectionFactory factory(asio::make_strand(io), 0, nullptr, lookups);
        TLSPolicy policy;
        policy.insecureTLS = true;
        if (fallback)
            policy.fallbackEndpoints = {{"vpn.example", 1}, {"127.0.0.1", server.port()}};
        std::vector<LinkEndpoint> admitted;
        policy.beforeConnect = [&](const std::vector<LinkEndpoint>& e) -> std::optional<std::string> {
            admitted = e;
            return std::nullopt;
        };
        auto conn = factory.make("vpn.example", server.port(), std::move(policy));
        std::optional<Connection::State> final;
        std::optional<TunnelError> error;
        conn->start([&](Connection::State s, std::optional<TunnelError> e) {
            if (s == Connection::State::ready || s == Connection::State::failed) {
                final = s;
                error = e;
            }
        });
        for (int i = 0; i < 500 && !final; ++i)
            runFor(io, 10ms);
        if (fallback) {
            EXPECT_EQ(final, Connection::State::ready) << (error ? error->description : "");
            EXPECT_EQ(admitted, (std::vector<LinkEndpoint>{{"127.0.0.1", server.port()}}));
        } else {
            EXPECT_EQ(final, Connection::State::failed);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, EAI_AGAIN);
            EXPECT_TRUE(admitted.empty());
        }
        conn->cancel();
        runFor(io, 10ms);
    }
}

// The provider cancels a connection from inside the connection's own state
// handler (its failure path); the handler, and what it holds, must live
// until it returns.
TEST(TLSConnection, CancelFromInsideTheStateHandler) {
    std::uint16_t closedPort = 0;
    {
        TestTLSServer s({.leaf = pki().leafA, .chain = {}, .peer = {}, .splits = {}});
        closedPort = s.port();
    }
    asio::io_context io;
    TLSConnectionFactory factory(asio::make_strand(io));
    std::shared_ptr<Connection> conn = factory.make("127.0.0.1", closedPort, {});
    std::string seen;
    const std::string held(256, 'x'); // on the heap, inside the handler
    conn->start([&, held](Connection::State s, std::optional<TunnelError>) {
        if (s != Connection::State::failed)
            return;
        conn->cancel();
        seen = held;
    });
    for (int i = 0; i < 100 && seen.empty(); ++i)
        io.run_for(20ms);
    EXPECT_EQ(seen, held);
}

// While TCP cannot keep up, what the system sends into the tunnel is
// dropped beyond a small queue instead of piling up in the service.
TEST(TLSConnection, SendQueueIsBounded) {
    TestTLSServer server({.leaf = pki().leafA, .chain = {}, .peer = {}, .splits = {}});
    asio::io_context io;
    TLSConnectionFactory factory(asio::make_strand(io));
    TLSPolicy insecure;
    insecure.insecureTLS = true;
    auto conn = factory.make("127.0.0.1", server.port(), insecure);
    constexpr std::size_t packet = 16 * 1024, packets = 2048; // 32 MiB in one burst
    bool sent = false;
    conn->start([&](Connection::State s, std::optional<TunnelError>) {
        if (s != Connection::State::ready)
            return;
        for (std::size_t i = 0; i < packets; ++i)
            conn->send(Bytes(packet, 0x5A));
        sent = true;
    });
    // Until the server has read everything that was queued; the guard keeps
    // run_for waiting its full slice once the writes are done.
    auto busy = asio::make_work_guard(io);
    std::size_t last = 0;
    int quiet = 0;
    for (int i = 0; i < 500 && quiet < 10; ++i) {
        io.run_for(20ms);
        const std::size_t now = server.bytesReceived();
        quiet = sent && now == last ? quiet + 1 : 0;
        last = now;
    }
    ASSERT_TRUE(sent);
    EXPECT_GT(last, 0u);
    EXPECT_LT(last, packet * packets / 8) << "a burst far beyond the queue's bound must not all be sent";
    conn->cancel();
    io.run_for(50ms);
}

// Sends of one task go out together, and those made while a write is under
// way go with the next: across all of that, every packet arrives once and in
// the order it was sent, and the goodbye ends with close_notify. Also when
// the server asks for a key update in the middle (the client answers with
// its own before its next packet), when the client moves to new keys every
// few records on its own, over TLS 1.2, and when a TLS 1.2 server
// renegotiates while packets are being sent (they wait for its new keys).
struct GatheredCase {
    const char* name;
    bool serverAsksKeyUpdate;
    std::uint64_t recordsPerKey;
    int maxVersion;
    int clientKeyUpdates; // at least
    bool renegotiate = false; // packets go once the answer, behind the server's HelloRequest, is read
};

class GatheredSends : public testing::TestWithParam<GatheredCase> {};

TEST_P(GatheredSends, KeepTheirOrder) {
    const GatheredCase& c = GetParam();
    TestTLSServer server({.leaf = pki().leafA,
                          .chain = {},
                          .peer = {},
                          .splits = {},
                          .keyUpdate = c.serverAsksKeyUpdate,
                          .renegotiate = c.renegotiate,
                          .maxVersion = c.maxVersion});
    asio::io_context io;
    auto strand = asio::make_strand(io);
    TLSConnectionFactory factory(strand);
    factory.setRecordsPerKey(c.recordsPerKey);
    TLSPolicy insecure;
    insecure.insecureTLS = true;
    auto conn = factory.make("127.0.0.1", server.port(), insecure);
    constexpr int turns = 20, perTurn = 50; // about 200 KB, within the send queue's bound
    std::vector<Bytes> datagrams;
    std::size_t total = 0;
    for (int t = 0; t < turns; ++t)
        for (int i = 0; i < perTurn; ++i) {
            Bytes d(150 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
            d[0] = 0x45;
            d[1] = static_cast<std::uint8_t>(t);
            datagrams.push_back(d);
            total += d.size() + 8;
        }
    const std::string request = "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n\r\n";
    total += request.size();
    auto sendTurns = [&] {
        for (int t = 0; t < turns; ++t)
            asio::post(strand, [&, t] {
                for (int i = 0; i < perTurn; ++i)
                    conn->send(sstpData(pppFrame(SSTPProto::pppIP, datagrams[static_cast<std::size_t>(t * perTurn + i)])));
            });
    };
    std::size_t answered = 0;
    std::function<void()> readOn = [&] {
        conn->receive(65536, [&](ByteView bytes, bool end, std::optional<TunnelError> error) {
            if (c.renegotiate && answered == 0 && !bytes.empty())
                sendTurns();
            answered += bytes.size();
            if (!end && !error)
                readOn();
        });
    };
    conn->start([&](Connection::State s, std::optional<TunnelError>) {
        if (s != Connection::State::ready)
            return;
        readOn();
        conn->send(Bytes(request.begin(), request.end()));
        if (!c.renegotiate)
            sendTurns();
    });
    // The guard keeps run_for waiting its full slice once the writes are done.
    auto busy = asio::make_work_guard(io);
    for (int i = 0; i < 500 && server.bytesReceived() < total; ++i)
        io.run_for(20ms);
    EXPECT_EQ(server.bytesReceived(), total);
    EXPECT_GT(answered, 0u) << "the server's answer was read";
    busy.reset();
    conn->cancel();
    for (int i = 0; i < 100 && server.closeNotifies() == 0; ++i)
        io.run_for(20ms);
    server.stop();
    ASSERT_EQ(server.peers().size(), 1u);
    EXPECT_EQ(server.peers()[0]->datagrams(), datagrams);
    EXPECT_GE(server.keyUpdatesReceived(), c.clientKeyUpdates);
    EXPECT_EQ(server.renegotiations(), c.renegotiate ? 1 : 0);
    EXPECT_EQ(server.closeNotifies(), 1);
}

constexpr auto everyRecords = TLSConnectionFactory::defaultRecordsPerKey;
INSTANTIATE_TEST_SUITE_P(TLSConnection, GatheredSends,
                         testing::Values(GatheredCase{"Plain", false, everyRecords, 0, 0},
                                         GatheredCase{"AcrossAKeyUpdate", true, everyRecords, 0, 1},
                                         GatheredCase{"WithNewKeysEveryFewRecords", false, 3, 0, 4},
                                         GatheredCase{"BothKindsOfKeyUpdate", true, 3, 0, 5},
                                         GatheredCase{"OverTLS12", false, everyRecords, TLS1_2_VERSION, 0},
                                         GatheredCase{"AcrossARenegotiation", false, everyRecords, TLS1_2_VERSION, 0,
                                                      true}),
                         [](const testing::TestParamInfo<GatheredCase>& param) { return param.param.name; });

// --- reads ---

// What one read handed over.
struct Delivery {
    Bytes bytes;
    bool end = false;
    bool error = false;
};

// readsOfAnswer connects to `server` and sends the HTTP request; once the
// whole answer (and the end, if the server ends) lies in the client's
// socket, it reads with `maxBytes` until `expected` bytes or the end came.
std::vector<Delivery> readsOfAnswer(TestTLSServer& server, std::size_t maxBytes, std::size_t expected) {
    asio::io_context io;
    TLSConnectionFactory factory(asio::make_strand(io));
    TLSPolicy insecure;
    insecure.insecureTLS = true;
    auto conn = factory.make("127.0.0.1", server.port(), insecure);
    bool failed = false;
    conn->start([&](Connection::State s, std::optional<TunnelError>) {
        if (s == Connection::State::failed)
            failed = true;
        if (s != Connection::State::ready)
            return;
        const std::string request = "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n\r\n";
        conn->send(Bytes(request.begin(), request.end()));
    });
    auto busy = asio::make_work_guard(io);
    for (int i = 0; i < 500 && !failed && server.answersArrived() == 0; ++i)
        io.run_for(20ms);
    std::vector<Delivery> got;
    if (server.answersArrived() == 0)
        return got;
    std::size_t total = 0;
    bool over = false;
    std::function<void()> readOn = [&] {
        conn->receive(maxBytes, [&](ByteView bytes, bool end, std::optional<TunnelError> error) {
            got.push_back({Bytes(bytes.begin(), bytes.end()), end, error.has_value()});
            total += bytes.size();
            over = end || error || total >= expected;
            if (!over)
                readOn();
        });
    };
    readOn();
    for (int i = 0; i < 500 && !over; ++i)
        io.run_for(20ms);
    busy.reset();
    conn->cancel();
    io.run_for(50ms);
    return got;
}

struct ArrivedCase {
    std::string name;
    std::size_t answerSize;
    std::vector<std::size_t> splits; // each piece is a record of its own (larger ones are split further)
    std::size_t maxBytes;
    bool ends;        // the server ends the stream right after the answer
    bool closeNotify; // and says so in TLS first
    std::vector<std::size_t> reads; // the sizes the reads deliver, in order
    friend void PrintTo(const ArrivedCase& c, std::ostream* os) { *os << c.name; }
};

class ArrivedRecords : public testing::TestWithParam<ArrivedCase> {};

// Records that arrived before the read go out together, up to the read's
// size and byte-exact; a lone record goes out alone, without waiting for
// another; an end after records comes with the last of their bytes.
TEST_P(ArrivedRecords, AreDeliveredTogether) {
    const ArrivedCase& c = GetParam();
    std::string answer(c.answerSize, '\0');
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<char>((i * 7 + i / 251) % 256);
    test::SSTPPeer::Options peer;
    peer.httpAnswer = answer;
    TestTLSServer server({.leaf = pki().leafA,
                          .chain = {},
                          .peer = peer,
                          .splits = c.splits,
                          .splitPause = 0ms,
                          .endAfterAnswer = c.ends,
                          .closeNotify = c.closeNotify});
    const std::vector<Delivery> got = readsOfAnswer(server, c.maxBytes, answer.size());
    ASSERT_FALSE(got.empty()) << "the answer never arrived or was never delivered";
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const Delivery& d : got) {
        sizes.push_back(d.bytes.size());
        joined.append(d.bytes.begin(), d.bytes.end());
        EXPECT_FALSE(d.error);
    }
    EXPECT_EQ(sizes, c.reads);
    EXPECT_TRUE(joined == answer) << "the delivered bytes differ from those sent";
    for (std::size_t i = 0; i + 1 < got.size(); ++i)
        EXPECT_FALSE(got[i].end) << "the end came before the last bytes";
    EXPECT_EQ(got.back().end, c.ends);
}

INSTANTIATE_TEST_SUITE_P(
    TLSConnection, ArrivedRecords,
    testing::Values(
        ArrivedCase{"SeveralRecordsInOneRead", 60'000, {100, 5'000, 5'100, 20'000}, 256 * 1024, false, true, {60'000}},
        ArrivedCase{"BoundedByTheReadSize", 60'000, {100, 5'000, 5'100, 20'000}, 25'000, false, true,
                    {25'000, 25'000, 10'000}},
        ArrivedCase{"ALoneSmallRecord", 19, {}, 256 * 1024, false, true, {19}},
        ArrivedCase{"EndAfterRecords", 50'000, {3'000}, 256 * 1024, true, true, {50'000}},
        ArrivedCase{"TruncationAfterRecords", 50'000, {3'000}, 256 * 1024, true, false, {50'000}}),
    test::CaseName{});

// --- the provider over real TLS ---

// A provider on a real Asio queue with a real TLS connection; network
// settings, packets and the path are fakes (they are not what is tested).
struct LiveProvider {
    asio::io_context io;
    std::shared_ptr<AsioScheduler> queue = std::make_shared<AsioScheduler>(io);
    std::shared_ptr<test::RecordingSystemLog> systemLog = std::make_shared<test::RecordingSystemLog>();
    std::shared_ptr<test::FakeSettings> settings = std::make_shared<test::FakeSettings>(*queue);
    std::shared_ptr<PacketTunnelProvider> provider;
    std::vector<std::optional<TunnelError>> answers;

    explicit LiveProvider(std::function<void(TLSConnectionFactory&)> tune = {}) {
        ProviderEnvironment env;
        env.queue = queue;
        env.systemLog = systemLog;
        auto connections = std::make_shared<TLSConnectionFactory>(queue->executor());
        if (tune)
            tune(*connections);
        env.connections = connections;
        env.settings = settings;
        env.packetFlow = std::make_shared<test::FakePacketFlow>();
        env.pathMonitor = std::make_shared<test::FakePathMonitor>();
        provider = PacketTunnelProvider::create(std::move(env));
    }

    // start runs the provider until the start is answered or `limit` passes.
    void start(nlohmann::json config, std::chrono::seconds limit = 10s) {
        provider->startTunnel(config, [this](std::optional<TunnelError> e) { answers.push_back(e); });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (answers.empty() && std::chrono::steady_clock::now() < deadline)
            io.run_for(20ms);
    }

    // begin starts the run without waiting for its answer.
    void begin(nlohmann::json config) {
        provider->startTunnel(config, [this](std::optional<TunnelError> e) { answers.push_back(e); });
    }

    // runUntilLogged runs until a log message contains `text`.
    bool runUntilLogged(const std::string& text, std::chrono::seconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::ranges::any_of(systemLog->snapshot(), [&](const std::string& l) { return l.find(text) != std::string::npos; }))
                return true;
            io.run_for(20ms);
        }
        return false;
    }

    void stop() {
        bool done = false;
        provider->stopTunnel(1, [&] { done = true; });
        for (int i = 0; i < 200 && !done; ++i)
            io.run_for(10ms);
        io.run_for(100ms); // let the connection say goodbye
    }

    std::vector<std::string> log() { return systemLog->snapshot(); }
};

nlohmann::json profile(std::uint16_t port) {
    return {{"server", "localhost"}, {"port", port},        {"username", "alice"},
            {"password", "secret"},  {"holdtime", 0},       {"routes", {"10.0.0.0/8"}}};
}

test::SSTPPeer::Options peerFor(const TestIdentity& leaf, std::string httpAnswer = "HTTP/1.1 200 OK\r\n\r\n") {
    test::SSTPPeer::Options o;
    o.hashUser = "alice";
    o.password = "secret";
    o.httpAnswer = std::move(httpAnswer);
    o.certDER = leaf.der();
    return o;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::ranges::any_of(lines, [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(ProviderOverTLS, InsecureModeLogsInWithTheBindingOfThePresentedCertificate) {
    TestTLSServer server({.leaf = pki().selfSigned, .chain = {}, .peer = peerFor(pki().selfSigned), .splits = {}});
    LiveProvider live;
    auto config = profile(server.port());
    config["insecureTLS"] = true;
    live.start(config);
    ASSERT_EQ(live.answers.size(), 1u);
    EXPECT_FALSE(live.answers[0]) << live.answers[0]->description;
    live.stop();
    server.stop();

    const Bytes digest = Crypto::sha256(pki().selfSigned.der());
    static constexpr char hex[] = "0123456789abcdef";
    std::string fingerprint;
    for (int i = 0; i < 8; ++i)
        fingerprint += std::string{hex[digest[static_cast<std::size_t>(i)] >> 4], hex[digest[static_cast<std::size_t>(i)] & 15]};
    const auto log = live.log();
    EXPECT_TRUE(contains(log, "[+] TLS established, cert sha256 " + fingerprint));
    EXPECT_TRUE(contains(log, "[+] SSTP HTTP handshake OK"));
    ASSERT_EQ(server.peers().size(), 1u);
    EXPECT_TRUE(server.peers()[0]->callConnectedValid()) << "the MAC must cover the certificate presented";
    EXPECT_TRUE(server.peers()[0]->disconnectSeen()) << "stop says goodbye before closing";
    EXPECT_EQ(server.requests()[0].rfind("SSTP_DUPLEX_POST ", 0), 0u);
    EXPECT_NE(server.requests()[0].find("\r\nHost: localhost\r\n"), std::string::npos);
}

struct RefusalCase {
    std::string name;
    TestIdentity PKI::*leaf;
    bool pinB;
    bool insecure;
    std::string error;
    friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class ProviderRefusesCertificate : public testing::TestWithParam<RefusalCase> {};

TEST_P(ProviderRefusesCertificate, EndsTheRunWithoutRetry) {
    const RefusalCase& c = GetParam();
    TestTLSServer server({.leaf = pki().*c.leaf, .chain = {}, .peer = peerFor(pki().*c.leaf), .splits = {}});
    LiveProvider live;
    auto config = profile(server.port());
    config["insecureTLS"] = c.insecure;
    if (c.pinB)
        config["caCerts"] = nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(pki().rootB.der()))});
    live.start(config);
    ASSERT_EQ(live.answers.size(), 1u);
    ASSERT_TRUE(live.answers[0]);
    EXPECT_EQ(live.answers[0]->description, c.error);
    const auto log = live.log();
    EXPECT_FALSE(contains(log, "retrying"));
    EXPECT_EQ(log.back(), "[x] " + c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ProviderRefusesCertificate,
    testing::Values(RefusalCase{"SystemUntrusted", &PKI::selfSigned, false, false,
                                "server certificate is not trusted (self-signed certificate); for a self-signed "
                                "server turn on \"Skip certificate check\""},
                    RefusalCase{"PinnedOtherRoot", &PKI::leafA, true, true,
                                "server certificate is not issued by the profile's CA (unable to get local issuer "
                                "certificate); the server or the CA in the profile was changed"}),
    test::CaseName{});

// "server": "" is accepted and fails as a connection error; no byte of the
// login reaches a listener on this host, even with every check off.
TEST(ProviderOverTLS, AnEmptyServerFailsAsAConnectionErrorWithoutConnecting) {
    TestTLSServer server({.leaf = pki().otherHostA, .chain = {}, .peer = peerFor(pki().otherHostA), .splits = {}});
    for (const bool insecure : {false, true}) {
        LiveProvider live;
        auto config = profile(server.port());
        config["server"] = "";
        config["insecureTLS"] = insecure;
        live.provider->startTunnel(config, [&](std::optional<TunnelError> e) { live.answers.push_back(e); });
        EXPECT_TRUE(live.runUntilLogged("no server name is given")) << testing::PrintToString(live.log());
        live.stop();
    }
    server.stop();
    EXPECT_EQ(server.handshakes(), 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST(ProviderOverTLS, SystemModeTrustsTheSystemRoots) {
    TestTLSServer server({.leaf = pki().leafA, .chain = {}, .peer = peerFor(pki().leafA), .splits = {}});
    LiveProvider live;
    live.start(profile(server.port()));
    ASSERT_EQ(live.answers.size(), 1u);
    EXPECT_FALSE(live.answers[0]) << live.answers[0]->description;
    live.stop();
}

TEST(ProviderOverTLS, PinnedModeReachesTunnelUp) {
    TestTLSServer server({.leaf = pki().leafB, .chain = {}, .peer = peerFor(pki().leafB), .splits = {}});
    LiveProvider live;
    auto config = profile(server.port());
    config["insecureTLS"] = true;
    config["caCerts"] = nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(pki().rootB.der()))});
    live.start(config);
    ASSERT_EQ(live.answers.size(), 1u);
    EXPECT_FALSE(live.answers[0]) << live.answers[0]->description;
    EXPECT_TRUE(contains(live.log(), "[*] server certificate must be issued by Tavro Test Root B"));
    live.stop();
}

struct HTTPCase {
    std::string name;
    std::string answer;
    std::vector<std::size_t> splits;
    bool accepted;
    bool packetWithHeader = false;
    friend void PrintTo(const HTTPCase& c, std::ostream* os) { *os << c.name; }
};

class ProviderHTTPHandshake : public testing::TestWithParam<HTTPCase> {};

TEST_P(ProviderHTTPHandshake, ReadsTheAnswerAsItArrives) {
    const HTTPCase& c = GetParam();
    TestTLSServer server({.leaf = pki().leafA, .chain = {}, .peer = peerFor(pki().leafA, c.answer), .splits = c.splits});
    LiveProvider live;
    if (c.accepted) {
        live.start(profile(server.port()));
        ASSERT_EQ(live.answers.size(), 1u);
        EXPECT_FALSE(live.answers[0]) << live.answers[0]->description;
    } else {
        live.provider->startTunnel(profile(server.port()), [&](std::optional<TunnelError> e) { live.answers.push_back(e); });
        EXPECT_TRUE(live.runUntilLogged("[!] connect failed (SSTP HTTP handshake failed); retrying"));
        EXPECT_FALSE(contains(live.log(), "[+] SSTP HTTP handshake OK"));
    }
    live.stop();
    server.stop();
    if (c.packetWithHeader) {
        EXPECT_EQ(server.peers()[0]->controlTypes().at(1), SSTPProto::echoResponse)
            << "the packet that came with the header was handled right after the call request";
    }
}

const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, ProviderHTTPHandshake,
    testing::Values(HTTPCase{"OK", "HTTP/1.1 200 OK\r\n\r\n", {}, true},
                    HTTPCase{"SplitInsideTheBlankLine", ok, {5, ok.size() - 3, ok.size() - 1}, true},
                    HTTPCase{"HeaderWithFirstPacket",
                             "HTTP/1.1 200 OK\r\n\r\n" + std::string("\x10\x01\x00\x08\x00\x08\x00\x00", 8), {}, true,
                             true},
                    HTTPCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n", {}, false},
                    HTTPCase{"HeaderNotUTF8", "HTTP/1.1 200 OK\r\nServer: \xFF\xFE\r\n\r\n", {}, false}),
    test::CaseName{});

// --- through an HTTP proxy ---

// The proxy's password, which no log line, answer or status may show.
constexpr const char* proxySecret = "Pr0xy-S3cret";

nlohmann::json throughProxy(std::uint16_t serverPort, const std::string& proxyAddress, std::uint16_t proxyPort,
                            const std::string& user = "", const std::string& password = "") {
    auto config = profile(serverPort);
    config["routes"] = {"0.0.0.0/0"};
    config["caCerts"] = nlohmann::json::array({nlohmann::json::binary(std::vector<std::uint8_t>(pki().rootB.der()))});
    config["proxyHost"] = proxyAddress;
    config["proxyPort"] = proxyPort;
    if (!user.empty()) {
        config["proxyUser"] = user;
        config["proxyPassword"] = password;
    }
    return config;
}

std::string statusReply(LiveProvider& live) {
    std::string out;
    live.provider->handleAppMessage(Bytes{'s', 't', 'a', 't', 'u', 's'}, [&](std::optional<Bytes> r) {
        if (r)
            out.assign(r->begin(), r->end());
    });
    for (int i = 0; i < 50 && out.empty(); ++i)
        live.io.run_for(10ms);
    return out;
}

void expectNoSecret(LiveProvider& live) {
    for (const auto& line : live.log()) {
        EXPECT_EQ(line.find(proxySecret), std::string::npos) << line;
    }
    for (const auto& a : live.answers) {
        if (a) {
            EXPECT_EQ(a->description.find(proxySecret), std::string::npos) << a->description;
        }
    }
    EXPECT_EQ(statusReply(live).find(proxySecret), std::string::npos);
}

struct RealProxyCase {
    std::string name;
    std::string proxyUser, proxyPassword; // tinyproxy's BasicAuth
    std::vector<int> connectPorts;
    std::string user, password;           // the profile's
    // empty: the tunnel comes up; else the line the log shows
    std::string line;
    friend void PrintTo(const RealProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ThroughTinyproxy : public testing::TestWithParam<RealProxyCase> {};

// A real proxy (Debian's tinyproxy) between the provider and the server:
// the server's certificate is checked against the server's name, the
// host route of the full tunnel keeps the proxy's address outside, and
// each refusal has its own line.
TEST_P(ThroughTinyproxy, OpensTheWayOrSaysWhyNot) {
    const RealProxyCase& c = GetParam();
    TestTLSServer server({.leaf = pki().leafB, .chain = {}, .peer = peerFor(pki().leafB), .splits = {}});
    test::TinyProxy proxy({.address = "127.0.0.2", .port = 0, .user = c.proxyUser, .password = c.proxyPassword,
                           .connectPorts = c.connectPorts, .prefix = {}});
    ASSERT_TRUE(proxy.listening());
    const std::string endpoint = "127.0.0.2:" + std::to_string(proxy.port());
    LiveProvider live;
    if (c.line.empty())
        live.start(throughProxy(server.port(), "127.0.0.2", proxy.port(), c.user, c.password));
    else
        live.begin(throughProxy(server.port(), "127.0.0.2", proxy.port(), c.user, c.password));
    ASSERT_TRUE(live.runUntilLogged("[+] connecting to"));
    std::string expected = c.line;
    for (const std::string mark : {"{P}", "{S}"})
        for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
            expected.replace(at, 3, mark == "{P}" ? endpoint : std::to_string(server.port()));
    const auto log = live.log();
    EXPECT_TRUE(contains(log, "[+] connecting to localhost:" + std::to_string(server.port()) + " as alice through proxy " +
                                  endpoint))
        << testing::PrintToString(log);
    if (expected.empty()) {
        ASSERT_EQ(live.answers.size(), 1u);
        EXPECT_FALSE(live.answers[0]) << live.answers[0]->description;
        ASSERT_EQ(live.settings->applied.size(), 1u);
        EXPECT_EQ(live.settings->applied[0].remoteAddress, "127.0.0.2") << "the host route is the proxy's";
        EXPECT_NE(server.requests().at(0).find("\r\nHost: localhost\r\n"), std::string::npos);
    } else {
        EXPECT_TRUE(live.runUntilLogged(expected)) << testing::PrintToString(live.log());
    }
    expectNoSecret(live);
    live.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughTinyproxy,
    testing::Values(
        RealProxyCase{"WithoutAuthentication", "", "", {}, "", "", ""},
        RealProxyCase{"WithBasicAuthentication", "alice", proxySecret, {}, "alice", proxySecret, ""},
        // A wrong password would be refused again: the run ends.
        RealProxyCase{"WrongPassword", "alice", proxySecret, {}, "alice", "not-the-secret",
                      "[x] proxy {P} refused the credentials of proxy user alice (HTTP/1.0 401 Unauthorized): check "
                      "the proxy user and password"},
        RealProxyCase{"NoCredentials", "alice", proxySecret, {}, "", "",
                      "[x] proxy {P} requires authentication (HTTP/1.0 407 Proxy Authentication Required): set a "
                      "proxy user and password"},
        RealProxyCase{"PortNotAllowed", "", "", {443}, "", "",
                      "[!] connect failed (proxy {P} refused the way to localhost:{S} (HTTP/1.1 403 Access "
                      "violation)); retrying"}),
    test::CaseName{});

TEST(ThroughProxy, AnUnreachableProxyHasItsOwnLine) {
    const std::uint16_t closed = test::TinyProxy::freePort("127.0.0.2");
    LiveProvider live;
    live.begin(throughProxy(443, "127.0.0.2", closed, "alice", proxySecret));
    EXPECT_TRUE(live.runUntilLogged("[!] connect failed (proxy 127.0.0.2:" + std::to_string(closed) +
                                    " unreachable: Connection refused); retrying"))
        << testing::PrintToString(live.log());
    expectNoSecret(live);
    live.stop();
}

// The certificate checked is the server's, for the server's name, never
// the proxy's: a server certificate for another name is refused.
TEST(ThroughProxy, ChecksTheServersCertificateForTheServersName) {
    TestTLSServer server({.leaf = pki().otherHostB, .chain = {}, .peer = peerFor(pki().otherHostB), .splits = {}});
    test::TinyProxy proxy({.address = "127.0.0.2", .port = 0, .user = "", .password = "", .connectPorts = {}, .prefix = {}});
    ASSERT_TRUE(proxy.listening());
    LiveProvider live;
    live.start(throughProxy(server.port(), "127.0.0.2", proxy.port()));
    ASSERT_EQ(live.answers.size(), 1u);
    ASSERT_TRUE(live.answers[0]);
    EXPECT_NE(live.answers[0]->description.find("hostname mismatch"), std::string::npos)
        << live.answers[0]->description;
    live.stop();
}

struct FakeProxyCase {
    std::string name;
    std::string answer;
    test::FakeProxy::Then then;
    std::string line; // {P}: the proxy
    friend void PrintTo(const FakeProxyCase& c, std::ostream* os) { *os << c.name; }
};

class ThroughScriptedProxy : public testing::TestWithParam<FakeProxyCase> {};

// What no real proxy does on request: every such answer ends the attempt
// within its bounds, with a line that says what was wrong.
TEST_P(ThroughScriptedProxy, FailsWithinBounds) {
    const FakeProxyCase& c = GetParam();
    TestTLSServer server({.leaf = pki().leafB, .chain = {}, .peer = peerFor(pki().leafB), .splits = {}});
    test::FakeProxy proxy({.answer = c.answer, .then = c.then, .relayTo = server.port(), .address = "127.0.0.3"});
    LiveProvider live([](TLSConnectionFactory& f) { f.setProxyReplyTime(300ms); });
    live.begin(throughProxy(server.port(), "127.0.0.3", proxy.port(), "alice", proxySecret));
    std::string expected = c.line;
    if (const auto at = expected.find("{P}"); at != std::string::npos)
        expected.replace(at, 3, "127.0.0.3:" + std::to_string(proxy.port()));
    EXPECT_TRUE(live.runUntilLogged(expected)) << testing::PrintToString(live.log());
    EXPECT_FALSE(contains(live.log(), "TLS established"));
    expectNoSecret(live);
    live.stop();
    ASSERT_FALSE(proxy.requests().empty());
    EXPECT_EQ(proxy.requests()[0].rfind("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1\r\n", 0), 0u);
}

using Then = test::FakeProxy::Then;

INSTANTIATE_TEST_SUITE_P(
    Cases, ThroughScriptedProxy,
    testing::Values(
        FakeProxyCase{"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", Then::hang,
                      "connect failed (proxy {P} sent no valid HTTP answer (no HTTP status line: "
                      "\"SSH-2.0-OpenSSH_9.2\")); retrying"},
        FakeProxyCase{"Endless", "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), Then::hang,
                      "connect failed (proxy {P} sent an answer whose header exceeds 16384 bytes); retrying"},
        FakeProxyCase{"Silent", "", Then::hang,
                      "connect failed (proxy {P} gave no whole answer to the CONNECT request within 300 ms); retrying"},
        FakeProxyCase{"HalfAnAnswer", "HTTP/1.1 200 OK\r\n", Then::hang,
                      "connect failed (proxy {P} gave no whole answer to the CONNECT request within 300 ms); retrying"},
        FakeProxyCase{"ClosesInTheMiddle", "HTTP/1.1 200 OK\r\nVia: x\r\n", Then::close,
                      "connect failed (proxy {P} closed the connection in the middle of its answer); retrying"},
        FakeProxyCase{"ClosesWithoutAnswer", "", Then::close,
                      "connect failed (proxy {P} closed the connection without an answer); retrying"},
        FakeProxyCase{"BadGateway", "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n", Then::close,
                      "connect failed (proxy {P} refused the way to localhost:"},
        FakeProxyCase{"OnlyNTLM", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Negotiate\r\n\r\n",
                      Then::close, "[x] proxy {P} refused the credentials of proxy user alice (HTTP/1.1 407 Auth)"},
        // The bytes after the header are the tunnel's: here they are no TLS,
        // and the handshake must meet them instead of losing them.
        FakeProxyCase{"BytesAfterTheHeaderReachTLS", "HTTP/1.1 200 OK\r\n\r\nnot TLS at all\r\n", Then::relay,
                      "connect failed (wrong version number"}),
    test::CaseName{});

// A proxy that drops the tunnel is a link error like any other, and the
// reconnection goes through the proxy again.
TEST(ThroughProxy, ADroppedTunnelReconnectsThroughTheProxy) {
    TestTLSServer server({.leaf = pki().leafB, .chain = {}, .peer = peerFor(pki().leafB), .splits = {}});
    test::FakeProxy proxy({.answer = "HTTP/1.1 200 Connection established\r\n\r\n", .then = Then::relay,
                           .relayTo = server.port(), .address = "127.0.0.3"});
    LiveProvider live;
    live.start(throughProxy(server.port(), "127.0.0.3", proxy.port(), "alice", proxySecret));
    ASSERT_EQ(live.answers.size(), 1u);
    ASSERT_FALSE(live.answers[0]) << live.answers[0]->description;
    proxy.dropTunnels();
    ASSERT_TRUE(live.runUntilLogged("[!] link error:")) << testing::PrintToString(live.log());
    const auto up = [&] { return live.settings->applied.size() >= 2; };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!up() && std::chrono::steady_clock::now() < deadline)
        live.io.run_for(20ms);
    EXPECT_TRUE(up()) << testing::PrintToString(live.log());
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], requests[0]) << "the same CONNECT, credentials included";
    expectNoSecret(live);
    live.stop();
}

} // namespace
} // namespace tavro

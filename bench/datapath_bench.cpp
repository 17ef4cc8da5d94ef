// Cost of the tunnel's data path per IP packet, on a tunnel that is up:
//
//   Outgoing      a batch of 64 IP packets of 1400 bytes from the packet flow
//                 through the provider to the bytes handed to the connection
//   Incoming      the TLS plaintext of 64 data packets, in 16 KiB reads,
//                 through the provider to the packets handed to the flow
//   TLSSend/0     64 sends of one data packet each in one turn of the queue,
//                 over a real TLS connection to a server on loopback
//   TLSSend/1     the same 64 data packets as one send, as the provider
//                 sends a batch
//   Segment       one 64 KiB TCP read from an offloading device cut into
//                 packets of the tunnel's size, checksums included
//   Coalesce      64 in-order TCP segments of one flow merged into a write,
//                 their checksums checked
//
// The provider comes up against the scripted SSTP server on virtual time;
// then the connection and the packet flow only count what reaches them.
// Counters: allocs/pkt (operator new calls per packet in the measured loop),
// sends/batch (Connection::send calls), writes/batch (packet-flow writes),
// SSL_write/batch (calls into OpenSSL's SSL_write and SSL_write_ex, counted
// through the linker's --wrap).

#include "Engine/SSTPWire.h"
#include "FakeTunnelPlatform.h"
#include "IPv4Checks.h"
#include "TestPKI.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "VirtualScheduler.h"
#include "platform/net/Coalescing.h"
#include "platform/net/Segmentation.h"
#include "platform/transport/TLSConnection.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> sslWrites{0};
} // namespace

// Every allocation of the process is counted; the measured loops read the
// difference. (The replacement pairs malloc with free, which the compiler
// cannot see through once it inlines them.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

extern "C" int __real_SSL_write(SSL* ssl, const void* buf, int num);
extern "C" int __wrap_SSL_write(SSL* ssl, const void* buf, int num) {
    sslWrites.fetch_add(1, std::memory_order_relaxed);
    return __real_SSL_write(ssl, buf, num);
}
extern "C" int __real_SSL_write_ex(SSL* ssl, const void* buf, std::size_t num, std::size_t* written);
extern "C" int __wrap_SSL_write_ex(SSL* ssl, const void* buf, std::size_t num, std::size_t* written) {
    sslWrites.fetch_add(1, std::memory_order_relaxed);
    return __real_SSL_write_ex(ssl, buf, num, written);
}

namespace tavro {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t batchSize = 64;
constexpr std::size_t ipSize = 1400;
constexpr std::size_t tlsRead = 16 * 1024; // the plaintext of one TLS record

Bytes ipPacket(std::uint8_t fill) {
    Bytes p(ipSize, fill);
    p[0] = 0x45;
    return p;
}

// --- a provider that is up, with counting sinks ---

// BenchConnection plays the scripted server until the tunnel is up; then it
// only counts what is sent and hands the reads the bench makes.
class BenchConnection : public Connection, public std::enable_shared_from_this<BenchConnection> {
public:
    BenchConnection(Scheduler& queue, TLSPolicy policy) : queue_(queue), policy_(std::move(policy)) {}

    void start(StateHandler handler) override {
        queue_.post([self = shared_from_this(), handler = std::move(handler)] {
            self->policy_.verified(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}, std::nullopt);
            handler(State::ready, std::nullopt);
        });
    }

    void receive(std::size_t, ReceiveHandler handler) override {
        reader_ = std::move(handler);
        if (!inbound_.empty())
            queue_.post([self = shared_from_this()] { self->deliver(std::exchange(self->inbound_, {})); });
    }

    void send(ByteView bytes) override {
        if (counting) {
            ++sends;
            sentBytes += bytes.size();
            return;
        }
        append(inbound_, peer_.receive(bytes));
        if (reader_ && !inbound_.empty())
            queue_.post([self = shared_from_this()] { self->deliver(std::exchange(self->inbound_, {})); });
    }

    void cancel() override { reader_ = nullptr; }
    std::optional<std::string> peerAddress() const override { return "192.0.2.44"; }

    // deliver hands `bytes` to the outstanding read, at once.
    void deliver(const Bytes& bytes) {
        if (auto r = std::exchange(reader_, nullptr))
            r(bytes, false, std::nullopt);
    }

    bool counting = false;
    std::uint64_t sends = 0;
    std::uint64_t sentBytes = 0;

private:
    Scheduler& queue_;
    TLSPolicy policy_;
    test::SSTPPeer peer_{test::SSTPPeer::Options{}};
    ReceiveHandler reader_;
    Bytes inbound_;
};

class BenchConnections : public ConnectionFactory {
public:
    explicit BenchConnections(Scheduler& queue) : queue_(queue) {}
    std::shared_ptr<Connection> make(const std::string&, std::uint16_t, TLSPolicy policy,
                                     std::optional<HTTPProxy>) override {
        latest = std::make_shared<BenchConnection>(queue_, std::move(policy));
        return latest;
    }
    std::shared_ptr<BenchConnection> latest;

private:
    Scheduler& queue_;
};

// CountingFlow hands the bench's batches to the provider's read and counts
// what the provider writes.
class CountingFlow : public PacketFlow {
public:
    void readPackets(std::function<void(PacketBatch&)> handler) override { reader_ = std::move(handler); }
    void writePackets(std::span<const ByteView> packets) override {
        ++writes;
        written += packets.size();
    }
    bool systemSends(PacketBatch& batch) {
        auto r = std::exchange(reader_, nullptr);
        if (!r)
            return false;
        r(batch);
        return true;
    }
    std::uint64_t writes = 0;
    std::uint64_t written = 0;

private:
    std::function<void(PacketBatch&)> reader_;
};

struct UpTunnel {
    std::shared_ptr<test::VirtualScheduler> queue = std::make_shared<test::VirtualScheduler>();
    std::shared_ptr<BenchConnections> connections = std::make_shared<BenchConnections>(*queue);
    std::shared_ptr<CountingFlow> flow = std::make_shared<CountingFlow>();
    std::shared_ptr<PacketTunnelProvider> provider;
    bool up = false;

    UpTunnel() {
        ProviderEnvironment env;
        env.queue = queue;
        env.systemLog = std::make_shared<test::RecordingSystemLog>();
        env.connections = connections;
        env.settings = std::make_shared<test::FakeSettings>(*queue);
        env.packetFlow = flow;
        env.pathMonitor = std::make_shared<test::FakePathMonitor>();
        provider = PacketTunnelProvider::create(std::move(env));
        const nlohmann::json config = {{"server", "vpn.example.org"}, {"username", "alice"}, {"hashUser", "alice"},
                                       {"password", "secret"},        {"holdtime", 0}};
        provider->startTunnel(config, [this](std::optional<TunnelError> e) { up = !e; });
        queue->runReady();
        if (up)
            connections->latest->counting = true;
    }
};

void reportAllocations(benchmark::State& state, std::uint64_t before) {
    const double packets = static_cast<double>(state.iterations()) * batchSize;
    state.counters["allocs/pkt"] = static_cast<double>(allocations.load() - before) / packets;
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * ipSize));
}

void BM_Outgoing(benchmark::State& state) {
    UpTunnel tunnel;
    if (!tunnel.up)
        return state.SkipWithError("the tunnel did not come up");
    PacketBatch batch;
    for (std::size_t i = 0; i < batchSize; ++i)
        batch.add(ipPacket(static_cast<std::uint8_t>(i)));
    BenchConnection& conn = *tunnel.connections->latest;
    const std::uint64_t allocs = allocations.load();
    for (auto _ : state) {
        if (!tunnel.flow->systemSends(batch))
            return state.SkipWithError("the provider stopped reading");
    }
    const double batches = static_cast<double>(state.iterations());
    reportAllocations(state, allocs);
    state.counters["sends/batch"] = static_cast<double>(conn.sends) / batches;
    if (conn.sentBytes != static_cast<std::uint64_t>(state.iterations()) * batchSize * (ipSize + 8))
        state.SkipWithError("the connection was not handed every data packet");
}
BENCHMARK(BM_Outgoing);

void BM_Incoming(benchmark::State& state) {
    UpTunnel tunnel;
    if (!tunnel.up)
        return state.SkipWithError("the tunnel did not come up");
    Bytes stream;
    for (std::size_t i = 0; i < batchSize; ++i)
        append(stream, sstpData(pppFrame(SSTPProto::pppIP, ipPacket(static_cast<std::uint8_t>(i)))));
    std::vector<Bytes> reads;
    for (std::size_t off = 0; off < stream.size(); off += tlsRead)
        reads.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(off),
                           stream.begin() + static_cast<std::ptrdiff_t>(std::min(off + tlsRead, stream.size())));
    BenchConnection& conn = *tunnel.connections->latest;
    const std::uint64_t allocs = allocations.load();
    for (auto _ : state)
        for (const Bytes& r : reads)
            conn.deliver(r);
    const double batches = static_cast<double>(state.iterations());
    reportAllocations(state, allocs);
    state.counters["writes/batch"] = static_cast<double>(tunnel.flow->writes) / batches;
    if (tunnel.flow->written != static_cast<std::uint64_t>(state.iterations()) * batchSize)
        state.SkipWithError("the flow was not handed every packet");
}
BENCHMARK(BM_Incoming);

// --- the device side: segmentation and coalescing ---

constexpr std::size_t mss = 1360;

// tcpSegment is an IPv4 TCP packet of `payload` bytes at sequence `seq`,
// checksums set, as the server sends them.
Bytes tcpSegment(std::size_t payload, std::uint32_t seq) {
    Bytes p(40 + payload, 0x5A);
    std::fill_n(p.begin(), 40, 0);
    p[0] = 0x45;
    test::put16(p, 2, static_cast<std::uint32_t>(p.size()));
    p[6] = 0x40; // DF: identifications may repeat
    p[8] = 64;
    p[9] = 6;
    const std::uint8_t addresses[8] = {10, 77, 0, 1, 10, 77, 0, 2};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    test::put16(p, 10, test::internetChecksum(ByteView(p.data(), 20)));
    test::put16(p, 20, 80);
    test::put16(p, 22, 81);
    test::put32(p, 24, seq);
    p[32] = 5 << 4;
    p[33] = 0x10; // ACK
    test::put16(p, 34, 0xFF00);
    const ByteView tcp = ByteView(p).subspan(20);
    test::put16(p, 36, ~test::sum16(tcp, test::pseudoSum(p, tcp.size())) & 0xFFFF);
    return p;
}

void BM_Segment(benchmark::State& state) {
    const std::size_t payload = 47 * mss; // what fits in 64 KiB
    Bytes packet = tcpSegment(payload, 1000);
    OffloadHeader header;
    header.flags = OffloadHeader::needsChecksum;
    header.gsoType = OffloadHeader::gsoTCPv4;
    header.segmentSize = static_cast<std::uint16_t>(mss);
    PacketBatch out;
    std::size_t packets = 0;
    for (auto _ : state) {
        out.clear();
        const Result<std::size_t> n = segmentPacket(header, packet, out);
        if (!n)
            return state.SkipWithError("the packet was refused");
        packets += *n;
        benchmark::DoNotOptimize(out[0].data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(packets));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(packet.size()));
}
BENCHMARK(BM_Segment);

void BM_Coalesce(benchmark::State& state) {
    std::vector<Bytes> segments;
    for (std::size_t i = 0; i < batchSize; ++i)
        segments.push_back(tcpSegment(mss, static_cast<std::uint32_t>(1000 + i * mss)));
    std::vector<ByteView> views(segments.begin(), segments.end());
    Coalescer coalescer;
    for (auto _ : state) {
        coalescer.coalesce(views);
        benchmark::DoNotOptimize(coalescer.size());
    }
    if (coalescer.mergedPackets() != batchSize)
        return state.SkipWithError("the segments were not merged");
    const auto merged = static_cast<std::int64_t>(batchSize);
    state.SetItemsProcessed(state.iterations() * merged);
    state.SetBytesProcessed(state.iterations() * merged * static_cast<std::int64_t>(segments[0].size()));
}
BENCHMARK(BM_Coalesce);

// --- the TLS connection over loopback ---

// LoopbackServer accepts one TLS connection on 127.0.0.1, on a thread of
// its own, and reads everything it is sent; a flooding one instead sends
// records of 16 KiB for as long as the client reads.
class LoopbackServer {
public:
    explicit LoopbackServer(bool flood = false)
        : flood_(flood), identity_(test::TestPKI::issue(nullptr, "localhost", {"127.0.0.1"})) {
        // The client hangs up while a flood is written: that must not end
        // the process (OpenSSL's writes do not spare the signal).
        std::signal(SIGPIPE, SIG_IGN);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t received() const { return received_; }

private:
    void serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop_)
            return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        timeval tv{.tv_sec = 0, .tv_usec = 50'000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx, identity_.cert.get());
        SSL_CTX_use_PrivateKey(ctx, identity_.key.get());
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        int rc = 0;
        while (!stop_ && (rc = SSL_accept(ssl)) != 1 && SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ) {
        }
        static std::uint8_t buf[65536];
        while (rc == 1 && flood_ && !stop_) {
            const int n = SSL_write(ssl, buf, 16384);
            if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE)
                break;
        }
        while (rc == 1 && !stop_) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0)
                received_ += static_cast<std::uint64_t>(n);
            else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
                break;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }

    bool flood_;
    test::TestIdentity identity_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> received_{0};
    std::thread thread_;
};

// connected is a TLS connection to `server` whose handlers run on
// `strand`, once it is ready; nothing when it does not become ready.
std::shared_ptr<Connection> connected(const LoopbackServer& server, asio::io_context& io,
                                      const asio::strand<asio::io_context::executor_type>& strand) {
    TLSConnectionFactory factory(strand);
    TLSPolicy policy;
    policy.insecureTLS = true;
    std::shared_ptr<Connection> conn = factory.make("127.0.0.1", server.port(), policy);
    bool ready = false;
    conn->start([&](Connection::State s, std::optional<TunnelError>) { ready = s == Connection::State::ready; });
    for (int i = 0; i < 500 && !ready; ++i)
        io.run_for(10ms);
    return ready ? conn : nullptr;
}

void BM_TLSSend(benchmark::State& state) {
    LoopbackServer server;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::shared_ptr<Connection> conn = connected(server, io, strand);
    if (!conn)
        return state.SkipWithError("no TLS connection to the loopback server");

    const Bytes frame = sstpData(pppFrame(SSTPProto::pppIP, ipPacket(0x45)));
    Bytes batch;
    for (std::size_t i = 0; i < batchSize; ++i)
        append(batch, frame);
    const bool asOneSend = state.range(0) == 1;
    const std::uint64_t writesBefore = sslWrites.load();
    const std::uint64_t allocs = allocations.load();
    for (auto _ : state) {
        // One turn of the queue; run returns once every write completed.
        asio::post(strand, [&] {
            if (asOneSend) {
                conn->send(batch);
                return;
            }
            for (std::size_t i = 0; i < batchSize; ++i)
                conn->send(frame);
        });
        io.restart();
        io.run();
    }
    const double batches = static_cast<double>(state.iterations());
    reportAllocations(state, allocs);
    state.counters["SSL_write/batch"] = static_cast<double>(sslWrites.load() - writesBefore) / batches;
    const std::uint64_t expected = static_cast<std::uint64_t>(state.iterations()) * batchSize * frame.size();
    for (int i = 0; i < 500 && server.received() < expected; ++i)
        std::this_thread::sleep_for(10ms);
    if (server.received() != expected)
        state.SkipWithError("the server did not receive every packet");
    conn->cancel();
    io.restart();
    io.run_for(200ms);
}
BENCHMARK(BM_TLSSend)->Arg(0)->Arg(1)->UseRealTime();

// BM_TLSReceive: 1 MiB of a download read by the connection in reads of
// 64 KiB, as the provider reads; CPU time is the client's.
void BM_TLSReceive(benchmark::State& state) {
    LoopbackServer server(true);
    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::shared_ptr<Connection> conn = connected(server, io, strand);
    if (!conn)
        return state.SkipWithError("no TLS connection to the loopback server");

    constexpr std::size_t perIteration = 1 << 20;
    std::size_t got = 0;
    bool broken = false;
    std::function<void()> readOn = [&] {
        conn->receive(65536, [&](ByteView bytes, bool end, std::optional<TunnelError> error) {
            got += bytes.size();
            broken = end || error.has_value();
            if (!broken && got < perIteration)
                readOn();
        });
    };
    std::uint64_t reads = 0;
    for (auto _ : state) {
        got = 0;
        asio::post(strand, readOn);
        io.restart();
        io.run();
        if (broken)
            return state.SkipWithError("the download broke off");
        ++reads;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(reads * perIteration));
    conn->cancel();
    io.restart();
    io.run_for(200ms);
}
BENCHMARK(BM_TLSReceive);

} // namespace
} // namespace tavro

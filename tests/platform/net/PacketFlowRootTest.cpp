// Packets through a real TUN device inside a network namespace the test
// creates: the packet flow on its own (batches, a read that waits for the
// device, a replaced device, large offloaded reads cut into packets that
// fit the MTU, received TCP segments coalesced into large writes), then under a provider that reaches tunnel-up through a
// scripted SSTP server. Root only.

#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/net/TunPacketFlow.h"

#include "Engine/SSTPWire.h"
#include "FakeTunnelPlatform.h"
#include "IPv4Checks.h"
#include "NetnsLab.h"
#include "RecordingDNS.h"
#include "Shared/AppGroup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::NetnsLab;
using test::put16;
using test::put32;
using test::RecordingDNS;

// QuickScheduler is the service's queue with every delay twenty times
// shorter, so that the provider's retries come in tenths of a second.
class QuickScheduler : public AsioScheduler {
public:
    using AsioScheduler::AsioScheduler;
    void after(Duration delay, std::function<void()> task) override {
        AsioScheduler::after(delay / 20, std::move(task));
    }
};

// A UDP socket of the namespace the test thread is in.
class UdpSocket {
public:
    UdpSocket() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    bool sendTo(const char* address, std::uint16_t port, const std::string& payload) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
               static_cast<ssize_t>(payload.size());
    }

    // receive answers a waiting datagram's payload, or nothing.
    std::optional<std::string> receive() {
        char buf[2048];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
};

std::uint32_t addressOf(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

// udpDatagram is an IPv4 packet with a correct header checksum carrying one
// UDP datagram (without a UDP checksum, which IPv4 allows).
Bytes udpDatagram(const char* from, std::uint16_t fromPort, const char* to, std::uint16_t toPort,
                  const std::string& payload) {
    Bytes p(28 + payload.size());
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint32_t>(p.size()));
    put16(p, 4, 0x1234);
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    put32(p, 12, addressOf(from));
    put32(p, 16, addressOf(to));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    put16(p, 10, ~sum & 0xFFFF);
    put16(p, 20, fromPort);
    put16(p, 22, toPort);
    put16(p, 24, static_cast<std::uint32_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    return p;
}

bool carries(const Bytes& packet, const std::string& payload) {
    return std::search(packet.begin(), packet.end(), payload.begin(), payload.end()) != packet.end();
}

std::string payloadOf(const Bytes& packet) {
    return packet.size() > 28 ? std::string(packet.begin() + 28, packet.end()) : std::string();
}

// Descriptor owns one file descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// FarEnd is the other side of the tunnel made of the outside namespace's own
// kernel: a plain TUN device there, far0 with 10.9.0.1 and a route back to
// the tunnel's 10.0.0.5. What the flow reads is written to it, and what the
// outside kernel answers is read from it for the flow to write.
class FarEnd {
public:
    explicit FarEnd(NetnsLab& lab) {
        {
            NetnsLab::Inside inside(lab.outside());
            if (!inside.entered())
                return;
            fd_.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
            ifreq ifr{};
            ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
            std::strcpy(ifr.ifr_name, "far0");
            if (fd_.get() < 0 || ::ioctl(fd_.get(), TUNSETIFF, &ifr) < 0)
                return;
        }
        ready_ = lab.ipOutside("addr add 10.9.0.1/32 dev far0") == 0 &&
                 lab.ipOutside("link set far0 mtu 1400 up") == 0 &&
                 lab.ipOutside("route add 10.0.0.5/32 dev far0") == 0;
    }

    bool ready() const { return ready_; }

    void send(ByteView packet) { (void)!::write(fd_.get(), packet.data(), packet.size()); }

    // receive answers every packet the outside kernel has sent into the tunnel.
    std::vector<Bytes> receive() {
        std::vector<Bytes> packets;
        std::uint8_t buf[65536];
        for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;)
            packets.emplace_back(buf, buf + n);
        return packets;
    }

private:
    Descriptor fd_;
    bool ready_ = false;
};

// PacketFaults collects what is wrong with packets the flow delivers.
struct PacketFaults {
    std::size_t packets = 0;
    std::size_t largestBatch = 0;
    std::vector<std::string> found; // the first few only

    void check(const PacketBatch& batch, std::size_t mtu) {
        largestBatch = std::max(largestBatch, batch.size());
        for (const ByteView p : batch) {
            ++packets;
            std::string fault;
            if (p.size() > mtu)
                fault = std::to_string(p.size()) + " bytes, more than the MTU";
            else if (p.size() < 20 || p[0] >> 4 != 4 || test::ipHeaderLength(p) > p.size())
                fault = "not an IPv4 packet";
            else if (!test::ipChecksumValid(p))
                fault = "bad IPv4 header checksum";
            else if ((p[9] == IPPROTO_TCP || p[9] == IPPROTO_UDP) && !test::transportChecksumValid(p))
                fault = "bad transport checksum, protocol " + std::to_string(p[9]);
            if (!fault.empty() && found.size() < 5)
                found.push_back("packet " + std::to_string(packets) + ": " + fault);
        }
    }
};

// kernelSegmentsUDP: whether this kernel lets a TUN device take UDP
// segmentation offload (Linux 6.2 on), asked of a device of its own.
bool kernelSegmentsUDP() {
    Descriptor fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strcpy(ifr.ifr_name, "probe%d");
    const unsigned long offloads = TunDevice::offloadChecksum | TunDevice::offloadUDP;
    return fd.get() >= 0 && ::ioctl(fd.get(), TUNSETIFF, &ifr) == 0 && ::ioctl(fd.get(), TUNSETOFFLOAD, offloads) == 0;
}

Bytes patternOf(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 % 251);
    return b;
}

NetworkSettings splitSettings() {
    NetworkSettings s;
    s.remoteAddress = "192.0.2.44";
    s.addresses = {"10.0.0.5"};
    s.subnetMasks = {"255.255.255.255"};
    s.includedRoutes = {{"10.9.0.0", "255.255.0.0"}};
    return s;
}

// ObservedFlow passes everything through and keeps a copy of what was read.
class ObservedFlow : public PacketFlow {
public:
    explicit ObservedFlow(std::shared_ptr<PacketFlow> inner) : inner_(std::move(inner)) {}
    void readPackets(std::function<void(PacketBatch&)> handler) override {
        inner_->readPackets([read = read_, handler = std::move(handler)](PacketBatch& batch) {
            for (const ByteView p : batch)
                read->emplace_back(p.begin(), p.end());
            handler(batch);
        });
    }
    void writePackets(std::span<const ByteView> packets) override { inner_->writePackets(packets); }
    const std::vector<Bytes>& read() const { return *read_; }

private:
    std::shared_ptr<PacketFlow> inner_;
    std::shared_ptr<std::vector<Bytes>> read_ = std::make_shared<std::vector<Bytes>>();
};

class PacketFlowRootTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: creates network namespaces and TUN devices";
        lab_ = std::make_unique<NetnsLab>();
        ASSERT_TRUE(lab_->enter()) << "cannot enter network namespace " << lab_->client();
        queue_ = std::make_shared<QuickScheduler>(io_);
        dns_ = std::make_shared<RecordingDNS>();
        run_ = makeLinuxRunPlatform(queue_, dns_);
    }

    void TearDown() override {
        provider_.reset();
        if (run_.settings)
            run_.settings->reset();
        if (run_.pathMonitor)
            run_.pathMonitor->cancel();
        run_ = {};
        io_.restart();
        io_.poll();
        lab_.reset();
    }

    template <class Done>
    bool runUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io_.restart();
            io_.run_for(2ms);
        }
        return true;
    }

    bool applied(const NetworkSettings& settings) {
        std::optional<SettingsOutcome> outcome;
        run_.settings->apply(settings, [&](SettingsOutcome o) { outcome = std::move(o); });
        return runUntil([&] { return outcome.has_value(); }) && !outcome->error;
    }

    // readForever keeps a read outstanding and collects every batch.
    // It asks for the next read before it looks at the batch: the flow must
    // leave the batch alone until the handler returns.
    void readForever(std::vector<std::vector<Bytes>>& batches) {
        run_.packetFlow->readPackets([this, &batches](PacketBatch& batch) {
            readForever(batches);
            std::vector<Bytes> copy;
            for (const ByteView p : batch)
                copy.emplace_back(p.begin(), p.end());
            batches.push_back(std::move(copy));
        });
    }

    // write hands `packets` to the flow as views, the way the provider does.
    void write(const std::vector<Bytes>& packets) {
        const std::vector<ByteView> views(packets.begin(), packets.end());
        run_.packetFlow->writePackets(views);
    }

    // throughFarEnd keeps a read outstanding whose batches go to `far`,
    // after `faults` has looked at them.
    void throughFarEnd(FarEnd& far, PacketFaults& faults) {
        run_.packetFlow->readPackets([this, &far, &faults](PacketBatch& batch) {
            faults.check(batch, 1400);
            for (const ByteView p : batch)
                far.send(p);
            throughFarEnd(far, faults);
        });
    }

    // answer hands what the far end sent to the flow.
    void answer(FarEnd& far) {
        const std::vector<Bytes> packets = far.receive();
        if (!packets.empty())
            write(packets);
    }

    std::shared_ptr<TunPacketFlow> tunFlow() { return std::dynamic_pointer_cast<TunPacketFlow>(run_.packetFlow); }

    TunnelStatus status() {
        std::optional<Bytes> reply;
        provider_->handleAppMessage({'s', 't', 'a', 't', 'u', 's'}, [&](std::optional<Bytes> r) { reply = r; });
        EXPECT_TRUE(runUntil([&] { return reply.has_value(); }));
        if (!reply)
            return {};
        return decodeStatus(std::string(reply->begin(), reply->end())).value_or(TunnelStatus{});
    }

    asio::io_context io_;
    std::unique_ptr<NetnsLab> lab_;
    std::shared_ptr<QuickScheduler> queue_;
    std::shared_ptr<RecordingDNS> dns_;
    LinuxRunPlatform run_;
    std::shared_ptr<PacketTunnelProvider> provider_;
};

TEST_F(PacketFlowRootTest, AReadWaitsForTheDeviceAndBatchesAreBounded) {
    std::vector<std::vector<Bytes>> batches;
    readForever(batches);
    ASSERT_TRUE(applied(splitSettings()));

    constexpr int count = 150;
    UdpSocket sender;
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(sender.sendTo("10.9.0.1", 9999, "packet " + std::to_string(i)));
    std::size_t total = 0;
    ASSERT_TRUE(runUntil([&] {
        total = 0;
        for (const auto& b : batches)
            total += b.size();
        return total >= count;
    })) << total << " of " << count << " packets read";

    std::vector<std::string> payloads;
    for (const auto& b : batches) {
        EXPECT_LE(b.size(), TunPacketFlow::maxBatch);
        EXPECT_FALSE(b.empty());
        for (const auto& p : b)
            payloads.push_back(payloadOf(p));
    }
    ASSERT_EQ(payloads.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(payloads[static_cast<std::size_t>(i)], "packet " + std::to_string(i));
}

TEST_F(PacketFlowRootTest, WritesReachTheSystemAndTheFlowFollowsANewDevice) {
    ASSERT_TRUE(applied(splitSettings()));
    std::vector<std::vector<Bytes>> batches;
    readForever(batches);
    UdpSocket receiver;
    UdpSocket sender;

    // Packets the device refuses are dropped; the rest of the batch goes in.
    const Bytes notIPv4 = {0x60, 0, 0, 0, 0, 0, 17, 64};
    write({Bytes{}, notIPv4, udpDatagram("10.9.0.1", 5555, "10.0.0.5", receiver.port(), "in one")});
    std::optional<std::string> got;
    ASSERT_TRUE(runUntil([&] { return (got = receiver.receive()).has_value(); }));
    EXPECT_EQ(*got, "in one");

    // Deleted under the run, with a read outstanding: the next apply makes
    // a new device, and reads and writes go on there.
    ASSERT_EQ(lab_->ip("link del tavro0"), 0);
    ASSERT_TRUE(applied(splitSettings()));
    ASSERT_TRUE(sender.sendTo("10.9.0.1", 9999, "out two"));
    ASSERT_TRUE(runUntil([&] { return !batches.empty(); }));
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].size(), 1u);
    EXPECT_EQ(payloadOf(batches[0][0]), "out two");

    write({udpDatagram("10.9.0.1", 5555, "10.0.0.5", receiver.port(), "in two")});
    ASSERT_TRUE(runUntil([&] { return (got = receiver.receive()).has_value(); }));
    EXPECT_EQ(*got, "in two");
}

TEST_F(PacketFlowRootTest, ATCPStreamLeavesInPacketsThatFitTheMTU) {
    ASSERT_TRUE(applied(splitSettings()));
    FarEnd far(*lab_);
    ASSERT_TRUE(far.ready());
    Descriptor listener;
    {
        NetnsLab::Inside inside(lab_->outside());
        ASSERT_TRUE(inside.entered());
        listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in a = socketAddress("10.9.0.1", 5201);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
    }
    PacketFaults faults;
    throughFarEnd(far, faults);
    Descriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const sockaddr_in a = socketAddress("10.9.0.1", 5201);
    ::connect(client.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);

    // The outside kernel is the receiver: it takes a segment only with
    // valid checksums, and its socket must see the stream as sent.
    const Bytes sent = patternOf(1 << 20);
    std::size_t written = 0;
    Bytes received;
    Descriptor server;
    const bool done = runUntil([&] {
        answer(far);
        if (server.get() < 0)
            server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (written < sent.size()) {
            const ssize_t n = ::send(client.get(), sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
            if (n > 0)
                written += static_cast<std::size_t>(n);
        }
        std::uint8_t buf[65536];
        for (ssize_t n; server.get() >= 0 && (n = ::recv(server.get(), buf, sizeof buf, 0)) > 0;)
            received.insert(received.end(), buf, buf + n);
        return received.size() >= sent.size() || !faults.found.empty();
    });
    EXPECT_EQ(faults.found, std::vector<std::string>{});
    ASSERT_TRUE(done) << received.size() << " of " << sent.size() << " bytes received";
    EXPECT_TRUE(received == sent) << "the stream arrived changed";
    EXPECT_LE(faults.largestBatch, TunPacketFlow::maxBatch);
    const auto counters = tunFlow()->counters();
    EXPECT_EQ(counters.dropped, 0u);
    EXPECT_GT(counters.packets, counters.reads) << "no read was cut: segmentation offload is off";
}

// What becomes of the packets the far end sent before the flow writes them:
// as they came, or disturbed the way a path may disturb them.
struct Disturbance {
    std::string name;
    std::function<void(std::vector<Bytes>&)> apply;
};

TEST_F(PacketFlowRootTest, ADownloadArrivesIntactThroughCoalescedWrites) {
    ASSERT_TRUE(applied(splitSettings()));
    FarEnd far(*lab_);
    ASSERT_TRUE(far.ready());
    PacketFaults faults;
    throughFarEnd(far, faults);

    const std::vector<Disturbance> disturbances = {
        {"as sent", [](std::vector<Bytes>&) {}},
        {"neighbours swapped",
         [](std::vector<Bytes>& p) {
             for (std::size_t i = 0; i + 1 < p.size(); i += 2)
                 std::swap(p[i], p[i + 1]);
         }},
        {"every third duplicated",
         [](std::vector<Bytes>& p) {
             std::vector<Bytes> out;
             for (std::size_t i = 0; i < p.size(); ++i) {
                 out.push_back(p[i]);
                 if (i % 3 == 2)
                     out.push_back(p[i]);
             }
             p = std::move(out);
         }},
    };
    std::uint16_t port = 5301;
    for (const Disturbance& d : disturbances) {
        SCOPED_TRACE(d.name);
        // The tunnel's host receives: it listens on its tunnel address, and
        // the outside kernel sends to it through the far end.
        Descriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        const sockaddr_in at = socketAddress("10.0.0.5", port++);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        Descriptor sender;
        {
            NetnsLab::Inside inside(lab_->outside());
            ASSERT_TRUE(inside.entered());
            sender.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        }
        ::connect(sender.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);

        const std::uint64_t mergedBefore = tunFlow()->counters().merged;
        const Bytes sent = patternOf(1 << 20);
        std::size_t written = 0;
        Bytes received;
        Descriptor server;
        const bool done = runUntil([&] {
            std::vector<Bytes> packets = far.receive();
            d.apply(packets);
            if (!packets.empty())
                write(packets);
            if (server.get() < 0)
                server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (written < sent.size()) {
                const ssize_t n = ::send(sender.get(), sent.data() + written, sent.size() - written, MSG_NOSIGNAL);
                if (n > 0)
                    written += static_cast<std::size_t>(n);
            }
            std::uint8_t buf[65536];
            for (ssize_t n; server.get() >= 0 && (n = ::recv(server.get(), buf, sizeof buf, 0)) > 0;)
                received.insert(received.end(), buf, buf + n);
            return received.size() >= sent.size();
        });
        EXPECT_EQ(faults.found, std::vector<std::string>{});
        ASSERT_TRUE(done) << received.size() << " of " << sent.size() << " bytes received";
        EXPECT_TRUE(received == sent) << "the stream arrived changed";
        if (d.name == "as sent") {
            EXPECT_GT(tunFlow()->counters().merged, mergedBefore) << "no segments were coalesced";
        }
    }
}

TEST_F(PacketFlowRootTest, AUDPSegmentBurstIsCutAcrossBatchesInOrder) {
    if (!kernelSegmentsUDP())
        GTEST_SKIP() << "this kernel has no UDP segmentation offload for TUN devices";
    ASSERT_TRUE(applied(splitSettings()));
    FarEnd far(*lab_);
    ASSERT_TRUE(far.ready());
    std::unique_ptr<UdpSocket> receiver;
    {
        NetnsLab::Inside inside(lab_->outside());
        ASSERT_TRUE(inside.entered());
        receiver = std::make_unique<UdpSocket>();
    }
    PacketFaults faults;
    throughFarEnd(far, faults);

    // One send of 100 datagrams the kernel leaves to the device to cut:
    // more than one batch holds, so the rest of the read comes next.
    constexpr std::size_t count = 100, size = 100;
    Descriptor sender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int segment = size;
    ASSERT_EQ(::setsockopt(sender.get(), SOL_UDP, UDP_SEGMENT, &segment, sizeof segment), 0);
    const Bytes burst = patternOf(count * size);
    const sockaddr_in to = socketAddress("10.9.0.1", receiver->port());
    ASSERT_EQ(::sendto(sender.get(), burst.data(), burst.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(burst.size()));

    std::vector<std::string> datagrams;
    ASSERT_TRUE(runUntil([&] {
        for (std::optional<std::string> d; (d = receiver->receive());)
            datagrams.push_back(*d);
        return datagrams.size() >= count || !faults.found.empty();
    })) << datagrams.size() << " of " << count << " datagrams received";
    ASSERT_EQ(faults.found, std::vector<std::string>{});
    ASSERT_EQ(datagrams.size(), count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(datagrams[i], std::string(burst.begin() + static_cast<std::ptrdiff_t>(i * size),
                                            burst.begin() + static_cast<std::ptrdiff_t>((i + 1) * size)))
            << "datagram " << i;
    EXPECT_EQ(faults.largestBatch, TunPacketFlow::maxBatch);
    const auto counters = tunFlow()->counters();
    EXPECT_GE(counters.packets - counters.reads, count - 1) << "the burst did not come as one read";
}

TEST_F(PacketFlowRootTest, AProviderCarriesPacketsBothWays) {
    auto log = std::make_shared<test::RecordingSystemLog>();
    auto connections = std::make_shared<test::FakeConnectionFactory>(*queue_);
    connections->peerOptions = test::SSTPPeer::Options{};
    auto flow = std::make_shared<ObservedFlow>(run_.packetFlow);
    std::vector<std::string> states;
    ProviderEnvironment env;
    env.queue = queue_;
    env.systemLog = log;
    env.connections = connections;
    env.settings = run_.settings;
    env.packetFlow = flow;
    env.pathMonitor = run_.pathMonitor;
    env.stateChanged = [&](const std::string& state, bool) { states.push_back(state); };
    provider_ = PacketTunnelProvider::create(std::move(env));

    const nlohmann::json config = {{"server", "vpn.example.org"}, {"username", "alice"}, {"hashUser", "alice"},
                                   {"password", "secret"},        {"routes", {"10.9.0.0/16"}}, {"holdtime", 0}};
    std::optional<std::optional<TunnelError>> answer;
    provider_->startTunnel(config, [&](std::optional<TunnelError> e) { answer = e; });
    ASSERT_TRUE(runUntil([&] { return answer.has_value(); }));
    ASSERT_FALSE(*answer) << (*answer)->description;
    EXPECT_EQ(status().state, "connected");

    // Out: one datagram from the namespace is one SSTP data packet.
    UdpSocket sender;
    ASSERT_TRUE(sender.sendTo("10.9.0.1", 9999, "outbound one"));
    const auto& peer = connections->peers.back();
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(peer->datagrams().begin(), peer->datagrams().end(),
                           [](const Bytes& d) { return carries(d, "outbound one"); });
    }));
    ASSERT_EQ(peer->datagrams().size(), 1u);
    const Bytes packet = peer->datagrams().front();
    EXPECT_EQ(payloadOf(packet), "outbound one");
    int frames = 0;
    for (const Bytes& sent : connections->connections.back()->sent) {
        if (sent.size() < 4 || sent[0] != 0x10 || (sent[1] & 1) != 0 || !carries(sent, "outbound one"))
            continue;
        ++frames;
        const PPPFrame f = parsePPP(ByteView(sent).subspan(4));
        EXPECT_EQ(f.proto, SSTPProto::pppIP);
        EXPECT_EQ(Bytes(f.info.begin(), f.info.end()), packet);
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(status().bytesOut, static_cast<double>(packet.size()));

    // In: a datagram from the server reaches a socket of the namespace.
    UdpSocket receiver;
    const Bytes inbound = udpDatagram("10.9.0.1", 5555, "10.0.0.5", receiver.port(), "inbound one");
    connections->connections.back()->serverSends(test::SSTPPeer::ipPacket(inbound));
    std::optional<std::string> got;
    ASSERT_TRUE(runUntil([&] { return (got = receiver.receive()).has_value(); }));
    EXPECT_EQ(*got, "inbound one");
    EXPECT_EQ(status().bytesIn, static_cast<double>(inbound.size()));

    // The link fails and every retry is refused: no session, so what the
    // system sends meanwhile is read and dropped uncounted.
    connections->peerOptions.reset();
    connections->connections.back()->serverCloses();
    const auto refused = [&] {
        const auto lines = log->snapshot();
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.ends_with("[!] link error: Connection refused"); });
    };
    ASSERT_TRUE(runUntil(refused));
    ASSERT_TRUE(sender.sendTo("10.9.0.1", 9999, "dropped"));
    ASSERT_TRUE(runUntil([&] {
        return std::any_of(flow->read().begin(), flow->read().end(),
                           [](const Bytes& p) { return carries(p, "dropped"); });
    }));
    EXPECT_EQ(status().bytesOut, static_cast<double>(packet.size()));

    // Back: the tunnel comes up again on the same device, and the dropped
    // datagram never reaches the server.
    connections->peerOptions = test::SSTPPeer::Options{};
    const std::size_t attempts = connections->connections.size();
    ASSERT_TRUE(runUntil([&] { return connections->connections.size() > attempts && states.back() == "connected"; }));
    ASSERT_TRUE(sender.sendTo("10.9.0.1", 9999, "outbound two"));
    const auto& again = connections->peers.back();
    ASSERT_TRUE(again);
    ASSERT_TRUE(runUntil([&] { return !again->datagrams().empty(); }));
    ASSERT_EQ(again->datagrams().size(), 1u);
    EXPECT_EQ(payloadOf(again->datagrams().front()), "outbound two");
    EXPECT_EQ(status().bytesOut, static_cast<double>(packet.size() + again->datagrams().front().size()));

    bool stopped = false;
    provider_->stopTunnel(1, [&] { stopped = true; });
    ASSERT_TRUE(runUntil([&] { return stopped; }));
    EXPECT_TRUE(lab_->json("link show tavro0").is_null()) << "the device is gone after stop";
    EXPECT_EQ(lab_->json("route show table all proto 157"), nlohmann::json::array());
}

} // namespace
} // namespace tavro

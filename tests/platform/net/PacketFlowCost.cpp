// What one packet costs on a run's packet flow, through a real TUN device in
// a network namespace made for the purpose (root only). Not a test: it
// prints wall-clock and CPU time per packet for both directions, the kernel's
// UDP and routing work included.
//
//   out  a UDP datagram sent in the namespace, read from the device in a batch
//   in   an IPv4 datagram written to the device, received by a UDP socket

#include "platform/net/LinuxTunnelPlatform.h"

#include "NetnsLab.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>

using namespace tavro;
using Clock = std::chrono::steady_clock;

namespace {

// Not a multiple of `burst`: both loops go in whole bursts, so a full run handles 782 * 256 =
// 200192 packets, while the report divides by 200000, a difference of about 0.1%.
constexpr int total = 200000;
constexpr int burst = 256; // below the device's queue of 500
constexpr std::size_t payloadSize = 100;

// User plus system time of the whole process, so kernel work done inside its own system calls is
// counted.
double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Builds 20 bytes of IPv4 header, 8 of UDP header and the payload, 128 in all.
Bytes datagramTo(std::uint16_t port) {
    Bytes p(28 + payloadSize, 0x5A);
    const std::uint8_t header[] = {0x45, 0, 0, 0, 0, 0, 0, 0, 64, IPPROTO_UDP, 0, 0, 10, 9, 0, 1, 10, 0, 0, 5};
    std::copy(std::begin(header), std::end(header), p.begin());
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    // The checksum is summed while its own field is still zero and after the length is set. Here
    // the words add up to 0x99A0 with no carry to fold, and the complement 0x665F is stored.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    p[20] = 0x15;
    p[21] = 0xB3;
    p[22] = static_cast<std::uint8_t>(port >> 8);
    p[23] = static_cast<std::uint8_t>(port);
    p[24] = static_cast<std::uint8_t>((8 + payloadSize) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + payloadSize);
    // Zero means "no checksum" for UDP over IPv4. It has to be written, as the buffer was filled
    // with 0x5A.
    p[26] = p[27] = 0;
    return p;
}

void report(const char* what, Clock::duration wall, double cpu) {
    const double ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    std::printf("%-4s %d packets of %zu bytes: %.0f ns wall, %.0f ns CPU per packet\n", what, total,
                28 + payloadSize, ns / total, cpu * 1e9 / total);
}

} // namespace

int main() {
    // Exits with 0, so a run without root doesn't count as a failure.
    if (::geteuid() != 0) {
        std::puts("packet_flow_cost needs root (a network namespace and a TUN device)");
        return 0;
    }
    test::NetnsLab lab;
    if (!lab.enter()) {
        std::puts("cannot enter the namespace");
        return 1;
    }
    int status = 0;
    {
        asio::io_context io;
        auto queue = std::make_shared<AsioScheduler>(io);
        LinuxRunPlatform run = makeLinuxRunPlatform(queue, nullptr);
        NetworkSettings s;
        s.addresses = {"10.0.0.5"};
        s.subnetMasks = {"255.255.255.255"};
        s.includedRoutes = {{"10.9.0.0", "255.255.0.0"}};
        bool applied = false;
        // The outcome comes through the callback while `io` runs; if none arrives within the
        // second, `applied` stays false and counts as a refusal.
        run.settings->apply(s, [&](SettingsOutcome o) { applied = !o.error; });
        io.run_for(std::chrono::seconds(1));
        if (!applied) {
            std::puts("the settings were refused");
            return 1;
        }

        // One socket serves both directions. Bound to port 0, it gets a free port from the kernel,
        // which is read back for the inbound datagrams.
        const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        ::bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
        socklen_t len = sizeof any;
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&any), &len);
        const std::uint16_t port = ntohs(any.sin_port);

        // Out.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.9.0.1", &to.sin_addr);
        const std::string payload(payloadSize, 'x');
        int read = 0;
        // Each call asks for the next read, so one is always outstanding. The handler refers to
        // `collect` and `read`, which must outlive it.
        std::function<void(PacketBatch&)> collect = [&](PacketBatch& batch) {
            read += static_cast<int>(batch.size());
            run.packetFlow->readPackets(collect);
        };
        run.packetFlow->readPackets(collect);
        auto start = Clock::now();
        double cpu = cpuSeconds();
        // Goes on only if every packet sent so far was read; a burst still short after two seconds
        // ends the loop, and the count below reports it.
        for (int sent = 0; sent < total && read == sent; sent += burst) {
            for (int i = 0; i < burst; ++i)
                ::sendto(udp, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            const auto deadline = Clock::now() + std::chrono::seconds(2);
            while (read < sent + burst && Clock::now() < deadline) {
                // An io_context that ran out of work stays stopped, and would return at once
                // without this.
                io.restart();
                io.run_one_for(std::chrono::milliseconds(10));
            }
        }
        report("out", Clock::now() - start, cpuSeconds() - cpu);
        if (read < total) {
            std::printf("out: only %d of %d packets were read\n", read, total);
            status = 1;
        }

        // In.
        const Bytes datagram = datagramTo(port);
        const std::vector<ByteView> packets(burst, datagram);
        char buf[2048];
        int received = 0;
        start = Clock::now();
        cpu = cpuSeconds();
        // Each burst is drained before the next is written, to keep the socket's queue short. The
        // receive doesn't block, so a dropped datagram costs one failed call and not a hang.
        for (int written = 0; written < total; written += burst) {
            run.packetFlow->writePackets(packets);
            for (int i = 0; i < burst; ++i)
                if (::recv(udp, buf, sizeof buf, MSG_DONTWAIT) > 0)
                    ++received;
        }
        report("in", Clock::now() - start, cpuSeconds() - cpu);
        // Loss in this direction is only printed; the exit status doesn't change.
        if (received < total)
            std::printf("in: %d of %d packets were received (the rest were dropped on a full queue)\n", received,
                        total);
        ::close(udp);
        // Taken down while `collect` and `read` are still in scope, because the outstanding read
        // refers to them.
        run.settings->reset();
        run = {};
        io.poll();
    }
    return status;
}

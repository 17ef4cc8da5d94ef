// tavro_traffic: TCP and UDP load through the tunnel, measured where it
// arrives.
//
//   tavro_traffic receive --listen A.B.C.D:PORT
//   tavro_traffic tcp --to A.B.C.D:PORT [--seconds N] [--chunk BYTES]
//   tavro_traffic udp --to A.B.C.D:PORT [--seconds N] [--size BYTES] [--blind]
//
// The receiver listens on TCP and UDP at the same address and port and
// serves one sender at a time until SIGTERM or SIGINT. A sender opens a TCP
// connection and names its kind in the first byte:
//
//   'T'  the rest of the connection is the load; at its end the receiver
//        answers with the byte count.
//   'U'  the connection stays quiet while the sender sends UDP datagrams of
//        one size as fast as the kernel takes them; at its end the receiver
//        waits a moment for stragglers and answers with the datagrams and
//        bytes it got and the time between the first and the last.
//
// With --blind the UDP sender talks to no receiver and reports only what it
// sent; whoever takes the datagrams counts them.
//
// Counts travel as 8-byte big-endian numbers; times in microseconds. Each
// sender prints one line of key=value pairs.

#include "BenchSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr auto ioLimit = 10s;
constexpr auto stragglerWait = 300ms;
constexpr unsigned batch = 64;
constexpr int udpBuffer = 8 << 20;
constexpr int tcpLowWater = 64 << 10;

struct UDPCount {
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;
    bench::Clock::time_point first, last;
};

// drainUDP takes every datagram waiting on `fd`, without blocking.
void drainUDP(int fd, UDPCount& count) {
    static std::uint8_t buffers[batch][2048];
    mmsghdr msgs[batch]{};
    iovec iov[batch]{};
    for (unsigned i = 0; i < batch; ++i) {
        iov[i] = {buffers[i], sizeof buffers[i]};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        const int n = ::recvmmsg(fd, msgs, batch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        const auto now = bench::Clock::now();
        if (count.datagrams == 0)
            count.first = now;
        count.last = now;
        count.datagrams += static_cast<std::uint64_t>(n);
        for (int i = 0; i < n; ++i)
            count.bytes += msgs[i].msg_len;
    }
}

void serveTCPLoad(int fd) {
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t count = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0)
            break;
        if (n < 0) {
            std::fprintf(stderr, "tavro_traffic: the TCP load broke off\n");
            return;
        }
        count += static_cast<std::uint64_t>(n);
    }
    bench::sendAll(fd, bench::encodeCount(count));
}

void serveUDPLoad(int control, int udp) {
    UDPCount leftover; // what an earlier sender left behind
    drainUDP(udp, leftover);
    UDPCount count;
    for (bool open = true; open && !bench::stopRequested();) {
        pollfd p[2] = {{control, POLLIN, 0}, {udp, POLLIN, 0}};
        if (::poll(p, 2, 1000) < 0 && errno != EINTR)
            return;
        if (p[1].revents & POLLIN)
            drainUDP(udp, count);
        if (p[0].revents) {
            std::uint8_t ignored[64];
            open = ::recv(control, ignored, sizeof ignored, MSG_DONTWAIT) > 0;
        }
    }
    const auto until = bench::Clock::now() + stragglerWait;
    while (bench::Clock::now() < until) {
        pollfd p{udp, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0)
            drainUDP(udp, count);
    }
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(count.last - count.first).count();
    Bytes answer = bench::encodeCount(count.datagrams);
    append(answer, bench::encodeCount(count.bytes));
    append(answer, bench::encodeCount(static_cast<std::uint64_t>(span)));
    bench::sendAll(control, answer);
}

int receive(const bench::Args& args) {
    auto at = bench::parseEndpoint(args.text("listen"));
    if (!at) {
        std::fprintf(stderr, "tavro_traffic: --listen: %s\n", at.error().c_str());
        return 2;
    }
    auto listener = bench::listenOn(*at, SOCK_STREAM);
    auto udp = bench::listenOn(*at, SOCK_DGRAM);
    if (!listener || !udp) {
        std::fprintf(stderr, "tavro_traffic: %s\n", (listener ? udp.error() : listener.error()).c_str());
        return 1;
    }
    // Root may go past the system's limit; elsewhere the limit caps it.
    if (::setsockopt(udp->get(), SOL_SOCKET, SO_RCVBUFFORCE, &udpBuffer, sizeof udpBuffer) != 0)
        ::setsockopt(udp->get(), SOL_SOCKET, SO_RCVBUF, &udpBuffer, sizeof udpBuffer);
    std::printf("traffic: ready\n");
    std::fflush(stdout);
    while (!bench::stopRequested()) {
        bench::FD fd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
            continue;
        bench::setTimeouts(fd.get(), 30s);
        std::uint8_t kind = 0;
        if (!bench::receiveExactly(fd.get(), &kind, 1))
            continue;
        if (kind == 'T') {
            // Wake for a good run of bytes, not for every segment: the
            // receiver shares the sink's CPU and is not what is measured.
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVLOWAT, &tcpLowWater, sizeof tcpLowWater);
            serveTCPLoad(fd.get());
        }
        else if (kind == 'U')
            serveUDPLoad(fd.get(), udp->get());
    }
    return 0;
}

Result<bench::FD> openControl(const bench::Args& args, std::uint8_t kind, bench::Endpoint& to) {
    auto endpoint = bench::parseEndpoint(args.text("to"));
    if (!endpoint)
        return Failure{"--to: " + endpoint.error()};
    to = *endpoint;
    auto fd = bench::connectTo(to, ioLimit);
    if (!fd)
        return fd;
    bench::setTimeouts(fd->get(), ioLimit);
    if (!bench::sendAll(fd->get(), Bytes{kind}))
        return Failure{"the receiver hung up"};
    return fd;
}

int fail(const std::string& why, int code = 1) {
    std::fprintf(stderr, "tavro_traffic: %s\n", why.c_str());
    return code;
}

int sendTCP(const bench::Args& args) {
    auto seconds = args.number("seconds", 10, 1, 600);
    auto chunk = args.number("chunk", 16384, 1, 1 << 20);
    if (!seconds || !chunk)
        return fail(seconds ? chunk.error() : seconds.error(), 2);
    bench::Endpoint to;
    auto fd = openControl(args, 'T', to);
    if (!fd)
        return fail(fd.error());
    const Bytes data(*chunk, 0x5A);
    const auto start = bench::Clock::now();
    const auto until = start + std::chrono::seconds(*seconds);
    while (bench::Clock::now() < until && !bench::stopRequested()) {
        const ssize_t n = ::send(fd->get(), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail("the TCP load broke off");
    }
    if (bench::stopRequested())
        return fail("interrupted");
    ::shutdown(fd->get(), SHUT_WR);
    // The receiver answers once the queues in between have drained.
    bench::setTimeouts(fd->get(), 30s);
    std::uint8_t answer[8];
    if (!bench::receiveExactly(fd->get(), answer, sizeof answer))
        return fail("no count from the receiver");
    const double elapsed = bench::secondsSince(start);
    const std::uint64_t bytes = bench::decodeCount(answer);
    bench::Report("tcp")
        .add("chunk", *chunk)
        .add("bytes", bytes)
        .add("seconds", elapsed)
        .add("mbit", static_cast<double>(bytes) * 8 / elapsed / 1e6, 1)
        .print();
    return 0;
}

int sendUDP(const bench::Args& args) {
    auto seconds = args.number("seconds", 10, 1, 600);
    auto size = args.number("size", 1372, 1, 65507);
    if (!seconds || !size)
        return fail(seconds ? size.error() : seconds.error(), 2);
    const bool blind = args.has("blind");
    bench::Endpoint to;
    Result<bench::FD> control = Failure{"no receiver"};
    if (blind) {
        auto at = bench::parseEndpoint(args.text("to"));
        if (!at)
            return fail(at.error(), 2);
        to = *at;
    } else {
        control = openControl(args, 'U', to);
        if (!control)
            return fail(control.error());
    }
    bench::FD udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    inet_pton(AF_INET, to.address.c_str(), &a.sin_addr);
    if (!udp || ::connect(udp.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return fail("cannot open the UDP socket");
    bench::setTimeouts(udp.get(), 1s);

    Bytes payload(*size, 0x3C);
    mmsghdr msgs[batch]{};
    iovec iov{payload.data(), payload.size()};
    for (auto& m : msgs) {
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    std::uint64_t sent = 0;
    const auto start = bench::Clock::now();
    const auto until = start + std::chrono::seconds(*seconds);
    while (bench::Clock::now() < until && !bench::stopRequested()) {
        const int n = ::sendmmsg(udp.get(), msgs, batch, 0);
        if (n > 0)
            sent += static_cast<std::uint64_t>(n);
        else if (errno == ENOBUFS) // the device's queue is full; let it drain
            std::this_thread::yield();
    }
    const double sendSeconds = bench::secondsSince(start);
    if (bench::stopRequested())
        return fail("interrupted");
    if (blind) {
        bench::Report("udp").add("size", *size).add("sent", sent).add("seconds", sendSeconds).print();
        return 0;
    }
    ::shutdown(control->get(), SHUT_WR);
    std::uint8_t answer[24];
    if (!bench::receiveExactly(control->get(), answer, sizeof answer))
        return fail("no count from the receiver");
    const std::uint64_t got = bench::decodeCount(answer);
    const std::uint64_t bytes = bench::decodeCount(answer + 8);
    const double span = static_cast<double>(bench::decodeCount(answer + 16)) / 1e6;
    const double over = span > 0 ? span : sendSeconds;
    bench::Report("udp")
        .add("size", *size)
        .add("sent", sent)
        .add("received", got)
        .add("bytes", bytes)
        .add("seconds", over)
        .add("loss_pct", sent ? 100.0 * static_cast<double>(sent - std::min(sent, got)) / static_cast<double>(sent) : 0.0, 2)
        .add("mbit", static_cast<double>(bytes) * 8 / over / 1e6, 1)
        .add("pps", static_cast<double>(got) / over, 0)
        .print();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bench::stopOnSignals();
    auto args = bench::Args::parse(argc, argv, {"blind"});
    const std::string mode = args ? args->mode() : std::string();
    if (mode == "receive")
        return receive(*args);
    if (mode == "tcp")
        return sendTCP(*args);
    if (mode == "udp")
        return sendUDP(*args);
    std::fprintf(stderr, "usage: tavro_traffic receive --listen A.B.C.D:PORT\n"
                         "       tavro_traffic tcp --to A.B.C.D:PORT [--seconds N] [--chunk BYTES]\n"
                         "       tavro_traffic udp --to A.B.C.D:PORT [--seconds N] [--size BYTES] [--blind]\n");
    return 2;
}

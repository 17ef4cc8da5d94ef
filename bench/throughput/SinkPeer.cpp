// tavro_sink_peer: the far end of the throughput run's tunnels.
//
//   tavro_sink_peer --listen A.B.C.D:PORT --cert server.pem --key server.key
//                   --password-file FILE [--user alice] [--tun sink0]
//                   [--tun-address 10.77.0.1] [--prefix 24] [--first-client 10.77.0.2]
//                   [--max-calls 8] [--discard-address 10.77.0.254] [--write-singly]
//
// Packets to the discard address are counted and dropped instead of being
// written to the device: a run to it measures the tunnel without the cost
// of the sink's kernel taking the packets. SIGUSR1 prints the counts so far
// ("sink-now").
//
// It serves SSTP calls over TLS, any number at once, on one thread. Each
// call is brought up by the scripted SSTPPeer (HTTP answer, call set-up,
// LCP, MS-CHAPv2 against the password file, IPCP) with its own client
// address: the first free of first-client, first-client + 1, ... Once the
// client has proved the password (a valid crypto binding in its Call
// Connected) the data path is the sink's own: IP packets from a call go
// into a TUN device of this namespace, so that the kernel's TCP and UDP
// stacks answer them; what the kernel routes into that device goes back
// to the call that owns the destination address. It answers SSTP and LCP echo requests itself.
// Nothing it carries is kept.
//
// IP packets bound for the device are gathered over a wake-up's reads of a
// call and written coalesced (platform/Coalescing.h): in-order TCP segments
// of a flow go as one large offloaded packet, so that the sink's kernel
// takes and acknowledges them at once, as it would behind a NIC with
// receive offloads. --write-singly writes one packet per write instead, to
// measure what the coalescing gains.
//
// Standard output has one line per event ("sink: ..."), the TLS version and
// cipher suite of every call among them, and "sink: ready" once it listens.
// SIGTERM or SIGINT ends it with a line of totals.

#include "BenchSupport.h"
#include "Engine/SSTPWire.h"
#include "SSTPPeer.h"
#include "platform/net/Coalescing.h"
#include "platform/net/Segmentation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

using namespace tavro;
using namespace std::chrono_literals;
namespace P = SSTPProto;

namespace {

// What a call may have waiting for its TLS stream before packets for it
// are dropped, as a congested link would.
constexpr std::size_t maxPendingBytes = 4 << 20;
// Work done per wake-up, so that one busy call or the device cannot starve
// the others.
constexpr int readsPerWake = 64;
constexpr int tunPacketsPerWake = 256;
constexpr std::size_t maxHTTPHeader = 8192;
// Records made for a call gather up to this much before they go to the
// socket: a wake-up's packets leave in one write, not one per record.
constexpr long recordBufferBytes = 256 * 1024;
constexpr auto handshakeLimit = 20s;

std::string dotted(std::uint32_t hostOrder) {
    in_addr a{htonl(hostOrder)};
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

// openTun creates the TUN device `name` (no packet information, an offload
// header in front of every packet, checksum and TCP segmentation offloads
// when the kernel grants them: a read may be a stream's 64 KiB, which the
// sink cuts itself), gives it `address`/`prefix` and brings it up; the
// descriptor is non-blocking.
Result<bench::FD> openTun(const std::string& name, std::uint32_t address, unsigned prefix) {
    bench::FD fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return Failure{std::string("cannot open /dev/net/tun: ") + std::strerror(errno)};
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    int headerSize = OffloadHeader::size;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0 || ::ioctl(fd.get(), TUNSETVNETHDRSZ, &headerSize) != 0)
        return Failure{"cannot create the TUN device " + name + ": " + std::strerror(errno)};
    // Without them every read is one finished packet.
    ::ioctl(fd.get(), TUNSETOFFLOAD, static_cast<unsigned long>(TUN_F_CSUM | TUN_F_TSO4));

    bench::FD s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    auto setAddress = [&](unsigned long request, std::uint32_t value) {
        ifreq r{};
        std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(value);
        std::memcpy(&r.ifr_addr, &a, sizeof a);
        return ::ioctl(s.get(), request, &r) == 0;
    };
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    auto bringUp = [&] {
        ifreq r{};
        std::snprintf(r.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (::ioctl(s.get(), SIOCGIFFLAGS, &r) != 0)
            return false;
        r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
        return ::ioctl(s.get(), SIOCSIFFLAGS, &r) == 0;
    };
    if (!s || !setAddress(SIOCSIFADDR, address) || !setAddress(SIOCSIFNETMASK, mask) || !bringUp())
        return Failure{"cannot configure " + name + ": " + std::strerror(errno)};
    return fd;
}

// A PPP frame's protocol and information field, borrowed from the packet.
struct PPPView {
    std::uint16_t proto = 0;
    ByteView info;
};

PPPView viewPPP(ByteView frame) {
    if (frame.size() >= 2 && frame[0] == 0xFF && frame[1] == 0x03)
        frame = frame.subspan(2);
    if (frame.empty())
        return {};
    if (frame[0] & 0x01) // a compressed one-byte protocol field
        return {frame[0], frame.subspan(1)};
    if (frame.size() < 2)
        return {};
    return {static_cast<std::uint16_t>(frame[0] << 8 | frame[1]), frame.subspan(2)};
}

volatile std::sig_atomic_t reportFlag = 0;
extern "C" void onReportSignal(int) { reportFlag = 1; }

struct Totals {
    std::uint64_t packetsIn = 0, bytesIn = 0;   // IP packets from calls into the device
    std::uint64_t discarded = 0, bytesDiscarded = 0; // IP packets to the discard address
    std::uint64_t packetsOut = 0, bytesOut = 0; // IP packets from the device to calls
    std::uint64_t unrouted = 0;                 // from the device, for no call
    std::uint64_t dropped = 0;                  // for a call whose stream was full
    std::uint64_t tunErrors = 0;                // refused by the device, or reads it could not cut
    std::uint64_t refused = 0;                  // from a call not yet logged in
};

// One SSTP call on one TLS connection.
struct Call {
    enum class Phase { Handshake, HTTP, Running, Closed };

    int number = 0;
    bench::FD fd;
    bench::SSLPtr ssl;
    Phase phase = Phase::Handshake;
    bench::Clock::time_point accepted;
    std::size_t slot = 0;
    std::uint32_t address = 0;
    std::string header;
    std::unique_ptr<test::SSTPPeer> peer;
    SSTPReader reader;
    bool connectedLogged = false;
    // Records may wait inside TLS after a wake-up's reads ran out: read
    // again without waiting for the socket.
    bool backlog = false;
    // Bytes for the TLS stream: out[sent..] are still to be written.
    Bytes out;
    std::size_t sent = 0;
    bool waitsForWritable = false;

    std::size_t pending() const { return out.size() - sent; }
    // Whether sealed records wait in the write buffer.
    bool buffered() const { return BIO_wpending(SSL_get_wbio(ssl.get())) > 0; }
    // Packets flow once the client proved the password: its Call Connected
    // carried a crypto binding made with it.
    bool carries() const { return phase == Phase::Running && peer->callConnectedValid(); }
};

class Sink {
public:
    struct Options {
        bench::FD listener;
        bench::FD tun;
        bench::SSLContext tls;
        test::SSTPPeer::Options peer;
        std::uint32_t firstClient = 0;
        std::size_t maxCalls = 8;
        std::optional<std::uint32_t> discard;
        bool coalesce = true;
    };

    explicit Sink(Options o) : o_(std::move(o)), slots_(o_.maxCalls, nullptr), buffer_(65536) {}

    void run() {
        std::printf("sink: ready\n");
        std::fflush(stdout);
        bool more = false;
        std::vector<pollfd> fds;
        while (!bench::stopRequested()) {
            fds.clear();
            fds.push_back({o_.listener.get(), POLLIN, 0});
            fds.push_back({o_.tun.get(), POLLIN, 0});
            for (auto& c : calls_)
                fds.push_back({c->fd.get(), static_cast<short>(POLLIN | (c->waitsForWritable ? POLLOUT : 0)), 0});
            const int n = ::poll(fds.data(), fds.size(), more ? 0 : 200);
            if (n < 0 && errno != EINTR)
                break;
            if (reportFlag) {
                reportFlag = 0;
                bench::Report("sink-now").add("packets_in", t_.packetsIn).add("discarded", t_.discarded).add("bytes_discarded", t_.bytesDiscarded).print();
            }
            more = false;
            if (fds[0].revents & POLLIN)
                acceptCall();
            if (fds[1].revents & POLLIN)
                more = readDevice() || more;
            for (std::size_t i = 0; i + 2 < fds.size() && i < calls_.size(); ++i) {
                Call& c = *calls_[i];
                if (fds[i + 2].revents || c.backlog)
                    more = progress(c) || more;
                if ((c.pending() || c.buffered()) && !c.waitsForWritable && c.phase != Call::Phase::Closed)
                    flush(c);
            }
            reap();
        }
        for (auto& c : calls_)
            close(*c, "the sink stops");
        reap();
        bench::Report("sink-total")
            .add("packets_in", t_.packetsIn)
            .add("bytes_in", t_.bytesIn)
            .add("packets_out", t_.packetsOut)
            .add("bytes_out", t_.bytesOut)
            .add("unrouted", t_.unrouted)
            .add("dropped", t_.dropped)
            .add("device_errors", t_.tunErrors)
            .add("discarded", t_.discarded)
            .add("refused", t_.refused)
            .print();
    }

private:
    void acceptCall() {
        bench::FD fd(::accept4(o_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return;
        std::size_t slot = 0;
        while (slot < slots_.size() && slots_[slot])
            ++slot;
        if (slot == slots_.size()) {
            std::printf("sink: refused a connection: all %zu client addresses in use\n", slots_.size());
            return;
        }
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Call>();
        c->number = ++callsSeen_;
        c->ssl.reset(SSL_new(o_.tls.get()));
        if (!c->ssl || SSL_set_fd(c->ssl.get(), fd.get()) != 1) {
            std::printf("sink: %s\n", bench::sslError("cannot start TLS").c_str());
            return;
        }
        if (!bufferWrites(c->ssl.get())) {
            std::printf("sink: %s\n", bench::sslError("cannot buffer TLS writes").c_str());
            return;
        }
        SSL_set_accept_state(c->ssl.get());
        c->fd = std::move(fd);
        c->accepted = bench::Clock::now();
        c->slot = slot;
        c->address = o_.firstClient + static_cast<std::uint32_t>(slot);
        test::SSTPPeer::Options peer = o_.peer;
        peer.ip = dotted(c->address);
        c->peer = std::make_unique<test::SSTPPeer>(peer);
        slots_[slot] = c.get();
        calls_.push_back(std::move(c));
    }

    // bufferWrites puts a write buffer in front of the socket: records go
    // out when flushed (OpenSSL flushes its handshake flights itself) or
    // when the buffer is full.
    static bool bufferWrites(SSL* ssl) {
        BIO* socket = SSL_get_wbio(ssl);
        BIO* buffer = BIO_new(BIO_f_buffer());
        if (!buffer || BIO_set_write_buffer_size(buffer, recordBufferBytes) != 1) {
            BIO_free(buffer);
            return false;
        }
        BIO_up_ref(socket); // the chain's own reference; SSL_set0_wbio drops the write side's
        BIO_push(buffer, socket);
        SSL_set0_wbio(ssl, buffer);
        return true;
    }

    // progress advances the handshake, reads what the call sent, writes
    // what waits for it, and hands the packets read to the device; true
    // when it stopped reading with more to read.
    bool progress(Call& c) {
        const bool more = readCall(c);
        flushDevice();
        return more;
    }

    bool readCall(Call& c) {
        c.backlog = false;
        if (c.phase == Call::Phase::Handshake && !handshake(c))
            return false;
        if (c.waitsForWritable)
            flush(c);
        for (int reads = 0; reads < readsPerWake && c.phase != Call::Phase::Closed; ++reads) {
            // SSL_get_error reads the thread's error queue, which all calls
            // share: every TLS operation starts with it empty.
            ERR_clear_error();
            const int n = SSL_read(c.ssl.get(), buffer_.data(), static_cast<int>(buffer_.size()));
            if (n <= 0) {
                const int e = SSL_get_error(c.ssl.get(), n);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                    return false;
                close(c, e == SSL_ERROR_ZERO_RETURN ? "the client closed TLS" : bench::sslError("TLS read failed"));
                return false;
            }
            received(c, ByteView(buffer_.data(), static_cast<std::size_t>(n)));
        }
        c.backlog = c.phase != Call::Phase::Closed;
        return c.backlog;
    }

    bool handshake(Call& c) {
        ERR_clear_error();
        const int rc = SSL_accept(c.ssl.get());
        if (rc == 1) {
            c.phase = Call::Phase::HTTP;
            std::printf("sink: call %d: %s %s, client address %s\n", c.number, SSL_get_version(c.ssl.get()),
                        SSL_get_cipher_name(c.ssl.get()), dotted(c.address).c_str());
            std::fflush(stdout);
            return true;
        }
        const int e = SSL_get_error(c.ssl.get(), rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
            close(c, bench::sslError("TLS handshake failed"));
        return false;
    }

    void received(Call& c, ByteView bytes) {
        if (c.phase == Call::Phase::HTTP) {
            c.header.append(bytes.begin(), bytes.end());
            const auto end = c.header.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (c.header.size() > maxHTTPHeader)
                    close(c, "the HTTP request has no end");
                return;
            }
            const std::string request = c.header.substr(0, end + 4);
            const std::string rest = c.header.substr(end + 4);
            c.header.clear();
            append(c.out, c.peer->receive(ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
            c.phase = Call::Phase::Running;
            c.reader.feed(ByteView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
        } else {
            c.reader.feed(bytes);
        }
        while (auto p = c.reader.next())
            packet(c, *p);
        if (c.reader.blocked())
            close(c, "the SSTP stream is broken (a packet length below 4)");
    }

    void packet(Call& c, const SSTPPacket& p) {
        if (!p.isControl) {
            const PPPView f = viewPPP(ByteView(p.pkt).subspan(4));
            if (f.proto == P::pppIP) {
                if (c.carries())
                    toDevice(f.info);
                else
                    ++t_.refused;
                return;
            }
            if (f.proto == P::pppLCP && f.info.size() >= 4 && f.info[0] == 9) {
                // Echo-Reply: same identifier and data; magic number 0, as
                // this end negotiated none.
                Bytes reply{10, f.info[1], 0, 0, 0, 0, 0, 0};
                if (f.info.size() > 8)
                    append(reply, f.info.subspan(8));
                reply[2] = static_cast<std::uint8_t>(reply.size() >> 8);
                reply[3] = static_cast<std::uint8_t>(reply.size());
                append(c.out, sstpPPPData(P::pppLCP, reply));
                return;
            }
        } else if (p.pkt.size() >= 8 && (p.pkt[4] << 8 | p.pkt[5]) == P::echoRequest) {
            append(c.out, sstpCtrl(P::echoResponse, {}, 0));
            return;
        }
        append(c.out, c.peer->receive(p.pkt));
        if (c.peer->callConnectedSeen() && !c.connectedLogged) {
            c.connectedLogged = true;
            std::printf("sink: call %d connected (crypto binding %s)\n", c.number,
                        c.peer->callConnectedValid() ? "valid" : "INVALID");
            std::fflush(stdout);
        }
    }

    void toDevice(ByteView ip) {
        if (o_.discard && ip.size() >= 20 &&
            (std::uint32_t{ip[16]} << 24 | std::uint32_t{ip[17]} << 16 | std::uint32_t{ip[18]} << 8 | ip[19]) == *o_.discard) {
            ++t_.discarded;
            t_.bytesDiscarded += ip.size();
            return;
        }
        inbound_.add(ip);
    }

    // flushDevice writes the packets gathered for the device, coalesced.
    void flushDevice() {
        if (inbound_.empty())
            return;
        views_.assign(inbound_.begin(), inbound_.end());
        static constexpr std::uint8_t noOffload[OffloadHeader::size] = {};
        if (o_.coalesce)
            coalescer_.coalesce(views_);
        const std::size_t writes = o_.coalesce ? coalescer_.size() : views_.size();
        for (std::size_t i = 0; i < writes; ++i) {
            const ByteView single[2] = {ByteView(noOffload, sizeof noOffload), o_.coalesce ? ByteView() : views_[i]};
            const std::span<const ByteView> pieces = o_.coalesce ? coalescer_[i] : std::span<const ByteView>(single);
            iovec parts[Coalescer::maxPieces];
            std::size_t bytes = 0;
            for (std::size_t k = 0; k < pieces.size(); ++k) {
                parts[k] = {const_cast<std::uint8_t*>(pieces[k].data()), pieces[k].size()};
                bytes += pieces[k].size();
            }
            // Behind the header, one piece per packet: a packet alone, or the
            // payloads of merged ones.
            const std::size_t packets = pieces.size() - 1;
            if (::writev(o_.tun.get(), parts, static_cast<int>(pieces.size())) == static_cast<ssize_t>(bytes)) {
                t_.packetsIn += packets;
                t_.bytesIn += bytes - OffloadHeader::size;
            } else {
                t_.tunErrors += packets;
            }
        }
        inbound_.clear();
    }

    // readDevice hands what the kernel routed into the device to the calls
    // owning the destinations; true when it stopped with more to read.
    bool readDevice() {
        for (int i = 0; i < tunPacketsPerWake; ++i) {
            const ssize_t n = ::read(o_.tun.get(), buffer_.data(), buffer_.size());
            if (n <= 0)
                return false;
            if (static_cast<std::size_t>(n) <= OffloadHeader::size)
                continue;
            const ByteView read(buffer_.data(), static_cast<std::size_t>(n));
            segments_.clear();
            if (!segmentPacket(OffloadHeader::read(read), read.subspan(OffloadHeader::size), segments_)) {
                ++t_.tunErrors;
                continue;
            }
            for (std::size_t s = 0; s < segments_.size(); ++s)
                toCall(segments_.withRoom(s));
        }
        return true;
    }

    // toCall queues a datagram, framed in the room in front of it, to the
    // call it is addressed to.
    void toCall(std::span<std::uint8_t> withRoom) {
        const ByteView ip = ByteView(withRoom).subspan(PacketBatch::headroom);
        Call* c = owner(ip);
        if (!c) {
            ++t_.unrouted;
            return;
        }
        if (c->pending() + ip.size() > maxPendingBytes || !frameSSTPPPPData(withRoom, P::pppIP)) {
            ++t_.dropped;
            return;
        }
        append(c->out, withRoom);
        ++t_.packetsOut;
        t_.bytesOut += ip.size();
    }

    Call* owner(ByteView ip) {
        if (ip.size() < 20 || ip[0] >> 4 != 4)
            return nullptr;
        const std::uint32_t dst = static_cast<std::uint32_t>(ip[16]) << 24 | static_cast<std::uint32_t>(ip[17]) << 16 |
                                  static_cast<std::uint32_t>(ip[18]) << 8 | ip[19];
        const std::uint32_t slot = dst - o_.firstClient;
        if (slot >= slots_.size())
            return nullptr;
        Call* c = slots_[slot];
        return c && c->carries() ? c : nullptr;
    }

    void flush(Call& c) {
        c.waitsForWritable = false;
        while (c.pending() && c.phase != Call::Phase::Closed) {
            // Never shorter than a write that must be retried: the stream
            // only grows behind it.
            const std::size_t chunk = std::min<std::size_t>(c.pending(), 1 << 16);
            ERR_clear_error();
            const int n = SSL_write(c.ssl.get(), c.out.data() + c.sent, static_cast<int>(chunk));
            if (n <= 0) {
                const int e = SSL_get_error(c.ssl.get(), n);
                if (e == SSL_ERROR_WANT_WRITE)
                    c.waitsForWritable = true;
                else if (e != SSL_ERROR_WANT_READ)
                    close(c, bench::sslError("TLS write failed"));
                return;
            }
            c.sent += static_cast<std::size_t>(n);
        }
        c.out.clear();
        c.sent = 0;
        if (c.phase == Call::Phase::Closed)
            return;
        BIO* buffer = SSL_get_wbio(c.ssl.get());
        if (BIO_flush(buffer) <= 0) {
            if (BIO_should_retry(buffer))
                c.waitsForWritable = true;
            else
                close(c, "TLS write failed: the socket refused the records");
        }
    }

    void close(Call& c, const std::string& why) {
        if (c.phase == Call::Phase::Closed)
            return;
        if (c.phase != Call::Phase::Handshake)
            SSL_shutdown(c.ssl.get());
        ERR_clear_error();
        c.phase = Call::Phase::Closed;
        std::printf("sink: call %d ends: %s\n", c.number, why.c_str());
        std::fflush(stdout);
    }

    void reap() {
        const auto now = bench::Clock::now();
        for (auto& c : calls_)
            if (c->phase == Call::Phase::Handshake && now - c->accepted > handshakeLimit)
                close(*c, "no TLS handshake in time");
        for (auto it = calls_.begin(); it != calls_.end();) {
            if ((*it)->phase == Call::Phase::Closed) {
                slots_[(*it)->slot] = nullptr;
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
    }

    Options o_;
    std::vector<std::unique_ptr<Call>> calls_;
    std::vector<Call*> slots_; // by client address, first-client + index
    Bytes buffer_;
    // The packets of the current wake-up's reads bound for the device.
    PacketBatch inbound_;
    // The packets of one read from the device.
    PacketBatch segments_;
    std::vector<ByteView> views_;
    Coalescer coalescer_;
    Totals t_;
    int callsSeen_ = 0;
};

int usage(const std::string& why) {
    std::fprintf(stderr,
                 "tavro_sink_peer: %s\n"
                 "usage: tavro_sink_peer --listen A.B.C.D:PORT --cert FILE --key FILE --password-file FILE\n"
                 "       [--user NAME] [--tun NAME] [--tun-address A.B.C.D] [--prefix N]\n"
                 "       [--first-client A.B.C.D] [--max-calls N] [--discard-address A.B.C.D] [--write-singly]\n",
                 why.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    auto args = bench::Args::parse(argc, argv, {"write-singly"});
    if (!args)
        return usage(args.error());
    for (const char* required : {"listen", "cert", "key", "password-file"})
        if (!args->has(required))
            return usage(std::string("--") + required + " is missing");
    auto at = bench::parseEndpoint(args->text("listen"));
    auto prefix = args->number("prefix", 24, 8, 30);
    auto maxCalls = args->number("max-calls", 8, 1, 64);
    const auto tunAddress = parseIPv4(args->text("tun-address", "10.77.0.1"));
    const auto firstClient = parseIPv4(args->text("first-client", "10.77.0.2"));
    if (!at)
        return usage(at.error());
    if (!prefix || !maxCalls)
        return usage(prefix ? maxCalls.error() : prefix.error());
    if (!tunAddress || !firstClient)
        return usage("--tun-address and --first-client take IPv4 addresses");
    std::optional<std::uint32_t> discard;
    if (args->has("discard-address")) {
        discard = parseIPv4(args->text("discard-address"));
        if (!discard)
            return usage("--discard-address takes an IPv4 address");
    }

    bench::stopOnSignals();
    auto password = bench::readSecretFile(args->text("password-file"));
    auto tls = bench::serverContext(args->text("cert"), args->text("key"));
    auto der = bench::certificateDER(args->text("cert"));
    for (const std::string* error : {&password.error(), &tls.error(), &der.error()})
        if (!error->empty()) {
            std::fprintf(stderr, "tavro_sink_peer: %s\n", error->c_str());
            return 1;
        }
    auto tun = openTun(args->text("tun", "sink0"), *tunAddress, static_cast<unsigned>(*prefix));
    auto listener = bench::listenOn(*at, SOCK_STREAM);
    for (const std::string* error : {&tun.error(), &listener.error()})
        if (!error->empty()) {
            std::fprintf(stderr, "tavro_sink_peer: %s\n", error->c_str());
            return 1;
        }

    Sink::Options o;
    o.listener = std::move(*listener);
    o.tun = std::move(*tun);
    o.tls = std::move(*tls);
    o.peer.hashUser = args->text("user", "alice");
    o.peer.password = *password;
    o.peer.dns = dotted(*tunAddress);
    o.peer.certDER = *der;
    o.firstClient = *firstClient;
    o.maxCalls = static_cast<std::size_t>(*maxCalls);
    o.discard = discard;
    o.coalesce = !args->has("write-singly");
    struct sigaction report {};
    report.sa_handler = onReportSignal;
    sigemptyset(&report.sa_mask);
    ::sigaction(SIGUSR1, &report, nullptr);
    Sink(std::move(o)).run();
    return 0;
}

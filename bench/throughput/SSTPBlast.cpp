// tavro_sstp_blast: how much the sink can take, without the tunnel service.
//
//   tavro_sstp_blast --to A.B.C.D:PORT --ca ca.pem --password-file FILE
//                    --receiver A.B.C.D:PORT [--user alice] [--seconds N]
//                    [--size BYTES] [--batch PACKETS]
//
// A bare SSTP client: the engine's session brings a call up to the sink,
// then the same IPv4 UDP datagram (to the receiver of tavro_traffic, from
// the address the call was given) goes out as fast as TLS takes it, BATCH
// data packets per TLS write. The receiver counts what the sink delivered,
// as for `tavro_traffic udp`, over a control connection that takes the
// system's route to it. Prints one line:
//
//   blast size=... sent=... received=... bytes=... seconds=... loss_pct=... mbit=... pps=...

#include "BenchSupport.h"
#include "Engine/SSTPSession.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr auto ioLimit = 10s;
constexpr auto setUpLimit = 20s;

int fail(const std::string& why, int code = 1) {
    std::fprintf(stderr, "tavro_sstp_blast: %s\n", why.c_str());
    return code;
}

// udpDatagram is an IPv4 packet from `from` to `to` carrying `size` bytes
// of UDP payload, without a UDP checksum.
Bytes udpDatagram(const std::string& from, const bench::Endpoint& to, std::size_t size) {
    Bytes p(28 + size, 0x3C);
    const Bytes src = *ipv4Bytes(from);
    const Bytes dst = *ipv4Bytes(to.address);
    const std::uint8_t header[] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, IPPROTO_UDP, 0, 0};
    std::copy(std::begin(header), std::end(header), p.begin());
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    p[10] = static_cast<std::uint8_t>(~sum >> 8);
    p[11] = static_cast<std::uint8_t>(~sum);
    p[20] = 0x30; // source port 12345
    p[21] = 0x39;
    p[22] = static_cast<std::uint8_t>(to.port >> 8);
    p[23] = static_cast<std::uint8_t>(to.port);
    p[24] = static_cast<std::uint8_t>((8 + size) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + size);
    p[26] = p[27] = 0;
    return p;
}

Bytes peerCertificate(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert)
        return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    Bytes out;
    if (len > 0)
        out.assign(der, der + len);
    OPENSSL_free(der);
    return out;
}

bool writeAll(SSL* ssl, ByteView bytes) {
    ERR_clear_error();
    return bytes.empty() || SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

// endCall ends the call as the service does, each of the session's waits
// a second of reading at most.
void endCall(SSL* ssl, int fd, SSTPSession& session) {
    bool over = false;
    session.onOutput = [&](const Bytes& b) { over = over || !writeAll(ssl, b); };
    session.onEvent = [&](SSTPSession::Event e) {
        if (auto* c = std::get_if<SSTPSession::Closing>(&e))
            over = over || c->wait == SSTPSession::Closing::Wait::none;
    };
    bench::setTimeouts(fd, 1s);
    session.disconnect();
    std::vector<std::uint8_t> buffer(1 << 16);
    // Bounded: the waits are at most four (two Terminate-Requests, the Call
    // Disconnect, its Ack), and a server that keeps sending is cut off.
    for (int reads = 0; !over && reads < 1000; ++reads) {
        ERR_clear_error();
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0)
            session.feed(ByteView(buffer.data(), static_cast<std::size_t>(n)));
        else if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ)
            session.closingTimedOut();
        else
            return;
    }
}

// bringUp runs the call until the session reports its address; empty on
// failure, with the reason in `why`.
std::string bringUp(SSL* ssl, SSTPSession& session, const std::string& host, std::string& why) {
    std::string address;
    bool failed = false;
    session.onOutput = [&](const Bytes& b) { failed = failed || !writeAll(ssl, b); };
    session.onEvent = [&](SSTPSession::Event e) {
        if (auto* c = std::get_if<SSTPSession::Connected>(&e))
            address = c->ip.empty() ? "?" : c->ip;
        else if (auto* a = std::get_if<SSTPSession::AuthFailed>(&e))
            why = a->message;
        else if (auto* b = std::get_if<SSTPSession::Aborted>(&e))
            why = b->message;
    };
    if (!writeAll(ssl, session.httpRequest(host))) {
        why = "cannot send the HTTP request";
        return {};
    }
    session.begin();
    std::string header;
    bool headerDone = false;
    std::vector<std::uint8_t> buffer(1 << 16);
    const auto until = bench::Clock::now() + setUpLimit;
    while (address.empty() && why.empty() && !failed && bench::Clock::now() < until && !bench::stopRequested()) {
        ERR_clear_error();
        const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0) {
            if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) // a receive timeout
                continue;
            why = bench::sslError("the server closed the call");
            return {};
        }
        ByteView bytes(buffer.data(), static_cast<std::size_t>(n));
        if (!headerDone) {
            header.append(bytes.begin(), bytes.end());
            const auto end = header.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            headerDone = true;
            if (header.compare(0, 12, "HTTP/1.1 200") != 0) {
                why = "the server refused the HTTP request";
                return {};
            }
            const std::string rest = header.substr(end + 4);
            session.feed(ByteView(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()));
            continue;
        }
        session.feed(bytes);
    }
    if (address.empty() && why.empty())
        why = failed ? "TLS write failed" : "the call did not come up in time";
    if (address == "?") {
        why = "the server assigned no address";
        return {};
    }
    return address;
}

} // namespace

int main(int argc, char** argv) {
    bench::stopOnSignals();
    auto args = bench::Args::parse(argc, argv);
    if (!args)
        return fail(args.error(), 2);
    auto to = bench::parseEndpoint(args->text("to"));
    auto receiver = bench::parseEndpoint(args->text("receiver"));
    auto seconds = args->number("seconds", 10, 1, 600);
    auto size = args->number("size", 1372, 1, 4059);
    auto batch = args->number("batch", 11, 1, 1000);
    if (!to || !receiver || !seconds || !size || !batch || !args->has("ca") || !args->has("password-file"))
        return fail("usage: tavro_sstp_blast --to A.B.C.D:PORT --ca FILE --password-file FILE "
                    "--receiver A.B.C.D:PORT [--user NAME] [--seconds N] [--size BYTES] [--batch PACKETS]",
                    2);
    auto password = bench::readSecretFile(args->text("password-file"));
    if (!password)
        return fail(password.error());
    auto ctx = bench::clientContext(args->text("ca"), "");
    if (!ctx)
        return fail(ctx.error());
    auto fd = bench::connectTo(*to, ioLimit);
    if (!fd)
        return fail(fd.error());
    bench::setTimeouts(fd->get(), 1s);
    bench::SSLPtr ssl(SSL_new(ctx->get()));
    SSL_set_fd(ssl.get(), fd->get());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), to->address.c_str());
    if (SSL_connect(ssl.get()) != 1)
        return fail(bench::sslError("TLS handshake failed"));

    SSTPSession::Config config;
    config.username = config.hashUser = args->text("user", "alice");
    config.password = *password;
    auto session = std::make_shared<SSTPSession>(config, peerCertificate(ssl.get()));
    std::string why;
    const std::string address = bringUp(ssl.get(), *session, to->address, why);
    if (address.empty())
        return fail("no call: " + why);
    // The call is up: from here on the session only frames packets.
    session->onOutput = [](const Bytes&) {};
    session->onEvent = [](SSTPSession::Event) {};

    auto control = bench::connectTo(*receiver, ioLimit);
    if (!control)
        return fail(control.error());
    bench::setTimeouts(control->get(), ioLimit);
    if (!bench::sendAll(control->get(), Bytes{'U'}))
        return fail("the receiver hung up");

    const Bytes one = session->encapsulate(udpDatagram(address, *receiver, *size));
    Bytes burst;
    for (std::uint64_t i = 0; i < *batch; ++i)
        append(burst, one);
    bench::setTimeouts(fd->get(), ioLimit);
    std::uint64_t sent = 0;
    const auto start = bench::Clock::now();
    const auto until = start + std::chrono::seconds(*seconds);
    while (bench::Clock::now() < until && !bench::stopRequested()) {
        if (!writeAll(ssl.get(), burst))
            return fail(bench::sslError("TLS write failed"));
        sent += *batch;
    }
    if (bench::stopRequested())
        return fail("interrupted");
    const double sendSeconds = bench::secondsSince(start);
    ::shutdown(control->get(), SHUT_WR);
    std::uint8_t answer[24];
    if (!bench::receiveExactly(control->get(), answer, sizeof answer))
        return fail("no count from the receiver");
    endCall(ssl.get(), fd->get(), *session);
    SSL_shutdown(ssl.get());

    const std::uint64_t got = bench::decodeCount(answer);
    const std::uint64_t bytes = bench::decodeCount(answer + 8);
    const double span = static_cast<double>(bench::decodeCount(answer + 16)) / 1e6;
    const double over = span > 0 ? span : sendSeconds;
    bench::Report("blast")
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

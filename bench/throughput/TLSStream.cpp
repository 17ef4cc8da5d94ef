// tavro_tls_stream: a raw TLS byte stream, the yardstick for the tunnel.
//
//   tavro_tls_stream serve --listen A.B.C.D:PORT --cert server.pem --key server.key
//   tavro_tls_stream send --to A.B.C.D:PORT --ca ca.pem [--cipher NAME]
//                         [--seconds N] [--chunk BYTES]
//
// `send` writes chunks of application data for N seconds, then sends
// close_notify; the server, which has counted what it read, answers with
// that count (8 bytes, big-endian) and closes. The goodput is the count
// over the time from the first write to the answer. `send` prints one line:
//
//   tls-stream version=TLSv1.3 cipher=... bytes=... seconds=... mbit=... cpu_s_per_gb=...
//
// `serve` takes one connection at a time until SIGTERM or SIGINT.

#include "BenchSupport.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cstdio>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

constexpr auto ioLimit = 10s;

// serveOne reads until close_notify, then answers with the count.
void serveOne(SSL_CTX* ctx, bench::FD fd) {
    bench::setTimeouts(fd.get(), ioLimit);
    bench::SSLPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_accept(ssl.get()) != 1) {
        std::fprintf(stderr, "tavro_tls_stream: %s\n", bench::sslError("TLS handshake failed").c_str());
        return;
    }
    std::vector<std::uint8_t> buffer(1 << 16);
    std::uint64_t count = 0;
    for (;;) {
        ERR_clear_error(); // SSL_get_error reads the thread's error queue
        const int n = SSL_read(ssl.get(), buffer.data(), static_cast<int>(buffer.size()));
        if (n > 0) {
            count += static_cast<std::uint64_t>(n);
            continue;
        }
        if (SSL_get_error(ssl.get(), n) != SSL_ERROR_ZERO_RETURN) {
            std::fprintf(stderr, "tavro_tls_stream: %s\n", bench::sslError("the stream broke off").c_str());
            return;
        }
        break;
    }
    const Bytes answer = bench::encodeCount(count);
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl.get());
}

int serve(const bench::Args& args) {
    auto at = bench::parseEndpoint(args.text("listen"));
    if (!at) {
        std::fprintf(stderr, "tavro_tls_stream: --listen: %s\n", at.error().c_str());
        return 2;
    }
    auto ctx = bench::serverContext(args.text("cert"), args.text("key"));
    auto listener = bench::listenOn(*at, SOCK_STREAM);
    if (!ctx || !listener) {
        std::fprintf(stderr, "tavro_tls_stream: %s\n", (ctx ? listener.error() : ctx.error()).c_str());
        return 1;
    }
    std::printf("tls-stream: ready\n");
    std::fflush(stdout);
    while (!bench::stopRequested()) {
        bench::FD fd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd)
            serveOne(ctx->get(), std::move(fd));
    }
    return 0;
}

int send(const bench::Args& args) {
    auto to = bench::parseEndpoint(args.text("to"));
    auto seconds = args.number("seconds", 10, 1, 600);
    auto chunk = args.number("chunk", 16384, 1, 1 << 20);
    if (!to || !seconds || !chunk || !args.has("ca")) {
        const std::string why = !to ? to.error() : !seconds ? seconds.error() : !chunk ? chunk.error() : "--ca is missing";
        std::fprintf(stderr, "tavro_tls_stream: %s\n", why.c_str());
        return 2;
    }
    auto ctx = bench::clientContext(args.text("ca"), args.text("cipher"));
    if (!ctx) {
        std::fprintf(stderr, "tavro_tls_stream: %s\n", ctx.error().c_str());
        return 1;
    }
    auto fd = bench::connectTo(*to, ioLimit);
    if (!fd) {
        std::fprintf(stderr, "tavro_tls_stream: %s\n", fd.error().c_str());
        return 1;
    }
    bench::setTimeouts(fd->get(), ioLimit);
    bench::SSLPtr ssl(SSL_new(ctx->get()));
    SSL_set_fd(ssl.get(), fd->get());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), to->address.c_str());
    if (SSL_connect(ssl.get()) != 1) {
        std::fprintf(stderr, "tavro_tls_stream: %s\n", bench::sslError("TLS handshake failed").c_str());
        return 1;
    }

    const Bytes data(*chunk, 0xA5);
    const double cpuBefore = bench::cpuSeconds();
    const auto start = bench::Clock::now();
    const auto until = start + std::chrono::seconds(*seconds);
    while (bench::Clock::now() < until && !bench::stopRequested())
        if (SSL_write(ssl.get(), data.data(), static_cast<int>(data.size())) <= 0) {
            std::fprintf(stderr, "tavro_tls_stream: %s\n", bench::sslError("TLS write failed").c_str());
            return 1;
        }
    if (bench::stopRequested()) {
        std::fprintf(stderr, "tavro_tls_stream: interrupted\n");
        return 1;
    }
    SSL_shutdown(ssl.get());
    std::uint8_t answer[8];
    int got = 0;
    while (got < 8) {
        const int n = SSL_read(ssl.get(), answer + got, 8 - got);
        if (n <= 0) {
            std::fprintf(stderr, "tavro_tls_stream: %s\n", bench::sslError("no count from the server").c_str());
            return 1;
        }
        got += n;
    }
    const double elapsed = bench::secondsSince(start);
    const double cpu = bench::cpuSeconds() - cpuBefore;
    const std::uint64_t bytes = bench::decodeCount(answer);
    bench::Report("tls-stream")
        .add("version", SSL_get_version(ssl.get()))
        .add("cipher", SSL_get_cipher_name(ssl.get()))
        .add("chunk", *chunk)
        .add("bytes", bytes)
        .add("seconds", elapsed)
        .add("mbit", static_cast<double>(bytes) * 8 / elapsed / 1e6, 1)
        .add("cpu_s_per_gb", bytes ? cpu / (static_cast<double>(bytes) / 1e9) : 0.0)
        .print();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bench::stopOnSignals();
    auto args = bench::Args::parse(argc, argv);
    if (args && args->mode() == "serve")
        return serve(*args);
    if (args && args->mode() == "send")
        return send(*args);
    std::fprintf(stderr, "usage: tavro_tls_stream serve --listen A.B.C.D:PORT --cert FILE --key FILE\n"
                         "       tavro_tls_stream send --to A.B.C.D:PORT --ca FILE [--cipher NAME] [--seconds N] "
                         "[--chunk BYTES]\n");
    return 2;
}

// tavro_bench_pki --dir DIR --address A.B.C.D
//
// Makes the throughput run's certificates: a throwaway CA (DIR/ca.pem) and
// a server certificate for the address it issues (DIR/server.pem), with
// the server's private key (DIR/server.key, mode 0600).

#include "BenchSupport.h"
#include "TestPKI.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>

using namespace tavro;

namespace {

bool writeKey(const std::string& path, EVP_PKEY* key) {
    const mode_t old = ::umask(077);
    FILE* f = std::fopen(path.c_str(), "w");
    ::umask(old);
    if (!f)
        return false;
    const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char** argv) {
    auto args = bench::Args::parse(argc, argv);
    if (!args || !args->has("dir") || !args->has("address")) {
        std::fprintf(stderr, "usage: tavro_bench_pki --dir DIR --address A.B.C.D%s%s\n", args ? "" : "\n  ",
                     args.error().c_str());
        return 2;
    }
    const std::string dir = args->text("dir");
    const std::string address = args->text("address");
    try {
        const test::TestIdentity ca = test::TestPKI::makeCA("Tavro throughput CA");
        const test::TestIdentity leaf = test::TestPKI::issue(&ca, address, {address});
        test::TestPKI::writePEM(dir + "/ca.pem", {ca});
        test::TestPKI::writePEM(dir + "/server.pem", {leaf});
        if (!writeKey(dir + "/server.key", leaf.key.get())) {
            std::fprintf(stderr, "tavro_bench_pki: cannot write %s/server.key\n", dir.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tavro_bench_pki: %s\n", e.what());
        return 1;
    }
    return 0;
}

#pragma once

// Throwaway certificates for TLS tests: CAs, server certificates they issue,
// self-signed ones; P-256 keys, valid for a day.

#include "Engine/Bytes.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace tavro::test {

struct TestIdentity {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;

    Bytes der() const;
    std::string pem() const;
};

struct TestPKI {
    // makeCA is a self-signed CA certificate.
    static TestIdentity makeCA(const std::string& commonName);

    // issue is a server certificate for `names` (DNS names or IP literals),
    // signed by `ca`, or self-signed when `ca` is null.
    static TestIdentity issue(const TestIdentity* ca, const std::string& commonName,
                              const std::vector<std::string>& names);

    // withSubject is a self-signed certificate whose subject is exactly the
    // given entries, e.g. {{"O", "Org"}, {"CN", "Name"}}; none gives an
    // empty subject.
    static TestIdentity withSubject(const std::vector<std::pair<std::string, std::string>>& subject);

    // writePEM writes the certificates to `path`, one after another.
    static void writePEM(const std::string& path, const std::vector<TestIdentity>& certs);
};

} // namespace tavro::test

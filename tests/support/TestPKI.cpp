#include "TestPKI.h"

#include <asio/ip/address.hpp>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace tavro::test {

namespace {

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        throw std::runtime_error("bad extension " + value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

using Subject = std::vector<std::pair<std::string, std::string>>;

TestIdentity make(const TestIdentity* ca, const Subject& subject, bool isCA, const std::vector<std::string>& names) {
    static long serial = 1;
    // EVP_EC_gen casts the const away, which clang reports in our code.
    char curve[] = "P-256";
    std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve), EVP_PKEY_free);
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509* x = cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key.get());
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(X509_get_subject_name(x), field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509* issuer = ca ? ca->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    addExtension(x, issuer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExtension(x, issuer, NID_key_usage, isCA ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    addExtension(x, issuer, NID_subject_key_identifier, "hash");
    if (ca)
        addExtension(x, issuer, NID_authority_key_identifier, "keyid");
    if (!isCA)
        addExtension(x, issuer, NID_ext_key_usage, "serverAuth");
    std::string san;
    for (const auto& n : names) {
        asio::error_code ec;
        asio::ip::make_address(n, ec);
        san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
    }
    if (!san.empty())
        addExtension(x, issuer, NID_subject_alt_name, san);
    X509_sign(x, ca ? ca->key.get() : key.get(), EVP_sha256());
    return {cert, key};
}

} // namespace

Bytes TestIdentity::der() const {
    unsigned char* p = nullptr;
    const int len = i2d_X509(cert.get(), &p);
    Bytes out(p, p + len);
    OPENSSL_free(p);
    return out;
}

std::string TestIdentity::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
}

TestIdentity TestPKI::makeCA(const std::string& commonName) {
    return make(nullptr, {{"CN", commonName}}, true, {});
}

TestIdentity TestPKI::issue(const TestIdentity* ca, const std::string& commonName,
                            const std::vector<std::string>& names) {
    return make(ca, {{"CN", commonName}}, false, names);
}

TestIdentity TestPKI::withSubject(const Subject& subject) { return make(nullptr, subject, true, {}); }

void TestPKI::writePEM(const std::string& path, const std::vector<TestIdentity>& certs) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& c : certs)
        out << c.pem();
}

} // namespace tavro::test

#pragma once

#include "Engine/Bytes.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace tavro::test {

// selfSignedDER makes a throwaway self-signed certificate (P-256) whose
// subject is the given entries, e.g. {{"CN", "Tavro Test CA"}}.
inline Bytes selfSignedDER(const std::vector<std::pair<std::string, std::string>>& subject) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& [field, value] : subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    const int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

} // namespace tavro::test

#include "Shared/Certificate.h"

#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace tavro {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(ByteView der) {
    if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX))
        return nullptr;
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert || p != der.data() + der.size())
        return nullptr;
    return cert;
}

std::optional<std::string> entryText(const X509_NAME_ENTRY* entry) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0)
        return std::nullopt;
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

} // namespace

bool isCertificateDER(ByteView der) { return parse(der) != nullptr; }

std::optional<std::string> certificateSummary(ByteView der) {
    const X509Ptr cert = parse(der);
    if (!cert)
        return std::nullopt;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    const int cn = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    const int index = cn >= 0 ? cn : (X509_NAME_entry_count(subject) > 0 ? 0 : -1);
    if (index < 0)
        return std::nullopt;
    return entryText(X509_NAME_get_entry(subject, index));
}

} // namespace tavro

// Reads arbitrary bytes as a CA certificate file, then checks what comes
// out: every certificate parses, rendering them as PEM and reading that
// back gives the same list, and each summary ends in " · " and 8 hex digits.

#include "App/Certificates.h"

#include "Shared/Certificate.h"

#include <cstdlib>

using namespace tavro;

namespace {

bool isSummary(const QString& summary) {
    static const QString separator = QStringLiteral(u" \u00B7 ");
    const qsizetype at = summary.size() - 8 - separator.size();
    if (at < 0 || summary.sliced(at, separator.size()) != separator)
        return false;
    for (const QChar c : summary.sliced(summary.size() - 8))
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> ders = app::certsDER(input);
    for (const QByteArray& der : ders) {
        if (!isCertificateDER(ByteView(reinterpret_cast<const std::uint8_t*>(der.constData()),
                                       static_cast<std::size_t>(der.size()))))
            std::abort();
        if (!isSummary(app::certSummary(der)))
            std::abort();
    }
    // The PEM form is a third longer than the DER it holds, so near the input
    // limit it may itself be over it.
    const QByteArray pem = app::certsPEM(ders).toUtf8();
    if (pem.size() <= app::certsInputLimit && app::certsDER(pem) != ders)
        std::abort();
    // Summaries of bytes that are no certificate have the same shape.
    if (!isSummary(app::certSummary(input)))
        std::abort();
    return 0;
}

// Reads arbitrary bytes as a configuration file to import, in both forms.
// What comes out must hold together: the same bytes give the same import;
// the port is a decimal number; a CA, when taken, reads back as
// certificates and leaves checking on; the text form's host and port are
// single words of the input.

#include "App/Certificates.h"
#include "App/Import.h"

#include <QJsonDocument>

#include <cstdint>
#include <cstdlib>

using namespace tavro::app;

namespace {

bool isWord(const QString& text) {
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r')
            return false;
    return true;
}

// An optional sign, then one or more ASCII digits.
bool isDecimal(const QString& text) {
    const qsizetype start = text.startsWith(u'+') || text.startsWith(u'-') ? 1 : 0;
    if (text.size() <= start)
        return false;
    for (qsizetype i = start; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<PendingImport> parsed = parseImport(input);
    if (parsed != parseImport(input))
        std::abort();
    if (!parsed)
        return 0;
    if (!isDecimal(parsed->port))
        std::abort();
    if (!parsed->ca.isEmpty() && (parsed->insecure || certsDER(parsed->ca.toUtf8()).isEmpty()))
        std::abort();
    // Bytes that are no JSON at all can only have been read as text.
    if (QJsonDocument::fromJson(input).isNull()) {
        if (!isWord(parsed->server) || !input.contains(parsed->server.toUtf8()) ||
            !input.contains(parsed->port.toUtf8()))
            std::abort();
    }
    return 0;
}

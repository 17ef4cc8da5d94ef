#include "App/Certificates.h"

#include "Shared/Certificate.h"

#include <QByteArrayView>
#include <QCryptographicHash>

#include <algorithm>
#include <optional>

namespace tavro::app {

namespace {

constexpr QByteArrayView beginMarker("-----BEGIN CERTIFICATE-----");
constexpr QByteArrayView endMarker("-----END CERTIFICATE-----");
constexpr qsizetype pemLineLength = 64;

ByteView bytes(QByteArrayView data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<std::size_t>(data.size())};
}

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// decodeBase64 decodes `text` after dropping every character outside the
// Base64 alphabet (line breaks, spaces). What is left must be whole
// padded groups of four with "=" only at the very end; else nothing.
std::optional<QByteArray> decodeBase64(QByteArrayView text) {
    QByteArray kept;
    kept.reserve(text.size());
    for (const char c : text)
        if (isBase64Char(c))
            kept.append(c);
    if (kept.size() % 4 != 0)
        return std::nullopt;
    qsizetype padding = 0;
    while (padding < kept.size() && kept[kept.size() - 1 - padding] == '=')
        ++padding;
    if (padding > 2 || kept.first(kept.size() - padding).contains('='))
        return std::nullopt;
    return QByteArray::fromBase64(kept);
}

// pemCertificates is every block of `text` whose body is one DER
// certificate, in order. Text before the first BEGIN marker is ignored; a
// block runs to its END marker, or to the next BEGIN marker or the end of
// the text when it has none.
QList<QByteArray> pemCertificates(QByteArrayView text) {
    QList<QByteArray> out;
    qsizetype begin = text.indexOf(beginMarker);
    while (begin >= 0) {
        const qsizetype bodyStart = begin + beginMarker.size();
        const qsizetype next = text.indexOf(beginMarker, bodyStart);
        QByteArrayView piece = text.sliced(bodyStart, (next >= 0 ? next : text.size()) - bodyStart);
        const qsizetype end = piece.indexOf(endMarker);
        if (end >= 0)
            piece = piece.first(end);
        if (auto der = decodeBase64(piece); der && isCertificateDER(bytes(*der)))
            out.append(std::move(*der));
        begin = next;
    }
    return out;
}

} // namespace

QList<QByteArray> certsDER(const QByteArray& data) {
    if (data.size() > certsInputLimit)
        return {};
    const QByteArrayView view(data);
    // Text with a BEGIN marker is PEM, whatever its blocks hold: it is
    // never read as DER as a whole.
    if (view.isValidUtf8() && view.contains(beginMarker))
        return pemCertificates(view);
    if (isCertificateDER(bytes(view)))
        return {data};
    return {};
}

QString certsPEM(const QList<QByteArray>& ders) {
    QByteArray out;
    for (const QByteArray& der : ders) {
        const QByteArray body = der.toBase64();
        out += beginMarker;
        out += '\n';
        for (qsizetype at = 0; at < body.size(); at += pemLineLength) {
            if (at > 0)
                out += "\r\n";
            out += QByteArrayView(body).sliced(at, std::min(pemLineLength, body.size() - at));
        }
        out += '\n';
        out += endMarker;
        out += '\n';
    }
    return QString::fromLatin1(out);
}

QString certSummary(const QByteArray& der) {
    const std::optional<std::string> subject = certificateSummary(bytes(der));
    QString name = subject && !subject->empty() ? QString::fromStdString(*subject) : QStringLiteral("?");
    // The summary is one line: control characters in a name become spaces.
    for (QChar& c : name)
        if (c.category() == QChar::Other_Control)
            c = u' ';
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
    return name + QStringLiteral(u" \u00B7 ") + QString::fromLatin1(digest.first(4).toHex());
}

} // namespace tavro::app

#pragma once

// CA certificate files as the user has them (PEM with one or more
// certificates, or DER) turned into DER certificates, rendered back into
// the PEM text a profile keeps, and summarised in one line.

#include <QByteArray>
#include <QList>
#include <QString>

namespace tavro::app {

// certsInputLimit bounds the input of certsDER: far above any CA bundle,
// low enough that a wrong file chosen by the user costs little.
constexpr qsizetype certsInputLimit = 16 * 1024 * 1024;

// certsDER is every certificate of `data` that parses as DER: the PEM
// blocks in file order, or `data` itself when it holds no PEM marker and is
// one DER certificate. A block's body is Base64 read past every character
// outside its alphabet. Bad input, and input larger than certsInputLimit,
// gives an empty list; it never fails.
QList<QByteArray> certsDER(const QByteArray& data);

// certsPEM renders DER certificates as PEM blocks: LF after each marker,
// CR LF between the 64-column lines of the body.
QString certsPEM(const QList<QByteArray>& ders);

// certSummary is the subject's common name (else another subject entry, else
// "?"), " · ", and the first 4 bytes of the SHA-256 of `der` in hex.
QString certSummary(const QByteArray& der);

} // namespace tavro::app

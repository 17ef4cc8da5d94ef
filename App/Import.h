#pragma once

// A configuration file handed out by an administrator, read into the
// values of a profile the user reviews before it is created. Two forms are
// understood: a JSON object whose "profiles" array holds profile objects
// (only the first is read), and any UTF-8 text with a line
// "remote <host> <port>". Pure: no files, no model; `tr` supplies the
// default name, so main thread only.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavro::app {

// PendingImport is what a file gave, as text the way the profile keeps it.
// A password is never read from a file.
struct PendingImport {
    QString name;
    QString server;
    QString port = QStringLiteral("443");
    QString routes;
    QString domain;
    QString user;
    bool insecure = false; // server certificate not checked
    QString ca;            // PEM blocks of the CA certificates
    QString dns;           // comma-separated search domains
    QString holdtime;
    QString mtu;

    bool operator==(const PendingImport&) const = default;
};

// importInputLimit bounds the file read for an import; anything larger is
// no configuration file.
constexpr qsizetype importInputLimit = 16 * 1024 * 1024;

// parseImport reads `bytes` in the JSON form, else in the text form (a
// UTF-8 byte-order mark and CR LF line ends are fine in both). Nothing
// when neither form is recognised. A JSON key of an unexpected type takes
// its fallback and the rest is still read. Never fails otherwise.
std::optional<PendingImport> parseImport(const QByteArray& bytes);

} // namespace tavro::app

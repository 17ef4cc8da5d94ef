#include "App/Import.h"

#include "App/Certificates.h"
#include "App/Strings.h"
#include "App/TunnelConfigs.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocale>
#include <QRegularExpression>
#include <QStringDecoder>

#include <cmath>

namespace tavro::app {

namespace {

// The first profile object of a JSON import; nothing unless the document
// is an object whose "profiles" is a non-empty array of objects.
std::optional<QJsonObject> firstJsonProfile(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue profiles = document.object().value(QLatin1String("profiles"));
    if (!profiles.isArray())
        return std::nullopt;
    const QJsonArray list = profiles.toArray();
    if (list.isEmpty())
        return std::nullopt;
    for (const QJsonValue& element : list)
        if (!element.isObject())
            return std::nullopt;
    return list.first().toObject();
}

std::optional<QString> stringOf(const QJsonObject& object, QLatin1String key) {
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A whole JSON number in decimal; numbers beyond 2^53 are not exact in
// JSON and are no port.
std::optional<QString> wholeNumber(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    constexpr double exactLimit = 9007199254740992.0; // 2^53
    if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > exactLimit)
        return std::nullopt;
    return QString::number(static_cast<qint64>(number));
}

// The value as printed: a number in its shortest decimal form, a string as
// it is, a Boolean as true or false. Null, arrays and objects have no
// textual form a profile field could take.
std::optional<QString> textualForm(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Double:
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    default:
        return std::nullopt;
    }
}

// Keys in this order: "caCert" can undo what "tlsCheck" set.
PendingImport fromJson(const QJsonObject& profile) {
    PendingImport out;
    out.name = stringOf(profile, QLatin1String("name")).value_or(app::tr(QStringLiteral("Profile")));
    out.server = stringOf(profile, QLatin1String("server")).value_or(QString());

    const QJsonValue port = profile.value(QLatin1String("port"));
    if (const std::optional<QString> number = wholeNumber(port))
        out.port = *number;
    else if (port.isString() && parseDecimal(port.toString()))
        out.port = port.toString();

    if (const std::optional<QString> routes = stringOf(profile, QLatin1String("ipv4IncludeRoute"));
        routes && !routes->isEmpty())
        out.routes = *routes;

    const QJsonValue tlsCheck = profile.value(QLatin1String("tlsCheck"));
    out.insecure = tlsCheck.isBool() && !tlsCheck.toBool();

    if (const std::optional<QString> pem = stringOf(profile, QLatin1String("caCert"))) {
        const QList<QByteArray> ders = certsDER(pem->toUtf8());
        if (!ders.isEmpty()) {
            out.ca = certsPEM(ders);
            out.insecure = false;
        }
    }

    out.domain = stringOf(profile, QLatin1String("domain")).value_or(QString());
    out.user = stringOf(profile, QLatin1String("username"))
                   .value_or(stringOf(profile, QLatin1String("user")).value_or(QString()));
    out.dns = stringOf(profile, QLatin1String("dnsDomains")).value_or(QString());
    out.holdtime = textualForm(profile.value(QLatin1String("holdtime"))).value_or(QString());
    out.mtu = textualForm(profile.value(QLatin1String("mtu"))).value_or(QString());
    return out;
}

// The first "remote <host> <port>" line of UTF-8 text. Host and port are
// the words the line holds, whether spaces or tabs separate them.
std::optional<PendingImport> fromText(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8); // drops a leading byte-order mark
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    static const QRegularExpression remote(QStringLiteral("^[ \\t]*remote[ \\t]+(\\S+)[ \\t]+(\\d+)"),
                                           QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = remote.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    PendingImport out;
    out.server = match.captured(1);
    out.port = match.captured(2);
    return out;
}

} // namespace

std::optional<PendingImport> parseImport(const QByteArray& bytes) {
    if (bytes.size() > importInputLimit)
        return std::nullopt;
    if (const std::optional<QJsonObject> profile = firstJsonProfile(bytes))
        return fromJson(*profile);
    return fromText(bytes);
}

} // namespace tavro::app

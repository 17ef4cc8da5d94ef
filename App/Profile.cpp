#include "App/Profile.h"

#include <algorithm>

#include "App/Certificates.h"
#include "App/Strings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QUuid>

#include <array>
#include <string>

namespace tavro::app {

QString newProfileId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString Profile::defaultName() { return tr(QStringLiteral("New profile")); }

namespace {

bool isBlank(QChar c) { return c == u' ' || c == u'\t'; }

QString trimBlanks(const QString& piece) {
    qsizetype begin = 0;
    qsizetype end = piece.size();
    while (begin < end && isBlank(piece[begin]))
        ++begin;
    while (end > begin && isBlank(piece[end - 1]))
        --end;
    return piece.mid(begin, end - begin);
}

QString trimDots(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u'.')
        ++begin;
    while (end > begin && text[end - 1] == u'.')
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QStringList Profile::list(const QString& text) {
    QStringList out;
    for (const QString& piece : text.split(u',', Qt::SkipEmptyParts)) {
        QString trimmed = trimBlanks(piece);
        if (!trimmed.isEmpty())
            out.append(std::move(trimmed));
    }
    return out;
}

QString Profile::portOrDefault() const { return port.isEmpty() ? QStringLiteral("443") : port; }

QStringList Profile::routeList() const { return list(routes); }

QStringList Profile::dnsDomainList() const {
    QStringList out;
    // A name of dots alone would be the empty (root) domain, which routes
    // every name into a split tunnel: it is left out.
    for (const QString& domainName : list(dnsDomains))
        if (QString trimmed = trimDots(domainName.toLower()); !trimmed.isEmpty())
            out.append(trimmed);
    return out;
}

bool Profile::dnsDomainsValid(const QString& text) {
    const QStringList names = list(text);
    return std::none_of(names.begin(), names.end(), [](const QString& each) { return trimDots(each).isEmpty(); });
}

QList<QByteArray> Profile::caCertList() const { return certsDER(caCert.toUtf8()); }

QString Profile::bareUser() const {
    QString unified = user;
    unified.replace(u'/', u'\\');
    const QStringList pieces = unified.split(u'\\', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? user : pieces.last();
}

QString Profile::wireUsername() const {
    const QString bare = bareUser();
    return domain.isEmpty() ? bare : domain + u'\\' + bare;
}

// ---- JSON form

namespace {

// The text fields with their JSON keys, in declaration order; the Booleans
// are handled apart.
struct TextField {
    const char16_t* key;
    QString Profile::* member;
};

const std::array<TextField, 14> textFields{{
    {u"id", &Profile::id},
    {u"name", &Profile::name},
    {u"server", &Profile::server},
    {u"port", &Profile::port},
    {u"domain", &Profile::domain},
    {u"user", &Profile::user},
    {u"routes", &Profile::routes},
    {u"mtu", &Profile::mtu},
    {u"holdtime", &Profile::holdtime},
    {u"dnsDomains", &Profile::dnsDomains},
    {u"caCert", &Profile::caCert},
    {u"proxyHost", &Profile::proxyHost},
    {u"proxyPort", &Profile::proxyPort},
    {u"proxyUser", &Profile::proxyUser},
}};

struct FlagField {
    const char16_t* key;
    bool Profile::* member;
};

const std::array<FlagField, 3> flagFields{{
    {u"insecureTLS", &Profile::insecureTLS},
    {u"blockOutside", &Profile::blockOutside},
    {u"allowLocalNetworks", &Profile::allowLocalNetworks},
}};

const char* jsonTypeName(QJsonValue::Type type) {
    switch (type) {
    case QJsonValue::Null: return "null";
    case QJsonValue::Bool: return "a Boolean";
    case QJsonValue::Double: return "a number";
    case QJsonValue::String: return "a string";
    case QJsonValue::Array: return "an array";
    case QJsonValue::Object: return "an object";
    case QJsonValue::Undefined: break;
    }
    return "undefined";
}

Failure wrongType(qsizetype index, const QString& key, QJsonValue::Type type, const char* expected) {
    return Failure{"profile " + std::to_string(index) + ": \"" + key.toStdString() + "\" is " +
                   jsonTypeName(type) + ", not " + expected};
}

bool absent(const QJsonValue& value) { return value.isUndefined() || value.isNull(); }

Result<Profile> decodeProfile(const QJsonObject& object, qsizetype index) {
    Profile profile;
    for (const TextField& field : textFields) {
        const QString key = QString::fromUtf16(field.key);
        const QJsonValue value = object.value(key);
        if (absent(value))
            continue;
        if (!value.isString())
            return wrongType(index, key, value.type(), "a string");
        profile.*field.member = value.toString();
    }
    for (const FlagField& field : flagFields) {
        const QString key = QString::fromUtf16(field.key);
        const QJsonValue value = object.value(key);
        if (absent(value))
            continue;
        if (!value.isBool())
            return wrongType(index, key, value.type(), "a Boolean");
        profile.*field.member = value.toBool();
    }
    return profile;
}

} // namespace

Result<QList<Profile>> decodeProfiles(const QByteArray& json) {
    if (json.size() > kMaxProfilesJSON)
        return Failure{"the profile list is " + std::to_string(json.size()) + " bytes, more than " +
                       std::to_string(kMaxProfilesJSON)};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError)
        return Failure{"the profile list is not valid JSON: " + error.errorString().toStdString() +
                       " at offset " + std::to_string(error.offset)};
    if (!document.isArray())
        return Failure{"the profile list is not a JSON array"};
    const QJsonArray array = document.array();
    if (array.size() > kMaxProfiles)
        return Failure{"the profile list holds " + std::to_string(array.size()) + " entries, more than " +
                       std::to_string(kMaxProfiles)};

    QList<Profile> profiles;
    profiles.reserve(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isObject())
            return Failure{"profile " + std::to_string(i) + " is " + jsonTypeName(element.type()) +
                           ", not an object"};
        Result<Profile> profile = decodeProfile(element.toObject(), i);
        if (!profile)
            return profile.failure();
        profiles.append(std::move(*profile));
    }
    return profiles;
}

QByteArray encodeProfiles(const QList<Profile>& profiles) {
    QJsonArray array;
    for (const Profile& profile : profiles) {
        QJsonObject object;
        for (const TextField& field : textFields)
            object.insert(QString::fromUtf16(field.key), profile.*field.member);
        for (const FlagField& field : flagFields)
            object.insert(QString::fromUtf16(field.key), profile.*field.member);
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

} // namespace tavro::app

// The profile record: its JSON form as the settings store keeps it, and the
// values the tunnel configuration derives from it.

#include "App/Profile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

using namespace tavro::app;

namespace {

bool isCanonicalId(const QString& id) {
    static const QRegularExpression form(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    return form.match(id).hasMatch();
}

QStringList strings(std::initializer_list<const char*> items) {
    QStringList out;
    for (const char* item : items)
        out.append(QString::fromUtf8(item));
    return out;
}

} // namespace

TEST(Profile, DefaultsAreFreshIdNewProfileAndMtu1400) {
    const Profile a;
    const Profile b;
    EXPECT_TRUE(isCanonicalId(a.id)) << a.id.toStdString();
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.name, "New profile");
    EXPECT_EQ(a.mtu, "1400");
    EXPECT_FALSE(a.insecureTLS);
    for (const QString* empty : {&a.server, &a.port, &a.domain, &a.user, &a.routes, &a.holdtime, &a.dnsDomains,
                                 &a.caCert})
        EXPECT_TRUE(empty->isEmpty());
}

// ---- decoding

struct DecodeCase {
    const char* what;
    const char* json;
    bool ok;
    const char* reasonMentions; // for failures: a word the reason names
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

class ProfileDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ProfileDecode, AcceptsOrRefusesTheWholeList) {
    const DecodeCase& c = GetParam();
    const auto decoded = decodeProfiles(QByteArray(c.json));
    ASSERT_EQ(decoded.ok(), c.ok) << decoded.error();
    if (!c.ok) {
        EXPECT_NE(decoded.error().find(c.reasonMentions), std::string::npos) << decoded.error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileDecode,
    ::testing::Values(
        DecodeCase{"empty list", "[]", true, ""},
        DecodeCase{"unknown keys ignored", R"([{"id":"A","colour":3,"extra":{"x":[1]}}])", true, ""},
        DecodeCase{"number port", R"([{"id":"A","port":"443"},{"id":"B","port":443}])", false, "\"port\" is a number"},
        DecodeCase{"number proxyPort", R"([{"proxyHost":"p","proxyPort":3128}])", false, "\"proxyPort\" is a number"},
        DecodeCase{"string insecureTLS", R"([{"insecureTLS":"true"}])", false, "\"insecureTLS\" is a string"},
        DecodeCase{"number insecureTLS", R"([{"insecureTLS":1}])", false, "insecureTLS"},
        DecodeCase{"string blockOutside", R"([{"blockOutside":"true"}])", false, "\"blockOutside\" is a string"},
        DecodeCase{"number allowLocalNetworks", R"([{"allowLocalNetworks":0}])", false, "allowLocalNetworks"},
        DecodeCase{"Boolean name", R"([{"name":true}])", false, "\"name\" is a Boolean"},
        DecodeCase{"array caCert", R"([{"caCert":["x"]}])", false, "caCert"},
        DecodeCase{"object, not array", R"({"profiles":[]})", false, "not a JSON array"},
        // Qt's reader takes only an array or object as the whole document.
        DecodeCase{"string document", R"("x")", false, "not valid JSON"},
        DecodeCase{"number element", R"([{"id":"A"},1])", false, "profile 1 is a number"},
        DecodeCase{"null element", R"([null])", false, "profile 0 is null"},
        DecodeCase{"nested array element", R"([[{"id":"A"}]])", false, "an array"},
        DecodeCase{"truncated", R"([{"id":"A")", false, "not valid JSON"},
        DecodeCase{"empty blob", "", false, "not valid JSON"},
        DecodeCase{"trailing garbage", R"([] x)", false, "not valid JSON"}),
    [](const auto& testInfo) {
        std::string name = testInfo.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

TEST(ProfileDecode, OlderBuildAndNullKeysTakeTheDefaults) {
    // An older build wrote no mtu, holdtime, dnsDomains or caCert; null
    // counts as missing, for the id and name too.
    const auto decoded = decodeProfiles(QByteArray(R"([
        {"id":"0F8E2C1A-0000-4000-8000-00000000000A","name":"Office","server":"vpn.example.com",
         "port":"","domain":"CORP","user":"alice","routes":"10.0.0.0/8","insecureTLS":true},
        {"id":null,"name":null,"server":null,"mtu":null,"insecureTLS":null,"caCert":null},
        {}
    ])"));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->size(), 3);

    const Profile& old = decoded->at(0);
    EXPECT_EQ(old.id, "0F8E2C1A-0000-4000-8000-00000000000A");
    EXPECT_EQ(old.name, "Office");
    EXPECT_EQ(old.server, "vpn.example.com");
    EXPECT_EQ(old.domain, "CORP");
    EXPECT_EQ(old.user, "alice");
    EXPECT_EQ(old.routes, "10.0.0.0/8");
    EXPECT_TRUE(old.insecureTLS);
    EXPECT_EQ(old.mtu, "1400");
    EXPECT_TRUE(old.holdtime.isEmpty());
    EXPECT_TRUE(old.dnsDomains.isEmpty());
    EXPECT_TRUE(old.caCert.isEmpty());
    EXPECT_FALSE(old.blockOutside) << "profiles from before the switch keep it off";
    EXPECT_FALSE(old.allowLocalNetworks);
    // Written before there were proxies: none.
    EXPECT_TRUE(old.proxyHost.isEmpty());
    EXPECT_TRUE(old.proxyPort.isEmpty());
    EXPECT_TRUE(old.proxyUser.isEmpty());

    for (qsizetype i : {1, 2}) {
        const Profile& p = decoded->at(i);
        EXPECT_TRUE(isCanonicalId(p.id)) << p.id.toStdString();
        EXPECT_EQ(p.name, "New profile");
        EXPECT_TRUE(p.server.isEmpty());
        EXPECT_EQ(p.mtu, "1400");
        EXPECT_FALSE(p.insecureTLS);
    }
    EXPECT_NE(decoded->at(1).id, decoded->at(2).id);
}

TEST(ProfileDecode, RefusesAbsurdSizes) {
    QByteArray manyEntries = "[";
    for (qsizetype i = 0; i <= kMaxProfiles; ++i)
        manyEntries += i == 0 ? "{}" : ",{}";
    manyEntries += "]";
    const auto tooMany = decodeProfiles(manyEntries);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_NE(tooMany.error().find("entries"), std::string::npos) << tooMany.error();

    QByteArray huge = R"([{"caCert":")";
    huge += QByteArray(kMaxProfilesJSON, 'A');
    huge += R"("}])";
    const auto tooLarge = decodeProfiles(huge);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_NE(tooLarge.error().find("bytes"), std::string::npos) << tooLarge.error();

    // A deep nest is an element that is not an object, however deep.
    const QByteArray deep = QByteArray(5000, '[') + QByteArray(5000, ']');
    EXPECT_FALSE(decodeProfiles(deep).ok());
}

// ---- encoding

Profile sampleProfile() {
    Profile p;
    p.name = QStringLiteral("Офис \"главный\" \\ №1");
    p.server = QStringLiteral("vpn.пример.рф");
    p.port = QStringLiteral("8443");
    p.domain = QStringLiteral("CORP");
    p.user = QStringLiteral("Алиса \"A\"");
    p.routes = QStringLiteral("10.0.0.0/8, 192.168.1.0/24");
    p.mtu = QStringLiteral("1350");
    p.insecureTLS = true;
    p.blockOutside = true;
    p.allowLocalNetworks = true;
    p.holdtime = QStringLiteral("35");
    p.dnsDomains = QStringLiteral("corp.lan");
    p.caCert = QStringLiteral("-----BEGIN CERTIFICATE-----\nQUJD\r\nREVG\n-----END CERTIFICATE-----\n");
    p.proxyHost = QStringLiteral("proxy.corp.lan");
    p.proxyPort = QStringLiteral("3128");
    p.proxyUser = QStringLiteral("Боб \"B\"");
    return p;
}

TEST(ProfileEncode, WritesEveryKeyWithItsType) {
    const QJsonDocument doc = QJsonDocument::fromJson(encodeProfiles({Profile{}, sampleProfile()}));
    ASSERT_TRUE(doc.isArray());
    ASSERT_EQ(doc.array().size(), 2);
    const QStringList textKeys = strings(
        {"id", "name", "server", "port", "domain", "user", "routes", "mtu", "holdtime", "dnsDomains", "caCert",
         "proxyHost", "proxyPort", "proxyUser"});
    for (const QJsonValue element : doc.array()) {
        const QJsonObject object = element.toObject();
        EXPECT_EQ(object.size(), 17);
        for (const QString& key : textKeys)
            EXPECT_TRUE(object.value(key).isString()) << key.toStdString();
        for (const char* key : {"insecureTLS", "blockOutside", "allowLocalNetworks"})
            EXPECT_TRUE(object.value(QLatin1String(key)).isBool()) << key;
    }
    // Empty fields are written too, as empty strings.
    EXPECT_EQ(doc.array().at(0).toObject().value(QStringLiteral("server")), QJsonValue(QString()));
}

TEST(ProfileEncode, RoundTripsCyrillicQuotesAndLineBreaks) {
    const QList<Profile> profiles{sampleProfile(), Profile{}, sampleProfile()};
    const auto decoded = decodeProfiles(encodeProfiles(profiles));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(*decoded, profiles);
}

// ---- derived values

struct ListCase {
    const char* text;
    QStringList expected;
};

TEST(ProfileDerived, ListSplitsTrimsBlanksAndKeepsOrder) {
    const std::vector<ListCase> cases{
        {" a, ,b ,, c ", strings({"a", "b", "c"})},
        {"", {}},
        {",,, \t ,", {}},
        {"\ta\t,b b", strings({"a", "b b"})},
        {"x,x,x", strings({"x", "x", "x"})},
        // Line breaks are not blanks: they stay.
        {"a\n, b\r", strings({"a\n", "b\r"})},
        {"10.0.0.0/8,192.168.0.0/16", strings({"10.0.0.0/8", "192.168.0.0/16"})},
    };
    for (const ListCase& c : cases) {
        EXPECT_EQ(Profile::list(QString::fromUtf8(c.text)), c.expected) << c.text;
        Profile p;
        p.routes = QString::fromUtf8(c.text);
        EXPECT_EQ(p.routeList(), c.expected) << c.text;
    }
}

TEST(ProfileDerived, DnsDomainListLowerCasesAndStripsOuterDots) {
    const std::vector<ListCase> cases{
        {"Alpha.Lan., .BETA.Lan", strings({"alpha.lan", "beta.lan"})},
        {"a, ...", strings({"a"})}, // dots alone are no domain (the root would take every name)
        {"..Corp..Lan..", strings({"corp..lan"})},
        {"ПРИМЕР.РФ", strings({"пример.рф"})},
        {"", {}},
    };
    for (const ListCase& c : cases) {
        Profile p;
        p.dnsDomains = QString::fromUtf8(c.text);
        EXPECT_EQ(p.dnsDomainList(), c.expected) << c.text;
    }
}

TEST(ProfileDerived, ADnsDomainOfDotsAloneIsRefused) {
    for (const char* text : {"corp.lan", "", "a, b.c", "..corp.."})
        EXPECT_TRUE(Profile::dnsDomainsValid(QString::fromUtf8(text))) << text;
    for (const char* text : {".", "corp, .", "...", "a, .., b"})
        EXPECT_FALSE(Profile::dnsDomainsValid(QString::fromUtf8(text))) << text;
}

TEST(ProfileDerived, WireUsernameTakesTheBareNameAndTheDomain) {
    struct Case {
        const char* domain;
        const char* user;
        const char* expected;
    };
    const std::vector<Case> cases{
        {"CORP", "alice", "CORP\\alice"},
        {"", "CORP\\alice", "alice"},
        {"X", "CORP/alice", "X\\alice"},
        {"", "alice", "alice"},
        {"", "a/b\\c", "c"},
        {"", "alice\\", "alice"},
        // Nothing but separators: the user field as typed.
        {"", "\\", "\\"},
        {"D", "/", "D\\/"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        Profile p;
        p.domain = QString::fromUtf8(c.domain);
        p.user = QString::fromUtf8(c.user);
        EXPECT_EQ(p.wireUsername(), QString::fromUtf8(c.expected)) << c.domain << " / " << c.user;
    }
}

TEST(ProfileDerived, PortOrDefaultKeepsTheTextAsTyped) {
    const std::vector<std::pair<const char*, const char*>> cases{{"", "443"}, {"abc", "abc"}, {"8443", "8443"},
                                                                 {" ", " "}};
    for (const auto& [port, expected] : cases) {
        Profile p;
        p.port = QString::fromUtf8(port);
        EXPECT_EQ(p.portOrDefault(), QString::fromUtf8(expected)) << '"' << port << '"';
    }
}

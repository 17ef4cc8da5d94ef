// Configuration files read into a pending import: the JSON form, the text
// form with its remote line, the encodings and line ends people have, and
// everything that is neither.

#include "App/Certificates.h"
#include "App/Import.h"
#include "App/Strings.h"

#include "TestPKI.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavro::app {

// Printed by GoogleTest when a row fails.
void PrintTo(const PendingImport& p, std::ostream* os) {
    *os << "{name=" << p.name.toStdString() << " server=" << p.server.toStdString()
        << " port=" << p.port.toStdString() << " routes=" << p.routes.toStdString()
        << " domain=" << p.domain.toStdString() << " user=" << p.user.toStdString()
        << " insecure=" << p.insecure << " ca=" << p.ca.size() << " chars dns=" << p.dns.toStdString()
        << " holdtime=" << p.holdtime.toStdString() << " mtu=" << p.mtu.toStdString() << "}";
}

namespace {

// The CA is generated once and the same bytes are returned from then on. The certificate goes both
// into a row's input and, through caAsKept, into its expected value, so a new CA for each call
// would make the two differ.
QByteArray caPem() {
    static const QByteArray pem =
        QByteArray::fromStdString(test::TestPKI::makeCA("Import Test CA").pem());
    return pem;
}

// A JSON import of one profile object given as `members` (JSON text).
QByteArray oneProfile(const QByteArray& members) { return "{\"profiles\": [{" + members + "}]}"; }

// A JSON string holding `text`.
QByteArray jsonString(const QByteArray& text) {
    // JSON allows no raw line break inside a string, so the two line-end characters become
    // escapes: a PEM line "AAAA" and its line feed turn into AAAA\n. Quotes and backslashes are
    // copied as they are, so the text passed in must hold neither; PEM text meets that.
    QByteArray out = "\"";
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\r')
            out += "\\r";
        else
            out += ch;
    }
    return out + "\"";
}

// What a JSON profile object with only these fields gives.
template <class Fill>
PendingImport jsonWith(Fill fill) {
    // A JSON profile without a usable name is expected to be called "Profile". That name is set
    // before `fill` runs, so a row can still replace it, as the Unicode row does.
    PendingImport p;
    p.name = QStringLiteral("Profile");
    fill(p);
    return p;
}

// The name stays at its default here, unlike in jsonWith: the text form is expected to give a host
// and a port but no "Profile" name.
PendingImport textWith(const char* server, const char* port) {
    PendingImport p;
    p.server = QString::fromUtf8(server);
    p.port = QString::fromUtf8(port);
    return p;
}

} // namespace

TEST(ParseImport, ReadsTheJsonAndTextFormsAndRefusesEverythingElse) {
    // These three bytes are U+FEFF in UTF-8. They are put in front of both forms, since neither
    // JSON nor a line starting with "remote" would match if the mark were left in place.
    const QByteArray bom = "\xEF\xBB\xBF";
    // One key a line, joined with `lineEnd`.
    const auto fullJson = [](const QByteArray& lineEnd) {
        // The port and holdtime are JSON numbers and the mtu is a string, so one input covers both
        // spellings. The password is there to show that it is passed over: `full` sets nothing for
        // it.
        const QList<QByteArray> members = {
            "\"name\": \"Office\"", "\"server\": \"vpn.example.com\"", "\"port\": 4433",
            "\"ipv4IncludeRoute\": \"10.0.0.0/8, 192.168.1.0/24\"", "\"tlsCheck\": true",
            "\"domain\": \"CORP\"", "\"username\": \"alice\"", "\"password\": \"never-read\"",
            "\"dnsDomains\": \"corp.example\"", "\"holdtime\": 30", "\"mtu\": \"1350\""};
        return "{" + lineEnd + "\"profiles\": [{" + lineEnd + members.join("," + lineEnd) + lineEnd + "}]" +
               lineEnd + "}" + lineEnd;
    };
    // `ca` and `insecure` are left at their defaults, because the input has no caCert and its
    // tlsCheck is true.
    const PendingImport full = [] {
        PendingImport p;
        p.name = QStringLiteral("Office");
        p.server = QStringLiteral("vpn.example.com");
        p.port = QStringLiteral("4433");
        p.routes = QStringLiteral("10.0.0.0/8, 192.168.1.0/24");
        p.domain = QStringLiteral("CORP");
        p.user = QStringLiteral("alice");
        p.dns = QStringLiteral("corp.example");
        p.holdtime = QStringLiteral("30");
        p.mtu = QStringLiteral("1350");
        return p;
    }();
    // The expected certificate goes through the application's own two conversions, DER and back to
    // PEM, so the row compares with the text they write and not with the layout TestPKI happens to
    // use.
    const QString caAsKept = certsPEM(certsDER(caPem()));

    struct Case {
        const char* name;
        QByteArray bytes;
        // No value means the file is refused. That differs from an import holding only defaults:
        // one empty profile object is accepted and gives just the name "Profile".
        std::optional<PendingImport> expected;
    };
    // Within a profile, an unusable value costs only its own field: port 443.5 or 1e300 leaves the
    // port empty, while 4433.0 becomes "4433" and the string "+4433" stays as typed. A wrong shape
    // around the profile, such as an array holding an object and the number 1, refuses the whole
    // file. The size row is a valid remote line followed by importInputLimit bytes of '#', so its
    // length alone puts it over the limit.
    const Case cases[] = {
        // JSON form
        {"every key", fullJson("\n"), full},
        {"with a byte-order mark", bom + fullJson("\n"), full},
        {"with CR LF line ends", fullJson("\r\n"), full},
        {"only the first profile",
         "{\"profiles\": [{\"server\": \"first\"}, {\"server\": \"second\"}]}",
         jsonWith([](PendingImport& p) { p.server = QStringLiteral("first"); })},
        {"no keys at all", oneProfile(""), jsonWith([](PendingImport&) {})},
        {"name of another type", oneProfile("\"name\": 7"), jsonWith([](PendingImport&) {})},
        {"port as a string", oneProfile("\"port\": \"4433\""),
         jsonWith([](PendingImport& p) { p.port = QStringLiteral("4433"); })},
        {"port as a signed string kept as typed", oneProfile("\"port\": \"+4433\""),
         jsonWith([](PendingImport& p) { p.port = QStringLiteral("+4433"); })},
        {"port 4433.0 is whole", oneProfile("\"port\": 4433.0"),
         jsonWith([](PendingImport& p) { p.port = QStringLiteral("4433"); })},
        {"port not a number", oneProfile("\"port\": \"44x3\""), jsonWith([](PendingImport&) {})},
        {"port a fraction", oneProfile("\"port\": 443.5"), jsonWith([](PendingImport&) {})},
        {"port beyond exact numbers", oneProfile("\"port\": 1e300"), jsonWith([](PendingImport&) {})},
        {"port a Boolean", oneProfile("\"port\": true"), jsonWith([](PendingImport&) {})},
        {"empty route list", oneProfile("\"ipv4IncludeRoute\": \"\""), jsonWith([](PendingImport&) {})},
        {"tlsCheck false turns checking off", oneProfile("\"tlsCheck\": false"),
         jsonWith([](PendingImport& p) { p.insecure = true; })},
        {"tlsCheck as text is ignored", oneProfile("\"tlsCheck\": \"false\""), jsonWith([](PendingImport&) {})},
        {"a CA turns checking back on", oneProfile("\"tlsCheck\": false, \"caCert\": " + jsonString(caPem())),
         jsonWith([&](PendingImport& p) { p.ca = caAsKept; })},
        {"a CA without a certificate changes nothing",
         oneProfile("\"tlsCheck\": false, \"caCert\": \"-----BEGIN CERTIFICATE-----\\nAAAA\\n\""),
         jsonWith([](PendingImport& p) { p.insecure = true; })},
        {"user when there is no username", oneProfile("\"user\": \"bob\""),
         jsonWith([](PendingImport& p) { p.user = QStringLiteral("bob"); })},
        {"username wins over user", oneProfile("\"user\": \"bob\", \"username\": \"alice\""),
         jsonWith([](PendingImport& p) { p.user = QStringLiteral("alice"); })},
        {"user when username is no text", oneProfile("\"user\": \"bob\", \"username\": 5"),
         jsonWith([](PendingImport& p) { p.user = QStringLiteral("bob"); })},
        {"numbers in their shortest form", oneProfile("\"holdtime\": 1.5, \"mtu\": 1400.0"),
         jsonWith([](PendingImport& p) {
             // Unlike the port, a holdtime may keep its fraction: 1.5 stays "1.5", whereas 1400.0
             // loses its empty fraction and becomes "1400".
             p.holdtime = QStringLiteral("1.5");
             p.mtu = QStringLiteral("1400");
         })},
        {"no textual form for null or objects", oneProfile("\"holdtime\": null, \"mtu\": {\"a\": 1}"),
         jsonWith([](PendingImport&) {})},
        {"Unicode text kept", oneProfile("\"name\": \"\xD0\x9E\xD1\x84\xD0\xB8\xD1\x81\""),
         jsonWith([](PendingImport& p) { p.name = QStringLiteral("Офис"); })},

        // Text form
        {"the first remote line", "client\nremote vpn1 443\nremote vpn2 8443\n", textWith("vpn1", "443")},
        {"an indented remote line", "   remote vpn1.example.com 8443 tcp\n",
         textWith("vpn1.example.com", "8443")},
        {"host and port separated by tabs", "remote\tvpn1\t443\n", textWith("vpn1", "443")},
        {"CR LF line ends", "client\r\nremote vpn1 443\r\nproto tcp\r\n", textWith("vpn1", "443")},
        {"text with a byte-order mark", bom + "remote vpn1 443\n", textWith("vpn1", "443")},
        {"empty profiles fall through to the text form", "{\"profiles\": []}", std::nullopt},
        {"profiles that are not all objects", "{\"profiles\": [{\"server\": \"a\"}, 1]}", std::nullopt},
        {"profiles not an array", "{\"profiles\": {\"server\": \"a\"}}", std::nullopt},
        {"a JSON array", "[{\"server\": \"a\"}]", std::nullopt},

        // Neither
        {"empty file", "", std::nullopt},
        {"no remote line", "client\nproto tcp\n", std::nullopt},
        {"remote without a port", "remote vpn1\n", std::nullopt},
        {"remote spread over lines", "remote\nvpn1 443\n", std::nullopt},
        {"a commented remote line", "# remote vpn1 443\n", std::nullopt},
        {"another word", "remote-cert-tls server 1\n", std::nullopt},
        {"not UTF-8", "remote vpn1 443\n\xFF\xFE", std::nullopt},
        {"over the size limit", "remote vpn1 443\n" + QByteArray(importInputLimit, '#'), std::nullopt},
    };
    // EXPECT lets the remaining rows run after a failure, and the trace adds the row's name to the
    // message, which would otherwise show only the values.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseImport(c.bytes), c.expected);
    }
    // Makes sure the CA row compares with a real certificate: had the conversions lost it, the
    // expected text would hold none.
    EXPECT_EQ(certsDER(caAsKept.toUtf8()).size(), 1);
}

TEST(ParseImport, TheDefaultNameIsTranslated) {
    // The interface language outlives this test, so it is put back before the ASSERT, which leaves
    // the function on failure. Otherwise later rows expecting "Profile" would get the Russian
    // name.
    setUiLang(Lang::ru);
    const std::optional<PendingImport> parsed = parseImport(oneProfile("\"server\": \"a\""));
    setUiLang(Lang::en);
    ASSERT_TRUE(parsed);
    // The language is English again by now, so this also shows that the name is fixed as text
    // while parsing and not translated when it is read.
    EXPECT_EQ(parsed->name, QStringLiteral("Профиль"));
}

} // namespace tavro::app

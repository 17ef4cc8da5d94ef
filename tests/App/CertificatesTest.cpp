// CA certificate files read into DER, rendered back into PEM, summarised.

#include "App/Certificates.h"

#include "CaseName.h"
#include "TestPKI.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <functional>

namespace tavro::app {
namespace {

using test::TestPKI;

const QByteArray endLine = "-----END CERTIFICATE-----\n";

QByteArray toQt(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())); }

// tinyCertificate is the smallest X.509 shape the parser accepts: version 1,
// empty issuer and subject, an unknown algorithm and a key of no bits. Its
// bytes are all below 0x80, so it also reads as UTF-8 text; `signature`
// (under 50 bytes) is free to hold anything.
QByteArray tinyCertificate(const QByteArray& signature) {
    const QByteArray algorithm = QByteArray::fromHex("300306012a");
    const QByteArray tbs = QByteArray::fromHex("3036020101") + algorithm +
                           QByteArray::fromHex("3000301e170d") + "250101000000Z" + QByteArray::fromHex("170d") +
                           "350101000000Z" + QByteArray::fromHex("3000") + QByteArray::fromHex("3008") + algorithm +
                           QByteArray::fromHex("030100");
    QByteArray bitString = QByteArray::fromHex("03") + char(signature.size() + 1) + '\0' + signature;
    const QByteArray body = tbs + algorithm + bitString;
    return QByteArray::fromHex("30") + char(body.size()) + body;
}

// Its Base64 form is exactly 100 characters.
const QByteArray tiny = tinyCertificate(QByteArray::fromHex("010203040506070809"));
const QByteArray tinyBase64 =
    "MEkwNgIBATADBgEqMAAwHhcNMjUwMTAxMDAwMDAwWhcNMzUwMTAxMDAwMDAwWjAAMAgwAwYBKgMBADADBgEqAwoAAQIDBAUGBwgJ";

// Certs are real certificates made once for all cases.
struct Certs {
    QByteArray caDer, leafDer, caPem, leafPem;
};

const Certs& certs() {
    static const Certs made = [] {
        const auto ca = TestPKI::makeCA("Tavro Test CA");
        const auto leaf = TestPKI::issue(&ca, "vpn.example", {"vpn.example"});
        return Certs{toQt(ca.der()), toQt(leaf.der()), QByteArray::fromStdString(ca.pem()),
                     QByteArray::fromStdString(leaf.pem())};
    }();
    return made;
}

// withoutEnd is `pem` with its END line removed.
QByteArray withoutEnd(QByteArray pem) { return pem.replace(endLine, ""); }

// bodyOf is the Base64 body of a one-block `pem`, without line breaks.
QByteArray bodyOf(const QByteArray& pem) {
    QByteArray body = pem;
    body.replace("-----BEGIN CERTIFICATE-----", "").replace("-----END CERTIFICATE-----", "").replace("\n", "");
    return body;
}

QByteArray pemOf(const QByteArray& body) { return "-----BEGIN CERTIFICATE-----\n" + body + "\n" + endLine; }

TEST(CertificatesTest, TinyCertificateIsWhatTheCasesAssume) {
    ASSERT_EQ(tiny.toBase64(), tinyBase64);
    ASSERT_EQ(certsDER(tiny), QList<QByteArray>{tiny});
}

struct DerCase {
    std::string name;
    std::function<QByteArray(const Certs&)> input;
    std::function<QList<QByteArray>(const Certs&)> expected;
};

void PrintTo(const DerCase& row, std::ostream* out) { *out << row.name; }

class CertsDERTest : public testing::TestWithParam<DerCase> {};

TEST_P(CertsDERTest, YieldsTheAcceptedCertificatesInOrder) {
    const Certs& c = certs();
    EXPECT_EQ(certsDER(GetParam().input(c)), GetParam().expected(c));
}

using L = QList<QByteArray>;

INSTANTIATE_TEST_SUITE_P(
    Files, CertsDERTest,
    testing::Values(
        DerCase{"TwoBlocksWithTextAroundThem",
                [](const Certs& c) { return "Our bundle:\n" + c.caPem + "and then\r\n" + c.leafPem + "the end"; },
                [](const Certs& c) { return L{c.caDer, c.leafDer}; }},
        DerCase{"BlockWithoutEndLineAtTheEnd",
                [](const Certs& c) { return c.caPem + withoutEnd(c.leafPem); },
                [](const Certs& c) { return L{c.caDer, c.leafDer}; }},
        DerCase{"BlockWithoutEndLineBeforeTheNext",
                [](const Certs& c) { return withoutEnd(c.caPem) + c.leafPem; },
                [](const Certs& c) { return L{c.caDer, c.leafDer}; }},
        DerCase{"Base64OutsideTheBlocksIsIgnored",
                [](const Certs& c) { return "QUJD\n" + c.leafPem + "QUJD\n" + c.caPem + "QUJD"; },
                [](const Certs& c) { return L{c.leafDer, c.caDer}; }},
        DerCase{"BodyWithSpacesTabsAndCrLf",
                [](const Certs& c) {
                    QByteArray body = bodyOf(c.leafPem);
                    for (qsizetype at = 40; at < body.size(); at += 41)
                        body.insert(at, at % 2 ? " \t" : "\r\n");
                    return pemOf(body);
                },
                [](const Certs& c) { return L{c.leafDer}; }},
        DerCase{"EmptyBlockIsSkipped",
                [](const Certs& c) { return pemOf({}) + c.leafPem; },
                [](const Certs& c) { return L{c.leafDer}; }},
        DerCase{"Base64CutShortIsSkipped",
                [](const Certs& c) { return pemOf(bodyOf(c.caPem).remove(100, 1)) + c.leafPem; },
                [](const Certs& c) { return L{c.leafDer}; }},
        DerCase{"PaddingInsideTheBodyIsSkipped",
                [](const Certs& c) { return pemOf("QQ==" + bodyOf(c.caPem)); }, [](const Certs&) { return L{}; }},
        DerCase{"CorruptedBodyGivesNothing",
                [](const Certs& c) { return pemOf("AAAA" + bodyOf(c.leafPem).mid(4)); },
                [](const Certs&) { return L{}; }},
        DerCase{"BodyWithTrailingBytesGivesNothing",
                [](const Certs& c) { return pemOf((c.leafDer + "xyz").toBase64()); },
                [](const Certs&) { return L{}; }},
        // Text with a BEGIN marker is never read as DER, not even when the
        // whole of it is one certificate.
        DerCase{"DerThatReadsAsTextWithAMarker",
                [](const Certs&) { return tinyCertificate("-----BEGIN CERTIFICATE-----"); },
                [](const Certs&) { return L{}; }},
        DerCase{"DerThatReadsAsTextWithoutAMarker", [](const Certs&) { return tiny; },
                [](const Certs&) { return L{tiny}; }},
        DerCase{"DerFile", [](const Certs& c) { return c.leafDer; }, [](const Certs& c) { return L{c.leafDer}; }},
        DerCase{"DerWithATrailingByte", [](const Certs& c) { return c.leafDer + '\0'; },
                [](const Certs&) { return L{}; }},
        DerCase{"PemThatIsNotUtf8IsNotPem", [](const Certs& c) { return c.leafPem + "\xff"; },
                [](const Certs&) { return L{}; }},
        DerCase{"TextWithoutAMarker", [](const Certs&) { return QByteArray("no certificate here\n"); },
                [](const Certs&) { return L{}; }},
        DerCase{"Nothing", [](const Certs&) { return QByteArray(); }, [](const Certs&) { return L{}; }},
        DerCase{"InputOverTheLimit",
                [](const Certs& c) { return c.leafPem + QByteArray(certsInputLimit, '\n'); },
                [](const Certs&) { return L{}; }}),
    test::CaseName{});

struct PemCase {
    std::string name;
    QList<QByteArray> ders;
    QByteArray expected;
};

void PrintTo(const PemCase& row, std::ostream* out) { *out << row.name; }

class CertsPEMTest : public testing::TestWithParam<PemCase> {};

TEST_P(CertsPEMTest, HasTheStoredLayout) {
    EXPECT_EQ(certsPEM(GetParam().ders).toLatin1(), GetParam().expected);
}

const QByteArray zeros48(48, '\0'); // 64 Base64 characters: one full line

INSTANTIATE_TEST_SUITE_P(
    Layouts, CertsPEMTest,
    testing::Values(
        PemCase{"NoCertificates", {}, ""},
        PemCase{"BodyOfOneFullLine", {zeros48}, "-----BEGIN CERTIFICATE-----\n" + QByteArray(64, 'A') + "\n" + endLine},
        PemCase{"BodyOfAHundredCharacters",
                {tiny},
                "-----BEGIN CERTIFICATE-----\n" + tinyBase64.first(64) + "\r\n" + tinyBase64.sliced(64) + "\n" + endLine},
        PemCase{"BlocksFollowEachOther",
                {tiny, zeros48},
                "-----BEGIN CERTIFICATE-----\n" + tinyBase64.first(64) + "\r\n" + tinyBase64.sliced(64) + "\n" +
                    endLine + "-----BEGIN CERTIFICATE-----\n" + QByteArray(64, 'A') + "\n" + endLine}),
    test::CaseName{});

TEST(CertificatesTest, PemOfCertificatesReadsBackUnchanged) {
    const Certs& c = certs();
    for (const L& list : {L{}, L{c.leafDer}, L{c.caDer, tiny, c.leafDer}})
        EXPECT_EQ(certsDER(certsPEM(list).toUtf8()), list);
}

QByteArray sha256Prefix(const QByteArray& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), digest, &length, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(digest), 4).toHex();
}

struct SummaryCase {
    std::string name;
    std::function<QByteArray()> der;
    QString subject;
};

void PrintTo(const SummaryCase& row, std::ostream* out) { *out << row.name; }

class CertSummaryTest : public testing::TestWithParam<SummaryCase> {};

TEST_P(CertSummaryTest, IsTheSubjectAndTheDigestPrefix) {
    const QByteArray der = GetParam().der();
    EXPECT_EQ(certSummary(der), GetParam().subject + QStringLiteral(u" \u00B7 ") + QString::fromLatin1(sha256Prefix(der)));
}

QByteArray subjectCert(const std::vector<std::pair<std::string, std::string>>& subject) {
    return toQt(TestPKI::withSubject(subject).der());
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, CertSummaryTest,
    testing::Values(
        SummaryCase{"CommonName", [] { return certs().leafDer; }, QStringLiteral("vpn.example")},
        SummaryCase{"CommonNameAmongOtherEntries",
                    [] { return subjectCert({{"C", "DE"}, {"O", "Tavro"}, {"CN", "Сервер"}}); },
                    QStringLiteral(u"Сервер")},
        SummaryCase{"AnotherEntryWithoutCommonName", [] { return subjectCert({{"O", "Tavro Org"}}); },
                    QStringLiteral("Tavro Org")},
        SummaryCase{"EmptySubject", [] { return tiny; }, QStringLiteral("?")},
        SummaryCase{"NotACertificate", [] { return QByteArray("not a certificate"); }, QStringLiteral("?")},
        SummaryCase{"NoBytes", [] { return QByteArray(); }, QStringLiteral("?")}),
    test::CaseName{});

// The digest is an independent check of what the table computes.
TEST(CertificatesTest, SummaryOfKnownBytes) {
    EXPECT_EQ(certSummary(tiny), QStringLiteral(u"? \u00B7 296848a2"));
    EXPECT_EQ(certSummary({}), QStringLiteral(u"? \u00B7 e3b0c442"));
}

} // namespace
} // namespace tavro::app

#include "platform/transport/ProxyHandshake.h"

#include "CaseName.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

TEST(ConnectRequest, NamesTheServerAndCarriesBasicCredentials) {
    HTTPProxy p;
    p.host = "proxy";
    p.port = 3128;
    EXPECT_EQ(connectRequest("vpn.example.org", 443, p),
              "CONNECT vpn.example.org:443 HTTP/1.1\r\nHost: vpn.example.org:443\r\n\r\n");
    p.user = "Aladdin";
    p.password = "open sesame"; // RFC 7617's example
    EXPECT_EQ(connectRequest("2001:db8::1", 8443, p),
              "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n"
              "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

struct ReplyCase {
    std::string name;
    std::string stream;
    ProxyReplyReader::Outcome outcome;
    int status = 0;
    std::string rest = {}; // what follows the header
    std::vector<std::string> schemes = {};
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class Reply : public testing::TestWithParam<ReplyCase> {};

using O = ProxyReplyReader::Outcome;

// Every case is read whole and byte by byte: the outcome and where the
// header ends must not depend on how the stream is cut.
TEST_P(Reply, Reads) {
    const ReplyCase& c = GetParam();
    for (std::size_t piece : {c.stream.size(), std::size_t{1}, std::size_t{3}}) {
        ProxyReplyReader reader;
        std::size_t consumed = 0;
        O outcome = O::more;
        for (std::size_t at = 0; at < c.stream.size() && outcome == O::more; at += piece) {
            const std::string chunk = c.stream.substr(at, piece);
            outcome = reader.feed(view(chunk));
            consumed += reader.taken();
        }
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        EXPECT_EQ(outcome, c.outcome) << reader.problem();
        if (c.outcome == O::done) {
            EXPECT_EQ(reader.reply().status, c.status);
            EXPECT_EQ(c.stream.substr(consumed), c.rest);
            EXPECT_EQ(reader.reply().schemes, c.schemes);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Reply,
    testing::Values(
        ReplyCase{"Established", "HTTP/1.1 200 Connection established\r\n\r\n", O::done, 200, ""},
        ReplyCase{"TunnelBytesFollow", "HTTP/1.0 200 OK\r\nProxy-Agent: x\r\n\r\n\x16\x03\x03", O::done, 200,
                  "\x16\x03\x03"},
        ReplyCase{"BareLineFeeds", "HTTP/1.1 403 Forbidden\nVia: p\n\n<html>", O::done, 403, "<html>"},
        ReplyCase{"NoReasonPhrase", "HTTP/1.1 200\r\n\r\n", O::done, 200, ""},
        ReplyCase{"FoldedLineIgnored", "HTTP/1.1 502 Bad Gateway\r\nX: a\r\n b\r\n\r\n", O::done, 502, ""},
        ReplyCase{"AuthSchemes",
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Digest realm=\"c\", nonce=\"n\", Basic realm=\"c\"\r\n"
                  "proxy-authenticate: NTLM\r\n\r\n",
                  O::done, 407, "", {"Digest", "Basic", "NTLM"}},
        ReplyCase{"Incomplete", "HTTP/1.1 200 OK\r\nVia: p\r\n", O::more},
        ReplyCase{"NotHTTP", "SSH-2.0-OpenSSH_9.2\r\n", O::malformed},
        ReplyCase{"ShortStatus", "HTTP/1.1 20\r\n\r\n", O::malformed},
        ReplyCase{"StatusBelow100", "HTTP/1.1 099 x\r\n\r\n", O::malformed},
        ReplyCase{"LoneCR", "HTTP/1.1 200 OK\rX\r\n\r\n", O::malformed},
        ReplyCase{"NulInHeader", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n", 28), O::malformed},
        ReplyCase{"LineWithoutName", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", O::malformed},
        ReplyCase{"Endless", "HTTP/1.1 200 OK\r\nX: " + std::string(ProxyReplyReader::maxHeaderBytes, 'a'),
                  O::tooLong},
        ReplyCase{"AtTheBound",
                  "HTTP/1.1 200 OK\r\nX: " + std::string(ProxyReplyReader::maxHeaderBytes - 24, 'a') + "\r\n\r\n",
                  O::done, 200, ""}),
    test::CaseName{});

TEST(Reply, StatusLineIsShownPrintableAndBounded) {
    ProxyReplyReader reader;
    const std::string stream = "HTTP/1.1 403 Verboten \xc3\xbc" + std::string(300, 'x') + "\r\n\r\n";
    ASSERT_EQ(reader.feed(view(stream)), O::done);
    EXPECT_EQ(reader.reply().statusLine.size(), ProxyReply::maxStatusLine);
    EXPECT_EQ(reader.reply().statusLine.substr(0, 24), "HTTP/1.1 403 Verboten ??");
}

} // namespace
} // namespace tavro

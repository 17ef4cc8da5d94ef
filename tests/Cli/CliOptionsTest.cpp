// The command line's pure pieces: argument parsing, the provider
// dictionary, status formatting and the log's new lines.

#include "Cli/CliOptions.h"

#include "TestPKI.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace tavro::cli {
namespace {

using json = nlohmann::json;
using Args = std::vector<std::string>;

TEST(CliParse, GoodCommandLines) {
    struct Row {
        Args args;
        std::string verb, target;
    };
    const std::vector<Row> rows{
        {{"list"}, "list", ""},
        {{"--socket", "/tmp/s", "list"}, "list", ""},
        {{"add", "Office", "--server", "vpn.example.com", "--user", "alice"}, "add", "Office"},
        {{"add", "Office", "--from", "f.json"}, "add", "Office"},
        {{"edit", "Office", "--mtu=1300"}, "edit", "Office"},
        {{"remove", "Office"}, "remove", "Office"},
        {{"up", "Office", "--no-wait"}, "up", "Office"},
        {{"down", "Office"}, "down", "Office"},
        {{"status"}, "status", ""},
        {{"status", "Office", "--json"}, "status", "Office"},
        {{"log", "Office", "--follow"}, "log", "Office"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        auto c = parseArguments(row.args);
        ASSERT_TRUE(c) << c.error();
        EXPECT_EQ(c->verb, row.verb);
        EXPECT_EQ(c->target, row.target);
        EXPECT_FALSE(c->help);
    }
}

TEST(CliParse, OptionsLandInTheirFields) {
    auto c = parseArguments({"--socket", "/tmp/t.sock", "add", "Office", "--server", "vpn.example.com:8443", "--user",
                             "alice", "--route", "10.0.0.0/8", "--route", "192.168.1.0/24", "--dns-domain", "corp",
                             "--insecure", "--mtu", "1300", "--hold-time", "0", "--no-reconnect", "--password-stdin"});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->socket, "/tmp/t.sock");
    const ProfileOptions& p = c->profile;
    EXPECT_EQ(p.server, "vpn.example.com");
    EXPECT_EQ(p.port, 8443);
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
    EXPECT_EQ(p.dnsDomains, std::vector<std::string>{"corp"});
    EXPECT_EQ(p.insecure, true);
    EXPECT_EQ(p.mtu, 1300);
    EXPECT_EQ(p.holdTime, 0);
    EXPECT_EQ(p.autoReconnect, false);
    EXPECT_TRUE(p.passwordStdin);

    auto v6 = parseArguments({"add", "x", "--server", "[2001:db8::1]:444", "--user", "u"});
    ASSERT_TRUE(v6) << v6.error();
    EXPECT_EQ(v6->profile.server, "2001:db8::1");
    EXPECT_EQ(v6->profile.port, 444);
}

TEST(CliParse, BadCommandLinesNameTheProblem) {
    struct Row {
        Args args;
        std::string error;
    };
    const std::vector<Row> rows{
        {{}, "no command given"},
        {{"fly"}, "unknown command fly"},
        {{"list", "extra"}, "unexpected argument extra"},
        {{"up"}, "up needs a configuration NAME"},
        {{"up", "a", "b"}, "unexpected argument b"},
        {{"add", "x", "--user", "u"}, "add needs --server"},
        {{"add", "x", "--server", "h"}, "add needs --user"},
        {{"add", "x", "--server", "h", "--user", "u", "--mtu", "70000"}, "--mtu: 70000 is not between 68 and 4087"},
        {{"add", "x", "--server", "h", "--user", "u", "--mtu", "67"}, "--mtu: 67 is not between 68 and 4087"},
        {{"add", "x", "--server", "h", "--user", "u", "--mtu", "12a"}, "--mtu: 12a is not a number"},
        {{"add", "x", "--server", "h", "--user", "u", "--hold-time", "-1"}, "--hold-time: -1 is not between 0"},
        {{"add", "x", "--server", "h:99999", "--user", "u"}, "--server port: 99999 is not between 1 and 65535"},
        {{"add", "x", "--server", ":443", "--user", "u"}, "--server: :443 has no host"},
        {{"add", "x", "--server", "h", "--user", "u", "--route", "10.0.0.0/33"}, "--route: 10.0.0.0/33 is not"},
        {{"add", "x", "--server", "h", "--user", "u", "--route", "example.com"}, "--route: example.com is not"},
        {{"add", "x", "--server", "h", "--user", "u", "--password", "secret"}, "never taken from the command line"},
        {{"add", "x", "--server"}, "--server needs a value"},
        {{"up", "x", "--json"}, "--json is not an option of up"},
        {{"status", "--mtu", "1400"}, "--mtu is not an option of status"},
        {{"up", "x", "--bogus"}, "unknown option --bogus"},
        {{"up", "x", "--no-wait=yes"}, "--no-wait takes no value"},
        {{"--socket"}, "--socket needs a value"},
        {{"edit", "x", "--password-stdin", "--password-prompt"}, "exclude each other"},
        {{"edit", "x", "--proxy-password", "secret"}, "never taken from the command line"},
        {{"edit", "x", "--proxy", "http://u:secret@p:3128"}, "--proxy takes HOST:PORT (or env)"},
        {{"edit", "x", "--proxy", "u:secret@p:3128"}, "--proxy takes HOST:PORT (or env)"},
        {{"edit", "x", "--proxy", "p"}, "--proxy: p is not HOST:PORT"},
        {{"edit", "x", "--proxy", "p:0"}, "--proxy: p:0 is not HOST:PORT"},
        {{"edit", "x", "--proxy", "p q:8080"}, "is not HOST:PORT"},
        {{"edit", "x", "--proxy-user", "a:b"}, "--proxy-user: the user name is empty or holds"},
        {{"edit", "x", "--no-proxy", "--proxy-user", "a"}, "--no-proxy excludes the other proxy options"},
        {{"edit", "x", "--proxy", "env", "--proxy", "p:1"}, "--proxy is given twice"},
        {{"add", "x", "--server", "h", "--user", "u", "--proxy-user", "a"}, "need --proxy HOST:PORT or --proxy env"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.args));
        auto c = parseArguments(row.args);
        ASSERT_FALSE(c);
        EXPECT_NE(c.error().find(row.error), std::string::npos) << c.error();
        EXPECT_EQ(c.error().find("secret"), std::string::npos) << "the password is not repeated";
    }
}

TEST(CliProxy, OptionsBecomeTheProxyKeys) {
    auto c = parseArguments({"edit", "x", "--proxy", "[2001:db8::1]:3128", "--proxy-user", "bob"});
    ASSERT_TRUE(c) << c.error();
    const json before{{"server", "h"}, {"proxyHost", "old"}, {"proxyPort", 1}, {"proxyUser", "old"},
                      {"proxyPassword", "old-secret"}};
    EXPECT_EQ(applyProfileOptions(before, c->profile, std::nullopt),
              (json{{"server", "h"}, {"proxyHost", "2001:db8::1"}, {"proxyPort", 3128}, {"proxyUser", "bob"}}))
        << "a new proxy drops the old one's password";
    auto off = parseArguments({"edit", "x", "--no-proxy"});
    ASSERT_TRUE(off);
    EXPECT_EQ(applyProfileOptions(before, off->profile, std::nullopt), (json{{"server", "h"}}));
    auto untouched = parseArguments({"edit", "x", "--mtu", "1300"});
    ASSERT_TRUE(untouched);
    EXPECT_EQ(applyProfileOptions(before, untouched->profile, std::nullopt)["proxyPassword"], "old-secret");
}

TEST(CliProxy, EnvironmentURLs) {
    struct Row {
        std::string url;
        std::optional<ProxyAddress> proxy; // nothing: refused
    };
    const std::vector<Row> rows{
        {"http://proxy.corp:3128", ProxyAddress{"proxy.corp", 3128, std::nullopt, std::nullopt}},
        {"http://proxy.corp:3128/", ProxyAddress{"proxy.corp", 3128, std::nullopt, std::nullopt}},
        {"proxy.corp", ProxyAddress{"proxy.corp", 1080, std::nullopt, std::nullopt}},
        {"HTTP://[2001:db8::1]:8080", ProxyAddress{"2001:db8::1", 8080, std::nullopt, std::nullopt}},
        {"http://alice@p:1", ProxyAddress{"p", 1, "alice", std::nullopt}},
        {"http://alice:s%40cret%3A@p:1", ProxyAddress{"p", 1, "alice", "s@cret:"}},
        {"http://al%3Aice:secret@p:1", std::nullopt},
        {"http://alice:secret%0A@p:1", std::nullopt},
        {"http://alice:secret%4@p:1", std::nullopt},
        {"https://alice:secret@p:443", std::nullopt},
        {"socks5://alice:secret@p:1080", std::nullopt},
        {"http://alice:secret@:1", std::nullopt},
        {"http://alice:secret@p:99999", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto got = proxyFromURL(row.url, "https_proxy");
        ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(row.proxy)) << (got ? "" : got.error());
        if (!got) {
            EXPECT_EQ(got.error().rfind("https_proxy: ", 0), 0u);
            EXPECT_EQ(got.error().find("secret"), std::string::npos) << "the URL is not repeated: " << got.error();
            continue;
        }
        EXPECT_EQ(got->host, row.proxy->host);
        EXPECT_EQ(got->port, row.proxy->port);
        EXPECT_EQ(got->user, row.proxy->user);
        EXPECT_EQ(got->password, row.proxy->password);
    }
    const auto lower = [](const char* name) -> const char* {
        return std::string(name) == "https_proxy" ? "lower:1" : std::string(name) == "HTTPS_PROXY" ? "upper:2" : nullptr;
    };
    EXPECT_EQ(proxyFromEnvironment(lower)->host, "lower");
    EXPECT_EQ(proxyFromEnvironment([](const char* n) -> const char* {
                  return std::string(n) == "HTTPS_PROXY" ? "upper:2" : nullptr;
              })->host,
              "upper");
    EXPECT_FALSE(proxyFromEnvironment([](const char*) -> const char* { return nullptr; }));
}

TEST(CliParse, HelpForTheProgramAndEachCommand) {
    auto program = parseArguments({"--help"});
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->help);
    EXPECT_NE(helpText("").find("Exit codes"), std::string::npos);
    for (const std::string verb : {"list", "add", "edit", "remove", "up", "down", "status", "log"}) {
        SCOPED_TRACE(verb);
        auto c = parseArguments({verb, "--help"});
        ASSERT_TRUE(c) << c.error();
        EXPECT_TRUE(c->help);
        EXPECT_EQ(c->verb, verb);
        EXPECT_EQ(helpText(verb).rfind("usage: sstp-tavro " + verb, 0), 0u) << helpText(verb);
        // A terminal of 80 columns shows every line whole.
        std::istringstream lines(helpText(verb));
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << line;
    }
    for (const std::string verb : {"add", "edit"})
        for (const char* option : {"--proxy HOST:PORT", "--proxy env", "--proxy-user", "--proxy-password-stdin",
                                   "--no-proxy"})
            EXPECT_NE(helpText(verb).find(option), std::string::npos) << verb << " " << option;
}

TEST(CliDictionary, OptionsBecomeTheProvidersTypes) {
    auto c = parseArguments({"add", "x", "--server", "vpn.example.com:8443", "--user", "alice", "--route", "10.0.0.0/8",
                             "--dns-domain", "corp", "--insecure", "--mtu", "1300", "--hold-time", "5",
                             "--no-reconnect"});
    ASSERT_TRUE(c) << c.error();
    const std::vector<Bytes> certs{{0x30, 0x01}, {0x30, 0x02}};
    const json d = applyProfileOptions(nullptr, c->profile, certs);
    EXPECT_EQ(d["server"], "vpn.example.com");
    EXPECT_TRUE(d["port"].is_number_integer());
    EXPECT_EQ(d["port"], 8443);
    EXPECT_EQ(d["username"], "alice");
    EXPECT_EQ(d["routes"], json::array({"10.0.0.0/8"}));
    EXPECT_EQ(d["dnsDomains"], json::array({"corp"}));
    EXPECT_EQ(d["insecureTLS"], true);
    EXPECT_TRUE(d["mtu"].is_number_integer());
    EXPECT_EQ(d["mtu"], 1300);
    EXPECT_TRUE(d["holdtime"].is_number_integer());
    EXPECT_EQ(d["autoReconnect"], false);
    ASSERT_EQ(d["caCerts"].size(), 2u);
    EXPECT_TRUE(d["caCerts"][0].is_binary());
    EXPECT_EQ(static_cast<const Bytes&>(d["caCerts"][1].get_binary()), certs[1]);
    EXPECT_FALSE(d.contains("password"));
}

TEST(CliDictionary, EditChangesOnlyWhatIsGiven) {
    const json before{{"server", "old.example.com"}, {"port", 443},       {"username", "alice"},
                      {"password", "pw"},             {"mtu", 1400},      {"routes", json::array({"10.0.0.0/8"})},
                      {"profileId", "p-1"},           {"insecureTLS", true}};
    struct Row {
        Args options;
        json changes;
    };
    const std::vector<Row> rows{
        {{}, json::object()},
        {{"--mtu", "1300"}, json{{"mtu", 1300}}},
        {{"--server", "new.example.com"}, json{{"server", "new.example.com"}}},
        {{"--server", "new.example.com:444"}, json{{"server", "new.example.com"}, {"port", 444}}},
        {{"--route", "0.0.0.0/0", "--route", "1.2.3.0/24"}, json{{"routes", json::array({"0.0.0.0/0", "1.2.3.0/24"})}}},
        {{"--secure", "--reconnect"}, json{{"insecureTLS", false}, {"autoReconnect", true}}},
        {{"--block-outside"}, json{{"blockOutside", true}}},
        {{"--block-outside", "--allow-local-networks"}, json{{"blockOutside", true}, {"allowLocalNetworks", true}}},
        {{"--no-block-outside", "--no-allow-local-networks"}, json{{"blockOutside", false}, {"allowLocalNetworks", false}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.options));
        Args args{"edit", "x"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        auto c = parseArguments(args);
        ASSERT_TRUE(c) << c.error();
        json expected = before;
        expected.update(row.changes);
        EXPECT_EQ(applyProfileOptions(before, c->profile, std::nullopt), expected);
    }
}

TEST(CliDictionary, CertificatesFromAPEMWithTwo) {
    const auto dir = std::filesystem::temp_directory_path() / ("tavro-cli-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path p;
        ~Cleanup() {
            std::error_code ignored;
            std::filesystem::remove_all(p, ignored);
        }
    } cleanup{dir};
    const auto a = test::TestPKI::makeCA("CA one");
    const auto b = test::TestPKI::makeCA("CA two");
    const std::string pem = (dir / "cas.pem").string();
    test::TestPKI::writePEM(pem, {a, b});
    auto certs = certificatesFromPEM(pem);
    ASSERT_TRUE(certs) << certs.error();
    ASSERT_EQ(certs->size(), 2u);
    EXPECT_EQ((*certs)[0], a.der());
    EXPECT_EQ((*certs)[1], b.der());

    const std::string junk = (dir / "junk.pem").string();
    if (FILE* f = std::fopen(junk.c_str(), "w")) {
        std::fputs("not a certificate\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(certificatesFromPEM(junk).error(), "--ca: " + junk + " holds no PEM certificate");
    EXPECT_EQ(certificatesFromPEM((dir / "absent.pem").string()).error(),
              "--ca: cannot read " + (dir / "absent.pem").string());
}

TEST(CliDictionary, FromJSONText) {
    auto good = dictionaryFromJSONText(R"({"server":"h","port":444,"routes":["10.0.0.0/8"],"insecureTLS":true})", "f");
    ASSERT_TRUE(good) << good.error();
    EXPECT_TRUE((*good)["port"].is_number_integer());
    struct Row {
        std::string text, error;
    };
    const std::vector<Row> rows{
        {"", "f: not valid JSON"},
        {"{\"server\": ", "f: not valid JSON"},
        {"[1,2]", "f: not a JSON object"},
        {R"({"mtu": 1.5})", "f: the value of \"mtu\" is not text"},
        {R"({"routes": [{"a":1}]})", "f: the value of \"routes\""},
        {R"({"x": null})", "f: the value of \"x\""},
        {R"({"server": 5})", "f: \"server\" is not text"},
        {R"({"port": "443"})", "f: \"port\" is not an integer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto r = dictionaryFromJSONText(row.text, "f");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(row.error, 0), 0u) << r.error();
    }
}

TEST(CliFormat, WordsDurationsBytes) {
    const std::vector<std::pair<int, std::string>> words{{0, "invalid"},     {1, "disconnected"}, {2, "connecting"},
                                                         {3, "connected"},   {4, "reasserting"},  {5, "disconnecting"},
                                                         {9, "unknown (9)"}, {-1, "unknown (-1)"}};
    for (const auto& [n, word] : words)
        EXPECT_EQ(statusWord(n), word);
    const std::vector<std::pair<double, std::string>> durations{
        {0, "0:00:00"}, {11109, "3:05:09"}, {59.9, "0:00:59"}, {360000, "100:00:00"}, {-5, "0:00:00"}};
    for (const auto& [s, text] : durations)
        EXPECT_EQ(formatDuration(s), text) << s;
    const std::vector<std::pair<double, std::string>> sizes{
        {0, "0 B"},         {512, "512 B"},          {1023, "1023 B"},         {1536, "1.5 KiB"},
        {2097152, "2.0 MiB"}, {3.5 * 1073741824, "3.5 GiB"}, {-1, "0 B"}};
    for (const auto& [b, text] : sizes)
        EXPECT_EQ(formatBytes(b), text) << b;
}

TEST(CliFormat, StatusShowsUptimeBytesAndTheLastRates) {
    TunnelStatus s;
    s.state = "connected";
    s.ip = "10.8.0.5";
    s.ipv6Address = "fe80::211:22ff:fe33:4455";
    s.dns = {"10.8.0.1", "10.8.0.2"};
    s.bytesIn = 1536;
    s.bytesOut = 512;
    s.since = 1000;
    s.histDown = std::vector<double>{100, 2048};
    s.histUp = std::vector<double>{5, 300};
    const std::string text = formatStatus(s, 1000 + 11109);
    for (const std::string part : {"state:     connected", "address:   10.8.0.5", "ipv6:      fe80::211:22ff:fe33:4455",
                                   "dns:       10.8.0.1, 10.8.0.2",
                                   "interface: utun", "uptime:    3:05:09", "received:  1.5 KiB", "sent:      512 B",
                                   "rates:     down 2.0 KiB/s, up 300 B/s"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

    TunnelStatus stopped;
    stopped.error = "server refused";
    const std::string idle = formatStatus(stopped, 5);
    EXPECT_EQ(idle.find("uptime"), std::string::npos) << idle;
    EXPECT_EQ(idle.find("ipv6"), std::string::npos) << "no IPv6 line without an address\n" << idle;
    EXPECT_NE(idle.find("rates:     down 0 B/s, up 0 B/s"), std::string::npos) << idle;
    EXPECT_NE(idle.find("error:     server refused"), std::string::npos) << idle;
}

TEST(CliLog, NewLinesSurviveDroppedOldLines) {
    using L = std::vector<std::string>;
    struct Row {
        L seen, current, fresh;
    };
    const std::vector<Row> rows{
        {{}, {"a", "b"}, {"a", "b"}},
        {{"a", "b"}, {"a", "b"}, {}},
        {{"a", "b"}, {"a", "b", "c"}, {"c"}},
        {{"a", "b", "c"}, {"b", "c", "d", "e"}, {"d", "e"}},
        {{"a", "b"}, {"x", "y"}, {"x", "y"}},
        {{"a", "b"}, {}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.seen) + " -> " + testing::PrintToString(row.current));
        EXPECT_EQ(newLogLines(row.seen, row.current), row.fresh);
    }
}

} // namespace
} // namespace tavro::cli

namespace tavro::cli {
namespace {

TEST(CliStatus, BlockingAsTheDictionarySaysIt) {
    const std::vector<std::pair<nlohmann::json, std::string>> rows{
        {nlohmann::json::object(), "off"},
        {{{"blockOutside", false}, {"allowLocalNetworks", true}}, "off"},
        {{{"blockOutside", true}}, "on"},
        {{{"blockOutside", true}, {"allowLocalNetworks", true}}, "on, local networks allowed"},
        {{{"blockOutside", "true"}}, "off"},
        {nlohmann::json::array(), "off"},
    };
    for (const auto& [dict, text] : rows)
        EXPECT_EQ(blockingText(dict), text) << dict.dump();
}

} // namespace
} // namespace tavro::cli

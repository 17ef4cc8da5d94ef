// Link supervision on virtual time: each row drives one provider against
// scripted servers (served, refused or hanging connections per attempt) and
// checks the log, the state word, the attempts and the answers it gave.

#include "CaseName.h"
#include "TunnelRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::AttemptPlan;
using test::SSTPPeer;
using test::TunnelRun;

struct Scenario : TunnelRun {
    test::FakeConnection& latest() { return *connections->connections.back(); }
    SSTPPeer& latestPeer() { return *connections->peers.back(); }

    std::vector<std::string> answerTexts() const {
        std::vector<std::string> out;
        for (const auto& a : answers)
            out.push_back(a ? a->description : "ok");
        return out;
    }
};

using Step = std::function<void(Scenario&)>;

// --- script steps ---

Step at(int second) {
    return [second](Scenario& s) {
        const auto target = std::chrono::seconds(second);
        ASSERT_GE(target, s.queue->now().time_since_epoch()) << "steps go forward in time";
        s.queue->advance(target - s.queue->now().time_since_epoch());
    };
}

// server runs `fn` on the latest connection, then lets the queue take it in.
Step server(std::function<void(test::FakeConnection&, SSTPPeer*)> fn) {
    return [fn](Scenario& s) {
        ASSERT_FALSE(s.connections->connections.empty());
        fn(s.latest(), s.connections->peers.back().get());
        s.queue->runReady();
    };
}

Step serverCloses() {
    return server([](test::FakeConnection& c, SSTPPeer*) { c.serverCloses(); });
}

Step serverAborts() {
    return server([](test::FakeConnection& c, SSTPPeer*) { c.serverSends(SSTPPeer::callAbort()); });
}

// serverSendsInOneRead delivers `bytes` in one read, with the end of the
// stream when `close`.
Step serverSendsInOneRead(Bytes bytes, bool close) {
    return server([bytes, close](test::FakeConnection& c, SSTPPeer*) {
        if (close)
            c.serverEnds(bytes);
        else
            c.serverSends(bytes);
    });
}

Step readFails(int code, std::string text) {
    return server([code, text](test::FakeConnection& c, SSTPPeer*) { c.readFails(TunnelError{"POSIX", code, text}); });
}

// The user confirms the sign-in: the server sends the held login answer.
Step releaseLogin() {
    return server([](test::FakeConnection& c, SSTPPeer* peer) {
        ASSERT_TRUE(peer);
        const Bytes answer = peer->releaseLogin();
        ASSERT_FALSE(answer.empty()) << "no login is held";
        c.serverSends(answer);
    });
}

Step serverGoesSilent() {
    return server([](test::FakeConnection&, SSTPPeer* peer) {
        ASSERT_TRUE(peer);
        peer->goSilent();
    });
}

Step network(bool available) {
    return [available](Scenario& s) {
        ASSERT_TRUE(s.pathMonitor->handler);
        s.pathMonitor->handler(available);
        s.queue->runReady();
    };
}

Step stop(int reason) {
    return [reason](Scenario& s) { s.stop(reason); };
}

// The system answers the oldest apply of network settings still held.
Step settingsAnswer() {
    return [](Scenario& s) {
        s.settings->release();
        s.queue->runReady();
    };
}

Step expectState(std::string word) {
    return [word](Scenario& s) { EXPECT_EQ(s.status().state, word) << "at " << s.seconds() << "s"; };
}

Step expectAttempts(std::size_t n) {
    return [n](Scenario& s) { EXPECT_EQ(s.connections->hosts.size(), n) << "at " << s.seconds() << "s"; };
}

Step expectAnswers(std::vector<std::string> answers) {
    return [answers](Scenario& s) { EXPECT_EQ(s.answerTexts(), answers) << "at " << s.seconds() << "s"; };
}

Step expectNoLineWith(std::string text) {
    return [text](Scenario& s) {
        for (const auto& m : s.messages())
            EXPECT_EQ(m.find(text), std::string::npos) << m << " at " << s.seconds() << "s";
    };
}

// --- rows ---

struct Expect {
    std::vector<std::string> inOrder = {};   // messages in this order, others may come between
    std::vector<std::string> once = {};      // messages logged exactly once
    std::vector<std::string> never = {};     // text no message contains
    std::string last = {};                   // the last message, when set
    std::string state = {};                  // the state word at the end
    std::vector<double> attemptTimes = {};   // seconds at which each connection was made
    std::vector<std::string> answers = {};   // start answers: "ok" or the error's description
    std::vector<std::string> cancelled = {}; // errors the run was cancelled with
    std::function<void(Scenario&)> more = {};
};

struct SupervisionCase {
    std::string name = {};
    json config = {};                     // merged over the good configuration (holdtime 0)
    std::vector<AttemptPlan> plan = {};   // one per attempt; refused after the plan
    std::function<void(Scenario&)> setup = {};
    std::vector<Step> script = {};
    Expect expect = {};
    friend void PrintTo(const SupervisionCase& c, std::ostream* os) { *os << c.name; }
};

const std::string sent = "[+] MS-CHAPv2 response sent as 'CORP\\alice'";
const std::string waiting =
    "[*] waiting for the server to accept the login (with a second factor, confirm the sign-in within a minute)";
const std::string authOK = "[+] authentication OK";
const std::string up = "[+] tunnel up: ip=10.0.0.5 dns=10.0.0.1";
const std::string twice =
    "the server got no confirmation of the sign-in twice; confirm it on your phone when you connect again";
const std::string aborted = "server aborted (code 5)";

std::string reconnecting(int n) { return "[!] reconnecting (attempt " + std::to_string(n) + ")\u2026"; }
std::string nextIn(int s) { return "[!] next attempt in " + std::to_string(s) + "s"; }

SSTPPeer::Options heldLogin() {
    SSTPPeer::Options o;
    o.holdLogin = true;
    return o;
}

SSTPPeer::Options noAddress() {
    SSTPPeer::Options o;
    o.answerIPCP = false;
    return o;
}

// A server whose crypto binding offers only the hashes of `bitmask`.
SSTPPeer::Options hashes(std::uint8_t bitmask) {
    SSTPPeer::Options o;
    o.hashes = bitmask;
    o.certDER = test::fakeLeafDER;
    return o;
}

SSTPPeer::Options noHTTPAnswer() {
    SSTPPeer::Options o;
    o.httpAnswer.clear();
    return o;
}

Bytes concat(Bytes a, const Bytes& b) {
    append(a, b);
    return a;
}

// A packet header whose length is below the header's own size.
const Bytes badLength = {0x10, 0x00, 0x00, 0x02};

std::vector<std::string> plusLines(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Three start attempts that each fail by `step`: the third failure ends the
// start with the error of that step, not with a second report of it.
std::vector<Step> threeFailures(const Step& step) { return {at(1), step, at(5), step, at(12), step, at(20)}; }

Expect threeFailuresExpect(const std::string& error) {
    return {.inOrder = {"[!] connect failed (" + error + "); retrying", reconnecting(1),
                        "[!] connect failed (" + error + "); retrying", nextIn(6), reconnecting(2), "[x] " + error},
            .never = {"connection closed"},
            .state = "error",
            .attemptTimes = {0, 4, 11},
            .answers = {error}};
}

std::vector<std::string> growingDelays() {
    std::vector<std::string> lines;
    for (int s = 6; s <= 28; s += 2)
        lines.push_back(nextIn(s));
    for (int i = 0; i < 4; ++i)
        lines.push_back(nextIn(30));
    return lines;
}

const SupervisionCase cases[] = {
    {.name = "StaleWatchdogsAfterLinkError",
     .plan = {AttemptPlan::serve(heldLogin()), AttemptPlan::hang(), AttemptPlan::serve()},
     // The first attempt's 20 s, 75 s and 120 s watchdogs all fall while
     // later attempts run; only the second attempt's own 20 s one fires.
     .script = {at(10), serverCloses(), at(200)},
     .expect = {.inOrder = {waiting, "[!] connect failed (connection closed); retrying", reconnecting(1),
                            "[!] connect failed (no TLS connection in 20s); retrying", nextIn(6), reconnecting(2), up},
                .never = {"no answer to the login", "tunnel not up"},
                .state = "connected",
                .attemptTimes = {0, 13, 39},
                .answers = {"ok"}}},

    {.name = "LoginConfirmedAt100s",
     .plan = {AttemptPlan::serve(heldLogin())},
     .script = {at(100), expectState("connecting"), releaseLogin(), at(130)},
     .expect = {.inOrder = {sent, waiting, authOK, up},
                .once = {waiting},
                .never = {"tunnel not up", "no answer to the login", "link error", "connect failed"},
                .state = "connected",
                .attemptTimes = {0},
                .answers = {"ok"}}},

    {.name = "LoginAcceptedWithoutAddressUntil120s",
     .plan = {AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress())},
     .script = {at(119), expectAttempts(1), at(125)},
     .expect = {.inOrder = {authOK, "[!] connect failed (tunnel not up after login); retrying", reconnecting(1)},
                .never = {"tunnel not up in 75s", "waiting for the server"},
                .state = "connecting",
                .attemptTimes = {0, 123},
                .answers = {}}},

    {.name = "TwoAbortsAwaitingSecondFactor",
     .plan = {AttemptPlan::serve(heldLogin()), AttemptPlan::serve(heldLogin())},
     .script = {at(10), serverAborts(), at(20), serverAborts(), at(30)},
     .expect = {.inOrder = {waiting, "[!] connect failed (" + aborted + "); retrying", reconnecting(1), "[x] " + twice},
                .state = "error",
                .attemptTimes = {0, 13},
                .answers = {twice}}},

    {.name = "TwoAbortsAwaitingSecondFactorAfterTunnelUp",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve(heldLogin()), AttemptPlan::serve(heldLogin())},
     .script = {at(10), serverCloses(), at(20), serverAborts(), at(30), serverAborts(), at(40)},
     .expect = {.inOrder = {up, "[!] link error: connection closed", reconnecting(1), "[!] link error: " + aborted,
                            reconnecting(2), "[x] " + twice},
                .state = "error",
                .attemptTimes = {0, 12, 24},
                .answers = {"ok"},
                .cancelled = {twice},
                .more = [](Scenario& s) { EXPECT_EQ(s.settings->resets, 1); }}},

    {.name = "HoldTime35FailureAt2s",
     .config = {{"holdtime", 35}},
     .plan = {AttemptPlan::serve(heldLogin()), AttemptPlan::serve(heldLogin())},
     .script = {at(2), serverCloses(), at(34), expectAttempts(1), at(36)},
     .expect = {.inOrder = {"[!] connect failed (connection closed); retrying", nextIn(33), reconnecting(1)},
                .state = "connecting",
                .attemptTimes = {0, 35}}},

    {.name = "HoldTime0FailureAt2s",
     .plan = {AttemptPlan::serve(heldLogin()), AttemptPlan::serve(heldLogin())},
     .script = {at(2), serverCloses(), at(36)},
     .expect = {.inOrder = {"[!] connect failed (connection closed); retrying", reconnecting(1)},
                .never = {"next attempt in"},
                .state = "connecting",
                .attemptTimes = {0, 5}}},

    {.name = "ReconnectDelaysGrowTo30",
     .plan = {AttemptPlan::serve()},
     .script = {at(10), serverCloses(), at(330)},
     .expect = {.inOrder = plusLines({up, "[!] link error: connection closed", reconnecting(1),
                                      "[!] link error: Connection refused"},
                                     growingDelays()),
                .never = {"no response from the server"},
                .state = "connecting",
                .attemptTimes = {0, 12, 16, 22, 30, 40, 52, 66, 82, 100, 120, 142, 166, 192, 220, 250, 280, 310},
                .answers = {"ok"}}},

    {.name = "ReconnectDelaysRaisedToHoldGap",
     .config = {{"holdtime", 7}},
     .plan = {AttemptPlan::serve()},
     .script = {at(10), serverCloses(), at(320)},
     .expect = {.inOrder = {"[!] link error: connection closed", reconnecting(1), nextIn(7), reconnecting(2), nextIn(7),
                            reconnecting(3), nextIn(8), reconnecting(4), nextIn(10)},
                .state = "connecting",
                .attemptTimes = {0, 12, 19, 26, 34, 44, 56, 70, 86, 104, 124, 146, 170, 196, 224, 254, 284, 314},
                .answers = {"ok"}}},

    {.name = "NetworkDownAfterUpHoldsFromTheAttemptBefore",
     .config = {{"holdtime", 35}},
     .plan = {AttemptPlan::refuse(), AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(50), readFails(ENETDOWN, "Network is down"), at(60)},
     .expect = {.inOrder = {"[!] connect failed (Connection refused); retrying", nextIn(35), reconnecting(1), up,
                            "[!] link error: Network is down", reconnecting(1), up},
                .state = "connected",
                .attemptTimes = {0, 35, 52},
                .answers = {"ok"}}},

    {.name = "ResetAfterUpHoldsFromItsOwnAttempt",
     .config = {{"holdtime", 35}},
     .plan = {AttemptPlan::refuse(), AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(50), readFails(ECONNRESET, "Connection reset by peer"), at(75)},
     .expect = {.inOrder = {up, "[!] link error: Connection reset by peer", nextIn(20), reconnecting(1), up},
                .state = "connected",
                .attemptTimes = {0, 35, 70},
                .answers = {"ok"}}},

    {.name = "EchoIdentifiersWrap",
     .plan = {AttemptPlan::serve()},
     .script = {at(15 * 257 + 1)},
     .expect = {.state = "connected",
                .attemptTimes = {0},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        const auto& ids = s.latestPeer().echoIds();
                        ASSERT_EQ(ids.size(), 257u);
                        for (std::size_t i = 0; i < ids.size(); ++i)
                            EXPECT_EQ(ids[i], (i + 1) % 256) << "echo " << i;
                    }}},

    {.name = "NetworkLostAndBackWhileUp",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), network(false), at(15), expectState("connecting"),
                [](Scenario& s) { s.settings->interfaceName = "tavro1"; }, at(20), network(true), at(30)},
     .expect = {.inOrder = {up, "[!] network unavailable", "[+] network back", reconnecting(1), up},
                .state = "connected",
                .attemptTimes = {0, 22},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.status().ifname, "tavro1") << "the device of the last tunnel-up";
                        EXPECT_EQ(s.settings->applied.size(), 2u);
                    }}},

    {.name = "AutoReconnectOff",
     .config = {{"autoReconnect", false}},
     .plan = {AttemptPlan::serve()},
     .script = {at(10), serverCloses(), at(20)},
     .expect = {.inOrder = {up, "[!] link error: connection closed",
                            "[x] connection lost; auto-reconnect is off in Settings"},
                .state = "error",
                .attemptTimes = {0},
                .answers = {"ok"},
                .cancelled = {"connection lost; auto-reconnect is off in Settings"},
                .more = [](Scenario& s) { EXPECT_EQ(s.settings->resets, 1); }}},

    // Ended by the server, the run's last word names the server's reason.
    {.name = "AutoReconnectOffAndTheServerDisconnects",
     .config = {{"autoReconnect", false}},
     .plan = {AttemptPlan::serve()},
     .script = {at(10), serverSendsInOneRead(SSTPPeer::lcpTerminateRequest("Connect time expired"), false),
                serverSendsInOneRead(SSTPPeer::callDisconnect(), false), at(20)},
     .expect = {.inOrder = {up, "[!] link error: server disconnected the call (Connect time expired)",
                            "[x] connection lost (server disconnected the call (Connect time expired)); auto-reconnect "
                            "is off in Settings"},
                .state = "error",
                .attemptTimes = {0},
                .answers = {"ok"},
                .cancelled = {"connection lost (server disconnected the call (Connect time expired)); auto-reconnect is "
                              "off in Settings"}}},

    {.name = "SilenceWhileUpThenAttemptKeepsItsWatchdogs",
     .plan = {AttemptPlan::serve(), AttemptPlan::hang()},
     // The new attempt's connection is not the silent one: only its own
     // 20 s watchdog may end it.
     .script = {at(1), serverGoesSilent(), at(84)},
     .expect = {.inOrder = {up, "[!] no response from the server for 45s", reconnecting(1),
                            "[!] link error: no TLS connection in 20s"},
                .once = {"[!] no response from the server for 45s"},
                .state = "connecting",
                .attemptTimes = {0, 62},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.connections->peers.front()->echoIds(), (std::vector<std::uint8_t>{1, 2, 3}));
                    }}},

    // One failure in one read is one link error.
    {.name = "AbortAndEndOfStreamInOneRead",
     .plan = {AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress())},
     .script = threeFailures(serverSendsInOneRead(SSTPPeer::callAbort(), true)),
     .expect = threeFailuresExpect(aborted)},

    {.name = "AbortThenTerminateInOneRead",
     .plan = {AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress())},
     .script = threeFailures(
         serverSendsInOneRead(concat(SSTPPeer::callAbort(), SSTPPeer::lcpTerminateRequest()), false)),
     .expect = threeFailuresExpect(aborted)},

    {.name = "AbortThenBlockedStreamInOneRead",
     .plan = {AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress()), AttemptPlan::serve(noAddress())},
     .script = threeFailures(serverSendsInOneRead(concat(SSTPPeer::callAbort(), badLength), false)),
     .expect = threeFailuresExpect(aborted)},

    {.name = "HTTPHeaderPastTheCapAndEndOfStream",
     .plan = {AttemptPlan::serve(noHTTPAnswer()), AttemptPlan::serve(noHTTPAnswer()),
              AttemptPlan::serve(noHTTPAnswer())},
     .script = {at(1), serverSendsInOneRead(Bytes(16 * 1024, 'A'), false), expectNoLineWith("connect failed"),
                serverSendsInOneRead(Bytes{'A'}, true), at(5), serverSendsInOneRead(Bytes(16 * 1024 + 1, 'A'), true),
                at(12), serverSendsInOneRead(Bytes(16 * 1024 + 1, 'A'), true), at(20)},
     .expect = threeFailuresExpect("SSTP HTTP handshake failed")},

    // The server's own endings: each acknowledged, and told in the log.
    {.name = "ServerDisconnectsTheCall",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), serverSendsInOneRead(SSTPPeer::callDisconnect(), false), at(20)},
     .expect = {.inOrder = {up, "[!] link error: server disconnected the call", reconnecting(1), up},
                .never = {"connection closed"},
                .state = "connected",
                .attemptTimes = {0, 12},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        const auto& types = s.connections->peers.front()->controlTypes();
                        ASSERT_FALSE(types.empty());
                        EXPECT_EQ(types.back(), SSTPProto::callDisconnectAck);
                    }}},

    // The server's Call Abort gets this end's own; the attempt ends at once,
    // and its connection goes a second later, so the answer arrives.
    {.name = "ServerAbortAnswered",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), serverAborts(),
                [](Scenario& s) {
                    EXPECT_EQ(s.connections->peers.front()->controlTypes().back(), SSTPProto::callAbort);
                    EXPECT_FALSE(s.connections->connections.front()->cancelled());
                    EXPECT_EQ(s.status().state, "connecting");
                },
                at(11), [](Scenario& s) { EXPECT_TRUE(s.connections->connections.front()->cancelled()); }, at(20)},
     .expect = {.inOrder = {up, "[!] link error: " + aborted, reconnecting(1), up},
                .state = "connected",
                .attemptTimes = {0, 12},
                .answers = {"ok"}}},

    // pppd's hangup: a Terminate-Request with its reason, the relay's Call
    // Disconnect after the Terminate-Ack. Both are acknowledged.
    {.name = "ServerTerminatesThenDisconnects",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), serverSendsInOneRead(SSTPPeer::lcpTerminateRequest("Connect time expired"), false),
                expectNoLineWith("link error"), serverSendsInOneRead(SSTPPeer::callDisconnect(), false), at(20)},
     .expect = {.inOrder = {up, "[!] link error: server disconnected the call (Connect time expired)", reconnecting(1),
                            up},
                .never = {"connection closed", "server ended the link"},
                .state = "connected",
                .attemptTimes = {0, 12},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        const test::SSTPPeer& first = *s.connections->peers.front();
                        EXPECT_EQ(first.lcpCodes().back(), 6) << "Terminate-Ack";
                        EXPECT_EQ(first.controlTypes().back(), SSTPProto::callDisconnectAck);
                    }}},

    {.name = "ServerTerminatesThenCloses",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), serverSendsInOneRead(SSTPPeer::lcpTerminateRequest("Connect time expired"), true), at(20)},
     .expect = {.inOrder = {up, "[!] link error: server ended the link (Connect time expired)", reconnecting(1), up},
                .never = {"connection closed"},
                .state = "connected",
                .attemptTimes = {0, 12},
                .answers = {"ok"}}},

    // No Call Disconnect comes: the attempt ends a second later all the
    // same. The terminated link carries no datagram meanwhile.
    {.name = "ServerTerminatesThenSaysNothing",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .script = {at(10), serverSendsInOneRead(SSTPPeer::lcpTerminateRequest(), false), expectNoLineWith("link error"),
                [](Scenario& s) {
                    s.packetFlow->systemSends({Bytes(20, 0x45)});
                    s.queue->runReady();
                },
                at(11), expectState("connecting"), at(20)},
     .expect = {.inOrder = {up, "[!] link error: server ended the link", reconnecting(1), up},
                .state = "connected",
                .attemptTimes = {0, 13},
                .answers = {"ok"},
                .more = [](Scenario& s) { EXPECT_TRUE(s.connections->peers.front()->datagrams().empty()); }}},

    // A refused login ends the call with a Call Abort, then the run.
    {.name = "WrongPasswordEndsWithCallAbort",
     .plan = {AttemptPlan::serve(test::peerWithPassword("other"))},
     .script = {at(5)},
     .expect = {.inOrder = {sent, "[x] authentication failed: E=691 R=0 V=3"},
                .never = {"retrying"},
                .state = "error",
                .attemptTimes = {0},
                .answers = {"authentication failed: E=691 R=0 V=3"},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.latestPeer().controlTypes(),
                                  (std::vector<std::uint16_t>{SSTPProto::callConnectRequest, SSTPProto::callAbort}));
                        EXPECT_TRUE(s.latest().cancelled());
                    }}},

    {.name = "SHA1OnlyServer",
     .plan = {AttemptPlan::serve(hashes(0x01))},
     .script = {at(1)},
     .expect = {.inOrder = {authOK, up},
                .state = "connected",
                .attemptTimes = {0},
                .answers = {"ok"},
                .more = [](Scenario& s) { EXPECT_TRUE(s.latestPeer().callConnectedValid()); }}},

    // No attempt would fare better: the run ends at once, the server told why.
    {.name = "NoUsableHashEndsTheRun",
     .plan = {AttemptPlan::serve(hashes(0x04))},
     .script = {at(5)},
     .expect = {.inOrder = {"[x] the server offers neither SHA-256 nor SHA-1 for the crypto binding (hash bitmask 0x04)"},
                .never = {"negotiating PPP", "retrying"},
                .state = "error",
                .attemptTimes = {0},
                .answers = {"the server offers neither SHA-256 nor SHA-1 for the crypto binding (hash bitmask 0x04)"},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.latestPeer().controlTypes(),
                                  (std::vector<std::uint16_t>{SSTPProto::callConnectRequest, SSTPProto::callAbort}));
                    }}},

    {.name = "SettingsRefused",
     .plan = {AttemptPlan::serve()},
     .setup =
         [](Scenario& s) {
             s.settings->refusal = TunnelError{"POSIX", EBUSY, "Device or resource busy"};
             s.settings->notices = {"[!] DNS not applied: no resolver"};
         },
     .script = {at(5)},
     .expect = {.inOrder = {"[!] DNS not applied: no resolver", "[x] Device or resource busy"},
                .never = {"tunnel up"},
                .state = "error",
                .attemptTimes = {0},
                .answers = {"Device or resource busy"},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.settings->resets, 1);
                        EXPECT_EQ(s.status().ifname, "");
                    }}},

    {.name = "NoticesAndSkippedRoutesBeforeTunnelUp",
     .config = {{"routes", {"10.0.0.0/8", "fe80::/64", "10.0.0.0/33"}}},
     .plan = {AttemptPlan::serve()},
     .setup = [](Scenario& s) { s.settings->notices = {"[!] DNS not applied: no resolver"}; },
     .script = {at(1)},
     .expect = {.inOrder = {"[!] route \"fe80::/64\" skipped: not a routable IPv6 prefix",
                            "[!] route \"10.0.0.0/33\" skipped: mask 127.255.255.255 is not a prefix",
                            "[!] DNS not applied: no resolver", up, "[+] routes: 10.0.0.0/8, fe80::/64, 10.0.0.0/33"},
                .state = "connected",
                .attemptTimes = {0},
                .answers = {"ok"},
                .more =
                    [](Scenario& s) {
                        ASSERT_EQ(s.settings->applied.size(), 1u);
                        EXPECT_EQ(s.settings->applied[0].includedRoutes,
                                  (std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"}}));
                        EXPECT_EQ(s.status().ifname, "tavro0");
                    }}},

    {.name = "StopDuringTLSHandshake",
     .plan = {AttemptPlan::hang()},
     .script = {at(5), stop(1), at(200)},
     .expect = {.never = {"no TLS connection", "connect failed"},
                .last = "[*] disconnecting (stop reason 1)",
                .state = "disconnected",
                .attemptTimes = {0},
                .more = [](Scenario& s) { EXPECT_TRUE(s.latest().cancelled()); }}},

    {.name = "StopDuringLogin",
     .plan = {AttemptPlan::serve(heldLogin())},
     .script = {at(5), stop(2), [](Scenario& s) { s.latest().serverSends(s.latestPeer().releaseLogin()); },
                at(200)},
     .expect = {.never = {"no answer to the login", "authentication OK"},
                .last = "[*] disconnecting (stop reason 2)",
                .state = "disconnected",
                .attemptTimes = {0},
                .more =
                    [](Scenario& s) {
                        EXPECT_TRUE(s.latest().cancelled());
                        EXPECT_TRUE(s.latestPeer().disconnectSeen());
                    }}},

    {.name = "StopDuringSettingsApply",
     .plan = {AttemptPlan::serve()},
     .setup = [](Scenario& s) { s.settings->hold = true; },
     // The late answer takes away what it installed and changes nothing else.
     .script = {at(1), stop(3), settingsAnswer(), at(10)},
     .expect = {.never = {"tunnel up"},
                .last = "[*] disconnecting (stop reason 3)",
                .state = "disconnected",
                .attemptTimes = {0},
                .more =
                    [](Scenario& s) {
                        EXPECT_EQ(s.settings->resets, 2);
                        EXPECT_EQ(std::count(s.states.begin(), s.states.end(), "connected"), 0);
                        EXPECT_EQ(s.status().ifname, "");
                    }}},

    {.name = "SettingsAnswerAfterLinkError",
     .plan = {AttemptPlan::serve(), AttemptPlan::serve()},
     .setup = [](Scenario& s) { s.settings->hold = true; },
     // The second attempt's settings wait for the first apply's answer,
     // which no longer brings the tunnel up.
     .script = {at(1), serverCloses(), at(5), settingsAnswer(), at(6), expectState("connecting"), expectAnswers({}),
                settingsAnswer(), at(8)},
     .expect = {.inOrder = {"[!] connect failed (connection closed); retrying", reconnecting(1), up},
                .once = {up},
                .state = "connected",
                .attemptTimes = {0, 4},
                .answers = {"ok"},
                .more = [](Scenario& s) { EXPECT_EQ(s.settings->applied.size(), 2u); }}},
};

class Supervision : public testing::TestWithParam<SupervisionCase> {};

TEST_P(Supervision, Scenario) {
    const SupervisionCase& c = GetParam();
    Scenario s;
    s.connections->plan.assign(c.plan.begin(), c.plan.end());
    if (c.setup)
        c.setup(s);
    json config = test::goodConfig();
    if (c.config.is_object())
        config.update(c.config);
    s.start(config);
    for (const Step& step : c.script) {
        step(s);
        if (HasFatalFailure())
            return;
    }

    const Expect& e = c.expect;
    const std::vector<std::string> log = s.messages();
    auto next = log.begin();
    for (const auto& line : e.inOrder) {
        next = std::find(next, log.end(), line);
        ASSERT_NE(next, log.end()) << "missing, or out of order: " << line << "\n" << testing::PrintToString(log);
        ++next;
    }
    for (const auto& line : e.once)
        EXPECT_EQ(std::count(log.begin(), log.end(), line), 1) << line;
    for (const auto& text : e.never)
        for (const auto& line : log)
            EXPECT_EQ(line.find(text), std::string::npos) << line;
    if (!e.last.empty()) {
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), e.last);
    }
    EXPECT_EQ(s.status().state, e.state);

    std::vector<double> times;
    for (const auto& t : s.connections->madeAt)
        times.push_back(std::chrono::duration<double>(t.time_since_epoch()).count());
    EXPECT_EQ(times, e.attemptTimes);
    EXPECT_EQ(s.answerTexts(), e.answers);
    std::vector<std::string> cancelled;
    for (const auto& err : s.cancelled)
        cancelled.push_back(err.description);
    EXPECT_EQ(cancelled, e.cancelled);

    // Whatever happened: no connection but the last one is left open, and
    // the system is never given a second apply before it answered the first.
    for (std::size_t i = 0; i + 1 < s.connections->connections.size(); ++i)
        EXPECT_TRUE(s.connections->connections[i]->cancelled()) << "connection " << i;
    EXPECT_LE(s.settings->maxOutstanding, 1);

    if (e.more)
        e.more(s);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Supervision, testing::ValuesIn(cases), test::CaseName{});

// A batch keeps every packet intact however it was filled (copied in, or
// read straight into prepared room that was only partly used), across the
// growth of its buffer, and again after clear.
TEST(PacketBatch, KeepsEachPacketAcrossGrowthAndReuse) {
    const std::vector<Bytes> packets = {Bytes(20, 1), Bytes{}, Bytes(70000, 2), Bytes(1, 3), Bytes(1400, 4)};
    PacketBatch batch;
    for (int round = 0; round < 2; ++round) {
        batch.clear();
        EXPECT_TRUE(batch.empty());
        for (const Bytes& p : packets) {
            if (p.size() % 2 == 0) {
                batch.add(p);
                continue;
            }
            const std::span<std::uint8_t> room = batch.prepare(65536);
            ASSERT_GE(room.size(), p.size());
            std::copy(p.begin(), p.end(), room.begin());
            batch.commit(p.size());
        }
        ASSERT_EQ(batch.size(), packets.size());
        std::vector<Bytes> seen;
        for (const ByteView p : batch)
            seen.emplace_back(p.begin(), p.end());
        EXPECT_EQ(seen, packets) << "round " << round;
        // Each packet has its room right in front, and the next packet's
        // room follows it: framed, they lie back to back.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::span<std::uint8_t> framed = batch.withRoom(i);
            EXPECT_EQ(framed.data() + PacketBatch::headroom, batch[i].data());
            EXPECT_EQ(framed.size(), PacketBatch::headroom + packets[i].size());
            if (i + 1 < batch.size()) {
                EXPECT_EQ(framed.data() + framed.size(), batch.withRoom(i + 1).data());
            }
        }
    }
}

TEST(ProviderPackets, OneSSTPPacketPerIPPacketAndNothingWithoutASession) {
    TunnelRun run;
    run.connections->plan = {AttemptPlan::serve(), AttemptPlan::hang()};
    run.start(test::goodConfig());
    ASSERT_EQ(run.status().state, "connected");
    test::FakeConnection& conn = *run.connections->connections[0];
    const SSTPPeer& peer = *run.connections->peers[0];

    // A batch is one send; a datagram too long for one SSTP packet is
    // counted but left out, and the rest of its batch goes on, in order, in
    // a send on either side of it.
    const std::vector<Bytes> out = {Bytes(20, 0x45), Bytes(40, 0x46), Bytes(65528, 0x48), Bytes(1400, 0x47)};
    const std::vector<Bytes> next = {Bytes(30, 0x45), Bytes(1400, 0x49)};
    const std::size_t logged = run.systemLog->snapshot().size();
    for (const auto& [batch, sends] : {std::pair{out, 2u}, std::pair{next, 1u}}) {
        const std::size_t sentBefore = conn.sent.size();
        run.packetFlow->systemSends(batch);
        run.queue->runReady();
        ASSERT_EQ(conn.sent.size() - sentBefore, sends);
        SSTPReader frames;
        for (std::size_t i = sentBefore; i < conn.sent.size(); ++i)
            frames.feed(conn.sent[i]);
        std::size_t dataPackets = 0;
        while (auto p = frames.next())
            dataPackets += p->isControl ? 0u : 1u;
        EXPECT_EQ(frames.buffered(), 0u);
        EXPECT_EQ(dataPackets, batch.size() == 4 ? 3u : 2u) << "each datagram is its own data packet";
    }
    EXPECT_EQ(peer.datagrams(), (std::vector<Bytes>{out[0], out[1], out[3], next[0], next[1]}));
    EXPECT_EQ(run.status().bytesOut, 1460 + 65528 + 1430);

    // The datagrams of one read are one write; one cut across two reads
    // goes out with the read that completes it.
    // Stand-ins filled with bytes whose version nibble is 4.
    const Bytes third = SSTPPeer::ipPacket(Bytes(100, 0x43));
    conn.serverSends(concat(concat(SSTPPeer::ipPacket(Bytes(60, 0x41)), SSTPPeer::ipPacket(Bytes(80, 0x42))),
                            Bytes(third.begin(), third.begin() + 50)));
    conn.serverSends(Bytes(third.begin() + 50, third.end()));
    run.queue->runReady();
    EXPECT_EQ(run.packetFlow->batches, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(run.packetFlow->written, (std::vector<Bytes>{Bytes(60, 0x41), Bytes(80, 0x42), Bytes(100, 0x43)}));
    EXPECT_EQ(run.status().bytesIn, 240);
    EXPECT_EQ(run.systemLog->snapshot().size(), logged) << "packets are counted, never logged";

    // A reconnect whose connection hangs before its session exists: the
    // packets read meanwhile are dropped uncounted.
    run.pathMonitor->handler(false);
    run.pathMonitor->handler(true);
    run.queue->advance(3s);
    ASSERT_EQ(run.connections->connections.size(), 2u);
    run.packetFlow->systemSends({Bytes(100, 0x45)});
    run.queue->runReady();
    EXPECT_EQ(run.status().bytesOut, 1460 + 65528 + 1430);
    EXPECT_TRUE(run.connections->connections[1]->sent.empty());
    EXPECT_TRUE(run.packetFlow->reader) << "the loop keeps reading";
}

// While the connection is congested the provider reads nothing more from
// the system: what it read goes out, and reading resumes once the
// connection drained, or at once when the connection is dropped.
TEST(ProviderPackets, ACongestedConnectionPausesReading) {
    TunnelRun run;
    run.connections->plan = {AttemptPlan::serve(), AttemptPlan::hang()};
    run.start(test::goodConfig());
    ASSERT_EQ(run.status().state, "connected");
    test::FakeConnection& conn = *run.connections->connections[0];
    const SSTPPeer& peer = *run.connections->peers[0];

    conn.congestedNow = true;
    run.packetFlow->systemSends({Bytes(100, 0x45)});
    run.queue->runReady();
    EXPECT_EQ(peer.datagrams(), (std::vector<Bytes>{Bytes(100, 0x45)})) << "the batch read goes out";
    EXPECT_FALSE(run.packetFlow->reader) << "no read while the connection is congested";
    conn.drain();
    run.queue->runReady();
    ASSERT_TRUE(run.packetFlow->reader) << "reading resumes once it drained";

    conn.congestedNow = true;
    run.packetFlow->systemSends({Bytes(120, 0x45)});
    run.queue->runReady();
    ASSERT_FALSE(run.packetFlow->reader);
    run.pathMonitor->handler(false);
    run.pathMonitor->handler(true);
    run.queue->runReady();
    EXPECT_TRUE(conn.cancelled());
    EXPECT_TRUE(run.packetFlow->reader) << "a dropped connection leaves the loop reading";
}

} // namespace
} // namespace tavro

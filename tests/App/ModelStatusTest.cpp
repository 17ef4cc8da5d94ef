// The model's status intake (the poll over the tunnel manager's statuses
// and the tunnels' records) and the presentation values derived from it,
// against a scripted tunnel manager and a clock the test moves by hand.

#include "App/Theme.h"
#include "App/TunnelConfigs.h"
#include "App/VPNModel.h"
#include "Shared/AppGroup.h"

#include "ModelFakes.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;
using namespace std::chrono_literals;

namespace {

// An em dash stands for a field without a value, such as the address of a tunnel that is down. It
// is written as an escape, so the comparison does not depend on how the source file is encoded.
const QString kDash = QStringLiteral("\u2014");

// Sets just the state, the profile's id and an interface name; the rest keeps the defaults of
// TunnelStatus. A test that wants a dash for the interface must therefore clear ifname itself.
TunnelStatus recordOf(const Profile& profile, const char* state) {
    TunnelStatus r;
    r.state = state;
    r.profile = profile.id.toStdString();
    r.ifname = "tavro0";
    return r;
}

// Goes through encodeStatus, so the scripted reply is in the encoding the shared code writes and
// not in a copy of it kept by the tests.
Bytes encoded(const TunnelStatus& record) {
    const std::string json = encodeStatus(record);
    return Bytes(json.begin(), json.end());
}

// The messages of a log's lines, without their times.
QStringList messagesOf(const QString& log) {
    QStringList messages;
    // A line begins with "HH:mm:ss" and a space, nine characters in all, so "12:00:00 [*]
    // disconnected" gives "[*] disconnected". The cut is made by position: a line without a time
    // would lose the start of its message. An empty log gives an empty list.
    for (const QString& line : log.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        messages.append(line.mid(9));
    return messages;
}

using Pairs = std::vector<std::pair<double, double>>;

// Turns samples into (down, up) pairs, so that a whole list is compared in one step. That
// comparison is exact, unlike the EXPECT_DOUBLE_EQ used for the rates, so expected samples need
// values that come out of the division unrounded.
Pairs pairsOf(const QList<Sample>& samples) {
    Pairs out;
    for (const Sample& s : samples)
        out.emplace_back(s.down, s.up);
    return out;
}

// Two profiles over the scripted tunnels and the hand-moved clock of ModelFixture. Tests launch
// with a_ first or alone, which makes it the active profile; b_ plays the one in the background,
// whose status is tracked but whose address and counters are not shown.
class ModelStatus : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        a_ = makeProfile("A");
        b_ = makeProfile("B");
    }

    // One firing of the model's timer, and everything it sets off.
    void pollOnce() {
        // The tick sends the requests and settle() lets their answers arrive, so a record is taken
        // in after the poll that asked for it, and a decision based on that record falls to the
        // next poll. A test that needs to look between the two calls timers_.tick() alone.
        timers_.tick();
        settle();
    }

    // `seconds` before the clock's present, as a log line's time.
    QString timeAgo(int seconds) const {
        // Counts from the test's clock, not the system's, so the age of a line is exact. The
        // subtraction is made on date and time together; going back over midnight gives a time
        // late in the previous day.
        return timers_.currentTime().addSecs(-seconds).time().toString(QStringLiteral("HH:mm:ss"));
    }

    Profile a_;
    Profile b_;
};

} // namespace

// ---- the poll

TEST_F(ModelStatus, PollMapsPlatformStatusesLeavesTheActiveTunnelToItsRecordsAndKeepsErrors) {
    // One poll of one profile: the platform's number and the entry already in the table go in, and
    // the status word that must stand afterwards comes out.
    struct Case {
        const char* name;
        bool active;     // the profile under test is the active one
        bool configured; // it has a saved configuration
        int platform;
        const char* before; // its entry before the poll; none when null
        const char* expected;
    };
    // For a background profile the platform decides, except that an error outlives a tunnel that
    // is down or missing; a number without a meaning, such as 9, counts as down. For the active
    // profile the live statuses change nothing, because its record is the better source, while
    // disconnecting, down and invalid are still taken from the platform.
    const Case cases[] = {
        {"other connected", false, true, kTunnelConnected, nullptr, "connected"},
        {"other connecting", false, true, kTunnelConnecting, nullptr, "connecting"},
        {"other reasserting", false, true, kTunnelReasserting, "connected", "connecting"},
        {"other disconnecting", false, true, kTunnelDisconnecting, nullptr, "disconnecting"},
        {"other down", false, true, kTunnelDisconnected, "connected", "disconnected"},
        {"other invalid", false, true, kTunnelInvalid, "connecting", "disconnected"},
        {"other unknown number", false, true, 9, "connected", "disconnected"},
        {"other error kept while down", false, true, kTunnelDisconnected, "error", "error"},
        {"other error gone once up", false, true, kTunnelConnected, "error", "connected"},
        {"active connecting left alone", true, true, kTunnelConnecting, "error", "error"},
        {"active connected left alone", true, true, kTunnelConnected, "connecting", "connecting"},
        {"active reasserting left alone", true, true, kTunnelReasserting, "connected", "connected"},
        {"active disconnecting", true, true, kTunnelDisconnecting, "connected", "disconnecting"},
        {"active down", true, true, kTunnelDisconnected, "connected", "disconnected"},
        {"active error kept while invalid", true, true, kTunnelInvalid, "error", "error"},
        {"no configuration", false, false, 0, "connected", "disconnected"},
        {"no configuration, error kept", true, false, 0, "error", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels_.reset();
        const Profile& p = c.active ? a_ : b_;
        // Without a configuration there is no tunnel to ask, so the platform number of those cases
        // goes unused.
        if (c.configured)
            tunnels_.add(savedConfiguration(p), c.platform);
        VPNModel& model = launch({a_, b_});
        // The entry is written straight into the table, because a pair such as an error beside a
        // tunnel that is up could not be set up as simply by polling.
        if (c.before)
            model.setProfStatus({{p.id, QString::fromLatin1(c.before)}});
        // The active tunnel's record request fails: nothing answers it.
        pollOnce();
        EXPECT_EQ(model.status(p.id).toStdString(), c.expected);
        // The overall state mirrors the active profile, also in the cases where the poll changed
        // the other one.
        EXPECT_EQ(model.state(), model.status(a_.id));
    }
}

// A poll can fall at three points of a connect: before a configuration exists, while it is being
// saved, and after the start. At the first two there is no running tunnel, and a poll that took
// this for the end of a connection would overwrite "connecting" and log a stop that did not
// happen.
TEST_F(ModelStatus, PollsWhileConnectStartsTheTunnelLeaveItConnecting) {
    VPNModel& model = launch({a_});
    model.setPassword(QStringLiteral("pw"));
    model.connect();
    timers_.tick(); // no configuration yet
    EXPECT_EQ(model.status(a_.id), "connecting");
    // One pass of the event loop instead of settle(), so that the next tick lands in the middle of
    // the connect. answerAll() then lets the save through, and exactly one start must follow in
    // spite of the polls in between.
    QCoreApplication::processEvents();
    timers_.tick(); // saving, not started
    EXPECT_EQ(model.status(a_.id), "connecting");
    tunnels_.answerAll();
    ASSERT_EQ(tunnels_.callsStarting("start cfg-1").size(), 1u);
    tunnels_.setStatus("cfg-1", kTunnelConnecting);
    pollOnce();
    EXPECT_EQ(model.status(a_.id), "connecting");
    EXPECT_EQ(model.log(), QString()) << "an end of connection was written";
}

// Follows records from request to panel, then through unusable replies, and at last through the
// tunnels going down. A is reasserting for the platform but connected by its record, and B is
// connected for the platform but in error by its record; in both the record wins.
TEST_F(ModelStatus, RecordsAreAskedOfLiveTunnelsAndFillTheActiveProfile) {
    const std::string cfgA = tunnels_.add(savedConfiguration(a_), kTunnelReasserting);
    const std::string cfgB = tunnels_.add(savedConfiguration(b_), kTunnelConnected);
    TunnelStatus fromA = recordOf(a_, "connected");
    fromA.ip = "10.8.0.5";
    fromA.ipv6Address = "fe80::211:22ff:fe33:4455";
    fromA.dns = {"10.8.0.1", "10.8.0.2"};
    fromA.bytesIn = 1536;
    fromA.bytesOut = 512;
    tunnels_.replies[cfgA] = encoded(fromA);
    TunnelStatus fromB = recordOf(b_, "error");
    fromB.ip = "10.9.0.9";
    tunnels_.replies[cfgB] = encoded(fromB);
    VPNModel& model = launch({a_, b_});

    pollOnce();
    // The order in which the tunnels are asked is not part of what is tested, hence the sort. The
    // active profile is asked for its full status, the other for the brief one.
    std::vector<std::string> messages = tunnels_.callsStarting("message");
    std::sort(messages.begin(), messages.end());
    EXPECT_EQ(messages, (std::vector<std::string>{"message " + cfgA + " status", "message " + cfgB + " brief"}));
    EXPECT_EQ(model.status(a_.id), "connected");
    EXPECT_EQ(model.state(), "connected");
    // The record of another profile sets its status and nothing else.
    EXPECT_EQ(model.status(b_.id), "error");
    EXPECT_EQ(model.ip(), "10.8.0.5");
    EXPECT_EQ(model.ipv6(), "fe80::211:22ff:fe33:4455");
    EXPECT_EQ(model.ifname(), "tavro0");
    EXPECT_EQ(model.dns(), "10.8.0.1, 10.8.0.2");
    // Sizes count in steps of 1024: 1536 bytes are 1.5 KB, while 512 is below the first step and
    // stays in bytes. What comes in is shown as received, what goes out as sent.
    EXPECT_EQ(model.received(), "1.5 KB");
    EXPECT_EQ(model.sent(), "512 B");
    // The cache keeps the whole record of both profiles, including B's address, which the panels
    // do not show.
    EXPECT_EQ(model.statusCache().value(a_.id), fromA);
    EXPECT_EQ(model.statusCache().value(b_.id), fromB);

    // A reply that is no record changes nothing.
    tunnels_.replies[cfgA] = Bytes{'{', 'x'};
    // A's reply is broken JSON and B's holds no bytes. The check that follows looks at A, whose
    // status a poll leaves alone while the tunnel is live; B's error would give way to the
    // platform's "connected" at this poll.
    tunnels_.replies[cfgB] = std::nullopt;
    pollOnce();
    EXPECT_EQ(model.status(a_.id), "connected");
    EXPECT_EQ(model.ip(), "10.8.0.5");

    // Down: no more requests, the cache entry goes, and the panels clear
    // but for the byte totals.
    tunnels_.calls.clear();
    tunnels_.setStatus(cfgA, kTunnelDisconnected);
    tunnels_.setStatus(cfgB, kTunnelDisconnected);
    pollOnce();
    EXPECT_TRUE(tunnels_.callsStarting("message").empty());
    EXPECT_TRUE(model.statusCache().isEmpty());
    EXPECT_EQ(model.status(a_.id), "disconnected");
    EXPECT_EQ(model.status(b_.id), "disconnected");
    EXPECT_EQ(model.state(), "disconnected");
    for (const QString& field : {model.ip(), model.ifname(), model.dns(), model.uptime()})
        EXPECT_EQ(field, kDash);
    EXPECT_EQ(model.ipv6(), "") << "an IPv6 address outlived its tunnel";
    EXPECT_EQ(model.received(), "1.5 KB");
    EXPECT_EQ(model.downRate(), 0);
    EXPECT_TRUE(model.samples().isEmpty());
}

// Runs the same check for both kinds of request, the platform status and the tunnel's record.
// While one is outstanding, further ticks must not send it again, or a stalled service would
// collect a growing pile of requests.
TEST_F(ModelStatus, AnAnswerNotBackByTheNextTickIsNotAskedForAgain) {
    for (const char* operation : {"status", "message"}) {
        SCOPED_TRACE(operation);
        tunnels_.reset();
        const std::string cfg = tunnels_.add(savedConfiguration(a_), kTunnelConnected);
        tunnels_.replies[cfg] = encoded(recordOf(a_, "connected"));
        VPNModel& model = launch({a_});
        tunnels_.calls.clear();
        // Holds back the answers to this one operation until release(); the other kind is answered
        // as usual, which shows that the two do not wait for each other.
        tunnels_.held.insert(operation);

        for (int tick = 0; tick < 3; ++tick)
            pollOnce();
        const std::string asked = std::string(operation) + " " + cfg;
        // Three ticks, one request. If the record is the one held back, the profile still reads
        // "disconnected": the poll leaves a live active tunnel to its record, and none has come
        // yet.
        EXPECT_EQ(tunnels_.callsStarting(asked).size(), 1u);
        // A stalled status answer holds up nothing: the last known status
        // stands and the record still comes.
        EXPECT_EQ(model.status(a_.id), operation == std::string("status") ? "connected" : "disconnected");

        tunnels_.release();
        settle();
        EXPECT_EQ(model.status(a_.id), "connected");
        pollOnce();
        // The late answer clears the way, so the next poll asks again: one request from the three
        // held ticks and one from this tick make two.
        EXPECT_EQ(tunnels_.callsStarting(asked).size(), 2u);
    }
}

TEST_F(ModelStatus, EachConnectionEndsWithOneLineNamingWhoEndedIt) {
    struct Case {
        const char* name;
        bool byUser;
        int platformAfter;
        const char* recordAfter; // the tunnel's last word; none when null
        const char* line;
    };
    // The wording depends on whether the user asked for the stop, not on how the tunnel went down.
    // The last case has no change on the platform's side at all: the connection ends because the
    // tunnel's own record says "error".
    const Case cases[] = {
        {"stopped by the user", true, kTunnelDisconnected, nullptr, "[*] disconnected"},
        {"dropped", false, kTunnelDisconnected, nullptr, "[!] tunnel stopped"},
        {"invalid", false, kTunnelInvalid, nullptr, "[!] tunnel stopped"},
        {"failed while still up", false, kTunnelConnected, "error", "[!] tunnel stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels_.reset();
        const std::string cfg = tunnels_.add(savedConfiguration(a_), kTunnelConnected);
        tunnels_.replies[cfg] = encoded(recordOf(a_, "connected"));
        VPNModel& model = launch({a_});
        pollOnce(); // the record comes after the poll
        pollOnce(); // seen connected
        ASSERT_EQ(model.status(a_.id), "connected");

        if (c.byUser) {
            model.disconnect();
            settle();
            // Disconnecting is not yet the end.
            tunnels_.setStatus(cfg, kTunnelDisconnecting);
            pollOnce();
            EXPECT_EQ(model.status(a_.id), "disconnecting");
            EXPECT_EQ(messagesOf(model.log()), QStringList{QStringLiteral("[*] disconnect requested")});
        }
        tunnels_.setStatus(cfg, c.platformAfter);
        if (c.recordAfter)
            tunnels_.replies[cfg] = encoded(recordOf(a_, c.recordAfter));
        // More polls than needed, so that a line written again at every poll would be counted. The
        // case that fails while still up needs at least two, because its error record arrives
        // after the first poll has done its work.
        for (int tick = 0; tick < 3; ++tick)
            pollOnce();
        const QStringList messages = messagesOf(model.log());
        EXPECT_EQ(messages.count(QString::fromLatin1(c.line)), 1) << model.log().toStdString();
        // The two endings are counted together: a connection stopped by the user must not also be
        // reported as a tunnel that stopped by itself.
        EXPECT_EQ(messages.count(QStringLiteral("[*] disconnected")) + messages.count(QStringLiteral("[!] tunnel stopped")),
                  1);
        EXPECT_EQ(model.logs().value(a_.id), model.log());
    }
}

// Replacing the service takes live tunnels down with it. The model remembers which were up before
// the install and starts them again if they drop within the window, but not those the user has
// stopped in the meantime.
TEST_F(ModelStatus, TunnelsLiveBeforeAServiceReplacementComeBackWithinAMinute) {
    struct Case {
        std::chrono::seconds downAfter; // since the new service was first seen ready
        bool restarted;
    };
    // The limit itself still counts: a drop after 60 seconds is repaired, one after 61 is not, and
    // by then the whole set of remembered tunnels is given up.
    for (const Case& c : {Case{30s, true}, Case{60s, true}, Case{61s, false}}) {
        SCOPED_TRACE(c.downAfter.count());
        tunnels_.reset();
        // Puts the clock back to its start, so the time advanced in the previous case does not
        // count towards this one.
        timers_.now = {};
        const std::string cfgA = tunnels_.add(savedConfiguration(a_), kTunnelConnected);
        const std::string cfgB = tunnels_.add(savedConfiguration(b_), kTunnelConnected);
        // An older version reported by the running service is what makes the launch ask for an
        // install, the one expected below.
        tunnels_.running = TunnelManager::Versions{"0.0.1", "older"};
        VPNModel& model = launch({a_, b_});
        ASSERT_EQ(installer_.installs.size(), 1u);
        // The list is emptied before the callback runs, so an install requested from inside the
        // callback lands in a fresh list instead of changing the one being read. The callback
        // itself lives in the returned temporary until the statement ends.
        std::exchange(installer_.installs, {}).front()(Done{});
        settle();
        ASSERT_EQ(model.extState(), SysExtActivator::State::ready());
        ASSERT_TRUE(model.activator().replaced());
        EXPECT_EQ(model.resumeAfterExt(), (QSet<QString>{a_.id, b_.id}));
        // The user stops A; B is stopped by the replacement.
        model.disconnect();
        settle();

        pollOnce(); // both still up: the window opens
        timers_.advance(c.downAfter);
        // Forgets the calls made so far, so that the starts counted below are those that follow
        // the drop.
        tunnels_.calls.clear();
        tunnels_.setStatus(cfgA, kTunnelDisconnected);
        tunnels_.setStatus(cfgB, kTunnelDisconnected);
        pollOnce();
        // The second poll finds B's scripted status still down. A tunnel already started again
        // must have left the set, or this poll would start it a second time.
        pollOnce();
        EXPECT_TRUE(tunnels_.callsStarting("start " + cfgA).empty());
        EXPECT_EQ(tunnels_.callsStarting("start " + cfgB).size(), c.restarted ? 1u : 0u);
        EXPECT_EQ(messagesOf(model.logs().value(b_.id)).contains(QStringLiteral("[*] network extension updated, reconnecting")),
                  c.restarted);
        // A, stopped by the user, waits out the window in the set.
        EXPECT_EQ(model.resumeAfterExt(), c.restarted ? QSet<QString>{a_.id} : QSet<QString>{});
    }
}

TEST_F(ModelStatus, WhileAnUpdateIsRequiredThePollSyncsConfigurationsOfDownTunnelsThatLackTheGate) {
    struct Case {
        const char* name;
        bool required;
        int platform;
        std::optional<nlohmann::json> gate; // "updateRequired" as saved; absent when none
        bool syncs;
    };
    // Anything but a true Boolean counts as a missing gate, so the number 1 is synced as well. A
    // live tunnel is left alone even if it lacks the gate, and without a required update there is
    // nothing to carry over.
    const Case cases[] = {
        {"gate missing", true, kTunnelDisconnected, std::nullopt, true},
        {"gate false", true, kTunnelDisconnected, false, true},
        {"gate not a Boolean", true, kTunnelDisconnected, 1, true},
        {"gate set", true, kTunnelDisconnected, true, false},
        {"tunnel live", true, kTunnelConnected, std::nullopt, false},
        {"no update required", false, kTunnelDisconnected, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels_.reset();
        TunnelConfiguration saved = savedConfiguration(a_);
        if (c.gate)
            (*saved.providerConfiguration)["updateRequired"] = *c.gate;
        const std::string cfg = tunnels_.add(saved, c.platform);
        VPNModel& model = launch({a_});
        // Only the poll may start a sync here.
        model.updater().onRequiredChange = [](bool) {};
        model.updater().applyRequired(c.required);
        tunnels_.calls.clear();

        // A sync asks the status once more.
        pollOnce();
        // Status requests serve as the trace of a sync: the poll asks once and a sync once more,
        // which makes two. After the next poll the total must be three; four would mean that the
        // saved gate was not recognised and a second sync ran.
        EXPECT_EQ(tunnels_.callsStarting("status " + cfg).size(), c.syncs ? 2u : 1u);
        if (!c.syncs)
            continue;
        ASSERT_EQ(tunnels_.saves.size(), 1u);
        // The null default makes a missing key fail the comparison instead of throwing.
        EXPECT_EQ(dictOf(tunnels_.saves[0]).value("updateRequired", nlohmann::json()), true);
        // Carried into the saved configuration: no second sync.
        pollOnce();
        EXPECT_EQ(tunnels_.callsStarting("status " + cfg).size(), 3u);
        EXPECT_EQ(tunnels_.saves.size(), 1u);
    }
}

// ---- records

TEST_F(ModelStatus, ARecordSetsTheStatusOfItsProfileAndTheFieldsOnlyOfTheActiveOne) {
    struct Case {
        const char* name;
        std::string profile;
        const char* state;
        const char* expectedId; // whose status changes
        const char* expected;   // to what; unchanged when null
        bool fillsFields;
    };
    const std::string a = a_.id.toStdString();
    const std::string b = b_.id.toStdString();
    // The profile named in the record decides whose status changes, and an empty name means the
    // active profile. An id that is not in the list still gets an entry of its own. A state word
    // the model does not know leaves the status as it was, yet the record's other fields are used.
    const Case cases[] = {
        {"active", a, "connected", "A", "connected", true},
        {"no profile named: the active one", "", "error", "A", "error", true},
        {"another", b, "connecting", "B", "connecting", false},
        {"an unknown profile", "p-unknown", "disconnecting", "p-unknown", "disconnecting", false},
        {"an unknown state word", a, "reasserting", "A", nullptr, true},
    };
    VPNModel& model = launch({a_, b_});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty table and a marker in the address make "unchanged" visible: an untouched status
        // reads as an empty string, an untouched address as "before".
        model.setProfStatus({});
        model.setIp(QStringLiteral("before"));
        TunnelStatus r = recordOf(a_, c.state);
        r.profile = c.profile;
        r.ip = "10.1.1.1";
        model.applyStatus(r);
        const QString id = c.expectedId == std::string("A")   ? a_.id
                           : c.expectedId == std::string("B") ? b_.id
                                                              : QString::fromLatin1(c.expectedId);
        EXPECT_EQ(model.profStatus().value(id).toStdString(), c.expected ? c.expected : "");
        EXPECT_EQ(model.ip(), c.fillsFields ? QStringLiteral("10.1.1.1") : QStringLiteral("before"));
        if (c.fillsFields) {
            EXPECT_EQ(model.state(), model.status(a_.id));
        }
    }
    // Empty address, interface and DNS show as a dash; no IPv6 address is
    // none, not a dash, so that its row can hide.
    TunnelStatus withIPv6 = recordOf(a_, "connected");
    // An address is shown first, so that the empty value checked at the end proves that the next
    // record cleared it and not that it was never set.
    withIPv6.ipv6Address = "fe80::1";
    model.applyStatus(withIPv6);
    ASSERT_EQ(model.ipv6(), "fe80::1");
    TunnelStatus bare = recordOf(a_, "connected");
    bare.ifname.clear();
    model.applyStatus(bare);
    for (const QString& field : {model.ip(), model.ifname(), model.dns()})
        EXPECT_EQ(field, kDash);
    EXPECT_EQ(model.ipv6(), "");
}

// A record's lines replace the shown log as a whole, the model's own note included, which is why
// three lines in give exactly three lines out. A record without lines is the exception: it leaves
// the log alone, so the note survives it.
TEST_F(ModelStatus, TheShownLogIsTheRecordsLast500Lines) {
    VPNModel& model = launch({a_});
    model.note(a_.id, QStringLiteral("[*] own line"));
    struct Case {
        int lines;
        int first; // number of the first line shown; -1: the log is left alone
    };
    QString previous = model.log();
    for (const Case& c : {Case{0, -1}, Case{3, 0}, Case{500, 0}, Case{800, 300}}) {
        SCOPED_TRACE(c.lines);
        TunnelStatus r = recordOf(a_, "connected");
        for (int i = 0; i < c.lines; ++i)
            r.log.push_back("12:00:00 line " + std::to_string(i));
        model.applyStatus(r);
        if (c.first < 0) {
            EXPECT_EQ(model.log(), previous);
            continue;
        }
        const QStringList shown = model.log().split(QLatin1Char('\n'));
        ASSERT_EQ(shown.size(), c.lines - c.first);
        EXPECT_EQ(shown.first(), QStringLiteral("12:00:00 line %1").arg(c.first));
        EXPECT_EQ(shown.last(), QStringLiteral("12:00:00 line %1").arg(c.lines - 1));
        EXPECT_EQ(model.logs().value(a_.id), model.log());
        previous = model.log();
    }
}

TEST_F(ModelStatus, ARecordAskedForBeforeTheLogWasClearedBringsNoOldLinesBack) {
    const std::string cfg = tunnels_.add(savedConfiguration(a_), kTunnelConnected);
    TunnelStatus before = recordOf(a_, "connected");
    before.log = {"12:00:00 authentication OK"};
    tunnels_.replies[cfg] = encoded(before);
    VPNModel& model = launch({a_});
    pollOnce();
    ASSERT_EQ(messagesOf(model.log()), QStringList{"authentication OK"});

    // The record is on its way when the user clears the log.
    tunnels_.held.insert("message");
    // This request goes out before the clear and is answered after it, with the old line still in
    // the reply. The model must tell such a record from one requested later; otherwise the cleared
    // text would reappear until the following poll.
    pollOnce();
    model.clearLog();
    tunnels_.release();
    settle();
    EXPECT_EQ(model.log(), "");
    EXPECT_EQ(model.status(a_.id), "connected") << "the rest of the record still counts";

    // Records asked for afterwards carry the tunnel's new lines.
    TunnelStatus after = recordOf(a_, "connected");
    after.log = {"12:00:09 [!] link error"};
    tunnels_.replies[cfg] = encoded(after);
    pollOnce();
    EXPECT_EQ(messagesOf(model.log()), QStringList{"[!] link error"});
}

TEST_F(ModelStatus, RatesComeFromTheTunnelsHistoryOrFromTheCountersWhileConnected) {
    // One record: the clock moves by `after`, then the counters and the optional histories are
    // applied.
    struct Step {
        std::chrono::milliseconds after; // since the previous record
        const char* state;
        double in;
        double out;
        std::optional<std::vector<double>> down;
        std::optional<std::vector<double>> up;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        double downRate;
        double upRate;
        Pairs samples;
    };
    const std::vector<double> thirty(30, 7.0);
    const std::vector<double> twentyNine(29, 7.0);
    // Records 0 to 42 are 43 in number and give 42 differences of 1000 bytes in one second, two
    // more than are kept.
    std::vector<Step> many;
    for (int i = 0; i <= 42; ++i)
        many.push_back({1s, "connected", 1000.0 * i, 0, std::nullopt, std::nullopt});
    // A usable history is shown as it is, and its last pair gives the rates while connected. If
    // the two sides differ in length or one is missing, the counters are used: (5000 - 1000) / 2 s
    // = 2000 down, (1500 - 500) / 2 s = 500 up. Two records at the same instant count as 1 ms
    // apart, so 3 bytes give 3000 instead of a division by zero, and a counter that went down
    // gives 0, not a negative rate.
    const std::vector<Case> cases = {
        {"the tunnel's history",
         {{0ms, "connected", 0, 0, std::vector<double>{1, 2, 3}, std::vector<double>{4, 5, 6}}},
         3,
         6,
         {{1, 4}, {2, 5}, {3, 6}}},
        {"an empty history",
         {{0ms, "connected", 9, 9, std::vector<double>{}, std::vector<double>{}}},
         0,
         0,
         {}},
        {"a history while connecting shows without rates",
         {{0ms, "connecting", 0, 0, std::vector<double>{7}, std::vector<double>{8}}},
         0,
         0,
         {{7, 8}}},
        {"the first record has nothing to compare with",
         {{0ms, "connected", 5000, 5000, std::nullopt, std::nullopt}},
         0,
         0,
         {}},
        {"histories of different lengths",
         {{0ms, "connected", 1000, 500, thirty, twentyNine}, {2s, "connected", 5000, 1500, thirty, twentyNine}},
         2000,
         500,
         {{2000, 500}}},
        {"a history of one side only",
         {{0ms, "connected", 0, 0, std::nullopt, std::nullopt}, {1s, "connected", 10, 20, thirty, std::nullopt}},
         10,
         20,
         {{10, 20}}},
        {"no time between two records",
         {{0ms, "connected", 0, 0, std::nullopt, std::nullopt}, {0ms, "connected", 3, 1, std::nullopt, std::nullopt}},
         3000,
         1000,
         {{3000, 1000}}},
        {"a counter that went down",
         {{0ms, "connected", 5000, 5000, std::nullopt, std::nullopt},
          {1s, "connected", 100, 6000, std::nullopt, std::nullopt}},
         0,
         1000,
         {{0, 1000}}},
        {"not connected",
         {{0ms, "connected", 0, 0, std::nullopt, std::nullopt}, {1s, "connecting", 1000, 0, std::nullopt, std::nullopt}},
         0,
         0,
         {}},
        {"at most 40 local samples", many, 1000, 0, Pairs(40, {1000, 0})},
    };
    VPNModel& model = launch({a_});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Down first: no previous counters, no history.
        model.applyStatus(recordOf(a_, "disconnected"));
        // With no tunnel left, the poll finds the profile down and drops the samples of the
        // previous case; the assertion makes sure of it before the first step.
        tunnels_.reset();
        pollOnce();
        ASSERT_TRUE(model.samples().isEmpty());
        for (const Step& s : c.steps) {
            timers_.advance(s.after);
            TunnelStatus r = recordOf(a_, s.state);
            r.bytesIn = s.in;
            r.bytesOut = s.out;
            r.histDown = s.down;
            r.histUp = s.up;
            model.applyStatus(r);
        }
        EXPECT_DOUBLE_EQ(model.downRate(), c.downRate);
        EXPECT_DOUBLE_EQ(model.upRate(), c.upRate);
        EXPECT_EQ(pairsOf(model.samples()), c.samples);
    }
}

TEST_F(ModelStatus, UptimeCountsWholeSecondsFromTheTunnelsStart) {
    struct Case {
        const char* state;
        double ago; // seconds; 0: no start known
        const char* expected;
    };
    // Hours are not folded into days, and a fraction is cut off, not rounded: 9.75 seconds show as
    // 0:00:09. A connected record without a start time keeps the shown value, while any state here
    // other than connected shows the dash.
    const Case cases[] = {
        {"connected", 3 * 3600 + 5 * 60 + 9, "3:05:09"},
        {"connected", 27 * 3600, "27:00:00"},
        {"connected", 9.75, "0:00:09"},
        {"connected", 0, "1:00:00"}, // unchanged
        {"connecting", 100, "\u2014"},
        {"error", 0, "\u2014"},
    };
    VPNModel& model = launch({a_});
    const double now = static_cast<double>(timers_.currentTime().toMSecsSinceEpoch()) / 1000.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A value that none of the calculated cases produces, so that "left as it was" can be told
        // from "worked out anew" and from "cleared".
        model.setUptime(QStringLiteral("1:00:00"));
        TunnelStatus r = recordOf(a_, c.state);
        r.since = c.ago > 0 ? now - c.ago : 0;
        model.applyStatus(r);
        EXPECT_EQ(model.uptime(), QString::fromUtf8(c.expected));
    }
}

TEST(ModelFormats, BytesAndRates) {
    // The values sit on both sides of a unit's edge: 1023 is still whole bytes, 1024 is the first
    // with a decimal. TB is the last unit, so 2048 of them stay 2048.0 TB.
    const std::pair<double, const char*> bytes[] = {
        {0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},           {1024, "1.0 KB"},
        {1536, "1.5 KB"},     {12.0 * 1048576, "12.0 MB"}, {1073741824, "1.0 GB"},
        {2048.0 * 1099511627776.0, "2048.0 TB"},
    };
    for (const auto& [value, text] : bytes)
        EXPECT_EQ(VPNModel::human(value).toStdString(), text) << value;
    EXPECT_EQ(VPNModel::rateStr(0), "0 B/s");
    EXPECT_EQ(VPNModel::rateStr(1536), "1.5 KB/s");
}

// ---- presentation

TEST_F(ModelStatus, ConnectPhaseReadsTheLastLineOfTheLog) {
    struct Case {
        const char* name;
        int ago; // seconds before now, the time that stands for %T
        const char* log;
        const char* label;
        int done;
        bool waiting;
        int waitLeft;
        double waitFrac;
    };
    // Where a line matches several phrases the order of the checks decides: "authentication OK"
    // beats "MS-CHAPv2", and a pause beats "network unavailable". A pause of 12 s written 5 s ago
    // leaves 7 s, a fraction of 7/12; after 20 s the rest stops at 0. Without a readable time the
    // full pause is shown. A pause of 0 s gives the fraction 0 instead of dividing by zero, and a
    // number too large to read is treated as no pause at all.
    const Case cases[] = {
        {"empty log", 0, "", "connecting to server", 0, false, 0, 0},
        {"only line breaks", 0, "\n\n", "connecting to server", 0, false, 0, 0},
        {"nothing known", 0, "%T [+] connecting to 198.51.100.7:443", "connecting to server", 0, false, 0, 0},
        {"address", 0, "%T [+] authentication OK", "getting address", 4, false, 0, 0},
        {"approval", 0, "%T [*] waiting for the server to accept", "confirm sign-in on your phone", 3, false, 0, 0},
        {"authentication", 0, "%T [+] MS-CHAPv2 as demo", "authenticating", 3, false, 0, 0},
        {"PPP", 0, "%T [+] negotiating PPP", "negotiating PPP", 2, false, 0, 0},
        {"handshake", 0, "%T [+] SSTP HTTP handshake OK", "SSTP handshake", 1, false, 0, 0},
        {"TLS", 0, "%T [+] TLS established, cert sha256 ab", "SSTP handshake", 1, false, 0, 0},
        {"link error", 0, "%T [!] link error: reset", "connection lost", 0, false, 0, 0},
        {"no response", 0, "%T [!] no response from the server", "connection lost", 0, false, 0, 0},
        {"connect failed", 0, "%T [!] connect failed: refused", "server not responding", 0, false, 0, 0},
        {"table order", 0, "%T MS-CHAPv2 authentication OK", "getting address", 4, false, 0, 0},
        {"case matters", 0, "%T [+] Authentication ok", "connecting to server", 0, false, 0, 0},
        {"the last line decides", 0, "%T [+] authentication OK\n%T [!] link error\n\n", "connection lost", 0, false,
         0, 0},
        {"pause written 5 s ago", 5, "%T [!] link error, next attempt in 12s", "pause before retry", 0, true, 7,
         7.0 / 12},
        {"pause written 20 s ago", 20, "%T [!] link error, next attempt in 12s", "pause before retry", 0, true, 0, 0},
        {"pause without a time", 0, "[!] next attempt in 12s", "pause before retry", 0, true, 12, 1},
        {"pause with a garbled time", 0, "12:6x:00 [!] next attempt in 12s", "pause before retry", 0, true, 12, 1},
        {"pause of nothing", 0, "%T next attempt in 0s", "pause before retry", 0, true, 0, 0},
        {"pause over no network", 0, "%T [!] network unavailable, next attempt in 30s", "pause before retry", 0, true,
         30, 1},
        {"no network", 0, "%T [!] network unavailable", "no network", 0, true, 0, 0},
        {"a pause too long to read", 0, "%T next attempt in 99999999999999999999s", "connecting to server", 0, false, 0,
         0},
    };
    VPNModel& model = launch({a_});
    model.setProfStatus({{a_.id, QStringLiteral("connecting")}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time is filled in here because it depends on the fixture's clock, which the table's
        // constants cannot know. Both marks of a two-line log are replaced.
        model.setLog(QString::fromLatin1(c.log).replace(QStringLiteral("%T"), timeAgo(c.ago)));
        const VPNModel::ConnectPhase phase = model.connectPhase();
        EXPECT_EQ(phase.label.toStdString(), c.label);
        EXPECT_EQ(phase.done, c.done);
        EXPECT_EQ(phase.waiting, c.waiting);
        EXPECT_EQ(phase.waitLeft, c.waitLeft);
        EXPECT_DOUBLE_EQ(phase.waitFrac, c.waitFrac);
    }
}

TEST_F(ModelStatus, StatusCaptionColourAndFlagsFollowTheActiveProfile) {
    struct Case {
        const char* status; // none when null
        const char* text;
        const DynamicColor& colour;
        bool connected;
        bool stoppable;
        bool connecting;
    };
    // A tunnel on its way down still counts as stoppable and as connecting. "reasserting" is a
    // platform status and not one of the model's words, so it shows like a missing entry.
    const Case cases[] = {
        {"connected", "Connected", T::ok, true, true, false},
        {"connecting", "Connecting\u2026", T::warn, false, true, true},
        {"disconnecting", "Disconnecting\u2026", T::warn, false, true, true},
        {"error", "Error", T::coral, false, false, false},
        {"disconnected", "Disconnected", T::ink4, false, false, false},
        {nullptr, "Disconnected", T::ink4, false, false, false},
        {"reasserting", "Disconnected", T::ink4, false, false, false},
    };
    VPNModel& model = launch({a_, b_});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status ? c.status : "none");
        // B stays connected throughout, so a flag that looked at the wrong profile would show up
        // in the rows where A is not connected.
        StatusTable table{{b_.id, QStringLiteral("connected")}};
        if (c.status)
            table.insert(a_.id, QString::fromLatin1(c.status));
        model.setProfStatus(table);
        model.setLog(timeAgo(0) + QStringLiteral(" [+] authentication OK"));
        EXPECT_EQ(model.activeStatusText().toStdString(), c.text);
        EXPECT_EQ(model.activeStatusColor().light, c.colour.light);
        EXPECT_EQ(model.activeStatusColor().dark, c.colour.dark);
        EXPECT_EQ(model.activeConnected(), c.connected);
        EXPECT_EQ(model.activeStoppable(), c.stoppable);
        EXPECT_EQ(model.activeConnecting(), c.connecting);
        // Another profile's tunnel counts.
        EXPECT_TRUE(model.anyConnected());
        // Disconnecting overrides whatever the log says.
        const bool disconnecting = c.status && std::string(c.status) == "disconnecting";
        // The log written above would give "getting address"; the status has to win over it, or
        // the caption would speak of progress while the tunnel is being taken down.
        EXPECT_EQ(model.connectPhase().label, disconnecting ? "disconnecting" : "getting address");
        EXPECT_EQ(model.connectPhase().waiting, disconnecting);
    }
    // With nothing but a connecting tunnel in the table the answer is no: a tunnel on its way up
    // does not count.
    model.setProfStatus({{a_.id, QStringLiteral("connecting")}});
    EXPECT_FALSE(model.anyConnected());
}

TEST_F(ModelStatus, TheActiveProfileFallsBackToTheFirstAndThenToAFreshOne) {
    VPNModel& model = launch({a_, b_});
    model.setActiveId(b_.id);
    EXPECT_EQ(model.active().id, b_.id);
    EXPECT_EQ(model.activeIndex(), 1);
    // An id that matches no profile, such as that of a deleted one, falls back to the first in the
    // list, and the index agrees with it.
    model.setActiveId(QStringLiteral("gone"));
    EXPECT_EQ(model.active().id, a_.id);
    EXPECT_EQ(model.activeIndex(), 0);
    model.setProfiles({});
    const QString first = model.active().id;
    EXPECT_FALSE(first.isEmpty());
    // With an empty list every call returns a new profile with a new id, so a caller that needs
    // the same one twice has to keep the result. The index is 0 here too and therefore does not
    // prove that the list has an entry.
    EXPECT_NE(model.active().id, first);
    EXPECT_EQ(model.activeIndex(), 0);
}

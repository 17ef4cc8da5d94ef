// The model's launch, its connect and disconnect commands, the
// auto-reconnect switch, the per-profile log and the toasts, against a
// scripted tunnel manager that answers on a later turn and timers the test
// moves by hand.

#include "App/TunnelConfigs.h"
#include "App/VPNModel.h"

#include "ModelFakes.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Calls = std::vector<std::string>;



// Every line of a log has the form "HH:mm:ss message".
QStringList messagesOf(const QString& log) {
    // Group 1 is the hour and group 2 the message. The hour runs from 00 to 23, so "23:59:59 up"
    // gives "up", while "24:00:00 up" does not match.
    static const QRegularExpression line(QStringLiteral("^([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] (.*)$"));
    QStringList messages;
    // Empty parts are kept by the split, so an empty log gives one malformed entry and not an
    // empty list. For an empty log the tests compare the log itself with "".
    for (const QString& l : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(l);
        // A line of the wrong form stays in the list as a marker, so a comparison with the
        // expected messages fails and shows the offending text.
        messages.append(m.hasMatch() ? m.captured(2) : QStringLiteral("<malformed: %1>").arg(l));
    }
    return messages;
}

// Hides the base class's launch with one that ends in clean records, so a test can compare the
// whole call list with what its own command caused.
class ModelCommands : public ModelFixture {
protected:
    // launch constructs the model over `profiles` (the first one active),
    // lets the launch run to its end and forgets the calls it made; the
    // first sync still waits.
    VPNModel& launch(const QList<Profile>& profiles) {
        ModelFixture::launch(profiles);
        // The launch itself asks the tunnel manager for things such as "loadAll" and "hello". Left
        // in place, they would stand at the front of every later comparison.
        tunnels_.calls.clear();
        tunnels_.saves.clear();
        // The reference is to the object model_ owns and ends with it, so tests that launch once
        // per case take a new reference each time.
        return *model_;
    }
};

} // namespace

// ---- launch

TEST_F(ModelCommands, LaunchLoadsThenRemembersLiveTunnelsChecksTheServiceAndStartsTheUpdater) {
    // One tunnel in each of three states: connected and reasserting count as live and are expected
    // in resumeAfterExt, the disconnected one is not.
    const Profile live = makeProfile("Live");
    const Profile idle = makeProfile("Idle");
    const Profile reasserting = makeProfile("Reasserting");
    tunnels_.add(savedConfiguration(live, "pw"), kTunnelConnected);
    tunnels_.add(savedConfiguration(idle, "pw"), kTunnelDisconnected);
    tunnels_.add(savedConfiguration(reasserting, "pw"), kTunnelReasserting);
    // The store and the model are built by hand here and not by launch, because the checks before
    // settle() need the moment between construction and the first later turn.
    store_ = std::make_unique<QSettings>(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
    store_->setValue(QStringLiteral("profiles"), encodeProfiles({live, idle, reasserting}));
    model_ = std::make_unique<VPNModel>(*store_, keychain_, tunnels_, installer_, timers_, kBundle);
    VPNModel& model = *model_;
    std::vector<SysExtActivator::State::Kind> mirrored;
    // Connected before settle(), so no change is missed. The slot reads the state back from the
    // model, which shows that the new value is already in place when the signal comes.
    QObject::connect(&model, &VPNModel::extStateChanged, [&] { mirrored.push_back(model.extState().kind); });

    // Construction loads the profiles and sets up the poll, and leaves the
    // rest to a later turn.
    EXPECT_EQ(model.profiles().size(), 3);
    EXPECT_TRUE(tunnels_.calls.empty());
    EXPECT_EQ(model.extState(), SysExtActivator::State::idle());
    ASSERT_EQ(timers_.repeating.size(), 1u);
    EXPECT_EQ(timers_.repeating[0].delay, 1000ms);
    EXPECT_FALSE(model.updater().started());

    settle();
    // The service is asked for after the configurations are in, once per
    // slot of this build, and kept: it is of this build.
    EXPECT_EQ(tunnels_.calls, Calls({"loadAll", "hello"}));
    EXPECT_EQ(model.resumeAfterExt(), QSet<QString>({live.id, reasserting.id}));
    EXPECT_EQ(model.activator().keptSame(), QSet<QString>({kSlot}));
    EXPECT_TRUE(installer_.installs.empty());
    // The exact list also fails on a repeated signal or a skipped step, which the final state
    // alone would not show.
    EXPECT_EQ(mirrored, std::vector({SysExtActivator::State::Kind::activating, SysExtActivator::State::Kind::ready}));
    EXPECT_EQ(model.extState(), SysExtActivator::State::ready());
    EXPECT_TRUE(model.updater().started());
    // The updater's messages reach the toast.
    model.updater().onToast(QStringLiteral("You have the latest version"));
    EXPECT_EQ(model.toast(), "You have the latest version");
}

// With the service's answer scripted to fail, the model has to go through the installer, and the
// outcome of that installation becomes its extension state.
TEST_F(ModelCommands, AMissingServiceIsInstalledAndItsStateMirrored) {
    // Failures are scripted by the name of the call, with the error text as value. This must be
    // set before the launch, since the launch is what says hello.
    tunnels_.failing["hello"] = "The tunnel service is not running.";
    VPNModel& model = launch({makeProfile("A")});
    ASSERT_EQ(installer_.installs.size(), 1u);
    EXPECT_EQ(model.extState().kind, SysExtActivator::State::Kind::activating);
    // The installer's completion is held by the fake until the test calls it, so the state can be
    // seen as activating first and as failed, with the installer's own text, afterwards.
    installer_.installs[0](Failure{"not approved"});
    settle();
    EXPECT_EQ(model.extState(), SysExtActivator::State::failed(QStringLiteral("not approved")));
}

// ---- connect

TEST_F(ModelCommands, ConnectRefusesWithAToastAndTouchesNothingElse) {
    const Profile complete = makeProfile("Complete");
    Profile noServer = makeProfile("No server");
    noServer.server.clear();
    Profile noUser = makeProfile("No user");
    noUser.user.clear();
    struct Case {
        const char* what;
        Profile profile;
        QString keychainPassword; // in the keychain at launch
        QString typedPassword;    // the password field at the call
        bool updateRequired;
        QString toast;
        QString tab;
    };
    const QString fill = QStringLiteral("Fill in server, login and password");
    // The second row has both faults and expects the update toast and the overview tab, so the
    // update check must come before the field check. The last row shows that the password field
    // counts and not the keychain's item.
    const std::vector<Case> cases{
        {"update required", complete, "pw", "pw", true, "Install the update to connect", "overview"},
        {"update required, fields missing too", noServer, "", "", true, "Install the update to connect", "overview"},
        {"no server", noServer, "pw", "pw", false, fill, "settings"},
        {"no user", noUser, "pw", "pw", false, fill, "settings"},
        {"no password", complete, "", "", false, fill, "settings"},
        {"password field emptied, keychain still holds one", complete, "kc-pw", "", false, fill, "settings"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows share the profile "Complete" and so its id. Without the clearing, "pw" from
        // the first row would still be there for the row with no password.
        keychain_.items.clear();
        if (!c.keychainPassword.isEmpty())
            keychain_.items[c.profile.id] = c.keychainPassword;
        VPNModel& model = launch({c.profile});
        // The launch fills the password field from the keychain. Checking it first makes sure that
        // the typed value set next is what the refusal rests on.
        ASSERT_EQ(model.password(), c.keychainPassword);
        model.setPassword(c.typedPassword);
        model.updater().applyRequired(c.updateRequired);
        settle();
        // Setting the update requirement and settling may leave calls behind, so the list is
        // emptied right before the connect under test.
        tunnels_.calls.clear();
        // An accepted connect empties the log. With a line already in it, an unchanged log proves
        // that the refusal comes before that reset.
        model.note(c.profile.id, QStringLiteral("earlier"));
        const QString logBefore = model.log();

        model.connect();
        settle();
        EXPECT_EQ(model.toast(), c.toast);
        EXPECT_EQ(model.tab(), c.tab);
        EXPECT_TRUE(model.profStatus().isEmpty());
        EXPECT_EQ(model.state(), "disconnected");
        EXPECT_EQ(model.log(), logBefore);
        EXPECT_TRUE(tunnels_.calls.empty());
        EXPECT_EQ(keychain_.items.value(c.profile.id), c.keychainPassword);
    }
}

// Connect works in two parts: what the user sees changes within the call, and the save, load and
// start follow on a later turn with values captured at the call.
TEST_F(ModelCommands, ConnectSavesAndStartsWithTheProfileAndPasswordOfTheCall) {
    const Profile profile = makeProfile("Office");
    VPNModel& model = launch({profile});
    model.setPassword(QStringLiteral("secret-1"));
    model.disconnect(); // no configuration yet: only counted as stopped
    EXPECT_TRUE(model.stoppedByUser().contains(profile.id));
    model.note(profile.id, QStringLiteral("the previous connection"));
    ASSERT_FALSE(model.log().isEmpty());

    model.connect();
    // At once: the password kept, the status and log reset; the tunnel
    // manager is not asked within the call.
    EXPECT_EQ(keychain_.items.value(profile.id), "secret-1");
    EXPECT_EQ(model.cachedPassword(profile.id), "secret-1");
    EXPECT_EQ(model.status(profile.id), "connecting");
    EXPECT_EQ(model.state(), "connecting");
    EXPECT_EQ(model.log(), "");
    EXPECT_FALSE(model.logs().contains(profile.id));
    EXPECT_FALSE(model.stoppedByUser().contains(profile.id));
    EXPECT_TRUE(tunnels_.calls.empty());

    // Edits before the task runs do not reach this start.
    Profile edited = profile;
    edited.server = QStringLiteral("other.example.com");
    model.setProfiles({edited});
    model.setPassword(QStringLiteral("secret-2"));
    settle();
    // The order matters: the configuration is saved, loaded back under the id it got, here cfg-1,
    // and only then started.
    EXPECT_EQ(tunnels_.calls, Calls({"save", "load cfg-1", "start cfg-1"}));
    ASSERT_EQ(tunnels_.stored.size(), 1u);
    const TunnelConfiguration& saved = tunnels_.stored[0].configuration;
    EXPECT_EQ(saved.serverAddress, "vpn.example.com");
    EXPECT_EQ(dictOf(saved).at("password"), "secret-1");
    // "connected" is the status intake's to set.
    EXPECT_EQ(model.status(profile.id), "connecting");
    EXPECT_EQ(model.toast(), "");

    // Again: connecting, log emptied and the configuration saved again;
    // the service decides about a tunnel that already runs.
    model.note(profile.id, QStringLiteral("up"));
    model.connect();
    EXPECT_EQ(model.log(), "");
    // Clearing after connect() loses nothing, because the call itself does not reach the tunnel
    // manager. What is compared below comes from the queued task alone.
    tunnels_.calls.clear();
    settle();
    EXPECT_EQ(tunnels_.calls, Calls({"save", "load cfg-1", "start cfg-1"}));
    // The field has held secret-2 since the edit above, so the second connect takes it up. The
    // single stored entry shows that the same configuration was updated and no second one added.
    EXPECT_EQ(dictOf(tunnels_.stored[0].configuration).at("password"), "secret-2");
    EXPECT_EQ(tunnels_.stored.size(), 1u);
}

// The chain stops at the first step that fails: a failed load, for example, leaves "save" and
// "load cfg-1" in the list and no start.
TEST_F(ModelCommands, AFailedSaveOrStartTurnsTheProfileErrorWithItsReasonAsToast) {
    struct Case {
        const char* failing;
        Calls calls;
    };
    const std::vector<Case> cases{
        {"save", {"save"}},
        {"load", {"save", "load cfg-1"}},
        {"start", {"save", "load cfg-1", "start cfg-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // Drops the previous case's stored configuration and scripted failure. Otherwise a failing
        // "save" from the first row would end the later cases early too.
        tunnels_.reset();
        const Profile profile = makeProfile("A");
        VPNModel& model = launch({profile});
        model.setPassword(QStringLiteral("pw"));
        const std::string reason = std::string("The service refused the ") + c.failing;
        // Set only after the launch, so that the launch runs normally and the failure meets the
        // connect. The reason names the step, which ties the toast to the right case.
        tunnels_.failing[c.failing] = reason;
        model.connect();
        settle();
        EXPECT_EQ(tunnels_.calls, c.calls);
        EXPECT_EQ(model.status(profile.id), "error");
        EXPECT_EQ(model.toast(), QString::fromStdString(reason));
    }
}

// ---- disconnect

TEST_F(ModelCommands, DisconnectWithoutAConfigurationOnlyCountsTheProfileAsStopped) {
    const Profile profile = makeProfile("A");
    VPNModel& model = launch({profile});
    // A status set beforehand shows that a disconnect with nothing to stop does not overwrite it:
    // the profile still reads "error" and never turns "disconnecting".
    model.setProfStatus({{profile.id, QStringLiteral("error")}});
    model.disconnect();
    settle();
    EXPECT_TRUE(model.stoppedByUser().contains(profile.id));
    EXPECT_EQ(model.status(profile.id), "error");
    EXPECT_EQ(model.state(), "disconnected");
    EXPECT_EQ(model.log(), "");
    EXPECT_TRUE(tunnels_.calls.empty());
}

// On-demand has to be saved as off before the stop, since a system that connects on demand could
// otherwise bring the tunnel straight back up. A refused save must not keep the user from
// stopping.
TEST_F(ModelCommands, DisconnectTurnsOnDemandOffBeforeTheStopAndStopsAlsoWhenThatSaveFails) {
    struct Case {
        const char* what;
        bool onDemand;
        bool saveFails;
        Calls calls; // after the configuration id
        bool savedOnDemand;
    };
    const std::vector<Case> cases{
        {"on-demand off", false, false, {"stop"}, false},
        {"on-demand on", true, false, {"save", "stop"}, false},
        {"on-demand on, save fails", true, true, {"save", "stop"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tunnels_.reset();
        const Profile profile = makeProfile("A");
        const std::string id = tunnels_.add(savedConfiguration(profile, "pw", {.onDemand = c.onDemand}), kTunnelConnected);
        VPNModel& model = launch({profile});
        if (c.saveFails)
            tunnels_.failing["save"] = "refused";

        model.disconnect();
        // Status, log line and stopped mark are there within the call, while the tunnel manager
        // has heard nothing yet; its calls appear only after settle().
        EXPECT_EQ(model.status(profile.id), "disconnecting");
        EXPECT_EQ(model.state(), "disconnecting");
        EXPECT_EQ(messagesOf(model.log()), QStringList({"[*] disconnect requested"}));
        EXPECT_TRUE(model.stoppedByUser().contains(profile.id));
        EXPECT_TRUE(tunnels_.calls.empty());
        settle();
        Calls expected;
        // The id is known only at run time, so it is added here: "stop" becomes "stop" plus the
        // id, while "save" is recorded without one.
        for (const std::string& call : c.calls)
            expected.push_back(call == "save" ? call : call + " " + id);
        EXPECT_EQ(tunnels_.calls, expected);
        if (c.onDemand) {
            ASSERT_EQ(tunnels_.saves.size(), 1u);
            // The list of saves holds what was asked for, also when the save was refused. The
            // stored configuration checked below changes only on success, so the last row keeps
            // on-demand on there.
            EXPECT_FALSE(tunnels_.saves[0].onDemandEnabled);
        }
        EXPECT_EQ(tunnels_.find(id)->configuration.onDemandEnabled, c.savedOnDemand);
    }
}

// ---- the auto-reconnect switch

TEST_F(ModelCommands, SetAutoRewritesAndSavesOnlyConfigurationsOfTunnelsThatAreNotLive) {
    const Profile active = makeProfile("Active, idle");
    const Profile other = makeProfile("Other, idle");
    const Profile live = makeProfile("Live");
    const Profile none = makeProfile("No configuration");
    const std::string activeId = tunnels_.add(savedConfiguration(active, "old"), kTunnelDisconnected);
    const std::string otherId = tunnels_.add(savedConfiguration(other, "old"), kTunnelDisconnected);
    const std::string liveId = tunnels_.add(savedConfiguration(live, "old"), kTunnelConnecting);
    // The saved configurations hold the password "old". Different values in the keychain and in
    // the field show where each rewritten one gets its password from.
    keychain_.items[other.id] = QStringLiteral("kc-other");
    VPNModel& model = launch({active, other, live, none});
    model.setPassword(QStringLiteral("typed"));

    model.setAuto(false);
    EXPECT_FALSE(model.autoReconnect());
    // Read through a second QSettings on the same file and as text, so the check holds whether the
    // value comes back as a bool or as a string.
    EXPECT_EQ(QSettings(store_->fileName(), QSettings::IniFormat).value("auto").toString(), "false");
    EXPECT_TRUE(tunnels_.calls.empty());
    settle();
    // Two saves for four profiles: the connecting one is left alone, and the one without a
    // configuration is not given one by the switch.
    EXPECT_EQ(tunnels_.savedIds(), Calls({activeId, otherId}));
    EXPECT_EQ(dictOf(tunnels_.find(activeId)->configuration).at("autoReconnect"), false);
    // The active profile is saved with the password as typed in the field, the others with the one
    // from the keychain.
    EXPECT_EQ(dictOf(tunnels_.find(activeId)->configuration).at("password"), "typed");
    EXPECT_EQ(dictOf(tunnels_.find(otherId)->configuration).at("password"), "kc-other");
    EXPECT_EQ(dictOf(tunnels_.find(liveId)->configuration).at("autoReconnect"), true);

    // A failed save changes nothing that shows, and the switch holds.
    tunnels_.failing["save"] = "refused";
    model.setAuto(true);
    settle();
    EXPECT_TRUE(model.autoReconnect());
    EXPECT_EQ(model.toast(), "");
}

// ---- the log

TEST_F(ModelCommands, NoteAppendsTimedLinesPerProfileAndMirrorsTheActiveOne) {
    const Profile active = makeProfile("Active");
    const Profile other = makeProfile("Other");
    VPNModel& model = launch({active, other});

    // A line for a profile that is not active goes to that profile's own log, and the visible log
    // stays empty.
    model.note(other.id, QStringLiteral("first of other"));
    EXPECT_EQ(model.log(), "");
    model.note(active.id, QStringLiteral("first"));
    model.note(active.id, QStringLiteral("second, with ünïcode"));
    EXPECT_EQ(messagesOf(model.log()), QStringList({"first", "second, with ünïcode"}));
    // The line break goes between lines and not before the first one, which would otherwise show
    // as an empty line at the top.
    EXPECT_FALSE(model.log().startsWith(QLatin1Char('\n')));
    EXPECT_EQ(model.logs().value(active.id), model.log());
    EXPECT_EQ(messagesOf(model.logs().value(other.id)), QStringList({"first of other"}));
}

// ---- toasts

TEST_F(ModelCommands, AToastShowsForItsFullTimeAndANewerOneReplacesIt) {
    // Each step waits, then shows a toast when it names one, then reads it.
    struct Step {
        std::chrono::milliseconds wait;
        const char* show; // nullptr: show nothing
        const char* reads;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // In the second case "first" runs out at 2400 ms and "second", shown at 1000 ms, at 3400 ms,
    // so it is still there at 3399 ms. In the third the repeat at 1000 ms does not count, and the
    // text goes at 2400 ms.
    const Case cases[] = {
        {"one toast lasts 2.4 s", {{0ms, "one", "one"}, {2399ms, nullptr, "one"}, {1ms, nullptr, ""}}},
        // The first's timer leaves the second, which stays its own 2.4 s.
        {"a newer toast replaces it",
         {{0ms, "first", "first"}, {1000ms, "second", "second"}, {2399ms, nullptr, "second"}, {1ms, nullptr, ""}}},
        // The same text again restarts nothing: the earlier timer clears it.
        {"the same text again", {{0ms, "same", "same"}, {1000ms, "same", "same"}, {1400ms, nullptr, ""}}},
    };
    VPNModel& model = launch({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Step& step : c.steps) {
            // Time moves before the toast is shown and read, so a step's wait counts from the
            // previous step and the sums of the waits give the times since the first toast.
            timers_.advance(step.wait);
            if (step.show != nullptr)
                model.toastMsg(QString::fromUtf8(step.show));
            EXPECT_EQ(model.toast(), QString::fromUtf8(step.reads));
        }
        // One model serves all cases. 3000 ms is more than the 2400 ms a toast lasts, so no old
        // timer can clear a toast of the next case.
        timers_.advance(3000ms); // let every timer run out before the next case
    }
}

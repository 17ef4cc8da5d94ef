// The activator's state machine against a scripted tunnel service (its
// `hello` answered when the test says) and a scripted installer (approval
// and outcome when the test says).

#include "App/SysExtActivator.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

void PrintTo(const SysExtActivator::State& state, std::ostream* out) {
    static const char* const names[] = {"idle", "activating", "needsApproval", "ready", "failed"};
    *out << names[static_cast<int>(state.kind)];
    if (state.kind == SysExtActivator::State::Kind::failed)
        *out << "(\"" << state.message.toStdString() << "\")";
}

namespace {

using State = SysExtActivator::State;
using Versions = TunnelManager::Versions;

const Versions kBundled{"1.4.0", "812"};

class ScriptedService : public TunnelManager {
public:
    void hello(Completion<Versions> done) override { hellos.push_back(std::move(done)); }
    void loadAll(Completion<std::vector<Saved>> done) override { done(Failure{"not scripted"}); }
    void save(const TunnelConfiguration&, Completion<std::string> done) override { done(Failure{"not scripted"}); }
    void load(const std::string&, Completion<Saved> done) override { done(Failure{"not scripted"}); }
    void remove(const std::string&, Completion<Done> done) override { done(Failure{"not scripted"}); }
    void start(const std::string&, Completion<Done> done) override { done(Failure{"not scripted"}); }
    void stop(const std::string&, Completion<Done> done) override { done(Failure{"not scripted"}); }
    void status(const std::string&, Completion<int> done) override { done(0); }
    void message(const std::string&, Bytes, Completion<std::optional<Bytes>> done) override {
        done(Failure{"not scripted"});
    }

    // answer completes the oldest unanswered hello.
    void answer(Result<Versions> running) {
        ASSERT_FALSE(hellos.empty());
        auto done = std::move(hellos.front());
        hellos.pop_front();
        done(std::move(running));
    }

    std::deque<Completion<Versions>> hellos;
};

class ScriptedInstaller : public ServiceInstaller {
public:
    Result<Done> check() const override { return usable; }
    void install(std::function<void()> approvingNow, Completion doneNow) override {
        ++runs;
        approving = std::move(approvingNow);
        done = std::move(doneNow);
    }
    void approve() { approving(); }
    void finish(Result<Done> result) {
        auto take = std::move(done);
        done = nullptr;
        take(std::move(result));
    }
    bool running() const { return done != nullptr; }

    Result<Done> usable = Done{};
    int runs = 0;
    std::function<void()> approving;
    Completion done;
};

class Activator : public testing::Test {
protected:
    void SetUp() override {
        activator_.setOnChange([this](const State& s) { published_.push_back(s); });
    }

    // turn lets the event loop deliver what was published.
    static void turn() {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // takePublished is what was published since the last take.
    std::vector<State> takePublished() {
        turn();
        return std::exchange(published_, {});
    }

    ScriptedService service_;
    ScriptedInstaller installer_;
    SysExtActivator activator_{service_, installer_, kBundled};
    std::vector<State> published_;
};

TEST_F(Activator, ComparesTheRunningServiceWithTheBundledOne) {
    struct Case {
        const char* name;
        Result<Versions> running;
        bool installs;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"same version and build", Versions{"1.4.0", "812"}, false, false},
        {"another build", Versions{"1.4.0", "811"}, true, true},
        {"a later build", Versions{"1.4.0", "8120"}, true, true},
        {"another short version", Versions{"1.3.9", "812"}, true, true},
        {"both differ", Versions{"2.0.0", "900"}, true, true},
        {"no service", Failure{"the tunnel service is not running"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedService service;
        ScriptedInstaller installer;
        SysExtActivator activator(service, installer, kBundled);
        std::vector<State> published;
        activator.setOnChange([&](const State& s) { published.push_back(s); });

        activator.activate({"tunnel"});
        ASSERT_EQ(service.hellos.size(), 1u);
        EXPECT_EQ(activator.state(), State::activating());
        EXPECT_EQ(activator.pending(), QSet<QString>{"tunnel"});
        service.answer(c.running);
        ASSERT_EQ(installer.runs, c.installs ? 1 : 0);
        EXPECT_EQ(activator.replaced(), c.replaced);
        if (c.installs) {
            EXPECT_TRUE(activator.keptSame().isEmpty());
            installer.approve();
            EXPECT_EQ(activator.state(), State::needsApproval());
            EXPECT_EQ(activator.pending(), QSet<QString>{"tunnel"});
            installer.finish(Done{});
        } else {
            EXPECT_EQ(activator.keptSame(), QSet<QString>{"tunnel"});
        }
        EXPECT_EQ(activator.state(), State::ready());
        EXPECT_TRUE(activator.pending().isEmpty());
        turn();
        const std::vector<State> expected =
            c.installs ? std::vector<State>{State::activating(), State::needsApproval(), State::ready()}
                       : std::vector<State>{State::activating(), State::ready()};
        EXPECT_EQ(published, expected);
    }
}

// A service that runs but refuses this user: the install only adds the user
// to its group, and the states say so until the next round.
TEST_F(Activator, AServiceThatRefusesTheUserIsAJoinOfItsGroup) {
    ScriptedService service;
    ScriptedInstaller installer;
    SysExtActivator activator(service, installer, kBundled);
    State joining = State::needsApproval();
    joining.joinGroup = true;
    State refused = State::failed("the administrator's approval was not given");
    refused.joinGroup = true;

    activator.activate({"tunnel"});
    service.answer(Failure{TunnelManager::noPermissionText});
    ASSERT_EQ(installer.runs, 1);
    installer.approve();
    EXPECT_EQ(activator.state(), joining);
    EXPECT_NE(activator.state(), State::needsApproval());
    installer.finish(Failure{"the administrator's approval was not given"});
    EXPECT_EQ(activator.state(), refused);

    // A later round against no service at all is an install again.
    activator.activate({"tunnel"});
    service.answer(Failure{"the tunnel service is not running"});
    installer.approve();
    EXPECT_EQ(activator.state(), State::needsApproval());
}

TEST_F(Activator, AFailedInstallIsFailedWithItsReason) {
    struct Case {
        const char* name;
        bool approvalAsked;
    };
    for (const Case& c : {Case{"dismissed prompt", true}, Case{"pkexec missing", false}}) {
        SCOPED_TRACE(c.name);
        ScriptedService service;
        ScriptedInstaller installer;
        SysExtActivator activator(service, installer, kBundled);
        activator.activate({"tunnel"});
        service.answer(Versions{"1.0.0", "1"});
        if (c.approvalAsked)
            installer.approve();
        installer.finish(Failure{"the administrator's approval to install the tunnel service was not given"});
        EXPECT_EQ(activator.state(),
                  State::failed("the administrator's approval to install the tunnel service was not given"));
        EXPECT_TRUE(activator.pending().isEmpty());
        EXPECT_TRUE(activator.replaced()) << "the decision to replace stands";
    }
}

TEST_F(Activator, AnApplicationThatCannotInstallKeepsAServiceOfItsBuildAndFailsOnlyWhereAnInstallIsNeeded) {
    installer_.usable = Failure{"the tunnel service is not bundled with this copy of the application"};
    // A running service of this build: kept, nothing to install.
    activator_.activate({"tunnel"});
    ASSERT_EQ(service_.hellos.size(), 1u);
    service_.answer(kBundled);
    EXPECT_EQ(activator_.state(), State::ready());
    EXPECT_EQ(installer_.runs, 0);

    // No service: the install it needs cannot run.
    takePublished();
    activator_.activate({"tunnel"});
    service_.answer(Failure{"absent"});
    EXPECT_EQ(activator_.state(),
              State::unavailable("the tunnel service is not bundled with this copy of the application"));
    EXPECT_TRUE(activator_.pending().isEmpty());
    EXPECT_EQ(installer_.runs, 0);
    EXPECT_EQ(takePublished(), (std::vector<State>{State::activating(), activator_.state()}));
}

TEST_F(Activator, AKeptServiceLeavesAnotherRequestsApprovalInPlace) {
    activator_.activate({"first", "second"});
    ASSERT_EQ(service_.hellos.size(), 2u);
    service_.answer(Failure{"absent"});
    installer_.approve();
    // The second answer, a keep, comes while the first waits for approval.
    service_.answer(kBundled);
    EXPECT_EQ(activator_.state(), State::needsApproval());
    EXPECT_EQ(activator_.keptSame(), QSet<QString>{"second"});
    EXPECT_EQ(activator_.pending(), QSet<QString>{"first"});
    installer_.finish(Done{});
    EXPECT_EQ(activator_.state(), State::ready());
    EXPECT_FALSE(activator_.replaced());
}

TEST_F(Activator, OneInstallServesEveryIdentifierThatNeedsIt) {
    activator_.activate({"first", "second"});
    service_.answer(Versions{"1.4.0", "1"});
    service_.answer(Versions{"1.4.0", "1"});
    EXPECT_EQ(installer_.runs, 1);
    installer_.approve();
    installer_.finish(Done{});
    EXPECT_EQ(activator_.state(), State::ready());
    EXPECT_TRUE(activator_.pending().isEmpty());
}

TEST_F(Activator, PublishesEveryAssignmentLaterAndInOrder) {
    activator_.setState(State::activating());
    activator_.setState(State::activating());
    activator_.setState(State::failed("one"));
    EXPECT_TRUE(published_.empty()) << "published inside the assignment";
    // The handler that runs is the one set when the call runs.
    std::vector<State> second;
    activator_.setOnChange([&](const State& s) { second.push_back(s); });
    turn();
    EXPECT_TRUE(published_.empty());
    EXPECT_EQ(second, (std::vector<State>{State::activating(), State::activating(), State::failed("one")}));
}

TEST_F(Activator, StatesAreEqualByKindAndFailureMessage) {
    EXPECT_EQ(State::failed("a"), State::failed("a"));
    EXPECT_NE(State::failed("a"), State::failed("b"));
    EXPECT_NE(State::failed("a"), State::unavailable("a")) << "a retry helps only one of them";
    EXPECT_NE(State::ready(), State::needsApproval());
    EXPECT_EQ((State{State::Kind::ready, "ignored"}), State::ready());
    EXPECT_EQ(State(), State::idle());
}

TEST_F(Activator, NothingIsPublishedOnceTheActivatorIsGone) {
    int calls = 0;
    {
        SysExtActivator gone(service_, installer_, kBundled);
        gone.setOnChange([&](const State&) { ++calls; });
        gone.activate({"tunnel"});
    }
    turn();
    ASSERT_EQ(service_.hellos.size(), 1u);
    service_.answer(kBundled); // the answer after the activator is gone
    turn();
    EXPECT_EQ(calls, 0);
}

TEST_F(Activator, OpenSettingsRetriesTheInstall) {
    activator_.openSettings(); // before any activate: nothing to retry
    EXPECT_EQ(installer_.runs, 0);

    activator_.activate({"tunnel"});
    service_.answer(Failure{"absent"});
    installer_.approve();
    activator_.openSettings(); // while the prompt is up: the same install
    EXPECT_EQ(installer_.runs, 1);
    installer_.finish(Failure{"not allowed to install the tunnel service"});
    EXPECT_EQ(activator_.state(), State::failed("not allowed to install the tunnel service"));
    takePublished();

    activator_.openSettings();
    EXPECT_EQ(installer_.runs, 2);
    EXPECT_EQ(activator_.pending(), QSet<QString>{"tunnel"});
    installer_.approve();
    installer_.finish(Done{});
    EXPECT_EQ(activator_.state(), State::ready());
    EXPECT_TRUE(activator_.pending().isEmpty());
    EXPECT_EQ(takePublished(), (std::vector<State>{State::needsApproval(), State::ready()}));

    installer_.usable = Failure{"moved"};
    activator_.openSettings();
    EXPECT_EQ(installer_.runs, 2);
    EXPECT_EQ(activator_.state(), State::unavailable("moved"));
}

TEST(SysExtActivatorBuild, KnowsTheServiceBuiltWithIt) {
    const Versions bundled = SysExtActivator::bundledService();
    EXPECT_FALSE(bundled.version.empty());
    EXPECT_FALSE(bundled.build.empty());
}

} // namespace
} // namespace tavro::app

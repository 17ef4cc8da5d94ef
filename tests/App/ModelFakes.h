#pragma once

// Stand-ins for the model's collaborators in tests that script them: a
// keychain in memory, a tunnel manager whose answers wait until the test
// lets them run, timers the test moves by hand, and an installer.

#include "App/FileDialogs.h"
#include "App/Keychain.h"
#include "App/ServiceInstaller.h"
#include "App/SysExtActivator.h"
#include "App/Timers.h"
#include "App/TunnelConfigs.h"
#include "App/TunnelManager.h"
#include "App/Profile.h"
#include "App/Theme.h"
#include "App/VPNModel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::app::fakes {

class FakeKeychain : public Keychain {
public:
    void kcSet(const QString& account, const QString& value) override { items[account] = value; }
    QString kcGet(const QString& account) override { return items.value(account); }
    void kcDel(const QString& account) override { items.remove(account); }
    bool remembers() override { return remembering; }
    QHash<QString, QString> items;
    bool remembering = true;
};

// FakeTunnels keeps saved configurations in memory, in the order they were
// first saved, each with a status the test sets. Every call is recorded;
// its answer waits until the test lets answers run (answerAll), so it
// always comes on a later turn than the call. An operation named in
// `failing` fails with that reason; one named in `held` keeps its answers
// back until the test releases them (a stalled service).
class FakeTunnels : public TunnelManager {
public:
    struct Entry {
        TunnelConfiguration configuration;
        int status = kTunnelDisconnected;
    };

    std::vector<Entry> stored;
    std::map<std::string, std::string> failing;
    std::set<std::string> held;
    std::vector<std::string> calls;
    std::vector<TunnelConfiguration> saves;
    // The running service's version and build ("hello"); this build's
    // when unset.
    std::optional<Versions> running;
    // The reply to a message to a configuration's tunnel, by configuration
    // id; without an entry the message fails as to a tunnel that does not
    // run.
    std::map<std::string, std::optional<Bytes>> replies;

    // add stores a configuration as if saved earlier; answers its id.
    std::string add(TunnelConfiguration configuration, int status = kTunnelDisconnected) {
        configuration.id = "cfg-" + std::to_string(++lastId_);
        stored.push_back({configuration, status});
        return configuration.id;
    }

    Entry* find(const std::string& id) {
        for (Entry& entry : stored)
            if (entry.configuration.id == id)
                return &entry;
        return nullptr;
    }

    void setStatus(const std::string& id, int status) { find(id)->status = status; }

    // reset forgets everything, waiting answers included.
    void reset() {
        stored.clear();
        failing.clear();
        calls.clear();
        saves.clear();
        pending_.clear();
        held_.clear();
        held.clear();
        running.reset();
        replies.clear();
        lastId_ = 0;
    }

    // Lets the held answers run with the next answerAll.
    void release() {
        held.clear();
        for (std::function<void()>& answer : held_)
            pending_.push_back(std::move(answer));
        held_.clear();
    }

    // The calls whose text starts with `prefix`.
    std::vector<std::string> callsStarting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.rfind(prefix, 0) == 0)
                out.push_back(call);
        return out;
    }

    // The ids the recorded saves were for ("new" for a first save).
    std::vector<std::string> savedIds() const {
        std::vector<std::string> ids;
        for (const TunnelConfiguration& c : saves)
            ids.push_back(c.id.empty() ? "new" : c.id);
        return ids;
    }

    // Runs the waiting answers and whatever they cause, in order, until
    // none is left. Bounded: a model that keeps calling fails the test.
    void answerAll() {
        for (int round = 0; round < 10000; ++round) {
            if (pending_.empty())
                return;
            std::function<void()> answer = std::move(pending_.front());
            pending_.pop_front();
            answer();
        }
        ADD_FAILURE() << "the model never stopped calling the tunnel manager";
    }
    bool idle() const { return pending_.empty(); }

    // The service of this build, unless "hello" is failing.
    void hello(Completion<Versions> done) override {
        calls.push_back("hello");
        later([this, done] {
            if (auto refused = failure("hello"))
                return done(*refused);
            done(running.value_or(SysExtActivator::bundledService()));
        });
    }
    // Recorded as "remove <id>"; drops the stored configuration.
    void remove(const std::string& id, Completion<Done> done) override {
        calls.push_back("remove " + id);
        later([this, id, done] {
            if (auto refused = failure("remove"))
                return done(*refused);
            const auto gone = std::remove_if(stored.begin(), stored.end(),
                                             [&](const Entry& e) { return e.configuration.id == id; });
            if (gone == stored.end())
                return done(Failure{"no configuration " + id});
            stored.erase(gone, stored.end());
            done(Done{});
        });
    }
    // start and stop answer success unless failing; an id that was never
    // saved fails as the service would.
    void start(const std::string& id, Completion<Done> done) override { tunnelCommand("start", id, std::move(done)); }
    void stop(const std::string& id, Completion<Done> done) override { tunnelCommand("stop", id, std::move(done)); }
    // Recorded as "message <id> <text>".
    void message(const std::string& id, Bytes data, Completion<std::optional<Bytes>> done) override {
        calls.push_back("message " + id + " " + std::string(data.begin(), data.end()));
        later(
            [this, id, done] {
                if (auto refused = failure("message"))
                    return done(*refused);
                const auto reply = replies.find(id);
                if (reply == replies.end())
                    return done(Failure{"the tunnel is not running"});
                done(reply->second);
            },
            "message");
    }

    void loadAll(Completion<std::vector<Saved>> done) override {
        calls.push_back("loadAll");
        later([this, done] {
            if (auto refused = failure("loadAll"))
                return done(*refused);
            std::vector<Saved> all;
            for (const Entry& entry : stored)
                all.push_back({entry.configuration, entry.status});
            done(all);
        });
    }

    void save(const TunnelConfiguration& configuration, Completion<std::string> done) override {
        calls.push_back("save");
        saves.push_back(configuration);
        later([this, configuration, done] {
            if (auto refused = failure("save"))
                return done(*refused);
            if (Entry* entry = find(configuration.id)) {
                entry->configuration = configuration;
                return done(configuration.id);
            }
            if (!configuration.id.empty())
                return done(Failure{"no configuration " + configuration.id});
            done(add(configuration));
        });
    }

    void load(const std::string& id, Completion<Saved> done) override {
        calls.push_back("load " + id);
        later([this, id, done] {
            if (auto refused = failure("load"))
                return done(*refused);
            const Entry* entry = find(id);
            if (!entry)
                return done(Failure{"no configuration " + id});
            done(Saved{entry->configuration, entry->status});
        });
    }

    void status(const std::string& id, Completion<int> done) override {
        calls.push_back("status " + id);
        later(
            [this, id, done] {
                const Entry* entry = find(id);
                done(entry ? entry->status : kTunnelInvalid);
            },
            "status");
    }

private:
    void later(std::function<void()> answer, const std::string& operation = {}) {
        (held.count(operation) ? held_ : pending_).push_back(std::move(answer));
    }

    void tunnelCommand(const std::string& operation, const std::string& id, Completion<Done> done) {
        calls.push_back(operation + " " + id);
        later([this, operation, id, done] {
            if (auto refused = failure(operation))
                return done(*refused);
            if (!find(id))
                return done(Failure{"no configuration " + id});
            done(Done{});
        });
    }

    std::optional<Failure> failure(const std::string& operation) const {
        const auto found = failing.find(operation);
        if (found == failing.end())
            return std::nullopt;
        return Failure{found->second};
    }

    std::deque<std::function<void()>> pending_;
    std::deque<std::function<void()>> held_;
    int lastId_ = 0;
};

// FakeTimers holds delayed tasks until the test fires them (all of one
// delay at once) or moves its clock past them, and repeating ones until the
// test ticks them. Its local time starts at `epoch` (midday, far from a
// change of date) and moves only with advance().
class FakeTimers : public Timers {
public:
    QDateTime currentTime() const override { return epoch.addMSecs(now.count()); }

    struct Task {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> run;
        std::chrono::milliseconds due{}; // on the clock of advance()
    };

    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override {
        tasks.push_back({delay, context, std::move(task), now + delay});
    }

    std::vector<std::chrono::milliseconds> delays() const {
        std::vector<std::chrono::milliseconds> out;
        for (const Task& task : tasks)
            out.push_back(task.delay);
        return out;
    }

    // fire runs the waiting tasks of `delay` whose context still exists.
    void fire(std::chrono::milliseconds delay) {
        std::vector<Task> due;
        std::vector<Task> rest;
        for (Task& task : tasks)
            (task.delay == delay ? due : rest).push_back(std::move(task));
        tasks = std::move(rest);
        for (Task& task : due)
            if (task.context)
                task.run();
    }

    // advance moves the clock on by `step`, running each task that falls
    // due on the way at its time, earliest first (in order of scheduling
    // when equal), tasks scheduled meanwhile included.
    void advance(std::chrono::milliseconds step) {
        const std::chrono::milliseconds end = now + step;
        for (;;) {
            auto next = tasks.end();
            for (auto it = tasks.begin(); it != tasks.end(); ++it)
                if (it->due <= end && (next == tasks.end() || it->due < next->due))
                    next = it;
            if (next == tasks.end())
                break;
            Task task = std::move(*next);
            tasks.erase(next);
            now = task.due;
            if (task.context)
                task.run();
        }
        now = end;
    }

    void every(std::chrono::milliseconds interval, QObject* context, std::function<void()> task) override {
        repeating.push_back({interval, context, std::move(task)});
    }

    // tick runs every repeating task whose context still exists, once.
    void tick() {
        for (Task& task : repeating)
            if (task.context)
                task.run();
    }

    std::vector<Task> tasks;
    std::vector<Task> repeating;
    std::chrono::milliseconds now{};
    QDateTime epoch{QDate(2026, 6, 15), QTime(12, 0)};
};

// FakeFileDialogs answers with the paths the test queues (nothing: the
// user cancels) and records what each dialog asked. A save's answer waits
// until the test lets it run (answerSave), as the real one waits for the
// user.
class FakeFileDialogs : public FileDialogs {
public:
    std::optional<QString> openFile(const QString& message) override {
        openMessages.push_back(message);
        if (opens.empty())
            return std::nullopt;
        std::optional<QString> answer = opens.front();
        opens.pop_front();
        return answer;
    }
    void saveFile(const QString& suggestedName, Chosen done) override {
        suggestedNames.push_back(suggestedName);
        saves.push_back(std::move(done));
    }
    // Answers the oldest waiting save with `path`.
    void answerSave(std::optional<QString> path) {
        ASSERT_FALSE(saves.empty()) << "no save dialog is open";
        Chosen done = std::move(saves.front());
        saves.pop_front();
        done(std::move(path));
    }

    std::deque<std::optional<QString>> opens;
    std::vector<QString> openMessages;
    std::vector<QString> suggestedNames;
    std::deque<Chosen> saves;
};

// FakeInstaller can install (check passes) and records the installs it is
// asked for, which finish when the test says.
class FakeInstaller : public ServiceInstaller {
public:
    Result<Done> check() const override { return Done{}; }
    void install(std::function<void()>, Completion done) override { installs.push_back(std::move(done)); }
    std::vector<Completion> installs;
};


// ---- a model over the fakes

inline const QString kBundle = QStringLiteral("io.example.TestApp");
inline const QString kSlot = QStringLiteral("io.example.TestApp.Tunnel");

// makeProfile is a profile with a server and a login, and no password.
inline Profile makeProfile(const char* name) {
    Profile p;
    p.name = QString::fromUtf8(name);
    p.server = QStringLiteral("vpn.example.com");
    p.user = QStringLiteral("alice");
    return p;
}

inline const nlohmann::json& dictOf(const TunnelConfiguration& c) { return *c.providerConfiguration; }

// How an earlier run left a saved configuration.
struct SavedWith {
    bool onDemand = false;
    bool updateRequired = false;
};

// A configuration as an earlier run saved it for `profile`.
inline TunnelConfiguration savedConfiguration(const Profile& profile, const QString& password = QStringLiteral("pw"),
                                              SavedWith with = {}) {
    TunnelConfiguration c;
    c.description = profile.name.toStdString();
    c.providerBundleIdentifier = kSlot.toStdString();
    c.serverAddress = profile.server.toStdString();
    c.providerConfiguration = providerDictionary(profile, password, true, with.updateRequired);
    c.onDemandEnabled = with.onDemand;
    return c;
}

// ModelFixture builds the model over the fakes and a settings file of its
// own, and runs its queued turns.
class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    void TearDown() override { model_.reset(); }

    // launch constructs the model over `profiles` (the first one active)
    // and lets the launch run as far as the tunnel manager's answers take
    // it; the sync 3 seconds later still waits.
    VPNModel& launch(const QList<Profile>& profiles, const QString& bundleId = kBundle) {
        model_.reset();
        store_ = std::make_unique<QSettings>(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
        store_->setValue(QStringLiteral("profiles"), encodeProfiles(profiles));
        store_->sync();
        model_ = std::make_unique<VPNModel>(*store_, keychain_, tunnels_, installer_, timers_, dialogs_, bundleId);
        settle();
        return *model_;
    }

    // settle lets queued turns of the event loop and the tunnel manager's
    // answers run, a bounded number of rounds.
    void settle() {
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::processEvents();
            tunnels_.answerAll();
        }
    }

    QTemporaryDir dir_;
    FakeKeychain keychain_;
    ThemeController themes_{nullptr};
    FakeTunnels tunnels_;
    FakeInstaller installer_;
    FakeTimers timers_;
    FakeFileDialogs dialogs_;
    std::unique_ptr<QSettings> store_;
    std::unique_ptr<VPNModel> model_;
};

} // namespace tavro::app::fakes

#pragma once

// SysExtActivator makes sure the tunnel service this application bundles
// runs on the system. `activate` asks the running service for its version
// and build (TunnelManager's `hello`): the same two keep it; another
// version or build, or no answer at all (no service), has it installed by
// the ServiceInstaller, whose approval prompt puts the state in
// `needsApproval` until the install ends in `ready` or `failed`.
//
// Every assignment of the state, also of an equal value, schedules one
// call of the change handler with the assigned value on a later turn of
// the event loop, in the order of the assignments; the handler called is
// the one set when that call runs. Nothing is called after the activator
// is destroyed.
//
// The activator borrows the tunnel manager and the installer; both must
// outlive it. Main thread only.

#include "App/ServiceInstaller.h"
#include "App/TunnelManager.h"

#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

namespace tavro::app {

class SysExtActivator : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, activating, needsApproval, ready, failed };
        Kind kind = Kind::idle;
        QString message; // failed only: the reason, in English, for the log
        // failed only: whether another install may succeed (false: this
        // copy of the application cannot install its service at all).
        bool retryable = true;
        // needsApproval and failed: the service runs but does not admit
        // this user, so the install only adds the user to its group.
        bool joinGroup = false;

        static State idle() { return {Kind::idle, {}}; }
        static State activating() { return {Kind::activating, {}}; }
        static State needsApproval() { return {Kind::needsApproval, {}}; }
        static State ready() { return {Kind::ready, {}}; }
        static State failed(QString why) { return {Kind::failed, std::move(why)}; }
        static State unavailable(QString why) { return {Kind::failed, std::move(why), false}; }

        // Equal: the same kind and, for failed, the same message.
        bool operator==(const State& other) const {
            return kind == other.kind && joinGroup == other.joinGroup &&
                   (kind != Kind::failed || (message == other.message && retryable == other.retryable));
        }
    };
    using Handler = std::function<void(const State&)>;
    using Versions = TunnelManager::Versions;

    // `bundled` is the version and build of the service this application
    // carries; the default is what this build was made with.
    SysExtActivator(TunnelManager& service, ServiceInstaller& installer, Versions bundled = bundledService(),
                    QObject* parent = nullptr);
    ~SysExtActivator() override;

    // bundledService is the version and build of the tunnel service built
    // with this application.
    static Versions bundledService();

    void setOnChange(Handler handler) { onChange_ = handler ? std::move(handler) : [](const State&) {}; }
    const State& state() const { return state_; }
    // setState assigns and publishes (see above).
    void setState(State state);

    // Identifiers whose request has neither finished nor failed.
    const QSet<QString>& pending() const { return pending_; }
    // Set once a running service of another version or build was replaced
    // (or is being replaced); never reset.
    bool replaced() const { return replaced_; }
    // Identifiers whose running service was kept for its equal versions.
    const QSet<QString>& keptSame() const { return keptSame_; }

    // activate checks the service for each identifier, in order; called
    // once per launch.
    void activate(const QStringList& ids);

    // openSettings retries the privileged install for the identifiers of
    // the last `activate`; nothing while an install runs or before any
    // `activate`.
    void openSettings();

private:
    void answered(const QString& id, const Result<Versions>& running);
    void keep(const QString& id);
    void needsInstall(const QString& id);
    void startInstall();
    void installed(const Result<Done>& result);
    void finished(const QString& id);

    TunnelManager& service_;
    ServiceInstaller& installer_;
    Versions bundled_;
    Handler onChange_ = [](const State&) {};
    State state_;
    QSet<QString> pending_;
    bool replaced_ = false;
    QSet<QString> keptSame_;
    QStringList lastIds_;
    QStringList installing_; // waiting for the running or next install
    bool installRunning_ = false;
    bool joinGroup_ = false; // this round's install only adds the user to the group
};

} // namespace tavro::app

Q_DECLARE_METATYPE(tavro::app::SysExtActivator::State)

#include "App/SysExtActivator.h"

#include <QPointer>

#include <utility>

namespace tavro::app {

SysExtActivator::SysExtActivator(TunnelManager& service, ServiceInstaller& installer, Versions bundled,
                                 QObject* parent)
    : QObject(parent), service_(service), installer_(installer), bundled_(std::move(bundled)) {}

SysExtActivator::~SysExtActivator() = default;

SysExtActivator::Versions SysExtActivator::bundledService() { return {TAVRO_SERVICE_VERSION, TAVRO_SERVICE_BUILD}; }

void SysExtActivator::setState(State state) {
    state.joinGroup = joinGroup_ && (state.kind == State::Kind::needsApproval || state.kind == State::Kind::failed);
    state_ = state;
    // Queued on this object: dropped with it, run in assignment order, and
    // the handler is looked up when the call runs.
    QMetaObject::invokeMethod(
        this, [this, published = std::move(state)] { onChange_(published); }, Qt::QueuedConnection);
}

void SysExtActivator::activate(const QStringList& ids) {
    lastIds_ = ids;
    joinGroup_ = false;
    setState(State::activating());
    pending_ = QSet<QString>(ids.begin(), ids.end());
    for (const QString& id : ids) {
        service_.hello([self = QPointer<SysExtActivator>(this), id](Result<Versions> running) {
            if (self)
                self->answered(id, running);
        });
    }
}

void SysExtActivator::openSettings() {
    if (installRunning_ || lastIds_.isEmpty())
        return;
    for (const QString& id : lastIds_) {
        pending_.insert(id);
        if (!installing_.contains(id))
            installing_.append(id);
    }
    startInstall();
}

void SysExtActivator::answered(const QString& id, const Result<Versions>& running) {
    if (!running) {
        // No service answers: install it; nothing is replaced. One that
        // refuses this user runs already: the install adds the user to its
        // group.
        if (running.error() == TunnelManager::noPermissionText)
            joinGroup_ = true;
        needsInstall(id);
        return;
    }
    // Either string differing replaces, so a downgrade counts as a change.
    if (running->build != bundled_.build || running->version != bundled_.version) {
        replaced_ = true;
        needsInstall(id);
        return;
    }
    keptSame_.insert(id);
    keep(id);
}

void SysExtActivator::keep(const QString& id) {
    pending_.remove(id);
    // A kept service leaves another request's approval prompt in place.
    if (!pending_.isEmpty() || state_.kind == State::Kind::needsApproval)
        return;
    setState(State::ready());
}

void SysExtActivator::needsInstall(const QString& id) {
    if (!installing_.contains(id))
        installing_.append(id);
    if (!installRunning_)
        startInstall();
}

void SysExtActivator::startInstall() {
    // Only an application installed by root may have root run its
    // installer. A running service of this build is kept without one, so
    // only an install that is needed fails here.
    if (const Result<Done> usable = installer_.check(); !usable) {
        for (const QString& id : std::exchange(installing_, {}))
            pending_.remove(id);
        setState(State::unavailable(QString::fromStdString(usable.error())));
        return;
    }
    installRunning_ = true;
    const QPointer<SysExtActivator> self(this);
    installer_.install(
        [self] {
            if (self)
                self->setState(State::needsApproval());
        },
        [self](Result<Done> result) {
            if (self)
                self->installed(result);
        });
}

void SysExtActivator::installed(const Result<Done>& result) {
    installRunning_ = false;
    const QStringList served = std::exchange(installing_, {});
    for (const QString& id : served) {
        if (result) {
            finished(id);
        } else {
            pending_.remove(id);
            setState(State::failed(QString::fromStdString(result.error())));
        }
    }
}

void SysExtActivator::finished(const QString& id) {
    pending_.remove(id);
    if (pending_.isEmpty())
        setState(State::ready());
}

} // namespace tavro::app

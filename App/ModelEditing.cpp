// Choosing, adding, saving and deleting profiles, the settings form's
// bindings, the server-certificate choice and the log panel's commands.

#include "App/Certificates.h"
#include "App/Keychain.h"
#include "App/TunnelManager.h"
#include "App/VPNModel.h"

#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace tavro::app {

namespace {

const QString kDash = QStringLiteral("\u2014");

} // namespace

// ---- choosing, adding, saving, deleting

void VPNModel::selectProfile(const QString& id) {
    setActiveId(id);
    setPassword(cachedPassword(id));
    setProxyPassword(cachedProxyPassword(id));
    setLog(logs_.value(id));
    clearActiveTraffic();
    setSent(kDash);
    setReceived(kDash);
    const auto cached = statusCache_.constFind(id);
    if (cached != statusCache_.constEnd())
        applyStatus(*cached);
    persist();
}

void VPNModel::newProfile() {
    Profile profile;
    profile.name = app::tr(QStringLiteral("Profile")) + QLatin1Char(' ') + QString::number(profiles_.size() + 1);
    const QString id = profile.id;
    QList<Profile> list = profiles_;
    list.append(std::move(profile));
    setProfiles(std::move(list));
    setActiveId(id);
    setPassword(QString());
    setProxyPassword(QString());
    setTab(QStringLiteral("settings"));
    persist();
}

void VPNModel::saveActive() {
    if (!Profile::dnsDomainsValid(activeProfile().dnsDomains)) {
        toastMsg(app::tr(QStringLiteral("A DNS domain needs a name, not only dots")));
        return;
    }
    if (const std::optional<QString> problem = activeProxyProblem())
        return toastMsg(*problem);
    if (!password_.isEmpty()) {
        keychain_.kcSet(activeId_, password_);
        pwCache_.insert(activeId_, password_);
    }
    keepProxyPassword();
    persist();
    // Copies: edits made before the task runs are not part of this save.
    QMetaObject::invokeMethod(
        this, [this, profile = activeProfile(), password = password_] { ensureConfig(profile, password); },
        Qt::QueuedConnection);
    toastMsg(app::tr(QStringLiteral("Profile saved")));
}

void VPNModel::deleteProfile(QString id) {
    dropConfig(id);
    for (const QString& account : {id, proxyAccount(id)}) {
        keychain_.kcDel(account);
        pwCache_.remove(account);
    }
    if (profStatus_.contains(id)) {
        StatusTable table = profStatus_;
        table.remove(id);
        setProfStatus(std::move(table));
    }

    QList<Profile> list = profiles_;
    list.removeIf([&](const Profile& p) { return p.id == id; });
    setProfiles(std::move(list));

    if (id == activeId_) {
        setActiveId(profiles_.isEmpty() ? QString() : profiles_.first().id);
        setPassword(activeId_.isEmpty() ? QString() : cachedPassword(activeId_));
        setProxyPassword(activeId_.isEmpty() ? QString() : cachedProxyPassword(activeId_));
    }
    persist();
    toastMsg(app::tr(QStringLiteral("Profile deleted")));
}

std::optional<QString> VPNModel::activeProxyProblem() {
    const Profile profile = activeProfile();
    return proxyProblem(profile, proxyPassword_.isEmpty() ? cachedProxyPassword(profile.id) : proxyPassword_);
}

void VPNModel::keepProxyPassword() {
    const QString account = proxyAccount(activeId_);
    if (activeProfile().proxyUser.isEmpty()) {
        // A stored one was read into the cache when its profile was selected
        // or configured with a user: no keychain call for the profiles that
        // never had a proxy.
        if (!pwCache_.value(account).isEmpty()) {
            keychain_.kcDel(account);
            pwCache_.insert(account, QString());
        }
        return;
    }
    if (proxyPassword_.isEmpty())
        return;
    keychain_.kcSet(account, proxyPassword_);
    pwCache_.insert(account, proxyPassword_);
}

void VPNModel::dropConfig(const QString& id) {
    const std::shared_ptr<TunnelConfig> config = managers_.take(id);
    if (!config)
        return;
    // In memory only: the configuration is about to go, and on-demand would
    // otherwise bring a stopped tunnel straight back meanwhile.
    config->configuration.onDemandEnabled = false;
    const std::string configId = config->configuration.id;
    if (configId.empty())
        return; // never saved: nothing runs and nothing is stored
    if (config->status != kTunnelInvalid && config->status != kTunnelDisconnected)
        tunnels_.stop(configId, [](Result<Done>) {});
    QPointer<VPNModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, configId] {
            if (self)
                self->tunnels_.remove(configId, [](Result<Done>) {});
        },
        Qt::QueuedConnection);
}

// ---- the settings form's bindings

void VPNModel::setField(QString Profile::*member, const QString& value) {
    const qsizetype index = activeIndex();
    if (index >= profiles_.size())
        return;
    QList<Profile> list = profiles_;
    list[index].*member = value;
    setProfiles(std::move(list));
}

void VPNModel::setFlag(bool Profile::*member, bool on) {
    const qsizetype index = activeIndex();
    if (index >= profiles_.size())
        return;
    QList<Profile> list = profiles_;
    list[index].*member = on;
    setProfiles(std::move(list));
}

QString VPNModel::joinLogin(const QString& domain, const QString& user) {
    return domain.isEmpty() ? user : domain + QLatin1Char('\\') + user;
}

std::pair<QString, QString> VPNModel::splitLogin(const QString& text) {
    QString login = text;
    login.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const qsizetype at = login.indexOf(QLatin1Char('\\'));
    if (at < 0)
        return {QString(), login};
    return {login.left(at), login.mid(at + 1)};
}

QString VPNModel::login() const {
    const Profile profile = activeProfile();
    return joinLogin(profile.domain, profile.user);
}

void VPNModel::setLogin(const QString& text) {
    const qsizetype index = activeIndex();
    if (index >= profiles_.size())
        return;
    auto [domain, user] = splitLogin(text);
    QList<Profile> list = profiles_;
    list[index].domain = std::move(domain);
    list[index].user = std::move(user);
    setProfiles(std::move(list));
}

// ---- the server certificate

int VPNModel::certMode() const {
    const Profile profile = activeProfile();
    if (profile.insecureTLS)
        return 2;
    return profile.caCert.isEmpty() ? 0 : 1;
}

void VPNModel::setCertMode(int mode) {
    const qsizetype index = activeIndex();
    if (index >= profiles_.size())
        return;
    // The mode becomes "own CA" only once a CA is loaded.
    if (mode == 1)
        return pickCA(index);
    QList<Profile> list = profiles_;
    list[index].insecureTLS = mode == 2;
    list[index].caCert.clear();
    setProfiles(std::move(list));
}

void VPNModel::pickCA(qsizetype index) {
    const std::optional<QString> path =
        dialogs_.openFile(app::tr(QStringLiteral("Choose the CA certificate (.pem, .crt, .cer)")));
    if (!path || path->isEmpty())
        return;
    // An unreadable file is one without a certificate.
    const QList<QByteArray> ders = certsDER(readChosenFile(*path, certsInputLimit).value_or(QByteArray()));
    if (ders.isEmpty())
        return toastMsg(app::tr(QStringLiteral("No certificate in this file")));
    // The list may have changed while the dialog was open.
    if (index < 0 || index >= profiles_.size())
        return;
    QList<Profile> list = profiles_;
    list[index].caCert = certsPEM(ders);
    list[index].insecureTLS = false;
    setProfiles(std::move(list));
    toastMsg(app::tr(QStringLiteral("CA loaded: %@"), certSummary(ders.first())));
}

// ---- the log panel

void VPNModel::clearLog() {
    ++logClears_;
    logs_.remove(activeId_);
    const std::shared_ptr<TunnelConfig> config = managers_.value(activeId_);
    if (config && hasProviderProtocol(config->configuration) && !config->configuration.id.empty()) {
        const std::string text = "clearlog";
        tunnels_.message(config->configuration.id, Bytes(text.begin(), text.end()),
                         [](Result<std::optional<Bytes>>) {});
    }
    setLog(QString());
}

QString VPNModel::logFileName(const QDateTime& now) {
    return QStringLiteral("sstp-tavro-") + now.toString(QStringLiteral("yyyy-MM-dd-HHmm")) + QStringLiteral(".log");
}

void VPNModel::exportLog() {
    QPointer<VPNModel> self(this);
    dialogs_.saveFile(logFileName(timers_.currentTime()), [self, text = log_](std::optional<QString> path) {
        if (!self || !path || path->isEmpty())
            return;
        // Written beside the target and renamed over it: a failure leaves
        // whatever was there before, never a part of the log.
        QSaveFile file(*path);
        const QByteArray bytes = text.toUtf8();
        if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
            return self->toastMsg(app::tr(QStringLiteral("Log saved")));
        // The reason first: cancelling replaces it with its own.
        const QString reason = file.errorString();
        file.cancelWriting();
        self->toastMsg(reason);
    });
}

} // namespace tavro::app

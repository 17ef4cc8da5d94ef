// Import of a configuration file: the file chosen, read into the pending
// import the review sheet shows, and the reviewed values made a profile.

#include "App/Import.h"
#include "App/Keychain.h"
#include "App/VPNModel.h"

#include <QFileInfo>

#include <utility>

namespace tavro::app {

void VPNModel::importFile() {
    const std::optional<QString> path = dialogs_.openFile(app::tr(QStringLiteral("Import")));
    if (path && !path->isEmpty())
        parseImport(*path);
}

void VPNModel::parseImport(const QString& path) {
    const std::optional<QByteArray> bytes = readChosenFile(path, importInputLimit);
    if (!bytes)
        return toastMsg(app::tr(QStringLiteral("Couldn't read the file")));
    resetImport(QFileInfo(path).fileName());
    // A file over the limit reads as limit + 1 bytes, which no form accepts.
    const std::optional<PendingImport> pending = app::parseImport(*bytes);
    if (!pending)
        return toastMsg(app::tr(QStringLiteral("Unrecognized file format")));
    setImpName(pending->name);
    setImpServer(pending->server);
    setImpPort(pending->port);
    setImpRoutes(pending->routes);
    setImpDomain(pending->domain);
    setImpUser(pending->user);
    setImpInsecure(pending->insecure);
    setImpCA(pending->ca);
    impDns_ = pending->dns;
    impHoldtime_ = pending->holdtime;
    impMtu_ = pending->mtu;
    setShowImport(true);
}

void VPNModel::resetImport(const QString& file) {
    const PendingImport empty;
    setImpName(empty.name);
    setImpServer(empty.server);
    setImpPort(empty.port);
    setImpRoutes(empty.routes);
    setImpDomain(empty.domain);
    setImpUser(empty.user);
    setImpPass(QString());
    setImpInsecure(empty.insecure);
    setImpCA(empty.ca);
    setImpFile(file);
    impDns_ = empty.dns;
    impHoldtime_ = empty.holdtime;
    impMtu_ = empty.mtu;
    impProxyHost_.clear();
    impProxyPort_.clear();
    impProxyUser_.clear();
    impProxyPass_.clear();
}

void VPNModel::setImpLogin(const QString& text) {
    auto [domain, user] = splitLogin(text);
    setImpDomain(std::move(domain));
    setImpUser(std::move(user));
}

Profile VPNModel::impProfile() const {
    Profile profile;
    profile.name = impName_.isEmpty() ? app::tr(QStringLiteral("Profile")) : impName_;
    profile.server = impServer_;
    profile.port = impPort_;
    profile.domain = impDomain_;
    // Only the bare name: a domain typed into the user part without the
    // login field is dropped, not moved.
    Profile bare;
    bare.user = impUser_;
    profile.user = bare.bareUser();
    profile.routes = impRoutes_.isEmpty() ? QStringLiteral("0.0.0.0/0") : impRoutes_;
    profile.insecureTLS = impInsecure_;
    profile.caCert = impCA_;
    profile.dnsDomains = impDns_;
    if (!impHoldtime_.isEmpty())
        profile.holdtime = impHoldtime_;
    if (!impMtu_.isEmpty())
        profile.mtu = impMtu_;
    profile.proxyHost = impProxyHost_;
    profile.proxyPort = impProxyPort_;
    profile.proxyUser = impProxyUser_;
    return profile;
}

void VPNModel::confirmImport() {
    if (!Profile::dnsDomainsValid(impDns_)) {
        toastMsg(app::tr(QStringLiteral("A DNS domain needs a name, not only dots")));
        return;
    }
    Profile profile = impProfile();
    if (const std::optional<QString> problem = proxyProblem(profile, impProxyPass_))
        return toastMsg(*problem);

    const QString id = profile.id;
    const QString name = profile.name;
    const bool proxyPassword = !profile.proxyUser.isEmpty() && !impProxyPass_.isEmpty();
    QList<Profile> list = profiles_;
    list.append(std::move(profile));
    setProfiles(std::move(list));
    setActiveId(id);
    setPassword(impPass_);
    setProxyPassword(proxyPassword ? impProxyPass_ : QString());
    if (proxyPassword) {
        keychain_.kcSet(proxyAccount(id), impProxyPass_);
        pwCache_.insert(proxyAccount(id), impProxyPass_);
    }
    if (!impPass_.isEmpty()) {
        keychain_.kcSet(id, impPass_);
        pwCache_.insert(id, impPass_);
    }
    persist();
    setShowImport(false);
    setTab(QStringLiteral("settings"));
    toastMsg(app::tr(QStringLiteral("Profile \"%@\" created"), name));
}

} // namespace tavro::app

#include "App/VPNModel.h"

#include "App/Keychain.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <optional>
#include <utility>

namespace tavro::app {

namespace {

// Keys of the settings store.
const QString kProfiles = QStringLiteral("profiles");
const QString kActiveId = QStringLiteral("activeId");
const QString kAuto = QStringLiteral("auto");
const QString kLang = QStringLiteral("lang");
const QString kTheme = QStringLiteral("theme");

// The string stored under `key`; empty when there is none or it is
// something else.
QString storedString(const QSettings& store, const QString& key) {
    const QVariant value = store.value(key);
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

// The Boolean stored under `key`. An INI file keeps no types, so a Boolean
// reads back as the text "true" or "false"; anything else is no Boolean.
std::optional<bool> storedBool(const QSettings& store, const QString& key) {
    const QVariant value = store.value(key);
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    if (value.typeId() == QMetaType::QString) {
        const QString text = value.toString();
        if (text == u"true")
            return true;
        if (text == u"false")
            return false;
    }
    return std::nullopt;
}

} // namespace

VPNModel::VPNModel(QSettings& store, Keychain& keychain, QString bundleId, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain), bundleId_(std::move(bundleId)) {
    loadProfiles();
    // The launch task (tunnel configurations, activator, updater) and the
    // one-second poll start here once they exist.
}

VPNModel::~VPNModel() = default;

// ---- the settings store

bool VPNModel::storeHoldsProfiles() const { return store_.value(kProfiles).typeId() == QMetaType::QByteArray; }

void VPNModel::loadProfiles() {
    migrateFromSandbox();

    // A list that does not decode is ignored whole and stays in the store
    // until the next persist replaces it.
    if (storeHoldsProfiles()) {
        Result<QList<Profile>> decoded = decodeProfiles(store_.value(kProfiles).toByteArray());
        if (decoded)
            setProfiles(std::move(*decoded));
    }

    QString active = storedString(store_, kActiveId);
    const bool known =
        std::any_of(profiles_.cbegin(), profiles_.cend(), [&](const Profile& p) { return p.id == active; });
    if (!known)
        active = profiles_.isEmpty() ? QString() : profiles_.first().id;
    setActiveId(std::move(active));

    setAutoReconnect(storedBool(store_, kAuto).value_or(true));
    setLang(langFromRaw(storedString(store_, kLang)).value_or(Lang::en));
    setTheme(themeFromRaw(storedString(store_, kTheme)).value_or(Theme::automatic));
    applyTheme(theme_);

    setPassword(activeId_.isEmpty() ? QString() : cachedPassword(activeId_));
}

void VPNModel::persist() {
    store_.setValue(kProfiles, encodeProfiles(profiles_));
    store_.setValue(kActiveId, activeId_);
    store_.setValue(kAuto, autoReconnect_);
    store_.sync();
}

// The sandboxed build kept the same store inside its Flatpak directory. Its
// file is only read, and only the five keys of the store come over.
void VPNModel::migrateFromSandbox() {
    if (storeHoldsProfiles() || bundleId_.isEmpty())
        return;
    const QString path = sandboxSettingsPath(QDir::homePath(), bundleId_);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isReadable())
        return;
    const QSettings old(path, QSettings::IniFormat);
    if (old.status() != QSettings::NoError)
        return;
    bool copied = false;
    for (const QString& key : {kProfiles, kActiveId, kAuto, kLang, kTheme}) {
        if (!old.contains(key))
            continue;
        store_.setValue(key, old.value(key));
        copied = true;
    }
    if (copied)
        store_.sync();
}

// ---- passwords and statuses

QString VPNModel::cachedPassword(const QString& id) {
    const auto cached = pwCache_.constFind(id);
    if (cached != pwCache_.constEnd())
        return *cached;
    QString password = keychain_.kcGet(id);
    pwCache_.insert(id, password);
    return password;
}

QString VPNModel::status(const QString& id) const {
    return profStatus_.value(id, QStringLiteral("disconnected"));
}

// ---- published fields

template <class T>
void VPNModel::publish(T& field, T value, void (VPNModel::*changed)()) {
    field = std::move(value);
    emit(this->*changed)();
}

void VPNModel::setLang(Lang value) {
    lang_ = value;
    setUiLang(value);
    store_.setValue(kLang, rawValue(value));
    store_.sync();
    emit langChanged();
}

void VPNModel::setTheme(Theme value) {
    theme_ = value;
    applyTheme(value);
    store_.setValue(kTheme, rawValue(value));
    store_.sync();
    emit themeChanged();
}

void VPNModel::setProfiles(QList<Profile> value) { publish(profiles_, std::move(value), &VPNModel::profilesChanged); }
void VPNModel::setActiveId(QString value) { publish(activeId_, std::move(value), &VPNModel::activeIdChanged); }
void VPNModel::setPassword(QString value) { publish(password_, std::move(value), &VPNModel::passwordChanged); }
void VPNModel::setTab(QString value) { publish(tab_, std::move(value), &VPNModel::tabChanged); }
void VPNModel::setState(QString value) { publish(state_, std::move(value), &VPNModel::stateChanged); }
void VPNModel::setIp(QString value) { publish(ip_, std::move(value), &VPNModel::ipChanged); }
void VPNModel::setIfname(QString value) { publish(ifname_, std::move(value), &VPNModel::ifnameChanged); }
void VPNModel::setDns(QString value) { publish(dns_, std::move(value), &VPNModel::dnsChanged); }
void VPNModel::setUptime(QString value) { publish(uptime_, std::move(value), &VPNModel::uptimeChanged); }
void VPNModel::setSent(QString value) { publish(sent_, std::move(value), &VPNModel::sentChanged); }
void VPNModel::setReceived(QString value) { publish(received_, std::move(value), &VPNModel::receivedChanged); }
void VPNModel::setDownRate(double value) { publish(downRate_, value, &VPNModel::downRateChanged); }
void VPNModel::setUpRate(double value) { publish(upRate_, value, &VPNModel::upRateChanged); }
void VPNModel::setSamples(QList<Sample> value) { publish(samples_, std::move(value), &VPNModel::samplesChanged); }
void VPNModel::setLog(QString value) { publish(log_, std::move(value), &VPNModel::logChanged); }
void VPNModel::setToast(QString value) { publish(toast_, std::move(value), &VPNModel::toastChanged); }
void VPNModel::setAutoReconnect(bool value) { publish(autoReconnect_, value, &VPNModel::autoReconnectChanged); }
void VPNModel::setProfStatus(StatusTable value) {
    publish(profStatus_, std::move(value), &VPNModel::profStatusChanged);
}
void VPNModel::setShowImport(bool value) { publish(showImport_, value, &VPNModel::showImportChanged); }
void VPNModel::setImpName(QString value) { publish(impName_, std::move(value), &VPNModel::impNameChanged); }
void VPNModel::setImpServer(QString value) { publish(impServer_, std::move(value), &VPNModel::impServerChanged); }
void VPNModel::setImpPort(QString value) { publish(impPort_, std::move(value), &VPNModel::impPortChanged); }
void VPNModel::setImpRoutes(QString value) { publish(impRoutes_, std::move(value), &VPNModel::impRoutesChanged); }
void VPNModel::setImpDomain(QString value) { publish(impDomain_, std::move(value), &VPNModel::impDomainChanged); }
void VPNModel::setImpUser(QString value) { publish(impUser_, std::move(value), &VPNModel::impUserChanged); }
void VPNModel::setImpPass(QString value) { publish(impPass_, std::move(value), &VPNModel::impPassChanged); }
void VPNModel::setImpInsecure(bool value) { publish(impInsecure_, value, &VPNModel::impInsecureChanged); }
void VPNModel::setImpCA(QString value) { publish(impCA_, std::move(value), &VPNModel::impCAChanged); }
void VPNModel::setImpFile(QString value) { publish(impFile_, std::move(value), &VPNModel::impFileChanged); }

} // namespace tavro::app

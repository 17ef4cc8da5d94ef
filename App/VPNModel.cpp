#include "App/VPNModel.h"

#include "App/Keychain.h"
#include "App/ServiceInstaller.h"
#include "App/TunnelManager.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTime>
#include <QTimer>
#include <QVariant>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

using namespace std::chrono_literals;

// The pause between loading the configurations at launch and the first
// sync: the tunnels' statuses settle in it.
constexpr auto kSyncAfterLoad = 3s;
constexpr auto kToastShown = 2400ms;
constexpr auto kPollInterval = 1s;

// The tunnel manager of a model made without one: every operation fails
// on a later turn, as a manager without its service would.
class NoTunnelManager final : public TunnelManager {
public:
    void hello(Completion<Versions> done) override { fail(std::move(done)); }
    void loadAll(Completion<std::vector<Saved>> done) override { fail(std::move(done)); }
    void save(const TunnelConfiguration&, Completion<std::string> done) override { fail(std::move(done)); }
    void load(const std::string&, Completion<Saved> done) override { fail(std::move(done)); }
    void remove(const std::string&, Completion<Done> done) override { fail(std::move(done)); }
    void start(const std::string&, Completion<Done> done) override { fail(std::move(done)); }
    void stop(const std::string&, Completion<Done> done) override { fail(std::move(done)); }
    void status(const std::string&, Completion<int> done) override {
        QTimer::singleShot(0, this, [done = std::move(done)] { done(kTunnelInvalid); });
    }
    void message(const std::string&, Bytes, Completion<std::optional<Bytes>> done) override {
        fail(std::move(done));
    }

private:
    template <class T>
    void fail(Completion<T> done) {
        QTimer::singleShot(0, this, [done = std::move(done)] {
            done(Failure{"The tunnel service is not available"});
        });
    }
};

// The installer of a model made without the tunnel service.
class NoInstaller final : public ServiceInstaller {
public:
    Result<Done> check() const override { return Failure{"The tunnel service is not available"}; }
    void install(std::function<void()>, Completion done) override {
        QTimer::singleShot(0, [done = std::move(done)] { done(Failure{"The tunnel service is not available"}); });
    }
};

// The file dialogs of a model made without them: the user cancels.
class NoFileDialogs final : public FileDialogs {
public:
    std::optional<QString> openFile(const QString&) override { return std::nullopt; }
    void saveFile(const QString&, Chosen done) override {
        QTimer::singleShot(0, [done = std::move(done)] { done(std::nullopt); });
    }
};

} // namespace

VPNModel::VPNModel(QSettings& store, Keychain& keychain, TunnelManager& tunnels, ServiceInstaller& installer,
                   Timers& timers, FileDialogs& dialogs, QString bundleId, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain), bundleId_(std::move(bundleId)), tunnels_(tunnels),
      installer_(installer), timers_(timers), dialogs_(dialogs),
      tunnelSlots_(tunnelSlotsFor(bundleId_, fallbackAppId())), activator_(tunnels_, installer_) {
    construct();
}

VPNModel::VPNModel(QSettings& store, Keychain& keychain, TunnelManager& tunnels, ServiceInstaller& installer,
                   Timers& timers, QString bundleId, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain), bundleId_(std::move(bundleId)),
      ownDialogs_(std::make_unique<NoFileDialogs>()), tunnels_(tunnels), installer_(installer), timers_(timers),
      dialogs_(*ownDialogs_), tunnelSlots_(tunnelSlotsFor(bundleId_, fallbackAppId())),
      activator_(tunnels_, installer_) {
    construct();
}

VPNModel::VPNModel(QSettings& store, Keychain& keychain, QString bundleId, QObject* parent)
    : QObject(parent), store_(store), keychain_(keychain), bundleId_(std::move(bundleId)),
      ownTunnels_(std::make_unique<NoTunnelManager>()), ownInstaller_(std::make_unique<NoInstaller>()),
      ownTimers_(std::make_unique<QtTimers>()), ownDialogs_(std::make_unique<NoFileDialogs>()),
      tunnels_(*ownTunnels_), installer_(*ownInstaller_), timers_(*ownTimers_), dialogs_(*ownDialogs_),
      tunnelSlots_(tunnelSlotsFor(bundleId_, fallbackAppId())), activator_(tunnels_, installer_) {
    construct();
}

void VPNModel::construct() {
    loadProfiles();
    // Queued on the model: the constructor returns first, and a model
    // destroyed before the turn comes drops it.
    QMetaObject::invokeMethod(this, &VPNModel::launch, Qt::QueuedConnection);
    timers_.every(kPollInterval, this, [self = QPointer<VPNModel>(this)] {
        if (self)
            self->poll();
    });
}

void VPNModel::launch() {
    QPointer<VPNModel> self(this);
    loadManagersThen(
        [self] {
            if (self)
                self->launchLoaded();
        },
        {});
}

// The rest of the launch, once the saved configurations are in.
void VPNModel::launchLoaded() {
    QPointer<VPNModel> self(this);
    resumeAfterExt_.clear();
    for (auto it = managers_.cbegin(); it != managers_.cend(); ++it)
        if (isLive(*it.value()))
            resumeAfterExt_.insert(it.key());
    activator_.setOnChange([self](const SysExtActivator::State& state) {
        if (!self)
            return;
        // The banner says what happened in the user's words; the reason
        // itself is for whoever reads the log.
        if (state.kind == SysExtActivator::State::Kind::failed && !(state == self->extState_)) {
            qWarning("tunnel service: %s", qUtf8Printable(state.message));
            if (!self->activeId_.isEmpty())
                self->note(self->activeId_, QStringLiteral("[!] tunnel service: ") + state.message);
        }
        self->setExtState(state);
    });
    activator_.activate(tunnelSlots_);
    updater_.onToast = [self](const QString& text) {
        if (self)
            self->toastMsg(text);
    };
    updater_.onRequiredChange = [self](bool) {
        if (self)
            QMetaObject::invokeMethod(
                self, [self] { self->syncConfigs(); }, Qt::QueuedConnection);
    };
    updater_.start();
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
    setProxyPassword(activeId_.isEmpty() ? QString() : cachedProxyPassword(activeId_));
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

bool VPNModel::passwordsRemembered() { return keychain_.remembers(); }

QString VPNModel::cachedPassword(const QString& id) {
    const auto cached = pwCache_.constFind(id);
    if (cached != pwCache_.constEnd())
        return *cached;
    QString password = keychain_.kcGet(id);
    pwCache_.insert(id, password);
    return password;
}

QString VPNModel::cachedProxyPassword(const QString& id) {
    const Profile* profile = profileById(id);
    return profile == nullptr || profile->proxyUser.isEmpty() ? QString() : cachedPassword(proxyAccount(id));
}

QString VPNModel::status(const QString& id) const {
    return profStatus_.value(id, kDisconnected);
}

void VPNModel::toastMsg(const QString& message) {
    setToast(message);
    timers_.after(kToastShown, this, [this, message] {
        if (toast_ == message)
            setToast(QString());
    });
}

void VPNModel::failedToStart(const QString& id, const std::string& reason) {
    // The service's own texts are English; those the table has follow the
    // language, in the toast and in the profile's log alike.
    const QString text = app::tr(QString::fromStdString(reason));
    note(id, QStringLiteral("[!] ") + text);
    toastMsg(text);
}

void VPNModel::note(const QString& id, const QString& message) {
    const auto previous = logs_.constFind(id);
    QString text = previous == logs_.constEnd() ? QString() : *previous + QLatin1Char('\n');
    text += timers_.currentTime().time().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + message;
    logs_.insert(id, text);
    if (id == activeId_)
        setLog(std::move(text));
}

void VPNModel::setProfileStatus(const QString& id, const QString& word) {
    StatusTable table = profStatus_;
    table.insert(id, word);
    setProfStatus(std::move(table));
}

Profile VPNModel::activeProfile() const {
    if (const Profile* found = profileById(activeId_))
        return *found;
    return profiles_.isEmpty() ? Profile() : profiles_.first();
}

// ---- commands

void VPNModel::connect() {
    if (updater_.required()) {
        toastMsg(app::tr(QStringLiteral("Install the update to connect")));
        return;
    }
    const Profile profile = activeProfile();
    if (profile.server.isEmpty() || profile.user.isEmpty() || password_.isEmpty()) {
        toastMsg(app::tr(QStringLiteral("Fill in server, login and password")));
        setTab(QStringLiteral("settings"));
        return;
    }
    if (const std::optional<QString> problem = activeProxyProblem()) {
        toastMsg(*problem);
        setTab(QStringLiteral("settings"));
        return;
    }
    keychain_.kcSet(activeId_, password_);
    pwCache_.insert(activeId_, password_);
    keepProxyPassword();
    setProfileStatus(profile.id, kConnecting);
    setState(kConnecting);
    setLog(QString());
    logs_.remove(profile.id);
    stoppedByUser_.remove(profile.id);
    starting_.insert(profile.id);

    // Copies: edits made before the task runs do not reach this start.
    QMetaObject::invokeMethod(
        this, [this, profile, password = password_] { startTunnel(profile, password); }, Qt::QueuedConnection);
}

void VPNModel::startTunnel(const Profile& profile, const QString& password) {
    QPointer<VPNModel> self(this);
    const QString id = profile.id;
    ensureConfig(profile, password, [self, id](std::shared_ptr<TunnelConfig> config) {
        if (!self)
            return;
        if (!config) {
            self->starting_.remove(id);
            // ensureConfig has shown why.
            self->setProfileStatus(id, kError);
            return;
        }
        self->tunnels_.start(config->configuration.id, [self, id, config](Result<Done> started) {
            if (!self)
                return;
            self->starting_.remove(id);
            if (started) {
                // Statuses asked from now on come after the start.
                config->status = kTunnelConnecting;
                return;
            }
            self->setProfileStatus(id, kError);
            self->failedToStart(id, started.error());
        });
    });
}

void VPNModel::disconnect() {
    const QString id = activeId_;
    stoppedByUser_.insert(id);
    std::shared_ptr<TunnelConfig> config = managers_.value(id);
    if (!config)
        return;
    setProfileStatus(id, kDisconnecting);
    setState(kDisconnecting);
    note(id, QStringLiteral("[*] disconnect requested"));
    QMetaObject::invokeMethod(
        this, [this, config] { stopTunnel(config); }, Qt::QueuedConnection);
}

// On-demand would bring the tunnel straight back, so it goes off first.
void VPNModel::stopTunnel(const std::shared_ptr<TunnelConfig>& config) {
    QPointer<VPNModel> self(this);
    const auto stop = [self, config] {
        if (self)
            self->tunnels_.stop(config->configuration.id, [](Result<Done>) {});
    };
    if (!config->configuration.onDemandEnabled)
        return stop();
    config->configuration.onDemandEnabled = false;
    tunnels_.save(config->configuration, [stop](Result<std::string>) { stop(); });
}

void VPNModel::setAuto(bool on) {
    setAutoReconnect(on);
    persist();
    for (const Profile& profile : profiles_) {
        std::shared_ptr<TunnelConfig> config = managers_.value(profile.id);
        if (!config || isLive(*config))
            continue;
        const QString password =
            profile.id == activeId_ && !password_.isEmpty() ? password_ : cachedPassword(profile.id);
        QMetaObject::invokeMethod(
            this, [this, profile, password, config] { reconfigure(profile, password, config); },
            Qt::QueuedConnection);
    }
}

void VPNModel::reconfigure(const Profile& profile, const QString& password,
                           const std::shared_ptr<TunnelConfig>& config) {
    configure(*config, profile, password);
    tunnels_.save(config->configuration, [config](Result<std::string> saved) {
        // A first save names the configuration; a failed one is left as it
        // is, for the next sync to find.
        if (saved && !saved->empty())
            config->configuration.id = *saved;
    });
}

const Profile* VPNModel::profileById(const QString& id) const {
    const auto found =
        std::find_if(profiles_.cbegin(), profiles_.cend(), [&](const Profile& p) { return p.id == id; });
    return found == profiles_.cend() ? nullptr : &*found;
}

// ---- tunnel configurations

void VPNModel::configure(TunnelConfig& config, const Profile& profile, const QString& password) {
    // The slot first: it looks at the configuration as it was.
    const QString slot = chooseSlot(profile.id, managers_, tunnelSlots_);
    TunnelConfiguration& c = config.configuration;
    c.providerBundleIdentifier = slot.toStdString();
    c.serverAddress = profile.server.toStdString();
    // Only a profile with a proxy user has a proxy password to read.
    const QString proxyPassword = profile.proxyUser.isEmpty() ? QString() : cachedPassword(proxyAccount(profile.id));
    c.providerConfiguration =
        providerDictionary(profile, password, autoReconnect_, updater_.required(), proxyPassword);
    c.description = profile.name.toStdString();
    c.enabled = true;
    c.onDemandEnabled = false;
    c.onDemandRules = nlohmann::json::array();
}

void VPNModel::ensureConfig(const Profile& profile, const QString& password, ConfigDone done) {
    std::shared_ptr<TunnelConfig> config = managers_.value(profile.id);
    if (!config) {
        config = std::make_shared<TunnelConfig>();
        // Entered before the save, so that whatever runs meanwhile sees the
        // profile's configuration (unsaved, status invalid).
        managers_.insert(profile.id, config);
    }
    configure(*config, profile, password);

    QPointer<VPNModel> self(this);
    const auto fail = [self, done, id = profile.id](const Failure& failure) {
        self->failedToStart(id, failure.reason);
        if (done)
            done(nullptr);
    };
    tunnels_.save(config->configuration, [self, config, done, fail](Result<std::string> saved) {
        if (!self)
            return;
        if (!saved)
            return fail(saved.failure());
        config->configuration.id = *saved;
        self->tunnels_.load(*saved, [self, config, done, fail](Result<TunnelManager::Saved> loaded) {
            if (!self)
                return;
            if (!loaded)
                return fail(loaded.failure());
            config->configuration = std::move(loaded->configuration);
            config->status = loaded->status;
            if (done)
                done(config);
        });
    });
}

void VPNModel::loadManagers(std::function<void()> done) { loadManagersThen({}, std::move(done)); }

void VPNModel::loadManagersThen(std::function<void()> loaded, std::function<void()> synced) {
    QPointer<VPNModel> self(this);
    tunnels_.loadAll([self, loaded, synced](Result<std::vector<TunnelManager::Saved>> all) {
        if (!self)
            return;
        TunnelConfigTable table;
        if (all) {
            for (TunnelManager::Saved& saved : *all) {
                const std::optional<QString> profileId = profileIdOf(saved.configuration);
                if (!profileId)
                    continue; // not ours to sync; it stays saved
                table.insert(*profileId,
                             std::make_shared<TunnelConfig>(TunnelConfig{std::move(saved.configuration), saved.status}));
            }
        }
        self->managers_ = std::move(table);
        self->timers_.after(kSyncAfterLoad, self, [self, synced] {
            if (self)
                self->syncConfigs(synced);
        });
        if (loaded)
            loaded();
    });
}

void VPNModel::syncConfigs(std::function<void()> done) {
    QStringList ids;
    ids.reserve(profiles_.size());
    for (const Profile& profile : profiles_)
        ids.append(profile.id);
    syncFrom(std::move(ids), 0, std::move(done));
}

// Profiles without a saved configuration are passed over at once; the first
// one with a configuration continues after its status has come.
void VPNModel::syncFrom(QStringList ids, qsizetype index, std::function<void()> done) {
    for (; index < ids.size(); ++index) {
        std::shared_ptr<TunnelConfig> config = managers_.value(ids[index]);
        if (!config || !hasProviderProtocol(config->configuration) || config->configuration.id.empty())
            continue;
        QPointer<VPNModel> self(this);
        refreshStatus(config, [self, ids, index, done, config](int) {
            if (self)
                self->syncOne(ids, index, done, config);
        });
        return;
    }
    // On a later turn also when nothing was to be looked at.
    if (done)
        QTimer::singleShot(0, this, std::move(done));
}

void VPNModel::syncOne(QStringList ids, qsizetype index, std::function<void()> done,
                       std::shared_ptr<TunnelConfig> config) {
    const QString& id = ids[index];
    const Profile* profile = profileById(id);
    // The profile or its configuration may have gone or been replaced while
    // the status was on its way; a tunnel that is not down keeps its
    // configuration until a later sync finds it down.
    if (!profile || managers_.value(id) != config || config->status != kTunnelDisconnected ||
        !hasProviderProtocol(config->configuration))
        return syncFrom(std::move(ids), index + 1, std::move(done));

    const TunnelConfiguration before = config->configuration;
    configure(*config, *profile, passwordOf(*before.providerConfiguration));
    const TunnelConfiguration& after = config->configuration;
    if (after.providerBundleIdentifier == before.providerBundleIdentifier &&
        after.providerConfiguration == before.providerConfiguration && after.description == before.description)
        return syncFrom(std::move(ids), index + 1, std::move(done));

    QPointer<VPNModel> self(this);
    tunnels_.save(after, [self, config, before, saving = after, ids, index, done](Result<std::string> saved) {
        if (!self)
            return;
        if (saved && !saved->empty())
            config->configuration.id = *saved;
        // Back to what is saved, unless something has changed the object
        // since, so that the next sync finds the difference and retries.
        if (!saved && config->configuration == saving)
            config->configuration = before;
        self->syncFrom(ids, index + 1, done);
    });
}

void VPNModel::refreshStatus(const std::shared_ptr<TunnelConfig>& config, std::function<void(int)> done) {
    if (config->configuration.id.empty()) {
        config->status = kTunnelInvalid;
        if (done)
            QTimer::singleShot(0, this, [done] { done(kTunnelInvalid); });
        return;
    }
    QPointer<VPNModel> self(this);
    tunnels_.status(config->configuration.id, [self, config, done](Result<int> status) {
        if (!self)
            return;
        // An unknown id, or no service at all, reads as invalid.
        config->status = status ? *status : kTunnelInvalid;
        if (done)
            done(config->status);
    });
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
void VPNModel::setProxyPassword(QString value) {
    publish(proxyPassword_, std::move(value), &VPNModel::proxyPasswordChanged);
}
void VPNModel::setTab(QString value) { publish(tab_, std::move(value), &VPNModel::tabChanged); }
void VPNModel::setState(QString value) { publish(state_, std::move(value), &VPNModel::stateChanged); }
void VPNModel::setIp(QString value) { publish(ip_, std::move(value), &VPNModel::ipChanged); }
void VPNModel::setIpv6(QString value) { publish(ipv6_, std::move(value), &VPNModel::ipv6Changed); }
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
void VPNModel::setExtState(SysExtActivator::State value) {
    publish(extState_, std::move(value), &VPNModel::extStateChanged);
}

} // namespace tavro::app

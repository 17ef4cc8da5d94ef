#pragma once

// VPNModel is the application's one observable model: the views render its
// published fields and call its operations. Every published field is a
// property whose change signal is emitted on every assignment, also when
// the new value equals the old one (the language and theme observers run
// on every assignment as well).
//
// The model borrows its settings store, keychain, tunnel manager, service
// installer, timers and file dialogs; all must outlive it. It owns the
// service activator and the updater. It reads the store once, while it is
// constructed, and afterwards only writes to it. Main thread only; no
// operation blocks on the network. Passwords live in the keychain, in the
// model's memory and in the saved tunnel configurations (where the tunnel
// reads them), never in the store.
//
// Asynchronous operations take a completion that runs on a later turn of
// the main thread, and only while the model exists: a model destroyed
// meanwhile ends them silently.

#include "App/AppIdentity.h"
#include "App/FileDialogs.h"
#include "App/Keychain.h"
#include "App/Profile.h"
#include "App/StatusWords.h"
#include "App/Strings.h"
#include "App/SysExtActivator.h"
#include "App/Theme.h"
#include "App/Timers.h"
#include "App/TunnelConfigs.h"
#include "App/Updater.h"
#include "Shared/AppGroup.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QDateTime>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QSettings;

namespace tavro::app {

class Keychain;
class ServiceInstaller;
class TunnelManager;

// Sample is one point of the traffic history.
struct Sample {
    QUuid id = QUuid::createUuid();
    double down = 0; // bytes per second
    double up = 0;   // bytes per second
    bool operator==(const Sample&) const = default;
};

// Profile id to status word.
using StatusTable = QHash<QString, QString>;

class VPNModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<tavro::app::Profile> profiles READ profiles WRITE setProfiles NOTIFY profilesChanged)
    Q_PROPERTY(QString activeId READ activeId WRITE setActiveId NOTIFY activeIdChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxyPasswordChanged)
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(QString ip READ ip WRITE setIp NOTIFY ipChanged)
    // The tunnel device's IPv6 address; "" when the tunnel carries no IPv6.
    Q_PROPERTY(QString ipv6 READ ipv6 WRITE setIpv6 NOTIFY ipv6Changed)
    Q_PROPERTY(QString ifname READ ifname WRITE setIfname NOTIFY ifnameChanged)
    Q_PROPERTY(QString dns READ dns WRITE setDns NOTIFY dnsChanged)
    Q_PROPERTY(QString uptime READ uptime WRITE setUptime NOTIFY uptimeChanged)
    Q_PROPERTY(QString sent READ sent WRITE setSent NOTIFY sentChanged)
    Q_PROPERTY(QString received READ received WRITE setReceived NOTIFY receivedChanged)
    Q_PROPERTY(double downRate READ downRate WRITE setDownRate NOTIFY downRateChanged)
    Q_PROPERTY(double upRate READ upRate WRITE setUpRate NOTIFY upRateChanged)
    Q_PROPERTY(QList<tavro::app::Sample> samples READ samples WRITE setSamples NOTIFY samplesChanged)
    Q_PROPERTY(QString log READ log WRITE setLog NOTIFY logChanged)
    Q_PROPERTY(QString toast READ toast WRITE setToast NOTIFY toastChanged)
    Q_PROPERTY(bool autoReconnect READ autoReconnect WRITE setAutoReconnect NOTIFY autoReconnectChanged)
    Q_PROPERTY(tavro::app::Lang lang READ lang WRITE setLang NOTIFY langChanged)
    Q_PROPERTY(tavro::app::Theme theme READ theme WRITE setTheme NOTIFY themeChanged)
    Q_PROPERTY(tavro::app::StatusTable profStatus READ profStatus WRITE setProfStatus NOTIFY profStatusChanged)
    Q_PROPERTY(bool showImport READ showImport WRITE setShowImport NOTIFY showImportChanged)
    Q_PROPERTY(QString impName READ impName WRITE setImpName NOTIFY impNameChanged)
    Q_PROPERTY(QString impServer READ impServer WRITE setImpServer NOTIFY impServerChanged)
    Q_PROPERTY(QString impPort READ impPort WRITE setImpPort NOTIFY impPortChanged)
    Q_PROPERTY(QString impRoutes READ impRoutes WRITE setImpRoutes NOTIFY impRoutesChanged)
    Q_PROPERTY(QString impDomain READ impDomain WRITE setImpDomain NOTIFY impDomainChanged)
    Q_PROPERTY(QString impUser READ impUser WRITE setImpUser NOTIFY impUserChanged)
    Q_PROPERTY(QString impPass READ impPass WRITE setImpPass NOTIFY impPassChanged)
    Q_PROPERTY(bool impInsecure READ impInsecure WRITE setImpInsecure NOTIFY impInsecureChanged)
    Q_PROPERTY(QString impCA READ impCA WRITE setImpCA NOTIFY impCAChanged)
    Q_PROPERTY(QString impFile READ impFile WRITE setImpFile NOTIFY impFileChanged)
    Q_PROPERTY(tavro::app::SysExtActivator::State extState READ extState WRITE setExtState NOTIFY extStateChanged)

public:
    // Reads the whole store (loadProfiles): profiles, active profile,
    // auto-reconnect, language and theme (both written back at once), and
    // the active profile's password from the keychain. Settings the
    // sandboxed build of application `bundleId` left behind are copied in
    // first, unless the store already holds profiles; an empty `bundleId`
    // migrates nothing. Unreadable settings take their defaults silently.
    //
    // Then the launch runs on a later turn of the main thread: the saved
    // tunnel configurations are loaded from `tunnels` (and brought in line
    // with the profiles 3 seconds later), the tunnels live at that moment
    // are remembered for a restart after a service replacement, the
    // activator checks the tunnel service (installing it through
    // `installer` when it is missing or another build) and the updater
    // starts. From construction on, poll runs every second.
    VPNModel(QSettings& store, Keychain& keychain, TunnelManager& tunnels, ServiceInstaller& installer,
             Timers& timers, FileDialogs& dialogs, QString bundleId = appId(), QObject* parent = nullptr);
    // As above, with file dialogs that the user always cancels.
    VPNModel(QSettings& store, Keychain& keychain, TunnelManager& tunnels, ServiceInstaller& installer,
             Timers& timers, QString bundleId = appId(), QObject* parent = nullptr);
    // A model without the tunnel service: every operation on tunnels fails
    // with "The tunnel service is not available", the service cannot be
    // installed, delays run on Qt's timers and file dialogs are cancelled.
    VPNModel(QSettings& store, Keychain& keychain, QString bundleId = appId(), QObject* parent = nullptr);
    ~VPNModel() override;

    // persist writes "profiles", "activeId" and "auto" (never "lang",
    // "theme" or a password) and flushes the store; write errors are
    // swallowed. Call it after every change of those three fields.
    void persist();

    // status is the profile's status word; "disconnected" without an entry.
    QString status(const QString& id) const;

    // cachedPassword is the profile's password from the model's cache, else
    // from the keychain, whose answer is cached, also when it is empty.
    QString cachedPassword(const QString& id);
    // The profile's proxy password, the same way (its own keychain item);
    // empty without asking the keychain when the profile has no proxy user.
    QString cachedProxyPassword(const QString& id);
    // What keeps the active profile's proxy from being used, with the typed
    // proxy password or else the stored one (proxyProblem); nothing when it
    // is fine.
    std::optional<QString> activeProxyProblem();

    // toastMsg shows `message` as the toast for 2.4 seconds; a newer toast
    // replaces it at once and is not cleared by the older one's timer.
    void toastMsg(const QString& message);

    // ---- commands on the active profile

    // connect starts the active profile's tunnel: refused with a toast while
    // an update is required, or (switching to the settings tab) while its
    // server, user or the password field is empty. Otherwise the password
    // goes to the keychain and the cache, the profile turns "connecting"
    // with an empty log, and on a later turn its configuration is saved
    // (ensureConfig) and its tunnel started, with the profile and password
    // as they were at the call. A failed save or start turns it "error"; a
    // failed start shows the failure as the toast.
    void connect();
    // disconnect counts the active profile as stopped by the user; if it has
    // a configuration it turns "disconnecting", the log notes it, and on a
    // later turn on-demand is switched off and saved (a failed save is
    // ignored) and the tunnel stopped.
    void disconnect();
    // setAuto sets and persists the auto-reconnect switch and rewrites and
    // saves, on later turns, the configurations of tunnels that are not
    // live; live ones take it when next rebuilt. Save failures are ignored.
    void setAuto(bool on);
    // note appends "HH:mm:ss message" (local time) as one line to the
    // profile's log, mirrored into `log` for the active profile.
    void note(const QString& id, const QString& message);
    // failedToStart tells, in the toast and the profile's log, why a start
    // of the profile's tunnel failed.
    void failedToStart(const QString& id, const std::string& reason);

    // The log of every profile that has one, by id.
    const QHash<QString, QString>& logs() const { return logs_; }
    // Profiles whose tunnel the user stopped and has not started since.
    const QSet<QString>& stoppedByUser() const { return stoppedByUser_; }
    // Profiles whose tunnels were live at launch, to be restarted after the
    // service is replaced.
    const QSet<QString>& resumeAfterExt() const { return resumeAfterExt_; }

    SysExtActivator& activator() { return activator_; }
    // Whether a typed password is kept beyond this run (a secret store
    // answers); either way connecting uses it for this run.
    bool passwordsRemembered();
    Updater& updater() { return updater_; }

    // ---- status intake

    // applyStatus takes one status record of a tunnel: its state word (one
    // of the five; anything else is ignored) goes into profStatus under the
    // record's profile, or the active one when it names none. A record of
    // the active profile also sets state, address, interface, DNS, byte
    // totals, rates and history (the tunnel's own history when it sends two
    // of equal length, else rates computed from the previous record while
    // connected, at most 40 samples), uptime and, when it carries one, the
    // log (its last 500 lines, also kept as the profile's log).
    void applyStatus(const TunnelStatus& record);

    // human formats a byte count: "512 B", "1.5 KB", "12.0 MB", up to TB.
    static QString human(double bytes);
    // rateStr is human followed by "/s".
    static QString rateStr(double bytesPerSecond);

    // The last record received per profile, while its tunnel is live.
    const QHash<QString, TunnelStatus>& statusCache() const { return statusCache_; }

    // ---- status presentation, computed afresh on every read

    // ConnectPhase is the progress of a connection attempt as the last line
    // of the active profile's log tells it.
    struct ConnectPhase {
        QString label;        // caption of the current step, translated
        int done = 0;         // completed steps, 0 to 4
        bool waiting = false; // nothing progresses: disconnecting, no network or a pause
        int waitLeft = 0;     // seconds left of a pause before the next attempt
        double waitFrac = 0;  // share of that pause still to run, 1 down to 0
        bool operator==(const ConnectPhase&) const = default;
    };

    // The pause countdown reads the time at the start of the line as local
    // time today and measures it against the timers' clock.
    ConnectPhase connectPhase() const;
    // Caption and palette colour of the active profile's status.
    QString activeStatusText() const;
    // The caption of profile `id`'s status.
    QString statusTextOf(const QString& id) const;
    DynamicColor activeStatusColor() const;
    // The profile with the active id, else the first, else a fresh default
    // one (with a new id on every read).
    Profile active() const { return activeProfile(); }
    // Position of the active profile in profiles; 0 when none has its id.
    qsizetype activeIndex() const;
    bool anyConnected() const;
    bool activeConnected() const;
    // Connected, connecting or disconnecting: a stop applies.
    bool activeStoppable() const;
    // Connecting or disconnecting: the progress display shows.
    bool activeConnecting() const;

    // ---- tunnel configurations, one per profile that has one

    using ConfigDone = std::function<void(std::shared_ptr<TunnelConfig>)>;

    // The number of extension slots of this build.
    static constexpr int slotCount = 1;

    // Profile id to the profile's configuration; filled by loadManagers and
    // ensureConfig.
    const TunnelConfigTable& managers() const { return managers_; }
    // The provider bundle identifiers a configuration may name: the
    // application id (or, when it is empty, the release build's) + ".Tunnel".
    const QStringList& tunnelSlots() const { return tunnelSlots_; }

    static bool isLive(const TunnelConfig& config) { return isLiveStatus(config.status); }

    // configure fills `config` in memory from `profile` and `password`: the
    // slot, the server address, the provider dictionary (with
    // "updateRequired" while an update is required), the profile's name as
    // description, enabled, on-demand off and no on-demand rules. Nothing is
    // saved.
    void configure(TunnelConfig& config, const Profile& profile, const QString& password);

    // ensureConfig configures the profile's configuration (creating it and
    // entering it in managers() before anything else happens), saves it and
    // reads it back. `done` gets the configuration, or null after a failed
    // save or reload, whose reason has then been shown as the toast. A
    // configuration whose save failed stays in managers() and is reused by
    // the next call.
    void ensureConfig(const Profile& profile, const QString& password, ConfigDone done = {});

    // loadManagers replaces managers() with the saved configurations that
    // name a profile (the later of two naming the same profile wins; a
    // failed load gives an empty table), then runs syncConfigs 3 seconds
    // later; `done` runs after that sync.
    void loadManagers(std::function<void()> done = {});

    // syncConfigs rebuilds, profile by profile in list order, the
    // configuration of every tunnel that is down (its status, asked afresh,
    // is disconnected), keeping the password saved in it, and saves the
    // ones whose slot, dictionary (compared value by value, types included)
    // or description changed. Save failures are left for the next sync.
    // Live tunnels, configurations of other states and configurations
    // without a profile are not touched.
    void syncConfigs(std::function<void()> done = {});

    // refreshStatus asks the tunnel manager for the tunnel's status and
    // stores it in `config` (an unsaved configuration is invalid, 0; a
    // failed answer keeps the last known number); `done` gets the number.
    void refreshStatus(const std::shared_ptr<TunnelConfig>& config, std::function<void(int)> done = {});

    // ---- profile editing and the log panel's commands
    //
    // Edits through the field and login bindings change `profiles` in
    // memory only; they are stored at the next persist and reach the tunnel
    // configuration at the next saveActive or connect.

    // selectProfile makes `id` active: its password (cache, else keychain),
    // its log, a cleared live display refilled from its last status record,
    // then persist.
    void selectProfile(const QString& id);
    // newProfile appends "Profile N" (translated; N the new count) with
    // default fields, makes it active with an empty password, shows the
    // settings tab and persists. No keychain item, no configuration yet.
    void newProfile();
    // saveActive refuses a proxy that cannot be used with its reason as the
    // toast. Otherwise it stores a non-empty password field in the keychain
    // and the cache (an empty one keeps both as they are), the proxy
    // password likewise (and deletes it when the profile has no proxy
    // user any more), persists, shows "Profile
    // saved" and, on a later turn, saves the configuration (ensureConfig).
    void saveActive();
    // deleteProfile removes the profile, its configuration (stopping a live
    // tunnel first; a failed removal is ignored), its two keychain items
    // (password and proxy password), cached passwords and status; the first remaining profile becomes active when
    // it was the active one. Persists and shows "Profile deleted".
    void deleteProfile(QString id); // a copy: the id may lie in the list it replaces

    // A text field of the active profile; writing to it changes the entry
    // at activeIndex, and nothing when there is no profile.
    QString field(QString Profile::*member) const { return active().*member; }
    void setField(QString Profile::*member, const QString& value);
    // A Boolean field of the active profile, as setField.
    bool flag(bool Profile::*member) const { return active().*member; }
    void setFlag(bool Profile::*member, bool on);
    // The active profile's login as one text, "domain\user" (login), and
    // written back split into domain and user (setLogin).
    QString login() const;
    void setLogin(const QString& text);

    // joinLogin is "domain\user", or the user alone without a domain.
    static QString joinLogin(const QString& domain, const QString& user);
    // splitLogin reads "/" as "\" and splits at the first "\" into
    // (domain, user); without one the domain is empty.
    static std::pair<QString, QString> splitLogin(const QString& text);

    // certMode is how the active profile checks the server's certificate:
    // 0 the system's roots, 1 its own CA, 2 not at all.
    int certMode() const;
    // setCertMode(1) asks for a CA file (pickCA); 0 and 2 drop the CA and
    // set or clear insecure checking. Nothing is saved.
    void setCertMode(int mode);
    // pickCA asks for a CA certificate file and puts every certificate in
    // it into the profile at `index`, checking on; a file without one
    // changes nothing and says so. Cancelling does nothing. Not saved.
    void pickCA(qsizetype index);

    // clearLog empties the active profile's log here and, when its tunnel
    // runs, in the tunnel too (a failed send is ignored).
    void clearLog();
    // exportLog asks where to save the log as it is now and writes it there
    // as UTF-8, replacing any file atomically: "Log saved", or the reason
    // the file could not be written. Cancelling does nothing.
    void exportLog();
    // The name exportLog suggests for the local time `now`.
    static QString logFileName(const QDateTime& now);

    // ---- import of a configuration file

    // importFile asks for a file and, when one is chosen, parseImport.
    void importFile();
    // parseImport reads the file at `path` into the pending import and
    // shows the review sheet. An unreadable file says so and leaves the
    // pending import as it was; a file of no known form says so and
    // leaves it reset, with only impFile set.
    void parseImport(const QString& path);
    // confirmImport creates, activates and persists the reviewed profile
    // (routes "0.0.0.0/0" when none were given), keeps a non-empty impPass
    // in the keychain, and a non-empty impProxyPass with a proxy user as
    // its proxy password, hides the sheet and shows the settings tab. A
    // proxy the tunnel would refuse keeps the sheet, its reason the toast.
    void confirmImport();
    // The pending import's login as one text, like login.
    QString impLogin() const { return joinLogin(impDomain_, impUser_); }
    void setImpLogin(const QString& text);
    // The pending import's fields the sheet does not show.
    const QString& impDns() const { return impDns_; }
    const QString& impHoldtime() const { return impHoldtime_; }
    const QString& impMtu() const { return impMtu_; }
    // The import sheet's edits of the three (each import sets all three).
    void setImpDns(QString value) { impDns_ = std::move(value); }
    void setImpHoldtime(QString value) { impHoldtime_ = std::move(value); }
    void setImpMtu(QString value) { impMtu_ = std::move(value); }
    // The proxy the user adds in the sheet: the file formats carry none, so
    // every import starts without one.
    const QString& impProxyHost() const { return impProxyHost_; }
    const QString& impProxyPort() const { return impProxyPort_; }
    const QString& impProxyUser() const { return impProxyUser_; }
    const QString& impProxyPass() const { return impProxyPass_; }
    void setImpProxyHost(QString value) { impProxyHost_ = std::move(value); }
    void setImpProxyPort(QString value) { impProxyPort_ = std::move(value); }
    void setImpProxyUser(QString value) { impProxyUser_ = std::move(value); }
    void setImpProxyPass(QString value) { impProxyPass_ = std::move(value); }
    // The pending import as the profile it would make, for its checks.
    Profile impProfile() const;

    // While the updater requires an update, every configuration built
    // carries "updateRequired" = true and the tunnel refuses to start. A
    // change of the updater's verdict starts syncConfigs on a later turn,
    // which carries it into the saved configurations of tunnels that are
    // down.

    const QList<Profile>& profiles() const { return profiles_; }
    const QString& activeId() const { return activeId_; }
    const QString& password() const { return password_; }
    const QString& proxyPassword() const { return proxyPassword_; }
    const QString& tab() const { return tab_; }
    const QString& state() const { return state_; }
    const QString& ip() const { return ip_; }
    const QString& ipv6() const { return ipv6_; }
    const QString& ifname() const { return ifname_; }
    const QString& dns() const { return dns_; }
    const QString& uptime() const { return uptime_; }
    const QString& sent() const { return sent_; }
    const QString& received() const { return received_; }
    double downRate() const { return downRate_; }
    double upRate() const { return upRate_; }
    const QList<Sample>& samples() const { return samples_; }
    const QString& log() const { return log_; }
    const QString& toast() const { return toast_; }
    bool autoReconnect() const { return autoReconnect_; }
    Lang lang() const { return lang_; }
    Theme theme() const { return theme_; }
    const StatusTable& profStatus() const { return profStatus_; }
    bool showImport() const { return showImport_; }
    const QString& impName() const { return impName_; }
    const QString& impServer() const { return impServer_; }
    const QString& impPort() const { return impPort_; }
    const QString& impRoutes() const { return impRoutes_; }
    const QString& impDomain() const { return impDomain_; }
    const QString& impUser() const { return impUser_; }
    const QString& impPass() const { return impPass_; }
    bool impInsecure() const { return impInsecure_; }
    const QString& impCA() const { return impCA_; }
    const QString& impFile() const { return impFile_; }
    const SysExtActivator::State& extState() const { return extState_; }

    void setProfiles(QList<Profile> value);
    void setActiveId(QString value);
    void setPassword(QString value);
    void setProxyPassword(QString value);
    void setTab(QString value);
    void setState(QString value);
    void setIp(QString value);
    void setIpv6(QString value);
    void setIfname(QString value);
    void setDns(QString value);
    void setUptime(QString value);
    void setSent(QString value);
    void setReceived(QString value);
    void setDownRate(double value);
    void setUpRate(double value);
    void setSamples(QList<Sample> value);
    void setLog(QString value);
    void setToast(QString value);
    void setAutoReconnect(bool value);
    // Also sets the process's interface language and writes "lang".
    void setLang(Lang value);
    // Also applies the theme and writes "theme".
    void setTheme(Theme value);
    void setProfStatus(StatusTable value);
    void setShowImport(bool value);
    void setImpName(QString value);
    void setImpServer(QString value);
    void setImpPort(QString value);
    void setImpRoutes(QString value);
    void setImpDomain(QString value);
    void setImpUser(QString value);
    void setImpPass(QString value);
    void setImpInsecure(bool value);
    void setImpCA(QString value);
    void setImpFile(QString value);
    void setExtState(SysExtActivator::State value);

signals:
    void profilesChanged();
    void activeIdChanged();
    void passwordChanged();
    void proxyPasswordChanged();
    void tabChanged();
    void stateChanged();
    void ipChanged();
    void ipv6Changed();
    void ifnameChanged();
    void dnsChanged();
    void uptimeChanged();
    void sentChanged();
    void receivedChanged();
    void downRateChanged();
    void upRateChanged();
    void samplesChanged();
    void logChanged();
    void toastChanged();
    void autoReconnectChanged();
    void langChanged();
    void themeChanged();
    void profStatusChanged();
    void showImportChanged();
    void impNameChanged();
    void impServerChanged();
    void impPortChanged();
    void impRoutesChanged();
    void impDomainChanged();
    void impUserChanged();
    void impPassChanged();
    void impInsecureChanged();
    void impCAChanged();
    void impFileChanged();
    void extStateChanged();

private:
    // keepProxyPassword stores a typed proxy password of the active profile
    // (keychain and cache), or deletes the stored one when the profile has
    // no proxy user.
    void keepProxyPassword();
    void construct();
    void launch();
    void launchLoaded();
    // loadManagers, telling `loaded` as soon as the table is filled and
    // `synced` after the sync.
    void loadManagersThen(std::function<void()> loaded, std::function<void()> synced);
    // The status intake of every tunnel, once a second: the platform
    // statuses are asked for (never again while a question is unanswered),
    // and takeStatuses runs when this round's answers are in.
    void poll();
    void takeStatuses();
    void mapPlatformStatuses();
    void resumeAfterUpdate();
    void syncIfConfigsLackUpdateGate();
    void requestRecords();
    void requestRecord(const QString& id, const std::string& configId, const char* message);
    void writeEndLines();
    void clearActiveTraffic();
    void takeRates(const TunnelStatus& record, const QDateTime& now);
    void takeUptime(const TunnelStatus& record, const QDateTime& now);
    void setProfileStatus(const QString& id, const QString& word);
    void startTunnel(const Profile& profile, const QString& password);
    void stopTunnel(const std::shared_ptr<TunnelConfig>& config);
    void reconfigure(const Profile& profile, const QString& password, const std::shared_ptr<TunnelConfig>& config);
    void loadProfiles();
    // The pending import back to its values before any file, with
    // impFile `file`.
    void resetImport(const QString& file);
    // Drops the profile's configuration: on-demand off in memory, a live
    // tunnel stopped, the saved configuration removed on a later turn.
    void dropConfig(const QString& id);
    void migrateFromSandbox();
    bool storeHoldsProfiles() const;
    const Profile* profileById(const QString& id) const;
    // The profile with the active id, else the first, else a fresh one.
    Profile activeProfile() const;

    // One step of syncConfigs: the profiles of `ids` from `index` on.
    void syncFrom(QStringList ids, qsizetype index, std::function<void()> done);
    void syncOne(QStringList ids, qsizetype index, std::function<void()> done,
                 std::shared_ptr<TunnelConfig> config);

    template <class T>
    void publish(T& field, T value, void (VPNModel::*changed)());

    QSettings& store_;
    Keychain& keychain_;
    const QString bundleId_;
    // Stand-ins owned by a model made without a tunnel manager or timers.
    std::unique_ptr<TunnelManager> ownTunnels_;
    std::unique_ptr<ServiceInstaller> ownInstaller_;
    std::unique_ptr<Timers> ownTimers_;
    std::unique_ptr<FileDialogs> ownDialogs_;
    TunnelManager& tunnels_;
    ServiceInstaller& installer_;
    Timers& timers_;
    FileDialogs& dialogs_;

    // Published, in the order the views know them.
    QList<Profile> profiles_;
    QString activeId_;
    QString password_;
    QString proxyPassword_;
    QString tab_ = QStringLiteral("overview");
    QString state_ = kDisconnected;
    QString ip_ = QStringLiteral("\u2014");
    QString ipv6_;
    QString ifname_ = QStringLiteral("\u2014");
    QString dns_ = QStringLiteral("\u2014");
    QString uptime_ = QStringLiteral("\u2014");
    QString sent_ = QStringLiteral("\u2014");
    QString received_ = QStringLiteral("\u2014");
    double downRate_ = 0;
    double upRate_ = 0;
    QList<Sample> samples_;
    QString log_;
    QString toast_;
    bool autoReconnect_ = true;
    Lang lang_ = Lang::en;
    Theme theme_ = Theme::automatic;
    StatusTable profStatus_;
    bool showImport_ = false;
    QString impName_;
    QString impServer_;
    QString impPort_ = QStringLiteral("443");
    QString impRoutes_;
    QString impDomain_;
    QString impUser_;
    QString impPass_;
    bool impInsecure_ = false;
    QString impCA_;
    QString impFile_;

    // Private state, by profile id where keyed.
    QHash<QString, QString> logs_;
    QSet<QString> seenUp_; // seen connecting or connected since the last stop
    // The pending import's fields the review sheet does not show.
    QString impDns_;
    QString impHoldtime_;
    QString impMtu_;
    QString impProxyHost_;
    QString impProxyPort_;
    QString impProxyUser_;
    QString impProxyPass_;
    TunnelConfigTable managers_;
    // An entry, once present, is trusted over the keychain for the rest of
    // the process.
    QHash<QString, QString> pwCache_;
    const QStringList tunnelSlots_;
    SysExtActivator::State extState_;
    SysExtActivator activator_;
    Updater updater_;
    QSet<QString> resumeAfterExt_;
    std::optional<QDateTime> extReadyAt_; // the replaced service first seen ready
    // The previous status's byte counters and time, for the rates.
    std::optional<double> prevIn_;
    std::optional<double> prevOut_;
    std::optional<QDateTime> prevT_;
    QHash<QString, TunnelStatus> statusCache_; // the last status received
    // Profiles whose platform status, or status record, was asked for and
    // has not come back yet.
    QSet<QString> statusAsked_;
    QSet<QString> recordAsked_;
    // Counts clearLog calls: a record asked for before the latest one
    // carries lines the user has cleared.
    quint64 logClears_ = 0;
    // Profiles whose connect has not had the start's answer yet: until then
    // the platform's statuses predate the start and the poll leaves the
    // command's word alone.
    QSet<QString> starting_;
    QSet<QString> stoppedByUser_;
    bool syncing_ = false; // a sync started by the poll is running
};

} // namespace tavro::app

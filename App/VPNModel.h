#pragma once

// VPNModel is the application's one observable model: the views render its
// published fields and call its operations. Every published field is a
// property whose change signal is emitted on every assignment, also when
// the new value equals the old one (the language and theme observers run
// on every assignment as well).
//
// The model borrows its settings store and keychain; both must outlive it.
// It reads the store once, while it is constructed, and afterwards only
// writes to it. Main thread only; no operation blocks on the network.
// Passwords live in the keychain and in the model's memory, never in the
// store.

#include "App/AppIdentity.h"
#include "App/Profile.h"
#include "App/Strings.h"
#include "App/Theme.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

class QSettings;

namespace tavro::app {

class Keychain;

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
    Q_PROPERTY(QString tab READ tab WRITE setTab NOTIFY tabChanged)
    Q_PROPERTY(QString state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(QString ip READ ip WRITE setIp NOTIFY ipChanged)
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
    // extState, the mirror of the extension activator's state, comes with
    // the activator.

public:
    // Reads the whole store (loadProfiles): profiles, active profile,
    // auto-reconnect, language and theme (both written back at once), and
    // the active profile's password from the keychain. Settings the
    // sandboxed build of application `bundleId` left behind are copied in
    // first, unless the store already holds profiles; an empty `bundleId`
    // migrates nothing. Unreadable settings take their defaults silently.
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

    const QList<Profile>& profiles() const { return profiles_; }
    const QString& activeId() const { return activeId_; }
    const QString& password() const { return password_; }
    const QString& tab() const { return tab_; }
    const QString& state() const { return state_; }
    const QString& ip() const { return ip_; }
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

    void setProfiles(QList<Profile> value);
    void setActiveId(QString value);
    void setPassword(QString value);
    void setTab(QString value);
    void setState(QString value);
    void setIp(QString value);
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

signals:
    void profilesChanged();
    void activeIdChanged();
    void passwordChanged();
    void tabChanged();
    void stateChanged();
    void ipChanged();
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

private:
    void loadProfiles();
    void migrateFromSandbox();
    bool storeHoldsProfiles() const;

    template <class T>
    void publish(T& field, T value, void (VPNModel::*changed)());

    QSettings& store_;
    Keychain& keychain_;
    const QString bundleId_;

    // Published, in the order the views know them.
    QList<Profile> profiles_;
    QString activeId_;
    QString password_;
    QString tab_ = QStringLiteral("overview");
    QString state_ = QStringLiteral("disconnected");
    QString ip_ = QStringLiteral("\u2014");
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

    // Private state. Passwords by profile id; an entry, once present, is
    // trusted over the keychain for the rest of the process.
    QHash<QString, QString> pwCache_;

    // Still to come with their operations: the per-profile logs and the
    // profiles seen up (status intake), the import fields the review sheet
    // does not show, the tunnel configurations and their slots, the
    // activator and updater, the poll timer with the previous counters, the
    // status cache, the profiles stopped by the user and the sync flag.
};

} // namespace tavro::app

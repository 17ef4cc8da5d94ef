#pragma once

// Updater is the application's one updater, owned by the model. It fetches
// the update feed (a small JSON document over HTTPS) at start, every six
// hours and on request, and publishes whether a newer build is offered
// (`state`, `feed`), whether the running build may still connect
// (`required`) and the release notes in the interface language. install()
// downloads the offered archive, checks it against the feed's SHA-256,
// unpacks it, checks the new bundle's signature, identity and build, and
// hands the swap to a shell script that waits for this process to end,
// replaces the bundle on disk and starts the new copy; then the
// application quits. Where dpkg installed the application, no file is
// swapped: the feed's signed packages go to the system's package manager
// through a privileged installer (sstp-tavro-install-update, one
// administrator's approval), and the build's own values stand in for the
// Info.json that packages do not ship.
//
// A build given none of the maker's values (feed host, team, key) has its
// updater switched off: it never makes a request, and a manual check says
// updates are not set up for this build.
//
// What comes from outside is bounded: the feed to 64 KiB, the archive to
// the build's TAVRO_UPDATE_ARCHIVE_LIMIT_MIB (256 MiB by default), what it
// unpacks to to four times that, and its entries to 20,000; the archive's
// address must be https, for the download and for the browser alike.
//
// Main thread only, apart from prepare() and verifySignature(), which run
// on a worker thread during an install and touch only values fixed at
// construction. Handlers and `then` actions are called on the main thread.
// The downloaded code is never run before its signature has been checked.

#include "App/Bundle.h"
#include "App/Timers.h"
#include "App/UpdateSeams.h"

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

class QNetworkAccessManager;
class QNetworkRequest;

namespace tavro::app {

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool required READ required NOTIFY requiredChanged)
public:
    // Where the update of the current feed stands.
    struct State {
        enum class Kind { failed, idle, available, downloading };
        Kind kind = Kind::idle;
        QString reason; // `failed` only: why, ready to show

        static State failed(QString reason) { return {Kind::failed, std::move(reason)}; }
        bool operator==(const State&) const = default;
    };

    // A Debian package of the build, offered beside the archive for
    // installs that dpkg owns: "packages" in the feed.
    struct Package {
        QString name;         // sstp-tavro or sstp-tavro-direct
        QUrl url;             // https
        QString sha256;       // of the .deb, 64 hex digits, either case
        QByteArray signature; // the maker's Ed25519 signature of the .deb, 64 bytes
        bool operator==(const Package&) const = default;
    };
    static constexpr qsizetype kMaxPackages = 2;

    // The feed document. Keys other than these are ignored.
    struct Feed {
        QString version;
        std::int64_t build = 0;
        QUrl url;       // the archive, a zip of the bundle
        QString sha256; // of the archive, hex, either case
        std::optional<QHash<QString, QString>> notes; // by language code
        std::optional<std::int64_t> minBuild;         // the oldest build that may connect
        QList<Package> packages;                      // empty when none is offered

        // decode reads a feed document; nothing when it is not a JSON
        // object, lacks "version", "build", "url" or "sha256", or holds a
        // value of the wrong type under a known key. "packages" is an array
        // of at most two objects, each with a known package "name" (no name
        // twice), an https "url", a "sha256" of 64 hex digits and a base64
        // "signature" of 64 bytes.
        static std::optional<Feed> decode(const QByteArray& json);
        bool operator==(const Feed&) const = default;
    };

    // Why an install failed. `msg` is the English text, translated when
    // shown unless it is the system's own description; a pattern's "%@"
    // takes `argument`; a signature failure adds its status.
    struct UpdateError {
        QString msg;
        bool translate = true;
        std::optional<int> status;
        QString argument;
        // The text for the `failed` state; main thread (it reads the
        // interface language).
        QString description() const;
    };

    // The most an install takes from outside, in bytes and entries.
    struct Limits {
        std::int64_t archiveBytes = 0;  // the download
        std::int64_t unpackedBytes = 0; // the files it unpacks to, added up
        std::int64_t entries = 0;       // its files, folders and links
    };

    // Everything the updater takes from outside, each defaulting to the
    // build's settings and the desktop's services. Pointers are borrowed
    // and must outlive the updater; null ones use the updater's own. An
    // empty feed URL, team or key switches the updater off.
    struct Setup {
        QUrl feedURL = defaultFeedURL();
        QString bundle = runningBundlePath();
        QString executable = runningExecutableInBundle(); // inside `bundle`
        QString teamID = defaultTeamID();
        QByteArray makerKey = defaultMakerKey(); // Ed25519 public key, base64
        Limits limits = defaultLimits();
        QString tempDir = QDir::tempPath();
        QList<QSslCertificate> extraCAs; // trusted beside the system's
        Timers* timers = nullptr;
        UrlOpener* browser = nullptr;
        DetachedLauncher* launcher = nullptr;
        // A package install: the executable under `systemPrefix` and
        // listed by dpkg in `dpkgInfo`. The build's own values stand in
        // for the Info.json that packages do not ship.
        QString systemPrefix = QStringLiteral("/usr");
        QString dpkgInfo = QStringLiteral("/var/lib/dpkg/info");
        BundleInfo builtInfo = builtBundleInfo();
        PackageInstaller* packages = nullptr; // sstp-tavro-install-update through pkexec when null
        std::function<void()> quit; // asks the application to end; QCoreApplication::quit when unset
    };

    // The build settings: the feed at https://<TAVRO_UPDATE_HOST>/linux/update.json,
    // the maker's team identifier and public key; each empty in a build
    // given none of them. The archive's limit from the build, the rest
    // from it.
    static QUrl defaultFeedURL();
    static QString defaultTeamID();
    static QByteArray defaultMakerKey();
    static Limits defaultLimits();
    // The identifier, version and build this program was built with.
    static BundleInfo builtBundleInfo();

    // The privileged installer of a package install's updates.
    static constexpr char kUpdateHelper[] = "/usr/libexec/sstp-tavro/sstp-tavro-install-update";
    // The framing it reads on its standard input: the header, then for
    // each package its entry line and its bytes.
    static QByteArray frameHeader(qsizetype count);
    static QByteArray frameEntry(const QByteArray& package, const QByteArray& signature);

    // packageManaged answers whether `executable` (its real path) lies
    // under `prefix` and dpkg lists it as sstp-tavro-direct's in
    // `dpkgInfo`: then dpkg owns the files, and an update goes through it.
    static bool packageManaged(const QString& executable, const QString& prefix, const QString& dpkgInfo);
    // Whether this copy is a package install (fixed at construction).
    bool packaged() const { return packaged_; }

    static constexpr qsizetype kFeedLimit = 64 * 1024;
    static constexpr std::int64_t kEntryLimit = 20'000;
    static constexpr std::int64_t kUnpackedPerArchiveByte = 4;

    static constexpr std::chrono::seconds kCheckInterval{21600};
    static constexpr std::chrono::seconds kRequestTimeout{20};
    static constexpr std::chrono::milliseconds kQuitDelay{500};

    explicit Updater(QObject* parent = nullptr);
    explicit Updater(Setup setup, QObject* parent = nullptr);
    ~Updater() override;

    // Told of every change of `required`, with the new value.
    std::function<void(bool)> onRequiredChange;
    // Shows a transient message (the model's toast).
    std::function<void(const QString&)> onToast;

    // Whether this updater has a feed, a team and a key to check against;
    // without them it does nothing.
    bool enabled() const;

    const State& state() const { return state_; }
    // The last feed that offered a newer build.
    const std::optional<Feed>& feed() const { return feed_; }
    // The running build may no longer connect; false until a check knows better.
    bool required() const { return required_; }
    // The user dismissed the banner.
    bool hidden() const { return hidden_; }
    bool showBanner() const { return !hidden_ && state_.kind != State::Kind::idle; }
    // The feed's note in the interface language, else in English, else empty.
    QString notes() const;
    // The running bundle's build, 0 when missing or not a number.
    std::int64_t currentBuild() const { return buildNumber(info_.build); }
    // E.g. "1.4.27"; "?" stands for a missing short version.
    QString currentVersion() const { return versionText(info_); }

    // start checks now and every six hours from then on, when enabled; the
    // owner calls it once, after setting the handlers.
    void start();
    bool started() const { return started_; }

    // check fetches the feed and updates the published fields; a manual
    // check brings a dismissed banner back and tells its outcome through
    // onToast unless it offers a newer build. `then` runs at the end of
    // every check, successful or not. Switched off, it asks nobody: a
    // manual check says updates are not set up, and `then` runs at once.
    void check(bool manual, std::function<void()> then = {});

    // later hides the banner until the next manual check, unless an update
    // is required.
    void later();

    // install starts an install of the offered build, unless none is
    // offered or one is under way: a fresh check, then download().
    void install();
    // download fetches the offered archive and, once it is prepared, swaps
    // it in; when the bundle's parent cannot be written, the archive opens
    // in the browser instead and the install fails. A package install
    // never swaps files: it fetches the offered packages of those
    // installed, checks their digests and the maker's signatures and hands
    // them to the privileged installer (one approval), then restarts.
    void download();

    // prepare verifies and unpacks a downloaded archive under a new work
    // directory in the temporary directory and answers the new bundle's
    // path. Any thread.
    std::variant<QString, UpdateError> prepare(const QString& zip, const Feed& feed) const;
    // verifySignature answers nothing when `app` carries a valid signature
    // of the maker for this application. Any thread.
    std::optional<UpdateError> verifySignature(const QString& app) const;
    // swapAndRelaunch starts the replacement script and, half a second
    // later, asks the application to quit; it fails when the script cannot
    // be started.
    std::optional<UpdateError> swapAndRelaunch(const QString& newApp, const QString& over);

    // The replacement script. Its positional parameters: this process's
    // id, the new bundle, the target bundle and the executable's path
    // inside a bundle.
    static QString replacementScript();

    // applyRequired takes a check's verdict: a change sets `required` and
    // then calls onRequiredChange; the same verdict again does nothing.
    void applyRequired(bool required);

signals:
    void stateChanged();
    void feedChanged();
    void requiredChanged();
    void hiddenChanged();

private:
    // The values prepare() reads, fixed at construction.
    struct Verification {
        std::optional<QString> bundleId;
        std::int64_t currentBuild = 0;
        QString tempDir;
        QString teamID;
        QByteArray makerKey;
        Limits limits;
    };
    static std::variant<QString, UpdateError> prepareWith(const Verification& v, const QString& zip,
                                                          const Feed& feed);
    static std::optional<UpdateError> verifyWith(const Verification& v, const QString& app);

    // `refusal` is why a fetched feed was not read, when it was refused.
    void finishCheck(const std::optional<Feed>& fetched, int status, const std::optional<UpdateError>& refusal,
                     bool manual, const std::function<void()>& then);
    // The bundle cannot be replaced in place: the browser downloads the
    // archive for the user instead, and the install ends failed.
    void leaveToBrowser(const QUrl& archive);
    void finishDownload(const std::variant<QString, UpdateError>& prepared, const QString& target,
                        const QUrl& archive);
    void downloadPackages();
    void fetchPackage(QList<Package> wanted, std::shared_ptr<QList<QByteArray>> fetched);
    void installPackages(const QList<Package>& wanted, const QList<QByteArray>& fetched);
    void setState(State state);
    void setFeed(std::optional<Feed> feed);
    // The screenshot tool (tools/screenshots) puts the banner's states on
    // show without a feed server; nothing else reaches these setters.
    friend struct UpdaterPreview;
    QNetworkRequest request(const QUrl& url) const;

    Setup setup_;
    BundleInfo info_;
    Verification verification_;
    std::unique_ptr<Timers> ownTimers_;
    std::unique_ptr<UrlOpener> ownBrowser_;
    std::unique_ptr<DetachedLauncher> ownLauncher_;
    std::unique_ptr<PackageInstaller> ownPackages_;
    bool packaged_ = false;
    QNetworkAccessManager* network_;
    State state_;
    std::optional<Feed> feed_;
    bool required_ = false;
    bool hidden_ = false;
    bool started_ = false;
};

} // namespace tavro::app

#include "App/Updater.h"

#include "App/Strings.h"
#include "App/UpdateArchive.h"
#include "App/UpdateSignature.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#ifndef TAVRO_UPDATE_HOST
#error "TAVRO_UPDATE_HOST names the update feed's host; the build defines it"
#endif
#ifndef TAVRO_UPDATE_TEAM_ID
#error "TAVRO_UPDATE_TEAM_ID names the maker's team identifier; the build defines it"
#endif
#ifndef TAVRO_UPDATE_PUBLIC_KEY
#error "TAVRO_UPDATE_PUBLIC_KEY holds the maker's Ed25519 public key; the build defines it"
#endif
#if !defined(TAVRO_APP_ID) || !defined(TAVRO_APP_VERSION) || !defined(TAVRO_APP_BUILD)
#error "TAVRO_APP_ID, TAVRO_APP_VERSION and TAVRO_APP_BUILD name this build; the build defines them"
#endif
#ifndef TAVRO_UPDATE_ARCHIVE_LIMIT_MIB
#error "TAVRO_UPDATE_ARCHIVE_LIMIT_MIB bounds the update archive; the build defines it"
#endif

namespace tavro::app {

namespace {

// An integer JSON value. JSON numbers are doubles: a fraction, or a value
// beyond 2^53 that a double cannot hold exactly, is not an integer here.
std::optional<std::int64_t> integerOf(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    constexpr double kLimit = 9007199254740992.0; // 2^53
    if (std::trunc(number) != number || std::fabs(number) > kLimit)
        return std::nullopt;
    return static_cast<std::int64_t>(number);
}

// The packages of the build, the only ones the feed may offer.
bool isDebianPackageName(const QString& name) {
    return name == QLatin1String("sstp-tavro") || name == QLatin1String("sstp-tavro-direct");
}

bool isHex(const QString& text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

// One entry of the feed's "packages".
std::optional<Updater::Package> packageOf(const QJsonValue& value) {
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject object = value.toObject();
    const QJsonValue name = object.value(QLatin1String("name"));
    const QJsonValue url = object.value(QLatin1String("url"));
    const QJsonValue sha256 = object.value(QLatin1String("sha256"));
    const QJsonValue signature = object.value(QLatin1String("signature"));
    if (!name.isString() || !url.isString() || !sha256.isString() || !signature.isString())
        return std::nullopt;
    Updater::Package package{name.toString(), QUrl(url.toString(), QUrl::StrictMode), sha256.toString(), {}};
    if (!isDebianPackageName(package.name) || !package.url.isValid() || package.url.scheme() != u"https" ||
        package.url.host().isEmpty() || package.sha256.size() != 64 || !isHex(package.sha256))
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(signature.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64)
        return std::nullopt;
    package.signature = decoded.decoded;
    return package;
}

// The HTTP status of a reply; 0 when no HTTP response arrived.
int httpStatus(const QNetworkReply* reply) {
    const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return code.isValid() ? code.toInt() : 0;
}

Updater::UpdateError failure(const char* english) { return {QString::fromUtf8(english), true, std::nullopt, {}}; }

// A failure whose text names a limit in MiB.
Updater::UpdateError overLimit(const char* pattern, std::int64_t bytes) {
    return {QString::fromUtf8(pattern), true, std::nullopt, QString::number(bytes >> 20)};
}

Updater::UpdateError feedTooLarge() { return failure("the update feed is larger than 64 KiB"); }

bool isHttps(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

Updater::UpdateError platformFailure(const std::string& text) {
    return {QString::fromStdString(text), false, std::nullopt, {}};
}

// The first bundle among the unpack directory's entries in name order: a
// directory holding Info.json.
std::optional<QString> firstBundle(const QString& unpacked) {
    const QFileInfoList entries =
        QDir(unpacked).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries)
        if (entry.isDir() && !entry.isSymLink() && QFileInfo(QDir(entry.filePath()).filePath(kBundleInfoFile)).isFile())
            return entry.filePath();
    return std::nullopt;
}

bool canWrite(const QString& directory) {
    return ::access(QFile::encodeName(directory).constData(), W_OK | X_OK) == 0;
}

// A bundle is replaced in place only while it holds nothing but the
// application: every file and link in it is one the offered bundle ships
// too (the signature folder aside). The swap moves the whole folder, so an
// install into a shared prefix (/usr/local, ~/.local) would otherwise take
// other software and the user's files with it. A folder too large to be
// the application's counts as shared.
bool holdsOnlyTheApplication(const QString& installed, const QString& offered) {
    // The offered bundle has passed its signature check, so its manifest
    // is the list of what it ships.
    const std::optional<QSet<QString>> shipped = manifestPaths(offered);
    if (!shipped)
        return false;
    constexpr int kMaxEntries = 20'000;
    const QDir base(installed);
    QDirIterator it(installed, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    for (int seen = 0; it.hasNext(); ++seen) {
        const QFileInfo entry(it.next());
        if (seen > kMaxEntries)
            return false;
        if (entry.isDir() && !entry.isSymLink())
            continue;
        const QString relative = base.relativeFilePath(entry.filePath());
        if (!relative.startsWith(QStringLiteral("signature/")) && !shipped->contains(relative))
            return false;
    }
    return true;
}

// The copy keeps no owner, time or mode of the new bundle: each file and
// folder comes out 0755 if it is a folder or executable, else 0644, with
// no set-id or sticky bit, whatever the unpacked tree and the umask hold.
constexpr char kScript[] = "pid=$1; new=$2; dst=$3; exe=$4\n"
                           "stage=\"$dst.update-$$\"; old=\"$dst.old-$$\"\n"
                           "while kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.2; done\n"
                           "if /bin/cp -R -P -- \"$new\" \"$stage\" && "
                           "/bin/chmod -R u=rwX,go=rX,a-st -- \"$stage\" && /bin/mv -- \"$dst\" \"$old\" && "
                           "/bin/mv -- \"$stage\" \"$dst\"; then\n"
                           "    /bin/rm -rf -- \"$old\"\n"
                           "else\n"
                           "    [ -d \"$dst\" ] || /bin/mv -- \"$old\" \"$dst\"\n"
                           "    /bin/rm -rf -- \"$stage\"\n"
                           "fi\n"
                           "/bin/rm -rf -- \"$(/usr/bin/dirname -- \"$(/usr/bin/dirname -- \"$new\")\")\"\n"
                           "exec /usr/bin/setsid -f -- \"$dst/$exe\" </dev/null >/dev/null 2>&1";

// After a package install: waits for this process to end, then starts the
// program the packages put in place.
constexpr char kRelaunch[] = "pid=$1; exe=$2\n"
                             "while kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.2; done\n"
                             "exec /usr/bin/setsid -f -- \"$exe\" </dev/null >/dev/null 2>&1";

} // namespace

// ---- build settings and construction

QUrl Updater::defaultFeedURL() {
    const QString host = QStringLiteral(TAVRO_UPDATE_HOST);
    if (host.isEmpty())
        return {};
    return QUrl(QStringLiteral("https://") + host + QStringLiteral("/linux/update.json"));
}

QString Updater::defaultTeamID() { return QStringLiteral(TAVRO_UPDATE_TEAM_ID); }

QByteArray Updater::defaultMakerKey() { return QByteArrayLiteral(TAVRO_UPDATE_PUBLIC_KEY); }

BundleInfo Updater::builtBundleInfo() {
    return {QStringLiteral(TAVRO_APP_ID), QStringLiteral(TAVRO_APP_VERSION), QStringLiteral(TAVRO_APP_BUILD)};
}

QByteArray Updater::frameHeader(qsizetype count) { return "sstp-tavro-update 1 " + QByteArray::number(count) + '\n'; }

QByteArray Updater::frameEntry(const QByteArray& package, const QByteArray& signature) {
    return QByteArray::number(package.size()) + ' ' + signature.toBase64() + '\n' + package;
}

bool Updater::packageManaged(const QString& executable, const QString& prefix, const QString& dpkgInfo) {
    const QString real = QFileInfo(executable).canonicalFilePath();
    const QString root = QFileInfo(prefix).canonicalFilePath();
    if (real.isEmpty() || root.isEmpty() || !real.startsWith(root + u'/'))
        return false;
    QFile list(QDir(dpkgInfo).filePath(QStringLiteral("sstp-tavro-direct.list")));
    if (!list.open(QIODevice::ReadOnly))
        return false;
    // dpkg names each file as the package put it; with a merged /usr a
    // listed /bin path is the same file as /usr/bin's.
    constexpr qint64 kListLimit = 1 << 20;
    for (const QByteArray& line : list.read(kListLimit).split('\n')) {
        const QString listed = QFile::decodeName(line);
        if (!listed.isEmpty() && (listed == real || QFileInfo(listed).canonicalFilePath() == real))
            return true;
    }
    return false;
}

Updater::Limits Updater::defaultLimits() {
    constexpr std::int64_t archive = std::int64_t{TAVRO_UPDATE_ARCHIVE_LIMIT_MIB} << 20;
    return {archive, archive * kUnpackedPerArchiveByte, kEntryLimit};
}

bool Updater::enabled() const {
    return isHttps(setup_.feedURL) && !setup_.teamID.isEmpty() && !setup_.makerKey.isEmpty();
}

Updater::Updater(QObject* parent) : Updater(Setup{}, parent) {}

Updater::Updater(Setup setup, QObject* parent)
    : QObject(parent), setup_(std::move(setup)), info_(readBundleInfo(setup_.bundle)),
      network_(new QNetworkAccessManager(this)) {
    packaged_ = packageManaged(QDir(setup_.bundle).filePath(setup_.executable), setup_.systemPrefix, setup_.dpkgInfo);
    // Packages ship no Info.json: the build's own values say which build
    // runs, so the required gate holds on both kinds of install.
    if (packaged_ && !info_.identifier && !info_.version && !info_.build)
        info_ = setup_.builtInfo;
    verification_ = {info_.identifier, buildNumber(info_.build), setup_.tempDir, setup_.teamID, setup_.makerKey,
                     setup_.limits};
    if (!setup_.timers) {
        ownTimers_ = std::make_unique<QtTimers>();
        setup_.timers = ownTimers_.get();
    }
    if (!setup_.browser) {
        ownBrowser_ = std::make_unique<DesktopUrlOpener>();
        setup_.browser = ownBrowser_.get();
    }
    if (!setup_.launcher) {
        ownLauncher_ = std::make_unique<ProcessLauncher>();
        setup_.launcher = ownLauncher_.get();
    }
    if (!setup_.packages) {
        ownPackages_ = std::make_unique<PkexecPackageInstaller>(QString::fromLatin1(kUpdateHelper));
        setup_.packages = ownPackages_.get();
    }
    if (!setup_.quit)
        setup_.quit = [] { QCoreApplication::quit(); };
}

Updater::~Updater() = default;

// ---- the feed

std::optional<Updater::Feed> Updater::Feed::decode(const QByteArray& json) {
    if (json.size() > kFeedLimit)
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject object = doc.object();
    const QJsonValue version = object.value(QLatin1String("version"));
    const std::optional<std::int64_t> build = integerOf(object.value(QLatin1String("build")));
    const QJsonValue url = object.value(QLatin1String("url"));
    const QJsonValue sha256 = object.value(QLatin1String("sha256"));
    if (!version.isString() || !build || !url.isString() || !sha256.isString())
        return std::nullopt;
    Feed feed;
    feed.version = version.toString();
    feed.build = *build;
    feed.url = QUrl(url.toString(), QUrl::StrictMode);
    feed.sha256 = sha256.toString();
    if (!feed.url.isValid())
        return std::nullopt;
    if (object.contains(QLatin1String("notes"))) {
        const QJsonValue notes = object.value(QLatin1String("notes"));
        if (!notes.isObject())
            return std::nullopt;
        QHash<QString, QString> byLang;
        const QJsonObject table = notes.toObject();
        for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
            if (!it.value().isString())
                return std::nullopt;
            byLang.insert(it.key(), it.value().toString());
        }
        feed.notes = std::move(byLang);
    }
    if (object.contains(QLatin1String("packages"))) {
        const QJsonValue packages = object.value(QLatin1String("packages"));
        if (!packages.isArray() || packages.toArray().size() > kMaxPackages)
            return std::nullopt;
        for (const QJsonValue& entry : packages.toArray()) {
            std::optional<Package> package = packageOf(entry);
            if (!package || std::any_of(feed.packages.cbegin(), feed.packages.cend(),
                                        [&](const Package& p) { return p.name == package->name; }))
                return std::nullopt;
            feed.packages.append(std::move(*package));
        }
    }
    if (object.contains(QLatin1String("minBuild"))) {
        feed.minBuild = integerOf(object.value(QLatin1String("minBuild")));
        if (!feed.minBuild)
            return std::nullopt;
    }
    return feed;
}

QString Updater::UpdateError::description() const {
    QString text = !translate ? msg : argument.isEmpty() ? app::tr(msg) : app::tr(msg, argument);
    if (status)
        text += QStringLiteral(" (") + QString::number(*status) + u')';
    return text;
}

QString Updater::notes() const {
    if (!feed_ || !feed_->notes)
        return {};
    const QHash<QString, QString>& notes = *feed_->notes;
    if (const auto it = notes.constFind(rawValue(uiLang())); it != notes.cend())
        return it.value();
    return notes.value(QStringLiteral("en"));
}

QNetworkRequest Updater::request(const QUrl& url) const {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(kRequestTimeout).count()));
    if (!setup_.extraCAs.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(setup_.extraCAs);
        request.setSslConfiguration(tls);
    }
    return request;
}

// ---- checks

void Updater::start() {
    started_ = true;
    if (!enabled())
        return;
    check(false);
    QPointer<Updater> self(this);
    setup_.timers->every(kCheckInterval, this, [self] {
        if (self)
            self->check(false);
    });
}

void Updater::check(bool manual, std::function<void()> then) {
    if (manual && hidden_) {
        hidden_ = false;
        emit hiddenChanged();
    }
    if (!enabled()) {
        if (manual && onToast)
            onToast(app::tr(QStringLiteral("Updates are not set up for this build")));
        if (then)
            then();
        return;
    }
    QNetworkRequest get = request(setup_.feedURL);
    get.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("SSTPTavro/") + currentVersion());
    QNetworkReply* reply = network_->get(get);
    // The body is taken as it arrives, so a feed past the limit is cut off
    // there instead of being held whole.
    struct Body {
        QByteArray bytes;
        bool tooLarge = false;
    };
    auto body = std::make_shared<Body>();
    const auto take = [reply, body] {
        if (body->tooLarge)
            return;
        body->bytes += reply->readAll();
        if (body->bytes.size() > kFeedLimit) {
            body->tooLarge = true;
            body->bytes.clear();
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::readyRead, this, take);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, body](qint64, qint64 total) {
        if (!body->tooLarge && total > kFeedLimit) {
            body->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, take, manual, then = std::move(then)] {
        reply->deleteLater();
        take();
        if (body->tooLarge) {
            finishCheck(std::nullopt, 0, feedTooLarge(), manual, then);
            return;
        }
        finishCheck(Feed::decode(body->bytes), httpStatus(reply), std::nullopt, manual, then);
    });
}

void Updater::finishCheck(const std::optional<Feed>& fetched, int status, const std::optional<UpdateError>& refusal,
                          bool manual, const std::function<void()>& then) {
    QString message = app::tr(QStringLiteral("Couldn't check for updates"));
    if (refusal) {
        message += QStringLiteral(": ") + refusal->description();
        qWarning("SSTPTavroDirect: update check: %s", qUtf8Printable(refusal->msg));
    }
    if (fetched && status == 200) {
        const std::int64_t current = currentBuild();
        applyRequired(current < fetched->minBuild.value_or(0) && current < fetched->build);
        if (current < fetched->build) {
            setFeed(fetched);
            if (state_.kind != State::Kind::downloading)
                setState({State::Kind::available, {}});
            if (then)
                then();
            return;
        }
        setFeed(std::nullopt);
        setState({State::Kind::idle, {}});
        message = app::tr(QStringLiteral("You have the latest version"));
    }
    if (manual && onToast)
        onToast(message);
    if (then)
        then();
}

void Updater::later() {
    if (required_)
        return;
    hidden_ = true;
    emit hiddenChanged();
}

void Updater::applyRequired(bool required) {
    if (required == required_)
        return;
    required_ = required;
    emit requiredChanged();
    if (onRequiredChange)
        onRequiredChange(required);
}

void Updater::setState(State state) {
    if (state == state_)
        return;
    state_ = std::move(state);
    emit stateChanged();
}

void Updater::setFeed(std::optional<Feed> feed) {
    if (feed == feed_)
        return;
    feed_ = std::move(feed);
    emit feedChanged();
}

// ---- install

void Updater::install() {
    if (!feed_ || state_.kind == State::Kind::downloading)
        return;
    setState({State::Kind::downloading, {}});
    QPointer<Updater> self(this);
    check(false, [self] {
        if (self)
            self->download();
    });
}

void Updater::download() {
    if (!feed_)
        return;
    if (packaged_) {
        downloadPackages();
        return;
    }
    if (!isHttps(feed_->url)) {
        setState(State::failed(failure("the update's address is not https").description()));
        return;
    }
    const QString target = setup_.bundle;
    const QString parent = QDir::cleanPath(target + QStringLiteral("/.."));
    if (!canWrite(parent)) {
        leaveToBrowser(feed_->url);
        return;
    }

    auto* file = new QTemporaryFile(QDir(setup_.tempDir).filePath(QStringLiteral("SSTPTavroDownload-XXXXXX.zip")));
    file->setAutoRemove(false);
    if (!file->open()) {
        setState(State::failed(file->errorString()));
        delete file;
        return;
    }
    // The request carries no extra headers; the inactivity timeout keeps a
    // stalled server from holding the install forever, the limit a server
    // that never stops from filling the disk.
    QNetworkReply* reply = network_->get(request(feed_->url));
    file->setParent(reply);
    struct Progress {
        std::int64_t written = 0;
        bool tooLarge = false;
    };
    const std::int64_t limit = setup_.limits.archiveBytes;
    auto progress = std::make_shared<Progress>();
    const auto take = [reply, file, limit, progress] {
        if (progress->tooLarge)
            return;
        const QByteArray chunk = reply->readAll();
        progress->written += chunk.size();
        if (progress->written > limit) {
            progress->tooLarge = true;
            reply->abort();
            return;
        }
        file->write(chunk);
    };
    connect(reply, &QNetworkReply::readyRead, file, take);
    // A declared length past the limit ends the download before its body.
    connect(reply, &QNetworkReply::downloadProgress, file, [reply, limit, progress](qint64, qint64 total) {
        if (!progress->tooLarge && total > limit) {
            progress->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, file, take, progress, limit, feed = *feed_, target] {
        reply->deleteLater();
        take();
        file->close();
        if (progress->tooLarge) {
            file->remove();
            setState(State::failed(overLimit("the update is larger than %@ MiB", limit).description()));
            return;
        }
        const int status = httpStatus(reply);
        if (status == 0 && reply->error() != QNetworkReply::NoError) {
            file->remove();
            setState(State::failed(reply->errorString()));
            return;
        }
        if (status != 200) {
            file->remove();
            setState(State::failed(failure("download failed").description()));
            return;
        }
        const QString zip = file->fileName();
        QPointer<Updater> self(this);
        QThreadPool::globalInstance()->start([self, v = verification_, zip, feed, target] {
            std::variant<QString, UpdateError> prepared = prepareWith(v, zip, feed);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, prepared = std::move(prepared), target, feed] {
                    if (self)
                        self->finishDownload(prepared, target, feed.url);
                },
                Qt::QueuedConnection);
        });
    });
}

void Updater::downloadPackages() {
    // Only packages already installed are updated; the installer refuses
    // any other.
    QList<Package> wanted;
    for (const Package& package : feed_->packages)
        if (QFileInfo::exists(QDir(setup_.dpkgInfo).filePath(package.name + QStringLiteral(".list"))))
            wanted.append(package);
    if (wanted.isEmpty()) {
        setState(State::failed(app::tr(QStringLiteral("SSTP Tavro is installed from Debian packages, and this update "
                                                      "offers none; update it with the system's package manager"))));
        return;
    }
    fetchPackage(wanted, std::make_shared<QList<QByteArray>>());
}

// fetchPackage downloads the next of `wanted` into memory, bounded by what
// is left of the archive's limit, and checks its digest and signature; the
// packages are a few MiB, so the checks run on the main thread.
void Updater::fetchPackage(QList<Package> wanted, std::shared_ptr<QList<QByteArray>> fetched) {
    const Package next = wanted.at(fetched->size());
    std::int64_t used = 0;
    for (const QByteArray& bytes : *fetched)
        used += bytes.size();
    const std::int64_t limit = setup_.limits.archiveBytes - used;
    QNetworkReply* reply = network_->get(request(next.url));
    struct Body {
        QByteArray bytes;
        bool tooLarge = false;
    };
    auto body = std::make_shared<Body>();
    const auto take = [reply, body, limit] {
        if (body->tooLarge)
            return;
        body->bytes += reply->readAll();
        if (body->bytes.size() > limit) {
            body->tooLarge = true;
            body->bytes.clear();
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::readyRead, this, take);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply, body, limit](qint64, qint64 total) {
        if (!body->tooLarge && total > limit) {
            body->tooLarge = true;
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, take, next, wanted, fetched] {
        reply->deleteLater();
        take();
        if (body->tooLarge) {
            setState(State::failed(
                overLimit("the update is larger than %@ MiB", setup_.limits.archiveBytes).description()));
            return;
        }
        const int status = httpStatus(reply);
        if (status == 0 && reply->error() != QNetworkReply::NoError) {
            setState(State::failed(reply->errorString()));
            return;
        }
        if (status != 200) {
            setState(State::failed(failure("download failed").description()));
            return;
        }
        const QByteArray digest = QCryptographicHash::hash(body->bytes, QCryptographicHash::Sha256).toHex();
        if (QString::fromLatin1(digest) != next.sha256.toLower()) {
            setState(State::failed(failure("the download is damaged (checksum mismatch)").description()));
            return;
        }
        if (!bytesSignatureHolds(body->bytes, next.signature, setup_.makerKey)) {
            setState(State::failed(failure("the update failed the signature check").description()));
            return;
        }
        fetched->append(body->bytes);
        if (fetched->size() < wanted.size())
            fetchPackage(wanted, fetched);
        else
            installPackages(wanted, *fetched);
    });
}

void Updater::installPackages(const QList<Package>& wanted, const QList<QByteArray>& fetched) {
    const QString work = QDir(setup_.tempDir).filePath(QStringLiteral("SSTPTavroUpdate-") +
                                                       QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    if (!QDir().mkpath(setup_.tempDir) || ::mkdir(QFile::encodeName(work).constData(), 0700) != 0) {
        setState(State::failed(QStringLiteral("cannot create the directory ") + work));
        return;
    }
    const QString input = QDir(work).filePath(QStringLiteral("packages"));
    QFile framed(input);
    bool written = framed.open(QIODevice::WriteOnly) && framed.write(frameHeader(wanted.size())) > 0;
    for (qsizetype i = 0; written && i < wanted.size(); ++i) {
        const QByteArray entry = frameEntry(fetched.at(i), wanted.at(i).signature);
        written = framed.write(entry) == entry.size();
    }
    framed.close();
    if (!written) {
        QDir(work).removeRecursively();
        setState(State::failed(framed.errorString()));
        return;
    }
    QPointer<Updater> self(this);
    setup_.packages->install(input, [self, work](Result<Done> installed) {
        QDir(work).removeRecursively();
        if (!self)
            return;
        if (!installed) {
            self->setState(State::failed(
                UpdateError{QStringLiteral("the update was not installed: %@"), true, std::nullopt,
                            QString::fromStdString(installed.error())}
                    .description()));
            return;
        }
        // The packages replaced the program in place; the new one starts
        // once this one has ended.
        const Result<Done> started = self->setup_.launcher->startDetached(
            QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(kRelaunch), QStringLiteral("sh"),
                                        QString::number(QCoreApplication::applicationPid()),
                                        QDir(self->setup_.bundle).filePath(self->setup_.executable)});
        if (!started) {
            self->setState(State::failed(QString::fromStdString(started.error())));
            return;
        }
        std::function<void()> quit = self->setup_.quit;
        self->setup_.timers->after(kQuitDelay, self, [quit] { quit(); });
    });
}

void Updater::leaveToBrowser(const QUrl& archive) {
    if (!isHttps(archive)) {
        setState(State::failed(failure("the update's address is not https").description()));
        return;
    }
    setup_.browser->openUrl(archive);
    setState(State::failed(
        app::tr(QStringLiteral("No permission to replace the app; the new version is downloading in the browser"))));
}

void Updater::finishDownload(const std::variant<QString, UpdateError>& prepared, const QString& target,
                             const QUrl& archive) {
    if (const auto* error = std::get_if<UpdateError>(&prepared)) {
        setState(State::failed(error->description()));
        return;
    }
    if (!holdsOnlyTheApplication(target, std::get<QString>(prepared))) {
        leaveToBrowser(archive);
        return;
    }
    if (std::optional<UpdateError> error = swapAndRelaunch(std::get<QString>(prepared), target))
        setState(State::failed(error->description()));
}

std::variant<QString, Updater::UpdateError> Updater::prepare(const QString& zip, const Feed& feed) const {
    return prepareWith(verification_, zip, feed);
}

std::variant<QString, Updater::UpdateError> Updater::prepareWith(const Verification& v, const QString& zip,
                                                                 const Feed& feed) {
    const QString work = QDir(v.tempDir).filePath(QStringLiteral("SSTPTavroUpdate-") +
                                                  QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // A new folder of the user's own: nobody else may change the bundle
    // between its check and its swap.
    if (!QDir().mkpath(v.tempDir) || ::mkdir(QFile::encodeName(work).constData(), 0700) != 0)
        return platformFailure("cannot create the directory " + work.toStdString());
    const QString archive = QDir(work).filePath(QStringLiteral("update.zip"));
    if (!QFile::rename(zip, archive))
        return platformFailure("cannot move " + zip.toStdString() + " to " + archive.toStdString());
    if (QFileInfo(archive).size() > v.limits.archiveBytes)
        return overLimit("the update is larger than %@ MiB", v.limits.archiveBytes);

    const std::optional<QString> digest = fileSha256(archive);
    if (!digest)
        return platformFailure("cannot read " + archive.toStdString());
    if (*digest != feed.sha256.toLower())
        return failure("the download is damaged (checksum mismatch)");

    const QString unpacked = QDir(work).filePath(QStringLiteral("x"));
    const Unpacked outcome = unpackZip(archive, unpacked, {v.limits.unpackedBytes, v.limits.entries});
    if (!outcome.ok())
        qWarning("SSTPTavroDirect: update refused: %s", outcome.detail.c_str());
    switch (outcome.fault) {
    case Unpacked::Fault::none:
        break;
    case Unpacked::Fault::damaged:
        return failure("couldn't unpack the update");
    case Unpacked::Fault::tooLarge:
        return overLimit("the unpacked update is larger than %@ MiB", v.limits.unpackedBytes);
    case Unpacked::Fault::tooManyEntries:
        return UpdateError{QStringLiteral("the update holds more than %@ files and folders"), true, std::nullopt,
                           QString::number(v.limits.entries)};
    }

    const std::optional<QString> app = firstBundle(unpacked);
    if (!app)
        return failure("no app in the update");

    if (std::optional<UpdateError> error = verifyWith(v, *app))
        return *error;
    // The archive's modes were dropped on unpacking; the manifest's are
    // the ones signed.
    if (const Result<Done> settled = settleModes(*app); !settled)
        return platformFailure(settled.error());

    const BundleInfo offered = readBundleInfo(*app);
    const std::int64_t build = buildNumber(offered.build);
    if (offered.identifier != v.bundleId || build != feed.build || build <= v.currentBuild)
        return failure("the update doesn't match the expected version");
    return *app;
}

std::optional<Updater::UpdateError> Updater::verifySignature(const QString& app) const {
    return verifyWith(verification_, app);
}

std::optional<Updater::UpdateError> Updater::verifyWith(const Verification& v, const QString& app) {
    const SignatureFault fault = checkBundleSignature(app, v.bundleId.value_or(QString()), v.teamID, v.makerKey);
    switch (fault) {
    case SignatureFault::none:
        return std::nullopt;
    case SignatureFault::notSigned:
        return failure("the update is not signed");
    case SignatureFault::badKey:
        return UpdateError{QStringLiteral("bad requirement"), false, std::nullopt, {}};
    default:
        return UpdateError{QStringLiteral("the update failed the signature check"), true, static_cast<int>(fault), {}};
    }
}

// ---- replacement

QString Updater::replacementScript() { return QString::fromUtf8(kScript); }

std::optional<Updater::UpdateError> Updater::swapAndRelaunch(const QString& newApp, const QString& over) {
    // The paths travel as positional parameters, never inside the script's text.
    const Result<Done> started = setup_.launcher->startDetached(
        QStringLiteral("/bin/sh"), {QStringLiteral("-c"), replacementScript(), QStringLiteral("sh"),
                                    QString::number(QCoreApplication::applicationPid()), newApp, over,
                                    setup_.executable});
    if (!started)
        return platformFailure(started.error());
    std::function<void()> quit = setup_.quit;
    setup_.timers->after(kQuitDelay, this, [quit] { quit(); });
    return std::nullopt;
}

} // namespace tavro::app

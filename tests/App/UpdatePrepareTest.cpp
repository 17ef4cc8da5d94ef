// Preparing a downloaded update: checksum, unpacking, the bundle inside,
// its signature and its identity, against archives made by the release
// tool with a key pair the test makes, and against hostile archives.

#include "App/UpdateArchive.h"
#include "App/UpdateSignature.h"
#include "App/Updater.h"

#include "UpdateTestBundles.h"

#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;

namespace {

const QString kId = QStringLiteral("io.example.TavroTest");
const QString kTeam = QStringLiteral("TESTTEAM01");
const QString kExecutable = QStringLiteral("SSTPTavro/bin/SSTPTavroDirect");

struct Download {
    QString zip;
    Updater::Feed feed;
};

class PrepareTest : public ::testing::Test {
public:
    PrepareTest() { QDir().mkpath(tempDir()); }

    QString tempDir() const { return dir_.filePath(QStringLiteral("tmp")); }

    std::unique_ptr<Updater> updater(const QByteArray& makerKey,
                                     const Updater::Limits& limits = Updater::defaultLimits()) {
        const QString running = dir_.filePath(QStringLiteral("apps/SSTPTavro"));
        makeBundle(running, kId, QStringLiteral("1.0"), QStringLiteral("5"));
        Updater::Setup setup;
        setup.bundle = running;
        setup.teamID = kTeam;
        setup.makerKey = makerKey;
        setup.tempDir = tempDir();
        setup.limits = limits;
        return std::make_unique<Updater>(setup);
    }

    // A bundle staged for release under `name`, build `build`.
    QString stage(const QString& name, const QString& build = QStringLiteral("6"), const QString& id = kId) {
        const QString path = dir_.filePath(QStringLiteral("staging/") + name);
        QDir(path).removeRecursively();
        makeBundle(path, id, QStringLiteral("2.0"), build);
        return path;
    }

    // release runs the release tool on `bundle` with `key` and `team`.
    Download release(const QString& bundle, const MakerKey& key, const QString& team = kTeam) {
        const QString keyFile = dir_.filePath(QStringLiteral("key.pem"));
        writeFile(keyFile, key.privatePem);
        const QString out = dir_.filePath(QStringLiteral("out"));
        const ToolRun run =
            runRelease({QStringLiteral("--bundle"), bundle, QStringLiteral("--key"), keyFile, QStringLiteral("--team"),
                        team, QStringLiteral("--base-url"), QStringLiteral("https://updates.example/linux"),
                        QStringLiteral("--out"), out});
        EXPECT_EQ(run.exitCode, 0) << run.errors.toStdString();
        QFile document(out + QStringLiteral("/update.json"));
        document.open(QIODevice::ReadOnly);
        const std::optional<Updater::Feed> feed = Updater::Feed::decode(document.readAll());
        EXPECT_TRUE(feed);
        if (!feed)
            return {};
        EXPECT_EQ(feed->url.toString(), QStringLiteral("https://updates.example/linux/") + feed->url.fileName());
        return {out + u'/' + feed->url.fileName(), *feed};
    }

    // zipped writes a zip through `fill` and makes a feed for it.
    Download zipped(const std::function<void(ZipWriter&)>& fill, qint64 build = 6) {
        const QString zip = dir_.filePath(QStringLiteral("hand-made.zip"));
        QFile::remove(zip);
        {
            ZipWriter writer(zip);
            fill(writer);
            writer.close();
            EXPECT_TRUE(writer.ok());
        }
        Updater::Feed feed;
        feed.version = QStringLiteral("2.0");
        feed.build = build;
        feed.url = QUrl(QStringLiteral("https://updates.example/linux/hand-made.zip"));
        feed.sha256 = fileSha256(zip).value_or(QString());
        return {zip, feed};
    }

    // A staged bundle signed in place, for changes after signing.
    QString signedStage(const QString& name, const MakerKey& key, const QString& id = kId,
                        const QString& team = kTeam) {
        const QString path = stage(name);
        EXPECT_TRUE(signBundle(path, id, team, key.privatePem));
        return path;
    }

    // Files named `name` anywhere under the test's directory.
    QStringList filesNamed(const QString& name) const {
        QStringList found;
        QDirIterator it(dir_.path(), {name}, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

    QTemporaryDir dir_;
    MakerKey key_ = MakerKey::generate();
};

struct PrepareCase {
    const char* name;
    std::function<Download(PrepareTest&)> arrange;
    const char* failure; // null: the bundle is prepared
    std::optional<QByteArray> makerKey = std::nullopt;
};

TEST_F(PrepareTest, PrepareAcceptsOnlyTheMakersBundleOfTheOfferedBuild) {
    const MakerKey other = MakerKey::generate();
    const auto addBundle = [](ZipWriter& zip, const QString& path) { zip.addTree(path, QFileInfo(path).fileName()); };
    const std::vector<PrepareCase> cases = {
        {"release tool's archive, checksum in upper case",
         [](PrepareTest& t) {
             Download d = t.release(t.stage(QStringLiteral("SSTPTavro")), t.key_);
             d.feed.sha256 = d.feed.sha256.toUpper();
             return d;
         },
         nullptr},
        {"checksum mismatch",
         [](PrepareTest& t) {
             Download d = t.release(t.stage(QStringLiteral("SSTPTavro")), t.key_);
             d.feed.sha256.replace(0, 2, d.feed.sha256.startsWith(QStringLiteral("00")) ? QStringLiteral("11")
                                                                                          : QStringLiteral("00"));
             return d;
         },
         "the download is damaged (checksum mismatch)"},
        {"not a zip",
         [](PrepareTest& t) {
             const QString path = t.dir_.filePath(QStringLiteral("junk.zip"));
             writeFile(path, "this is not an archive");
             return Download{path, {QStringLiteral("2.0"), 6, QUrl(), fileSha256(path).value(), {}, {}, {}}};
         },
         "couldn't unpack the update"},
        {"no bundle in the archive",
         [](PrepareTest& t) {
             return t.zipped([](ZipWriter& zip) {
                 zip.addFile(QStringLiteral("README"), "hello");
                 zip.addDirectory(QStringLiteral("SSTPTavro"));
                 zip.addFile(QStringLiteral("SSTPTavro/bin/SSTPTavroDirect"), "#!/bin/sh\n", 0755);
             });
         },
         "no app in the update"},
        {"first bundle names another identifier, a later one would match",
         [addBundle](PrepareTest& t) {
             const QString wrong = t.stage(QStringLiteral("A"), QStringLiteral("6"), QStringLiteral("io.example.Other"));
             EXPECT_TRUE(signBundle(wrong, kId, kTeam, t.key_.privatePem));
             const QString right = t.signedStage(QStringLiteral("B"), t.key_);
             return t.zipped([&](ZipWriter& zip) {
                 addBundle(zip, wrong);
                 addBundle(zip, right);
             });
         },
         "the update doesn't match the expected version"},
        {"build equal to the feed's but not above the running one",
         [](PrepareTest& t) { return t.release(t.stage(QStringLiteral("SSTPTavro"), QStringLiteral("5")), t.key_); },
         "the update doesn't match the expected version"},
        {"build other than the feed's",
         [](PrepareTest& t) {
             Download d = t.release(t.stage(QStringLiteral("SSTPTavro"), QStringLiteral("7")), t.key_);
             d.feed.build = 8;
             return d;
         },
         "the update doesn't match the expected version"},
        {"an entry climbing out with ../",
         [addBundle](PrepareTest& t) {
             const QString good = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             return t.zipped([&](ZipWriter& zip) {
                 addBundle(zip, good);
                 zip.addFile(QStringLiteral("SSTPTavro/../../escape.txt"), "out");
             });
         },
         "couldn't unpack the update"},
        {"an absolute entry",
         [addBundle](PrepareTest& t) {
             const QString good = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             const QString outside = t.dir_.filePath(QStringLiteral("escape.txt"));
             return t.zipped([&](ZipWriter& zip) {
                 addBundle(zip, good);
                 zip.addFile(outside, "out");
             });
         },
         "couldn't unpack the update"},
        {"a link leading outside, then a file through it",
         [addBundle](PrepareTest& t) {
             const QString good = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             QDir().mkpath(t.dir_.filePath(QStringLiteral("outside")));
             return t.zipped([&](ZipWriter& zip) {
                 addBundle(zip, good);
                 zip.addLink(QStringLiteral("SSTPTavro/share/out"), QStringLiteral("../../../../outside"));
                 zip.addFile(QStringLiteral("SSTPTavro/share/out/escape.txt"), "out");
             });
         },
         "couldn't unpack the update"},
        {"an absolute link, then a file through it",
         [addBundle](PrepareTest& t) {
             const QString good = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             const QString outside = t.dir_.filePath(QStringLiteral("outside"));
             QDir().mkpath(outside);
             return t.zipped([&](ZipWriter& zip) {
                 addBundle(zip, good);
                 zip.addLink(QStringLiteral("SSTPTavro/out"), outside);
                 zip.addFile(QStringLiteral("SSTPTavro/out/escape.txt"), "out");
             });
         },
         "couldn't unpack the update"},
        {"a file changed after signing",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             writeFile(bundle + QStringLiteral("/bin/SSTPTavroDirect"), "#!/bin/sh\necho changed\n", true);
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update failed the signature check (-6)"},
        {"a link retargeted after signing",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             QFile::remove(bundle + QStringLiteral("/lib/libtavro.so"));
             QFile::link(QStringLiteral("../share/sstp-tavro/icon.svg"), bundle + QStringLiteral("/lib/libtavro.so"));
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update failed the signature check (-6)"},
        {"a file added after signing",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             writeFile(bundle + QStringLiteral("/lib/libextra.so"), "extra");
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update failed the signature check (-7)"},
        {"a file removed after signing",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.signedStage(QStringLiteral("SSTPTavro"), t.key_);
             QFile::remove(bundle + QStringLiteral("/share/sstp-tavro/icon.svg"));
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update failed the signature check (-5)"},
        {"signed by another key",
         [other](PrepareTest& t) { return t.release(t.stage(QStringLiteral("SSTPTavro")), other); },
         "the update failed the signature check (-1)"},
        {"signed for another team",
         [](PrepareTest& t) {
             return t.release(t.stage(QStringLiteral("SSTPTavro")), t.key_, QStringLiteral("OTHERTEAM"));
         },
         "the update failed the signature check (-4)"},
        {"manifest naming another identifier",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.signedStage(QStringLiteral("SSTPTavro"), t.key_, QStringLiteral("io.example.X"));
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update failed the signature check (-3)"},
        {"unsigned bundle",
         [addBundle](PrepareTest& t) {
             const QString bundle = t.stage(QStringLiteral("SSTPTavro"));
             return t.zipped([&](ZipWriter& zip) { addBundle(zip, bundle); });
         },
         "the update is not signed"},
        {"the build's maker key does not decode",
         [](PrepareTest& t) { return t.release(t.stage(QStringLiteral("SSTPTavro")), t.key_); },
         "bad requirement", QByteArray("not-a-key")},
    };

    static const QRegularExpression workDir(
        QStringLiteral("/SSTPTavroUpdate-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}/x/SSTPTavro$"));
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Download download = c.arrange(*this);
        const std::unique_ptr<Updater> u = updater(c.makerKey.value_or(key_.publicKey));
        const auto prepared = u->prepare(download.zip, download.feed);
        if (c.failure) {
            const auto* error = std::get_if<Updater::UpdateError>(&prepared);
            ASSERT_NE(error, nullptr) << "prepared " << std::get<QString>(prepared).toStdString();
            EXPECT_EQ(error->description(), QString::fromUtf8(c.failure));
        } else {
            const auto* app = std::get_if<QString>(&prepared);
            ASSERT_NE(app, nullptr) << std::get<Updater::UpdateError>(prepared).description().toStdString();
            EXPECT_TRUE(workDir.match(*app).hasMatch()) << app->toStdString();
            EXPECT_TRUE(app->startsWith(tempDir()));
            EXPECT_TRUE(QFileInfo(*app + QStringLiteral("/../../update.zip")).isFile());
            EXPECT_FALSE(QFileInfo::exists(download.zip)) << "the download moves into the work directory";
            EXPECT_EQ(QFileInfo(*app + QStringLiteral("/lib/libtavro.so")).symLinkTarget(),
                      QFileInfo(*app + QStringLiteral("/lib/libtavro.so.1")).absoluteFilePath());
        }
        EXPECT_EQ(filesNamed(QStringLiteral("escape.txt")), QStringList{}) << "written outside the unpack directory";
    }
}

// Every mode in a prepared bundle: folders and files the manifest marks
// executable 0755, other files 0644, whatever the archive said.
const std::map<std::string, mode_t> kPreparedModes = {
    {".", 0755},
    {"Info.json", 0644},
    {"bin", 0755},
    {"bin/SSTPTavroDirect", 0755},
    {"lib", 0755},
    {"lib/libtavro.so.1", 0644},
    {"share", 0755},
    {"share/sstp-tavro", 0755},
    {"share/sstp-tavro/icon.svg", 0644},
    {"signature", 0755},
    {"signature/manifest.json", 0644},
    {"signature/manifest.sig", 0644},
};

struct AlteredCase {
    const char* name;
    std::function<void(archive_entry*)> alter; // applied to each entry of the release tool's archive
    std::function<void(ZipWriter&)> extra;     // entries added after them
    const char* failure;                       // null: prepared, with kPreparedModes
};

// The release tool's archive re-zipped with altered entries, as anyone on
// the way could: the archive's modes are never signed, so none of them is
// kept, and whatever the manifest does not name spoils the bundle.
TEST_F(PrepareTest, ModesComeFromTheManifestAndWhatItDoesNotNameSpoilsTheBundle) {
    const auto isExecutable = [](archive_entry* e) {
        return QString::fromUtf8(archive_entry_pathname_utf8(e)) == kExecutable;
    };
    const auto kindOf = [](archive_entry* e) { return archive_entry_filetype(e); };
    const std::vector<AlteredCase> cases = {
        {"set-id, sticky and world-writable modes",
         [&](archive_entry* e) {
             if (kindOf(e) == AE_IFDIR)
                 archive_entry_set_perm(e, 01777);
             else if (isExecutable(e))
                 archive_entry_set_perm(e, 06777);
             else if (kindOf(e) == AE_IFREG)
                 archive_entry_set_perm(e, 02666);
         },
         {}, nullptr},
        {"the executable's mark dropped, other files marked",
         [&](archive_entry* e) {
             if (isExecutable(e))
                 archive_entry_set_perm(e, 0600);
             else if (kindOf(e) == AE_IFREG)
                 archive_entry_set_perm(e, 0777);
         },
         {}, nullptr},
        {"an extra empty folder", [](archive_entry*) {},
         [](ZipWriter& zip) { zip.addDirectory(QStringLiteral("SSTPTavro/lib/plugins")); },
         "the update failed the signature check (-7)"},
        {"an extra folder in the signature's", [](archive_entry*) {},
         [](ZipWriter& zip) { zip.addDirectory(QStringLiteral("SSTPTavro/signature/more")); },
         "the update failed the signature check (-7)"},
    };
    for (const AlteredCase& c : cases) {
        SCOPED_TRACE(c.name);
        Download d = release(stage(QStringLiteral("SSTPTavro")), key_);
        const QString altered = dir_.filePath(QStringLiteral("altered.zip"));
        QFile::remove(altered);
        ASSERT_TRUE(rezip(d.zip, altered, c.alter, c.extra));
        d = {altered, d.feed};
        d.feed.sha256 = fileSha256(altered).value_or(QString());
        const auto prepared = updater(key_.publicKey)->prepare(d.zip, d.feed);
        if (c.failure) {
            const auto* error = std::get_if<Updater::UpdateError>(&prepared);
            ASSERT_NE(error, nullptr) << "prepared " << std::get<QString>(prepared).toStdString();
            EXPECT_EQ(error->description(), QString::fromUtf8(c.failure));
            continue;
        }
        const auto* app = std::get_if<QString>(&prepared);
        ASSERT_NE(app, nullptr) << std::get<Updater::UpdateError>(prepared).description().toStdString();
        std::map<std::string, mode_t> modes = modesBelow(*app);
        EXPECT_EQ(modes, kPreparedModes);
    }
}

// A manifest of the first format names no folders and marks no file
// executable: read as safe it would install a bundle that cannot start,
// so it is refused.
TEST_F(PrepareTest, AManifestWithoutModesAndFoldersIsRefused) {
    const QString bundle = stage(QStringLiteral("SSTPTavro"));
    QJsonObject files;
    for (const char* path : {"Info.json", "bin/SSTPTavroDirect", "lib/libtavro.so.1", "share/sstp-tavro/icon.svg"})
        files.insert(QLatin1String(path),
                     QStringLiteral("sha256:") + fileSha256(bundle + u'/' + QLatin1String(path)).value_or(QString()));
    files.insert(QStringLiteral("lib/libtavro.so"), QStringLiteral("link:libtavro.so.1"));
    const QByteArray manifest =
        QJsonDocument(QJsonObject{{QStringLiteral("identifier"), kId}, {QStringLiteral("team"), kTeam},
                                  {QStringLiteral("files"), files}})
            .toJson(QJsonDocument::Compact);
    writeFile(bundle + u'/' + QLatin1String(kManifestPath), manifest);
    writeFile(bundle + u'/' + QLatin1String(kSignaturePath), key_.sign(manifest));
    const Download d = zipped([&](ZipWriter& zip) { zip.addTree(bundle, QStringLiteral("SSTPTavro")); });
    const auto prepared = updater(key_.publicKey)->prepare(d.zip, d.feed);
    const auto* error = std::get_if<Updater::UpdateError>(&prepared);
    ASSERT_NE(error, nullptr) << "prepared " << std::get<QString>(prepared).toStdString();
    EXPECT_EQ(error->description(), QStringLiteral("the update failed the signature check (-8)"));
}

struct LimitCase {
    const char* name;
    Updater::Limits limits; // an entries limit of 0 stands for the archive's own count
    std::function<void(ZipWriter&)> extra;
    const char* failure;
};

// What the archive, its files and its entries may come to; each limit in
// turn, on the release tool's archive with entries added.
TEST_F(PrepareTest, AnArchivePastALimitIsRefusedWithTheLimitNamed) {
    constexpr std::int64_t MiB = 1 << 20;
    const auto zeros = [](const char* name, qsizetype size) {
        return [=](ZipWriter& zip) { zip.addFile(QString::fromLatin1(name), QByteArray(size, '\0')); };
    };
    const std::vector<LimitCase> cases = {
        {"as many entries as the limit", {MiB, MiB, 0}, {}, nullptr},
        {"one entry past the limit", {MiB, MiB, -1}, {}, "the update holds more than %@ files and folders"},
        {"one file past the unpacked limit", {4 * MiB, MiB, 100}, zeros("SSTPTavro/big", MiB + 1),
         "the unpacked update is larger than 1 MiB"},
        {"files adding up past the unpacked limit", {4 * MiB, MiB, 100},
         [](ZipWriter& zip) {
             zip.addFile(QStringLiteral("SSTPTavro/a"), QByteArray(MiB / 2, 'a'));
             zip.addFile(QStringLiteral("SSTPTavro/b"), QByteArray(MiB / 2, 'b'));
         },
         "the unpacked update is larger than 1 MiB"},
        {"an archive past its limit", {MiB, 8 * MiB, 100},
         [](ZipWriter& zip) {
             QByteArray noise(3 * MiB / 2, '\0');
             for (char& byte : noise)
                 byte = static_cast<char>(QRandomGenerator::global()->generate());
             zip.addFile(QStringLiteral("SSTPTavro/noise"), noise);
         },
         "the update is larger than 1 MiB"},
    };
    for (LimitCase c : cases) {
        SCOPED_TRACE(c.name);
        Download d = release(stage(QStringLiteral("SSTPTavro")), key_);
        const std::int64_t own = zipEntries(d.zip);
        QString failure = QString::fromUtf8(c.failure);
        if (c.limits.entries <= 0) {
            c.limits.entries = own + c.limits.entries;
            failure.replace(QStringLiteral("%@"), QString::number(c.limits.entries));
        }
        const QString altered = dir_.filePath(QStringLiteral("altered.zip"));
        QFile::remove(altered);
        ASSERT_TRUE(rezip(d.zip, altered, [](archive_entry*) {}, c.extra));
        d = {altered, d.feed};
        d.feed.sha256 = fileSha256(altered).value_or(QString());
        const auto prepared = updater(key_.publicKey, c.limits)->prepare(d.zip, d.feed);
        if (!c.failure) {
            EXPECT_TRUE(std::holds_alternative<QString>(prepared))
                << std::get<Updater::UpdateError>(prepared).description().toStdString();
            continue;
        }
        const auto* error = std::get_if<Updater::UpdateError>(&prepared);
        ASSERT_NE(error, nullptr) << "prepared " << std::get<QString>(prepared).toStdString();
        EXPECT_EQ(error->description(), failure);
    }
    EXPECT_EQ(Updater::defaultLimits().entries, 20'000);
    EXPECT_EQ(Updater::defaultLimits().unpackedBytes, 4 * Updater::defaultLimits().archiveBytes);
}

TEST(UpdateArchive, UnpackRefusesEscapesBeforeWritingThem) {
    struct Case {
        const char* name;
        std::function<void(ZipWriter&)> fill;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"plain tree with an inner link",
         [](ZipWriter& z) {
             z.addFile(QStringLiteral("a/b/file"), "x");
             z.addLink(QStringLiteral("a/link"), QStringLiteral("b/file"));
             z.addLink(QStringLiteral("a/b/up"), QStringLiteral("../b/./file"));
         },
         true},
        {"dot-dot in the middle", [](ZipWriter& z) { z.addFile(QStringLiteral("a/../../b"), "x"); }, false},
        {"link to the parent of the tree",
         [](ZipWriter& z) { z.addLink(QStringLiteral("a/l"), QStringLiteral("../..")); }, false},
        {"link to an absolute path", [](ZipWriter& z) { z.addLink(QStringLiteral("l"), QStringLiteral("/etc")); },
         false},
        {"file through an inner link",
         [](ZipWriter& z) {
             z.addDirectory(QStringLiteral("d"));
             z.addLink(QStringLiteral("l"), QStringLiteral("d"));
             z.addFile(QStringLiteral("l/file"), "x");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("t.zip"));
        {
            ZipWriter writer(zip);
            c.fill(writer);
        }
        const QString into = dir.filePath(QStringLiteral("deep/x"));
        EXPECT_EQ(unpackZip(zip, into, {1 << 20, 100}).ok(), c.ok);
        // Nothing but the archive and the unpack directory's tree.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("deep"), QStringLiteral("t.zip")}));
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("deep"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("x")});
    }
}

} // namespace

// Preparing a downloaded update: checksum, unpacking, the bundle inside,
// its signature and its identity, against archives made by the release
// tool with a key pair the test makes, and against hostile archives.

#include "App/UpdateArchive.h"
#include "App/UpdateSignature.h"
#include "App/Updater.h"

#include "UpdateTestBundles.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;

namespace {

const QString kId = QStringLiteral("io.example.TavroTest");
// The build's test value of the team identifier.
const QString kTeam = Updater::defaultTeamID();

struct Download {
    QString zip;
    Updater::Feed feed;
};

class PrepareTest : public ::testing::Test {
public:
    PrepareTest() { QDir().mkpath(tempDir()); }

    QString tempDir() const { return dir_.filePath(QStringLiteral("tmp")); }

    std::unique_ptr<Updater> updater(const QByteArray& makerKey) {
        const QString running = dir_.filePath(QStringLiteral("apps/SSTPTavro"));
        makeBundle(running, kId, QStringLiteral("1.0"), QStringLiteral("5"));
        Updater::Setup setup;
        setup.bundle = running;
        setup.teamID = kTeam;
        setup.makerKey = makerKey;
        setup.tempDir = tempDir();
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
             return Download{path, {QStringLiteral("2.0"), 6, QUrl(), fileSha256(path).value(), {}, {}}};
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
        EXPECT_EQ(unpackZip(zip, into).ok(), c.ok);
        // Nothing but the archive and the unpack directory's tree.
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  (QStringList{QStringLiteral("deep"), QStringLiteral("t.zip")}));
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("deep"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("x")});
    }
}

} // namespace

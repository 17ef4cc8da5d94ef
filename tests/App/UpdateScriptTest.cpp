// The replacement script, run for real on temporary directories: it waits
// for the application's process to end, swaps the bundle, cleans up and
// starts whichever bundle is at the target.

#include "App/Updater.h"

#include "UpdateTestBundles.h"
#include "WaitUntil.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::test;
using namespace std::chrono_literals;

namespace {

const QString kExe = QStringLiteral("bin/SSTPTavroDirect");

// A bundle whose executable appends `label` to the file named by
// TAVRO_TEST_MARK.
void labelledBundle(const QString& path, const char* label, const char* build) {
    makeBundle(path, QStringLiteral("io.example.TavroTest"), QStringLiteral("2.0"), QString::fromLatin1(build),
               QByteArray("#!/bin/sh\necho ") + label + " >> \"$TAVRO_TEST_MARK\"\n");
}

// spoil gives everything below `bundle` the modes an altered archive
// could carry: every folder and file writable by all, the executable
// set-id, the folders sticky.
void spoil(const QString& bundle) {
    for (const auto& [relative, mode] : modesBelow(bundle)) {
        const QString path = bundle + u'/' + QString::fromStdString(relative);
        ::chmod(QFile::encodeName(path).constData(),
                QFileInfo(path).isDir() ? 01777 : (mode & S_IXUSR) ? 06777 : 0666);
    }
}

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

struct ScriptCase {
    const char* name;
    bool needsRoot;
    // The program and arguments that run the script with its parameters.
    std::function<QStringList(const QStringList& parameters)> command;
    const char* started;     // the label of the executable started afterwards
    const char* targetBuild; // the build left at the target
};

TEST(ReplacementScript, SwapsOrRestoresThenCleansUpAndStartsTheTarget) {
    const std::vector<ScriptCase> cases = {
        {"the swap succeeds", false,
         [](const QStringList& parameters) {
             return QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), Updater::replacementScript(),
                                QStringLiteral("sh")} +
                    parameters;
         },
         "new", "6"},
        // The target is a mount point in a mount namespace of its own, so
        // it cannot be moved aside, by root either.
        {"the target cannot be moved", true,
         [](const QStringList& parameters) {
             return QStringList{QStringLiteral("/usr/bin/unshare"),
                                QStringLiteral("--mount"),
                                QStringLiteral("--propagation"),
                                QStringLiteral("private"),
                                QStringLiteral("/bin/sh"),
                                QStringLiteral("-c"),
                                QStringLiteral("/bin/mount --bind \"$3\" \"$3\" && exec /bin/sh -c \"$0\" sh \"$@\""),
                                Updater::replacementScript()} +
                    parameters;
         },
         "old", "5"},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped \"%s\": making a mount namespace needs root\n", c.name);
            continue;
        }
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("apps/SSTPTavro"));
        const QString work = dir.filePath(QStringLiteral("tmp/SSTPTavroUpdate-TEST"));
        const QString fresh = work + QStringLiteral("/x/SSTPTavro");
        const QString mark = dir.filePath(QStringLiteral("started"));
        labelledBundle(target, "old", "5");
        labelledBundle(fresh, "new", "6");
        spoil(fresh);
        writeFile(work + QStringLiteral("/update.zip"), "zip");

        // The application whose end the script waits for.
        QProcess app;
        app.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
        ASSERT_TRUE(app.waitForStarted());

        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVRO_TEST_MARK"), mark);
        script.setProcessEnvironment(env);
        // With no umask to mask them, the copy must still keep none of the
        // new bundle's modes.
        script.setChildProcessModifier([] { ::umask(0); });
        const QStringList command =
            c.command({QString::number(app.processId()), fresh, target, kExe});
        script.start(command[0], command.mid(1));
        ASSERT_TRUE(script.waitForStarted());

        app.kill();
        app.waitForFinished();
        const bool ended = script.waitForFinished(30000);
        if (!ended) {
            script.kill();
            script.waitForFinished();
        }
        ASSERT_TRUE(ended) << "the script never ended";
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

        ASSERT_TRUE(waitUntil([&] { return !readAll(mark).isEmpty(); }, 15s)) << "nothing was started";
        EXPECT_EQ(readAll(mark), QString::fromLatin1(c.started));
        EXPECT_EQ(readBundleInfo(target).build, QString::fromLatin1(c.targetBuild));
        if (c.started == std::string("new")) {
            // Nothing writable by others, nothing set-id or sticky.
            const std::map<std::string, mode_t> swapped = {
                {".", 0755},
                {"Info.json", 0644},
                {"bin", 0755},
                {kExe.toStdString(), 0755},
                {"lib", 0755},
                {"lib/libtavro.so.1", 0644},
                {"share", 0755},
                {"share/sstp-tavro", 0755},
                {"share/sstp-tavro/icon.svg", 0644},
            };
            EXPECT_EQ(modesBelow(target), swapped);
        }
        EXPECT_FALSE(QFileInfo::exists(work)) << "the work directory stays";
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("apps"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  QStringList{QStringLiteral("SSTPTavro")})
            << "a staging or old copy stays";
    }
}

TEST(ReplacementScript, PathsTravelAsParametersNeverAsScriptText) {
    // Hostile paths cannot become commands: the script is fixed text and
    // names its inputs only as $1 to $4.
    const QString script = Updater::replacementScript();
    EXPECT_TRUE(script.startsWith(QStringLiteral("pid=$1; new=$2; dst=$3; exe=$4\n")));
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("apps/$(touch injected)"));
    const QString work = dir.filePath(QStringLiteral("tmp/w;touch injected2"));
    labelledBundle(target, "old", "5");
    labelledBundle(work + QStringLiteral("/x/b"), "new", "6");
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVRO_TEST_MARK"), dir.filePath(QStringLiteral("started")));
    run.setProcessEnvironment(env);
    run.setWorkingDirectory(dir.path());
    // A process number that no longer exists: the script does not wait.
    QProcess gone;
    gone.start(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 gonePid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    run.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"),
                                          QString::number(gonePid), work + QStringLiteral("/x/b"), target,
                                          kExe});
    ASSERT_TRUE(run.waitForFinished(30000));
    ASSERT_TRUE(waitUntil([&] { return !readAll(dir.filePath(QStringLiteral("started"))).isEmpty(); }, 15s));
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("started"))), QStringLiteral("new"));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("injected"))));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("injected2"))));
}

} // namespace

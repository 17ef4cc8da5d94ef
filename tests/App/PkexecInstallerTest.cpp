// The pkexec installer: which bundles it agrees to hand to root, and how
// pkexec's and the installer's endings read. pkexec itself needs a desktop
// session's polkit agent and a person to approve; a stand-in program takes
// its place and ends the way the test tells it.

#include "platform/app/PkexecInstaller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace tavro::app {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The mode comes to 0755: anyone may run the file, but nobody except its owner may change it.
// Closing first flushes the text and leaves no write handle open, since Linux refuses to execute a
// file that is still open for writing. A failed ASSERT here only leaves this helper, so the
// calling test carries on.
void writeProgram(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    ASSERT_TRUE(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                    QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
}

// The installer built beside the service; root's when root built it.
const QString kBuiltInstaller = TAVRO_BUILT_INSTALLER;

// Asks check() itself instead of looking at the user id. The pkexec path names nothing, so the
// answer rests on the bundle alone, and a missing pkexec must not make check() fail here.
bool builtInstallerKeptByRoot() {
    PkexecInstaller probe({kBuiltInstaller, "/nonexistent"});
    return probe.check().ok();
}

TEST(PkexecInstallerCheck, RefusesABundleRootDoesNotKeep) {
    QTemporaryDir loose;
    ASSERT_TRUE(loose.isValid());
    ::chmod(QFile::encodeName(loose.path()).constData(), 0777);
    // Both files are present, so a missing one cannot be the reason for refusal. The 0777 mode is
    // what counts when the test runs as root: the files then belong to root, and only the open
    // folder is left to object to.
    writeProgram(loose.path() + "/sstp-tavro-install-service", "#!/bin/sh\n");
    writeProgram(loose.path() + "/SSTPTavroTunnel", "");
    // Holds the installer without SSTPTavroTunnel, so the refusal has to name the absent service.
    QTemporaryDir halfBundle;
    writeProgram(halfBundle.path() + "/sstp-tavro-install-service", "#!/bin/sh\n");

    struct Case {
        const char* name;
        QString installer;
        const char* says;
    };
    const Case cases[] = {
        {"no installer", loose.path() + "/missing/sstp-tavro-install-service", "is not bundled"},
        {"no service beside the installer", halfBundle.path() + "/sstp-tavro-install-service", "SSTPTavroTunnel"},
        {"a folder anyone may change", loose.path() + "/sstp-tavro-install-service", "must be installed by root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PkexecInstaller installer({c.installer, "/usr/bin/true"});
        const Result<Done> checked = installer.check();
        // The error text is read only after the result is known to be a failure. A case that
        // wrongly passes ends the whole test here.
        ASSERT_FALSE(checked);
        EXPECT_TRUE(contains(checked.error(), c.says)) << checked.error();
    }
}

TEST(PkexecInstallerCheck, AcceptsTheBuiltBundleWhenRootBuiltIt) {
    // The effective user tells who runs the test, not who built the tree. A tree built by someone
    // else gets past this skip when root runs it, and check() then decides.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the build tree is root's only when root built it";
    const Result<Done> checked = PkexecInstaller({kBuiltInstaller, "/usr/bin/true"}).check();
    EXPECT_TRUE(checked) << checked.error();
}

// Pairs the real built installer, which has to pass the bundle check, with a script in pkexec's
// place. A test writes the script's ending with endWith before it installs, and can change it
// between installs because the script reads that file afresh on each run.
class PkexecRun : public testing::Test {
protected:
    void SetUp() override {
        // A skip during SetUp also keeps the test body from running.
        if (!builtInstallerKeptByRoot())
            GTEST_SKIP() << "needs the built installer kept by root (build and run as root)";
        ASSERT_TRUE(dir_.isValid());
        stand_ = dir_.path() + "/pkexec";
        // The stand-in notes its arguments, then ends as `ending` says.
        writeProgram(stand_, "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/arguments\"\n"
                             ". \"$(dirname \"$0\")/ending\"\n");
    }

    // Opening for writing empties the file, so no earlier ending survives. The QFile closes as it
    // leaves scope, so the script is complete before the next install reads it.
    void endWith(const QByteArray& script) {
        QFile file(dir_.path() + "/ending");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(script);
    }

    // runOnce installs once and waits (bounded) for the completion.
    std::optional<Result<Done>> runOnce(PkexecInstaller& installer, bool* approving = nullptr) {
        std::optional<Result<Done>> outcome;
        installer.install(
            [approving] {
                if (approving)
                    *approving = true;
            },
            [&](Result<Done> r) { outcome = std::move(r); });
        // The completion has to come later, from the event loop, even for a refusal that is known
        // at once.
        EXPECT_FALSE(outcome) << "completed inside the call";
        const QDeadlineTimer limit(30000);
        // Completions are delivered while events are processed, so a plain sleep would never see
        // one. If the limit passes first, the caller gets an empty optional.
        while (!outcome && !limit.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        return outcome;
    }

    QTemporaryDir dir_;
    QString stand_;
};

TEST_F(PkexecRun, ReadsEveryEnding) {
    struct Case {
        const char* name;
        QByteArray ending;
        std::optional<std::string> says; // none: success
    };
    // The expected texts show what is cut away. "Error executing command as another user: " and
    // the installer's own name are dropped before the reason, and the line echoed to standard
    // output is not taken for it. With nothing on standard error the exit code is given instead.
    // In the control character case the escape byte goes but the printable "[31m" stays, which
    // gives "bad[31m end".
    const Case cases[] = {
        {"installed", "exit 0\n", std::nullopt},
        {"prompt dismissed", "exit 126\n", "approval to install the tunnel service was not given"},
        {"not authorised", "echo 'Error executing command as another user: Not authorized' >&2; exit 127\n",
         "not allowed to install the tunnel service: Not authorized"},
        {"installer failed",
         "echo installed /etc/x; echo 'sstp-tavro-install-service: usermod failed with exit code 6' >&2; exit 1\n",
         "installing the tunnel service failed: usermod failed with exit code 6"},
        {"installer silent", "exit 3\n", "installing the tunnel service failed (exit code 3)"},
        {"control characters", "printf 'bad\\033[31m end\\n' >&2; exit 1\n", "failed: bad[31m end"},
        {"killed", "kill -9 $$\n", "stopped unexpectedly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        endWith(c.ending);
        PkexecInstaller installer({kBuiltInstaller, stand_});
        bool approving = false;
        const std::optional<Result<Done>> outcome = runOnce(installer, &approving);
        ASSERT_TRUE(outcome) << "no completion";
        // The approval callback is due for every ending, failures included.
        EXPECT_TRUE(approving);
        if (!c.says) {
            EXPECT_TRUE(*outcome) << outcome->error();
            continue;
        }
        ASSERT_FALSE(*outcome);
        EXPECT_TRUE(contains(outcome->error(), *c.says)) << outcome->error();
    }
}

TEST_F(PkexecRun, RunsTheCanonicalInstallerWithoutATerminalAgent) {
    endWith("exit 0\n");
    // Goes up from the installer's folder and back down through SysExt, so it resolves only while
    // the build puts the installer in a folder of that name.
    const QString roundabout = QFileInfo(kBuiltInstaller).path() + "/../SysExt/" + QFileInfo(kBuiltInstaller).fileName();
    PkexecInstaller installer({roundabout, stand_});
    ASSERT_TRUE(runOnce(installer));
    QFile arguments(dir_.path() + "/arguments");
    ASSERT_TRUE(arguments.open(QIODevice::ReadOnly));
    // Compares the whole file, one argument to a line, so an extra argument or the uncanonical
    // path would fail.
    EXPECT_EQ(arguments.readAll().toStdString(), "--disable-internal-agent\n" +
                                                     QFileInfo(kBuiltInstaller).canonicalFilePath().toStdString() +
                                                     "\n");
}

TEST_F(PkexecRun, OneInstallAtATimeAndNoPkexecIsAFailure) {
    // The sleep keeps the first install running while the second is asked for.
    endWith("sleep 1; exit 0\n");
    PkexecInstaller installer({kBuiltInstaller, stand_});
    std::optional<Result<Done>> first;
    // An empty approval callback has to be accepted as well.
    installer.install({}, [&](Result<Done> r) { first = std::move(r); });
    const std::optional<Result<Done>> second = runOnce(installer);
    ASSERT_TRUE(second);
    EXPECT_TRUE(contains(second->error(), "being installed already")) << second->error();
    const QDeadlineTimer limit(30000);
    while (!first && !limit.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The refused second request must not disturb the first, which still ends in success.
    ASSERT_TRUE(first);
    EXPECT_TRUE(*first) << first->error();

    // The bundle is the same good one, so the failure can only come from the pkexec path.
    PkexecInstaller withoutPkexec({kBuiltInstaller, dir_.path() + "/no-pkexec"});
    const std::optional<Result<Done>> missing = runOnce(withoutPkexec);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(contains(missing->error(), "pkexec is not installed")) << missing->error();
}

} // namespace
} // namespace tavro::app

// One application process per user, with real processes: launches of a probe
// that makes the application's single-instance claim, in a temporary
// directory standing in for the user's runtime directory, or in the user's
// runtime directory itself inside a /tmp of the test's own.

#include <QDir>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

constexpr int kWaitMs = 10'000;

// A launched probe, killed at the end of the test if still running.
class Probe {
public:
    explicit Probe(const QString& dir, QStringList extra = {}, const QString& token = {})
        : Probe(QStringList{QStringLiteral(TAVRO_SINGLE_INSTANCE_PROBE), dir} + extra, environment(token)) {}
    Probe(const QStringList& command, const QProcessEnvironment& env) {
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(command.first(), command.mid(1));
    }
    static QProcessEnvironment environment(const QString& token = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        if (!token.isEmpty())
            env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), token);
        return env;
    }
    ~Probe() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMs);
        }
    }

    // The next line it prints, or "" when none comes in time.
    QString line() {
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(kWaitMs))
                return {};
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    // Its exit code once it ended by itself, else -1.
    int exitCode() {
        if (!process_.waitForFinished(kWaitMs) || process_.exitStatus() != QProcess::NormalExit)
            return -1;
        return process_.exitCode();
    }
    void kill() {
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }
    QString pid() const { return QString::number(process_.processId()); }
    bool running() const { return process_.state() == QProcess::Running; }
    // Whether it printed anything that was not yet read.
    bool saidMore() {
        process_.waitForReadyRead(200);
        return process_.bytesAvailable() > 0;
    }

private:
    QProcess process_;
};

class SingleInstance : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    QString dir() const { return dir_.path(); }
    QTemporaryDir dir_;
};

TEST_F(SingleInstance, ALaterLaunchBringsTheFirstForwardWithItsActivationToken) {
    Probe first(dir());
    ASSERT_EQ(first.line(), "first");
    // Only the user reaches the socket.
    struct stat st {};
    ASSERT_EQ(::stat(qPrintable(dir() + QStringLiteral("/probe.socket")), &st), 0);
    EXPECT_EQ(st.st_mode & 0077u, 0u);

    const struct {
        QString token;
        QString activated;
    } cases[] = {
        {QStringLiteral("kwin-42_abc"), QStringLiteral("activated kwin-42_abc")},
        {QString(), QStringLiteral("activated")},
        // A token that is not one printable word is dropped, not passed on.
        {QStringLiteral("two words"), QStringLiteral("activated")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token.toStdString());
        Probe later(dir(), {}, c.token);
        EXPECT_EQ(later.line(), QStringLiteral("forwarded ") + first.pid());
        EXPECT_EQ(later.exitCode(), 0);
        EXPECT_EQ(first.line(), c.activated);
    }
    EXPECT_TRUE(first.running());
}

TEST_F(SingleInstance, TheLockAndSocketOfAKilledProcessAreTakenOver) {
    {
        Probe crashed(dir());
        ASSERT_EQ(crashed.line(), "first");
        crashed.kill(); // leaves its lock and socket files behind
    }
    Probe next(dir());
    ASSERT_EQ(next.line(), "first");
    Probe later(dir());
    EXPECT_EQ(later.line(), QStringLiteral("forwarded ") + next.pid());
    EXPECT_EQ(next.line(), "activated");
}

TEST_F(SingleInstance, StrayClientsNeitherActivateNorStallTheFirst) {
    Probe first(dir());
    ASSERT_EQ(first.line(), "first");
    const QByteArray strays[] = {
        "raise\n",                      // another request
        QByteArray(4096, 'a'),          // a line that never ends
        QByteArray(),                   // nothing at all: dropped after a while
    };
    for (const QByteArray& stray : strays) {
        QLocalSocket socket;
        socket.connectToServer(dir() + QStringLiteral("/probe.socket"));
        ASSERT_TRUE(socket.waitForConnected(kWaitMs));
        socket.write(stray);
        socket.flush();
        ASSERT_TRUE(socket.state() == QLocalSocket::UnconnectedState || socket.waitForDisconnected(kWaitMs));
        EXPECT_TRUE(socket.readAll().isEmpty());
    }
    EXPECT_FALSE(first.saidMore());

    Probe later(dir());
    EXPECT_EQ(later.line(), QStringLiteral("forwarded ") + first.pid());
    EXPECT_EQ(first.line(), "activated");
}

TEST_F(SingleInstance, AHolderThatNeverAnswersIsReportedNotJoined) {
    Probe holder(dir(), {QStringLiteral("--hold")});
    ASSERT_EQ(holder.line(), "holding");
    Probe later(dir());
    EXPECT_EQ(later.line(), QStringLiteral("stuck ") + holder.pid());
    EXPECT_EQ(later.exitCode(), 1);
}

// Without XDG_RUNTIME_DIR the claim falls back to a folder of the user's in
// the temporary folder (here one of the test's own, through TMPDIR). A
// folder there that is not the user's private one is not used, and the
// claim never lands anywhere else: a lock planted in a shared working
// directory would otherwise keep the application from starting.
TEST(SingleInstanceRuntimeDirectory, AFallbackThatIsNotPrivateIsSkippedNeverTheWorkingDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a folder of another uid";
    const struct {
        const char* name;
        std::function<bool(const std::string& fallback, const std::string& tmp)> plant;
        bool single;
    } cases[] = {
        {"no folder yet: made private", [](const std::string&, const std::string&) { return true; }, true},
        {"a folder of another uid",
         [](const std::string& fallback, const std::string&) {
             return ::mkdir(fallback.c_str(), 0700) == 0 && ::chown(fallback.c_str(), 65534, 65534) == 0;
         },
         false},
        {"a symlink to a private folder",
         [](const std::string& fallback, const std::string& tmp) {
             const std::string target = tmp + "/elsewhere";
             return ::mkdir(target.c_str(), 0700) == 0 && ::symlink(target.c_str(), fallback.c_str()) == 0;
         },
         false},
        {"a folder others may write",
         [](const std::string& fallback, const std::string&) {
             return ::mkdir(fallback.c_str(), 0700) == 0 && ::chmod(fallback.c_str(), 0777) == 0;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmpDir;
        ASSERT_TRUE(tmpDir.isValid());
        const std::string tmp = tmpDir.path().toStdString();
        const std::string fallback = tmp + "/runtime-root";
        // A working directory where anyone may put files.
        const std::string work = tmp + "/work";
        ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(work.c_str(), 0777), 0);
        ASSERT_TRUE(c.plant(fallback, tmp));

        QProcessEnvironment env = Probe::environment();
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        env.insert(QStringLiteral("TMPDIR"), tmpDir.path());
        const QStringList launch{QStringLiteral("env"), QStringLiteral("--chdir=") + QString::fromStdString(work),
                                 QStringLiteral(TAVRO_SINGLE_INSTANCE_PROBE), QStringLiteral("--default")};
        Probe first(launch, env);
        if (c.single) {
            ASSERT_EQ(first.line(), "first");
            Probe later(launch, env);
            EXPECT_EQ(later.line(), QStringLiteral("forwarded ") + first.pid());
            struct stat st {};
            ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777u, 0700u);
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            // Not single then, but never blocked.
            EXPECT_EQ(first.line(), "first (not listening)");
            Probe later(launch, env);
            EXPECT_EQ(later.line(), "first (not listening)");
        }
        const QStringList left = QDir(QString::fromStdString(work))
                                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

} // namespace

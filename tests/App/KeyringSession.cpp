#include "KeyringSession.h"

#include <sys/prctl.h>

#include <systemd/sd-bus.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <cstring>

namespace tavro::test {

namespace {

constexpr int startLimitMs = 10'000;
constexpr int stopLimitMs = 5'000;
constexpr int toolLimitMs = 10'000;
constexpr char secretsName[] = "org.freedesktop.secrets";
// The login keyring is created with this password; it only has to be
// non-empty (an empty one leaves the daemon without a login collection).
constexpr char keyringPassword[] = "tavro-test-keyring";

QString logTail(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = file.readAll();
    return QString::fromUtf8(all.right(600)).trimmed();
}

// Ready is whether the Secret Service on `bus` has a default collection
// to store into.
bool hasDefaultCollection(sd_bus* bus) {
    sd_bus_error error{}; // all empty, as SD_BUS_ERROR_NULL (a C compound literal)
    sd_bus_message* reply = nullptr;
    bool ready = false;
    if (sd_bus_call_method(bus, secretsName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                           "ReadAlias", &error, &reply, "s", "default") >= 0) {
        const char* path = nullptr;
        ready = sd_bus_message_read(reply, "o", &path) >= 0 && path && std::strcmp(path, "/") != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return ready;
}

sd_bus* openBus(const QByteArray& address, QString& failure) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.constData());
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_set_method_call_timeout(bus, 2'000'000);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        failure = QStringLiteral("cannot connect to the private bus: %1").arg(QString::fromUtf8(std::strerror(-r)));
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

} // namespace

KeyringSession::~KeyringSession() { stop(); }

QString KeyringSession::missingTools(Provider provider) {
    QStringList tools{QStringLiteral("dbus-daemon"), QStringLiteral("secret-tool")};
    if (provider == Provider::GnomeKeyring)
        tools << QStringLiteral("gnome-keyring-daemon");
    QStringList missing;
    for (const QString& tool : tools)
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing << tool;
    return missing.join(QStringLiteral(", "));
}

QProcessEnvironment KeyringSession::environment() const {
    const QString root = dir_->path();
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH", QStringLiteral("/usr/bin:/bin")));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), root + QStringLiteral("/home"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/run"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
    if (!bus_.address().isEmpty())
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromUtf8(bus_.address()));
    return env;
}

std::unique_ptr<QProcess> KeyringSession::spawn(const QString& program, const QStringList& args,
                                                const QString& log) const {
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(args);
    process->setProcessEnvironment(environment());
    if (!log.isEmpty())
        process->setStandardErrorFile(log, QIODevice::Append);
    // Should the test process die without stopping us, the session goes too.
    process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    return process;
}

KeyringSession& KeyringSession::shared() {
    // Ended by the test environment below, before the application object
    // and the process go.
    static KeyringSession session;
    return session;
}

namespace {

class SharedSessionEnvironment : public testing::Environment {
public:
    void TearDown() override { KeyringSession::shared().stop(); }
};

[[maybe_unused]] testing::Environment* const sharedSessionEnvironment =
    testing::AddGlobalTestEnvironment(new SharedSessionEnvironment);

} // namespace

QString KeyringSession::start() {
    if (!bus_.address().isEmpty())
        return failure_ = {};
    dir_ = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tavro-keyring-XXXXXX"));
    if (!dir_->isValid())
        return failure_ = QStringLiteral("cannot make a temporary directory: ") + dir_->errorString();
    const QDir root(dir_->path());
    for (const char* sub : {"home", "data", "config", "cache"})
        root.mkpath(QString::fromLatin1(sub));
    root.mkdir(QStringLiteral("run"));
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    failure_ = startBus();
    if (!failure_.isEmpty())
        stop();
    return failure_;
}

QString KeyringSession::serve(Provider provider) {
    endProviders();
    if (bus_.address().isEmpty() && !start().isEmpty())
        return failure_;
    if (provider == Provider::GnomeKeyring)
        failure_ = startGnomeKeyring();
    else if (provider == Provider::NeverAnswers)
        failure_ = startSilentOwner();
    else
        failure_ = {};
    if (!failure_.isEmpty())
        endProviders();
    return failure_;
}

QString KeyringSession::startBus() {
    return bus_.start(dir_->path(), environment());
}

QString KeyringSession::startGnomeKeyring() {
    const QString log = dir_->filePath(QStringLiteral("keyring.log"));
    keyring_ = spawn(QStringLiteral("gnome-keyring-daemon"),
                     {QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets")},
                     log);
    keyring_->setStandardOutputFile(log, QIODevice::Append);
    keyring_->start(QIODevice::WriteOnly);
    if (!keyring_->waitForStarted(startLimitMs))
        return QStringLiteral("cannot start gnome-keyring-daemon: ") + keyring_->errorString();
    // The daemon reads the login keyring's password up to the end of input.
    keyring_->write(keyringPassword);
    keyring_->waitForBytesWritten(startLimitMs);
    keyring_->closeWriteChannel();
    return waitForKeyring();
}

QString KeyringSession::waitForKeyring() {
    QString failure;
    sd_bus* bus = openBus(bus_.address(), failure);
    if (!bus)
        return failure;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startLimitMs);
    bool ready = false;
    while (!(ready = hasDefaultCollection(bus)) && std::chrono::steady_clock::now() < deadline &&
           keyring_->state() == QProcess::Running)
        QThread::msleep(20);
    sd_bus_flush_close_unref(bus);
    if (!ready)
        return QStringLiteral("gnome-keyring-daemon did not serve a login keyring: ") +
               logTail(dir_->filePath(QStringLiteral("keyring.log")));
    return {};
}

QString KeyringSession::startSilentOwner() {
    QString failure;
    silentOwner_ = openBus(bus_.address(), failure);
    if (!silentOwner_)
        return failure;
    // The name is ours, and since this connection is never read again,
    // every call to the Secret Service waits for an answer that never comes.
    const int r = sd_bus_request_name(silentOwner_, secretsName, 0);
    if (r < 0)
        return QStringLiteral("cannot own %1: %2").arg(QString::fromLatin1(secretsName),
                                                       QString::fromUtf8(std::strerror(-r)));
    return {};
}

void KeyringSession::endProviders() {
    if (silentOwner_)
        silentOwner_ = sd_bus_flush_close_unref(silentOwner_);
    endChild(keyring_);
}

void KeyringSession::stop() {
    endProviders();
    bus_.stop();
    dir_.reset();
}

KeyringSession::Run KeyringSession::secretTool(const QStringList& args, const QByteArray& input) const {
    Run run;
    if (!dir_ || bus_.address().isEmpty())
        return run;
    std::unique_ptr<QProcess> tool = spawn(QStringLiteral("secret-tool"), args, {});
    tool->setStandardErrorFile(QProcess::nullDevice());
    tool->start();
    if (!tool->waitForStarted(toolLimitMs))
        return run;
    tool->write(input);
    tool->waitForBytesWritten(toolLimitMs);
    tool->closeWriteChannel();
    if (!tool->waitForFinished(toolLimitMs)) {
        tool->kill();
        tool->waitForFinished(stopLimitMs);
        return run;
    }
    run.out = tool->readAllStandardOutput();
    if (tool->exitStatus() == QProcess::NormalExit)
        run.exitCode = tool->exitCode();
    return run;
}

} // namespace tavro::test

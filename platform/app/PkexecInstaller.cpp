#include "platform/app/PkexecInstaller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>

#include <sys/stat.h>

namespace tavro::app {

namespace {

// pkexec's own exit codes; the installer never uses them.
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;
constexpr qsizetype kErrorTail = 4096;

// lastLine is the last non-empty line of `text`, without control
// characters.
std::string lastLine(const QByteArray& text) {
    QList<QByteArray> lines = text.split('\n');
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    if (lines.isEmpty())
        return {};
    std::string line;
    for (const char c : lines.last().trimmed())
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            line += c;
    return line;
}

// withoutProgramName drops a leading "name: " of a tool's message.
std::string withoutProgramName(std::string line) {
    for (const char* prefix : {"sstp-tavro-install-service: ", "Error executing command as another user: "})
        if (line.rfind(prefix, 0) == 0)
            return line.substr(std::strlen(prefix));
    return line;
}

// keptByRoot: `path` and every folder above it are root's and writable by
// no one else (a sticky folder keeps others from moving root's entries).
std::optional<QString> notKeptByRoot(const QString& path) {
    QString walked = path;
    while (true) {
        struct stat st {};
        const QByteArray native = QFile::encodeName(walked);
        if (::lstat(native.constData(), &st) != 0)
            return walked;
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
        if (st.st_uid != 0 || (!sticky && (st.st_mode & (S_IWGRP | S_IWOTH))))
            return walked;
        if (walked == "/")
            return std::nullopt;
        walked = QFileInfo(walked).path();
    }
}

} // namespace

PkexecInstaller::PkexecInstaller(Paths paths, QObject* parent) : QObject(parent), paths_(std::move(paths)) {}

PkexecInstaller::~PkexecInstaller() {
    if (process_) {
        process_->disconnect(this);
        process_->kill();
        process_->waitForFinished(5000);
    }
}

PkexecInstaller::Paths PkexecInstaller::bundled() {
    const QString libexec = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../libexec/sstp-tavro");
    QString pkexec = QStandardPaths::findExecutable("pkexec", {"/usr/bin", "/bin"});
    return {libexec + "/sstp-tavro-install-service", pkexec.isEmpty() ? "/usr/bin/pkexec" : pkexec};
}

Result<Done> PkexecInstaller::check() const {
    const QFileInfo installer(paths_.installer);
    const QFileInfo service(installer.absolutePath() + "/SSTPTavroTunnel");
    if (!installer.isFile() || !installer.isExecutable() || !service.isFile())
        return Failure{"the tunnel service is not bundled with this copy of the application (no " +
                       (installer.isFile() ? service : installer).fileName().toStdString() +
                       " beside it): install the package sstp-tavro-direct, which brings the service"};
    const QString real = installer.canonicalFilePath();
    if (const auto loose = notKeptByRoot(real))
        return Failure{"the application must be installed by root to install its tunnel service (" +
                       loose->toStdString() + " belongs to or is writable by another user)"};
    return Done{};
}

void PkexecInstaller::fail(Completion done, std::string reason) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done), reason = std::move(reason)] { done(Failure{reason}); }, Qt::QueuedConnection);
}

void PkexecInstaller::install(std::function<void()> approving, Completion done) {
    if (process_)
        return fail(std::move(done), "the tunnel service is being installed already");
    if (const Result<Done> usable = check(); !usable)
        return fail(std::move(done), usable.error());
    if (!QFileInfo(paths_.pkexec).isExecutable())
        return fail(std::move(done),
                    "pkexec is not installed: install it (Debian package pkexec) to set up the tunnel service");

    done_ = std::move(done);
    errors_.clear();
    process_ = std::make_unique<QProcess>();
    process_->setProgram(paths_.pkexec);
    // Without a desktop's polkit agent pkexec would ask on the terminal the
    // application may have been started from, where no one looks.
    process_->setArguments({"--disable-internal-agent", QFileInfo(paths_.installer).canonicalFilePath()});
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardOutputFile(QProcess::nullDevice());
    connect(process_.get(), &QProcess::readyReadStandardError, this, [this] {
        errors_ += process_->readAllStandardError();
        if (errors_.size() > kErrorTail)
            errors_ = errors_.right(kErrorTail);
    });
    connect(process_.get(), &QProcess::started, this, [approving = std::move(approving)] {
        if (approving)
            approving();
    });
    connect(process_.get(), &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { ended(exitCode, status == QProcess::CrashExit); });
    connect(process_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            ended(-1, false);
    });
    process_->start();
}

void PkexecInstaller::ended(int exitCode, bool crashed) {
    if (!process_)
        return;
    errors_ += process_->readAllStandardError();
    // The process object may be inside its own signal: delete it later.
    process_.release()->deleteLater();
    const std::string said = withoutProgramName(lastLine(errors_));
    Completion done = std::move(done_);
    done_ = nullptr;
    if (exitCode == 0 && !crashed)
        return done(Done{});
    std::string reason;
    if (exitCode == -1)
        reason = "pkexec could not be started";
    else if (crashed)
        reason = "the tunnel service installer stopped unexpectedly";
    else if (exitCode == kDismissed)
        reason = "the administrator's approval to install the tunnel service was not given";
    else if (exitCode == kNotAuthorised)
        reason = "not allowed to install the tunnel service" + (said.empty() ? "" : ": " + said);
    else
        reason = said.empty() ? "installing the tunnel service failed (exit code " + std::to_string(exitCode) + ")"
                              : "installing the tunnel service failed: " + said;
    done(Failure{reason});
}

} // namespace tavro::app

#include "PrivateBus.h"

#include <sys/prctl.h>

#include <QDir>
#include <QFile>

#include <chrono>
#include <csignal>

namespace tavro::test {

namespace {

constexpr int startLimitMs = 10'000;
constexpr int stopLimitMs = 5'000;

QString busConfig(const QString& dir) {
    return QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <servicedir>%1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
        .arg(dir);
}

QString logTail(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll().right(600)).trimmed();
}

} // namespace

void endChild(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        if (!process->waitForFinished(stopLimitMs)) {
            process->kill();
            process->waitForFinished(stopLimitMs);
        }
    }
    process.reset();
}

QString PrivateBus::start(const QString& dir, const QProcessEnvironment& environment) {
    stop();
    const QDir root(dir);
    if (!root.mkpath(QStringLiteral("services")))
        return QStringLiteral("cannot make ") + root.filePath(QStringLiteral("services"));
    const QString conf = root.filePath(QStringLiteral("bus.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly) || file.write(busConfig(dir).toUtf8()) < 0)
        return QStringLiteral("cannot write ") + conf;
    file.close();

    const QString log = root.filePath(QStringLiteral("bus.log"));
    daemon_ = std::make_unique<QProcess>();
    daemon_->setProgram(QStringLiteral("dbus-daemon"));
    daemon_->setArguments(
        {QStringLiteral("--config-file=") + conf, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    daemon_->setProcessEnvironment(environment);
    daemon_->setStandardErrorFile(log, QIODevice::Append);
    // Should the test process die without stopping us, the bus goes too.
    daemon_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    daemon_->start(QIODevice::ReadOnly);
    if (!daemon_->waitForStarted(startLimitMs)) {
        const QString why = QStringLiteral("cannot start dbus-daemon: ") + daemon_->errorString();
        stop();
        return why;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(startLimitMs);
    QByteArray printed;
    while (!printed.contains('\n') && std::chrono::steady_clock::now() < deadline &&
           daemon_->state() == QProcess::Running) {
        if (daemon_->waitForReadyRead(100))
            printed += daemon_->readAllStandardOutput();
    }
    const qsizetype end = printed.indexOf('\n');
    if (end <= 0) {
        stop();
        return QStringLiteral("dbus-daemon printed no address: ") + logTail(log);
    }
    address_ = printed.first(end);
    return {};
}

void PrivateBus::stop() {
    endChild(daemon_);
    address_.clear();
}

} // namespace tavro::test

#include "App/UpdateSeams.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

namespace tavro::app {

void DesktopUrlOpener::openUrl(const QUrl& url) { QDesktopServices::openUrl(url); }

Result<Done> ProcessLauncher::startDetached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        return Failure{process.errorString().toStdString()};
    return Done{};
}

void PkexecPackageInstaller::install(const QString& input, Completion done) {
    if (process_) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done] { done(Failure{"an update is being installed already"}); },
            Qt::QueuedConnection);
        return;
    }
    const QString pkexec = !pkexec_.isEmpty()
                               ? pkexec_
                               : QStandardPaths::findExecutable(QStringLiteral("pkexec"), {"/usr/bin", "/bin"});
    process_ = std::make_unique<QProcess>();
    QProcess* process = process_.get();
    process->setProgram(pkexec.isEmpty() ? QStringLiteral("/usr/bin/pkexec") : pkexec);
    process->setArguments({helper_});
    process->setStandardInputFile(input);
    process->setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::errorOccurred, process, [this, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        const std::string reason = process_->errorString().toStdString();
        process_.release()->deleteLater();
        done(Failure{reason});
    });
    QObject::connect(process, &QProcess::finished, process, [this, done](int code, QProcess::ExitStatus status) {
        // The helper's last line says why it refused; pkexec's own codes
        // 126 and 127 mean no approval was given.
        const QList<QByteArray> lines = process_->readAllStandardError().trimmed().split('\n');
        process_.release()->deleteLater();
        if (status == QProcess::NormalExit && code == 0)
            done(Done{});
        else if (status == QProcess::NormalExit && (code == 126 || code == 127))
            done(Failure{"the administrator's approval was not given"});
        else
            done(Failure{lines.isEmpty() || lines.last().isEmpty() ? std::string("the update installer failed")
                                                                  : lines.last().left(300).toStdString()});
    });
    process->start();
}

} // namespace tavro::app

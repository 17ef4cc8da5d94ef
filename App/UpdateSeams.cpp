#include "App/UpdateSeams.h"

#include <QDesktopServices>
#include <QProcess>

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

} // namespace tavro::app

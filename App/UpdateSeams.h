#pragma once

// The updater's ways out of the process, as small interfaces so that tests
// can answer them: opening a web page in the user's browser and starting a
// program that outlives the application. Main thread only.

#include "Shared/Result.h"

#include <QProcess>

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>
#include <QUrl>

namespace tavro::app {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // openUrl shows `url` in the user's default web browser; best effort.
    virtual void openUrl(const QUrl& url) = 0;
};

class DetachedLauncher {
public:
    virtual ~DetachedLauncher() = default;
    // startDetached starts `program` with `arguments`, not as a child of
    // this process and with its standard streams on /dev/null; the
    // failure is the system's reason when it cannot start.
    virtual Result<Done> startDetached(const QString& program, const QStringList& arguments) = 0;
};

class PackageInstaller {
public:
    using Completion = std::function<void(Result<Done>)>;
    virtual ~PackageInstaller() = default;
    // install hands the framed packages in the file `input` to the
    // privileged update installer, which asks for an administrator's
    // approval; `done` runs once, later, on the main thread, with a
    // readable reason on failure.
    virtual void install(const QString& input, Completion done) = 0;
};

// The desktop's browser (xdg-open through Qt).
class DesktopUrlOpener final : public UrlOpener {
public:
    void openUrl(const QUrl& url) override;
};

// QProcess's detached start.
class ProcessLauncher final : public DetachedLauncher {
public:
    Result<Done> startDetached(const QString& program, const QStringList& arguments) override;
};

// sstp-tavro-install-update run through pkexec, the packages on its
// standard input.
class PkexecPackageInstaller final : public PackageInstaller {
public:
    // `pkexec` empty: the system's.
    explicit PkexecPackageInstaller(QString helper, QString pkexec = {})
        : helper_(std::move(helper)), pkexec_(std::move(pkexec)) {}
    void install(const QString& input, Completion done) override;

private:
    QString helper_;
    QString pkexec_;
    std::unique_ptr<QProcess> process_;
};

} // namespace tavro::app

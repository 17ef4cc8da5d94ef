#pragma once

// PkexecInstaller installs the tunnel service bundled with the application
// by running the bundle's installer as root through pkexec; the polkit
// prompt that pkexec raises is the administrator's approval. The bundle is
// the application's install folder: bin/SSTPTavroDirect beside
// libexec/sstp-tavro/ with the installer and SSTPTavroTunnel.
//
// Only an installer kept by root (it and every folder above it owned by
// root and writable by no one else) is run: a copy anyone else could
// change must not be handed to root. One install at a time; completions
// come later on the main thread. Destroying the object while pkexec runs
// ends pkexec, which the install survives only as far as it got (each of
// its files is whole, old or new).

#include "App/ServiceInstaller.h"

#include <QObject>
#include <QString>

#include <memory>

class QProcess;

namespace tavro::app {

class PkexecInstaller : public QObject, public ServiceInstaller {
    Q_OBJECT
public:
    struct Paths {
        QString installer; // the bundle's installer program
        QString pkexec;    // the pkexec program
    };

    explicit PkexecInstaller(Paths paths = bundled(), QObject* parent = nullptr);
    ~PkexecInstaller() override;

    // bundled is where this application's installer lies and the
    // system's pkexec.
    static Paths bundled();

    Result<Done> check() const override;
    void install(std::function<void()> approving, Completion done) override;

private:
    void fail(Completion done, std::string reason);
    void ended(int exitCode, bool crashed);

    Paths paths_;
    std::unique_ptr<QProcess> process_;
    Completion done_;
    QByteArray errors_; // the tail of pkexec's and the installer's standard error
};

} // namespace tavro::app

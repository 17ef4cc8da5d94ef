// The main window over the model's fakes, for the accessibility test to
// read through AT-SPI: two profiles (the first selected), the Settings tab
// shown, and the service banner of a failed install. Prints "ready" once
// the window is up, then runs until it is ended.

#include "App/Views/MainWindow.h"

#include "ModelFakes.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>

using namespace tavro::app;
using namespace tavro::app::fakes;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavro-a11y-probe"));
    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    QSettings store(dir.filePath(QStringLiteral("store.ini")), QSettings::IniFormat);
    // The active profile goes through a proxy, so that its rows show.
    Profile office = makeProfile("Office");
    office.proxyHost = QStringLiteral("proxy.example.com");
    office.proxyPort = QStringLiteral("3128");
    office.proxyUser = QStringLiteral("bob");
    store.setValue(QStringLiteral("profiles"), encodeProfiles({office, makeProfile("Lab")}));
    store.sync();
    FakeKeychain keychain;
    ThemeController themes(nullptr);
    FakeTunnels tunnels;
    FakeInstaller installer;
    FakeTimers timers;
    FakeFileDialogs dialogs;
    tunnels.failing["hello"] = "The tunnel service is not running.";
    VPNModel model(store, keychain, tunnels, installer, timers, dialogs, kBundle);
    const auto settle = [&] {
        for (int round = 0; round < 5; ++round) {
            QCoreApplication::processEvents();
            tunnels.answerAll();
        }
    };
    settle();
    for (ServiceInstaller::Completion& done : installer.installs)
        done(tavro::Failure{"the administrator's approval to install the tunnel service was not given"});
    installer.installs.clear();
    settle();
    model.setTab(QStringLiteral("settings"));

    MainWindow window(model);
    window.show();
    // What a window manager does for a new window; Xvfb has none.
    window.activateWindow();
    QTimer::singleShot(0, [] {
        std::puts("ready");
        std::fflush(stdout);
    });
    return QApplication::exec();
}

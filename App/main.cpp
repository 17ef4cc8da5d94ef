// SSTPTavroDirect: the application object, the desktop's appearance, the
// theme and the one window.

#include "App/AppIdentity.h"
#include "App/Timers.h"
#include "App/Theme.h"
#include "App/VPNModel.h"
#include "App/Views/MainWindow.h"
#include "platform/app/LibsecretKeychain.h"
#include "platform/app/PkexecInstaller.h"
#include "platform/app/PortalAppearance.h"
#include "platform/app/QtFileDialogs.h"
#include "platform/app/ServiceTunnelManager.h"
#include "platform/app/SingleInstance.h"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QTimer>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <sys/resource.h>

namespace {

// keepOutOfCoreFiles: the passwords the application reads from the keyring
// and hands to the service never land in a core file. It stays dumpable,
// unlike the service and the command line: the desktop portal refuses every
// call from a process whose /proc/PID/root it may not open, so the
// system's dark or light preference would go unread, and any process of the
// user can ask the keyring for the passwords anyway. Before anything else.
void keepOutOfCoreFiles() {
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        std::fprintf(stderr, "SSTPTavroDirect: cannot turn core dumps off: %s\n", std::strerror(errno));
}

// Names inside update archives are UTF-8; a C or ungenerated locale would
// make them unreadable, and Qt does not switch the C library's locale itself.
void useUtf8Ctype() {
    std::setlocale(LC_CTYPE, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        std::setlocale(LC_CTYPE, "C.UTF-8");
}

constexpr char kUsage[] =
    "usage: SSTPTavroDirect [Qt options]\n"
    "       SSTPTavroDirect --version | --help\n"
    "Opens the SSTP Tavro window; a second launch brings the running window\n"
    "to the front.\n"
    "  --version             print the version and build, then exit\n"
    "  --help                print this text, then exit\n"
    "  -platform NAME        the Qt platform to show the window on (for example\n"
    "                        wayland, xcb, offscreen)\n"
    "Environment: SSTP_TAVRO_SOCKET names another control socket of the tunnel\n"
    "service.\n";

// answeredAlone: --help and --version are answered without a display.
bool answeredAlone(int argc, char** argv) {
    if (argc != 2)
        return false;
    if (std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kUsage, stdout);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("SSTPTavroDirect %s (build %s)\n", TAVRO_SERVICE_VERSION, TAVRO_SERVICE_BUILD);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    keepOutOfCoreFiles();
    if (answeredAlone(argc, argv))
        return 0;
    useUtf8Ctype();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("SSTP Tavro"));
    QApplication::setOrganizationName(QStringLiteral("Tavro"));
    if (!tavro::app::appId().isEmpty())
        QGuiApplication::setDesktopFileName(tavro::app::appId());
    // The installed icon of the desktop entry's name, else the mark built in.
    QApplication::setWindowIcon(QIcon::fromTheme(tavro::app::appId(), QIcon(QStringLiteral(":/app/logo.svg"))));

    // One process per user, as every build shares the user's settings and
    // tunnels: a later launch brings the running window forward and ends.
    tavro::app::SingleInstance instance(tavro::app::SingleInstance::defaultDirectory(),
                                        QStringLiteral("sstp-tavro-direct"));
    switch (instance.claim()) {
    case tavro::app::SingleInstance::Role::forwarded:
        return 0;
    case tavro::app::SingleInstance::Role::stuck:
        std::fprintf(stderr, "SSTPTavroDirect: SSTP Tavro is already running (process %lld) but does not answer.\n",
                     static_cast<long long>(instance.holder()));
        return 1;
    case tavro::app::SingleInstance::Role::first:
        if (!instance.error().isEmpty())
            std::fprintf(stderr, "SSTPTavroDirect: %s; a second launch will not find this one.\n",
                         qPrintable(instance.error()));
        break;
    }

    tavro::app::PortalAppearance system;
    tavro::app::ThemeController theme(&system);

    // The model before the window: it reads the stored language and theme
    // (setUiLang, applyTheme), and the views render it.
    std::unique_ptr<QSettings> settings = tavro::app::openSettingsStore();
    tavro::app::LibsecretKeychain keychain;
    tavro::app::ServiceTunnelManager tunnels(tavro::app::ServiceTunnelManager::defaultSocketPath());
    tavro::app::PkexecInstaller installer;
    tavro::app::QtTimers timers;
    tavro::app::QtFileDialogs dialogs;
    // The model checks the tunnel service at each start and installs or
    // replaces it through the installer when needed.
    tavro::app::VPNModel model(*settings, keychain, tunnels, installer, timers, dialogs);

    tavro::app::MainWindow window(model);
    dialogs.setWindow(&window);
    window.show();
    QObject::connect(&instance, &tavro::app::SingleInstance::activationRequested, &window,
                     [](const QString& token) { tavro::app::bringMainToFront(token); });
    // Once the window exists, as a launch from a menu expects the focus.
    QTimer::singleShot(0, &window, [] { tavro::app::bringMainToFront(); });
    return QApplication::exec();
}

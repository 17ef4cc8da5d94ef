// tavro-screenshots renders the main window offscreen in each state worth
// looking at, in light and dark and in English and Russian, into PNG files:
//
//   tavro-screenshots OUTPUT_DIR [--ca FILE.pem]
//   tavro-screenshots --grab-display FILE.png
//   tavro-screenshots --measure SECONDS
//
// The model runs over a tunnel service that never answers and a keychain
// in memory; every state is set on it directly, as the tunnel's status records and the
// updater would set it. `--ca` names a CA certificate shown by the settings
// pane's "Profile CA" mode. Prints each file written; exit status 1 when
// one cannot be written.
//
// --grab-display saves what the X display in $DISPLAY shows, cut to the
// part that is not the empty (black) root window: the demo's window on a
// virtual display without a window manager.
//
// --measure shows the window (on the platform Qt chooses) for SECONDS
// connecting, with its animation running, then SECONDS connected with a
// traffic graph and nothing moving, and prints the process's CPU time in
// each as a share of one core, and its resident memory.

#include "App/Keychain.h"
#include "App/SysExtActivator.h"
#include "App/TunnelConfigs.h"
#include "Shared/AppGroup.h"
#include "App/ServiceInstaller.h"
#include "App/Timers.h"
#include "App/TunnelManager.h"
#include "App/Theme.h"
#include "App/VPNModel.h"
#include "App/Views/Graphs.h"
#include "App/Views/MainWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <QEventLoop>
#include <QTime>
#include <QTimer>

#include <sys/resource.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace tavro::app {

// Shows an offered build in `kind`, as a check and an install would.
struct UpdaterPreview {
    static void show(Updater& updater, Updater::State::Kind kind) {
        Updater::Feed feed;
        feed.version = QStringLiteral("2.4.0");
        feed.build = 240;
        feed.notes = QHash<QString, QString>{{QStringLiteral("en"), QStringLiteral("Faster reconnects after sleep.")},
                                             {QStringLiteral("ru"),
                                              QStringLiteral("Быстрее переподключается после сна.")}};
        updater.setFeed(feed);
        switch (kind) {
        case Updater::State::Kind::failed:
            // Worded as the updater words it, in the interface language.
            updater.setState(
                Updater::State::failed(tr(QStringLiteral("the download is damaged (checksum mismatch)"))));
            break;
        case Updater::State::Kind::downloading:
            updater.setState(Updater::State{Updater::State::Kind::downloading, {}});
            break;
        default:
            updater.setState(Updater::State{Updater::State::Kind::available, {}});
            break;
        }
    }
};

} // namespace tavro::app

using namespace tavro;
using namespace tavro::app;

namespace {

void showUpdate(Updater& updater, Updater::State::Kind kind) { UpdaterPreview::show(updater, kind); }

class MemoryKeychain : public Keychain {
public:
    void kcSet(const QString& account, const QString& value) override { items_[account] = value; }
    QString kcGet(const QString& account) override { return items_.value(account); }
    void kcDel(const QString& account) override { items_.remove(account); }

private:
    QHash<QString, QString> items_;
};

// A tunnel service that never answers: the states set on the model stay
// as they are, as no status record or failure replaces them.
class SilentTunnels : public TunnelManager {
public:
    void hello(Completion<Versions>) override {}
    void loadAll(Completion<std::vector<Saved>>) override {}
    void save(const TunnelConfiguration&, Completion<std::string>) override {}
    void load(const std::string&, Completion<Saved>) override {}
    void remove(const std::string&, Completion<Done>) override {}
    void start(const std::string&, Completion<Done>) override {}
    void stop(const std::string&, Completion<Done>) override {}
    void status(const std::string&, Completion<int>) override {}
    void message(const std::string&, Bytes, Completion<std::optional<Bytes>>) override {}
};

// A tunnel service with one tunnel for the profile `profileId`, answering
// each poll as the real one does, on a later turn: its status, and a status
// record of `record()`, the same each second but for the uptime.
class PollingTunnels : public TunnelManager {
public:
    explicit PollingTunnels(Profile profile) : profile_(std::move(profile)) {}
    bool connected = false;

    void hello(Completion<Versions> done) override {
        later([done] { done(SysExtActivator::bundledService()); });
    }
    void loadAll(Completion<std::vector<Saved>> done) override {
        Saved saved;
        saved.configuration.id = "measure";
        saved.configuration.description = profile_.name.toStdString();
        saved.configuration.serverAddress = profile_.server.toStdString();
        saved.configuration.providerConfiguration = providerDictionary(profile_, QStringLiteral("pw"), true, false);
        saved.configuration.enabled = true;
        saved.status = kTunnelConnecting;
        later([done, saved] { done(std::vector<Saved>{saved}); });
    }
    void save(const TunnelConfiguration& c, Completion<std::string> done) override {
        later([done, id = c.id.empty() ? std::string("measure") : c.id] { done(id); });
    }
    void load(const std::string&, Completion<Saved> done) override { later([done] { done(Failure{"unused"}); }); }
    void remove(const std::string&, Completion<Done> done) override { later([done] { done(Done{}); }); }
    void start(const std::string&, Completion<Done> done) override { later([done] { done(Done{}); }); }
    void stop(const std::string&, Completion<Done> done) override { later([done] { done(Done{}); }); }
    void status(const std::string&, Completion<int> done) override {
        later([this, done] { done(connected ? kTunnelConnected : kTunnelConnecting); });
    }
    void message(const std::string&, Bytes, Completion<std::optional<Bytes>> done) override {
        const std::string json = encodeStatus(record());
        later([done, bytes = Bytes(json.begin(), json.end())] { done(std::optional<Bytes>(bytes)); });
    }

private:
    template <class F>
    void later(F f) {
        QTimer::singleShot(0, [f = std::move(f)]() mutable { f(); });
    }
    TunnelStatus record() const {
        TunnelStatus r;
        r.profile = profile_.id.toStdString();
        if (!connected) {
            r.state = "connecting";
            const std::string now = QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
            r.log = {now + " [+] TLS established (TLSv1.3)", now + " [*] negotiating PPP"};
            return r;
        }
        r.state = "connected";
        r.ip = "192.168.30.10";
        r.ifname = "tavro0";
        r.dns = {"192.168.30.1"};
        r.bytesIn = 38.7 * 1048576;
        r.bytesOut = 4.2 * 1048576;
        r.since = static_cast<double>(startedAt_) - 751;
        // A full log: the 500 lines the window keeps.
        for (int i = 0; i < 500; ++i)
            r.log.push_back("12:00:00 [*] keepalive " + std::to_string(i));
        r.histDown = std::vector<double>(60, 0.0);
        r.histUp = std::vector<double>(60, 0.0);
        return r;
    }
    Profile profile_;
    qint64 startedAt_ = QDateTime::currentSecsSinceEpoch();
};

class NoInstaller : public ServiceInstaller {
public:
    Result<Done> check() const override { return Failure{"not installed"}; }
    void install(std::function<void()>, Completion done) override { done(Failure{"not installed"}); }
};

// The model over a silent service, as the views find it.
struct Backdrop {
    MemoryKeychain keychain;
    SilentTunnels tunnels;
    NoInstaller installer;
    QtTimers timers;
};

// A log line written `secondsAgo` before now.
QString line(int secondsAgo, const QString& text) {
    return QTime::currentTime().addSecs(-secondsAgo).toString(QStringLiteral("HH:mm:ss")) + u' ' + text;
}

QList<Sample> trafficHistory() {
    QList<Sample> samples;
    for (int i = 0; i < 40; ++i) {
        Sample s;
        s.down = 1024.0 * (700 + 600 * std::sin(i / 4.0) + 250 * std::sin(i * 1.7));
        s.up = 1024.0 * (90 + 60 * std::cos(i / 3.0));
        samples.append(s);
    }
    return samples;
}

struct Scene {
    VPNModel& m;
    MainWindow& w;
    QString office; // the first profile's id
    QString caPem;
};

void connecting(Scene& s, const QStringList& lines) {
    s.m.setProfStatus({{s.office, QStringLiteral("connecting")}});
    s.m.setState(QStringLiteral("connecting"));
    s.m.setLog(lines.join(u'\n'));
}

void connected(Scene& s) {
    s.m.setProfStatus({{s.office, QStringLiteral("connected")}});
    s.m.setState(QStringLiteral("connected"));
    s.m.setIp(QStringLiteral("192.168.30.10"));
    s.m.setIfname(QStringLiteral("tavro0"));
    s.m.setDns(QStringLiteral("192.168.30.1"));
    s.m.setUptime(QStringLiteral("0:12:31"));
    s.m.setSent(QStringLiteral("4.2 MB"));
    s.m.setReceived(QStringLiteral("38.7 MB"));
    s.m.setDownRate(1.6 * 1048576);
    s.m.setUpRate(120 * 1024);
    s.m.setSamples(trafficHistory());
    s.m.setLog(QStringList{line(760, QStringLiteral("[*] connecting to vpn.example.com:443")),
                           line(759, QStringLiteral("[+] TLS established (TLSv1.3)")),
                           line(759, QStringLiteral("[+] SSTP handshake OK")),
                           line(758, QStringLiteral("[*] negotiating PPP")),
                           line(758, QStringLiteral("[*] MS-CHAPv2 as CORP\\alice")),
                           line(757, QStringLiteral("[+] authentication OK")),
                           line(757, QStringLiteral("[+] connected: 192.168.30.10 on tavro0, DNS 192.168.30.1"))}
                   .join(u'\n'));
}

void certMode(Scene& s, int mode) {
    QList<Profile> profiles = s.m.profiles();
    profiles[0].caCert = mode == 1 ? s.caPem : QString();
    profiles[0].insecureTLS = mode == 2;
    s.m.setProfiles(profiles);
    s.m.setTab(QStringLiteral("settings"));
}

struct Shot {
    const char* name;
    bool withProfiles;
    std::function<void(Scene&)> arrange;
};

const std::vector<Shot>& shots() {
    static const std::vector<Shot> all{
        {"no-profiles", false, [](Scene&) {}},
        {"disconnected", true, [](Scene&) {}},
        {"connecting", true,
         [](Scene& s) {
             connecting(s, {line(2, QStringLiteral("[*] connecting to vpn.example.com:443")),
                            line(1, QStringLiteral("[+] TLS established (TLSv1.3)")),
                            line(0, QStringLiteral("[*] negotiating PPP"))});
         }},
        {"retry-countdown", true,
         [](Scene& s) {
             connecting(s, {line(9, QStringLiteral("[!] link error: connection reset by peer")),
                            line(9, QStringLiteral("[*] next attempt in 35s"))});
         }},
        // Each phase's caption, as the tunnel's log lines give it.
        {"phase-connecting-to-server", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[*] connecting to vpn.example.com:443"))}); }},
        {"phase-sstp-handshake", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[+] SSTP handshake OK"))}); }},
        {"phase-authenticating", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[*] MS-CHAPv2 as CORP\\alice"))}); }},
        {"phase-confirm-on-phone", true,
         [](Scene& s) {
             connecting(s, {line(0, QStringLiteral("[*] waiting for the server to accept the sign-in"))});
         }},
        {"phase-getting-address", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[+] authentication OK"))}); }},
        {"phase-connection-lost", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[!] link error: connection reset by peer"))}); }},
        {"phase-server-not-responding", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[!] connect failed: timed out"))}); }},
        {"phase-no-network", true,
         [](Scene& s) { connecting(s, {line(0, QStringLiteral("[!] network unavailable"))}); }},
        {"connected", true, [](Scene& s) { connected(s); }},
        {"connected-collecting-data", true,
         [](Scene& s) {
             connected(s);
             s.m.setSamples({});
         }},
        {"disconnecting", true,
         [](Scene& s) {
             connected(s);
             s.m.setProfStatus({{s.office, QStringLiteral("disconnecting")}});
             s.m.setState(QStringLiteral("disconnecting"));
         }},
        {"error", true,
         [](Scene& s) {
             s.m.setProfStatus({{s.office, QStringLiteral("error")}});
             s.m.setState(QStringLiteral("error"));
             s.m.note(s.office, QStringLiteral("[!] ") + tr(QStringLiteral("The tunnel service is not running.")));
             s.m.setTab(QStringLiteral("log"));
         }},
        {"details", true,
         [](Scene& s) {
             connected(s);
             s.m.setTab(QStringLiteral("details"));
         }},
        {"log", true,
         [](Scene& s) {
             connected(s);
             s.m.setTab(QStringLiteral("log"));
         }},
        {"settings-system-roots", true, [](Scene& s) { certMode(s, 0); }},
        {"settings-profile-ca", true, [](Scene& s) { certMode(s, 1); }},
        {"settings-not-checked", true, [](Scene& s) { certMode(s, 2); }},
        {"import-sheet", true,
         [](Scene& s) {
             s.m.setImpFile(QStringLiteral("office.vpn"));
             s.m.setImpName(QStringLiteral("Office"));
             s.m.setImpServer(QStringLiteral("vpn.example.com"));
             s.m.setImpPort(QStringLiteral("443"));
             s.m.setImpRoutes(QStringLiteral("10.0.0.0/8"));
             s.m.setImpDomain(QStringLiteral("CORP"));
             s.m.setImpUser(QStringLiteral("alice"));
             s.m.setImpCA(s.caPem);
             s.m.setShowImport(true);
         }},
        // The first run's banners: the administrator's prompt is up; the
        // install failed or was declined; this copy cannot install at all,
        // with and without a profile.
        {"service-needs-approval", true,
         [](Scene& s) { s.m.setExtState(SysExtActivator::State::needsApproval()); }},
        {"service-install-failed", true,
         [](Scene& s) {
             s.m.setExtState(SysExtActivator::State::failed(
                 QStringLiteral("the administrator's approval to install the tunnel service was not given")));
         }},
        {"service-cannot-install", true,
         [](Scene& s) {
             s.m.setExtState(SysExtActivator::State::unavailable(QStringLiteral("not bundled")));
         }},
        {"service-cannot-install-no-profiles", false,
         [](Scene& s) {
             s.m.setExtState(SysExtActivator::State::unavailable(QStringLiteral("not bundled")));
         }},
        {"update-available", true, [](Scene& s) { showUpdate(s.m.updater(), Updater::State::Kind::available); }},
        {"update-downloading", true,
         [](Scene& s) { showUpdate(s.m.updater(), Updater::State::Kind::downloading); }},
        {"update-failed", true, [](Scene& s) { showUpdate(s.m.updater(), Updater::State::Kind::failed); }},
        {"update-required", true,
         [](Scene& s) {
             showUpdate(s.m.updater(), Updater::State::Kind::available);
             s.m.updater().applyRequired(true);
         }},
        {"toast", true, [](Scene& s) { s.m.setToast(tr("Profile saved")); }},
    };
    return all;
}

// The window as it is on screen, with an open import sheet drawn over it
// where the dialog sits.
QImage render(MainWindow& w) {
    QImage image = w.grab().toImage();
    QDialog* sheet = w.importDialog();
    if (sheet->isVisible()) {
        QPainter p(&image);
        const QImage over = sheet->grab().toImage();
        p.fillRect(image.rect(), QColor(0, 0, 0, 60));
        p.drawImage(QPoint((image.width() - over.width()) / 2, 24), over);
    }
    return image;
}

void settle() {
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// The smallest rectangle holding every pixel that is not black.
QRect shown(const QImage& image) {
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if ((row[x] & 0xffffff) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    return right < 0 ? image.rect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

int grabDisplay(int argc, char** argv, const char* file) {
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        std::fprintf(stderr, "tavro-screenshots: no screen\n");
        return 1;
    }
    const QImage image = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    if (!image.copy(shown(image)).save(QString::fromLocal8Bit(file))) {
        std::fprintf(stderr, "tavro-screenshots: cannot write %s\n", file);
        return 1;
    }
    std::printf("%s\n", file);
    return 0;
}

} // namespace

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* key) {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(static_cast<qsizetype>(std::strlen(key)) + 1).trimmed().split(' ').value(0).toDouble() /
                   1024.0;
    return 0;
}

// Runs the event loop for `seconds` and gives the CPU share of one core.
double cpuShareFor(double seconds) {
    const double before = cpuSeconds();
    QEventLoop loop;
    QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
    return (cpuSeconds() - before) / seconds;
}

int measure(int argc, char** argv, double seconds) {
    QApplication app(argc, argv);
    QTemporaryDir home;
    ThemeController themes(nullptr);
    QSettings store(home.filePath(QStringLiteral("store.ini")), QSettings::IniFormat);
    Profile office;
    office.name = QStringLiteral("Office");
    office.server = QStringLiteral("vpn.example.com");
    office.user = QStringLiteral("alice");
    store.setValue(QStringLiteral("profiles"), encodeProfiles({office}));
    store.sync();
    // The model polls a service that answers each second with a status
    // record, as the real one does: connecting, then connected with
    // nothing moving (the same record but for the uptime) and a full log.
    MemoryKeychain keychain;
    PollingTunnels tunnels(office);
    NoInstaller installer;
    QtTimers timers;
    VPNModel m(store, keychain, tunnels, installer, timers, QString());
    settle();
    MainWindow w(m);
    w.show();
    cpuShareFor(1); // the first paints and the launch's own work

    auto* anim = w.findChild<ConnectingAnim*>();
    const double animating = cpuShareFor(seconds);
    const bool animated = anim != nullptr && anim->animating();
    tunnels.connected = true;
    cpuShareFor(2); // the change to connected, the log's first showing
    const bool connectedNow = m.activeConnected();
    const double idle = cpuShareFor(seconds);
    std::printf("platform %s, %.0f s each, the model polling a service that answers each second\n",
                qPrintable(QGuiApplication::platformName()), seconds);
    std::printf("connecting, animation %s: %5.1f %% of one core\n", animated ? "running" : "NOT running",
                animating * 100);
    std::printf("connected, nothing moving:  %5.1f %% of one core%s\n", idle * 100,
                connectedNow ? "" : " (NOT connected)");
    std::printf("resident memory: %.1f MiB now, %.1f MiB at most\n", statusMiB("VmRSS:"), statusMiB("VmHWM:"));
    return animated && connectedNow ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--grab-display") == 0)
        return grabDisplay(argc, argv, argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argc, argv, std::max(1.0, std::atof(argv[2])));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2 || args[1].startsWith(u'-')) {
        std::fprintf(stderr, "usage: tavro-screenshots OUTPUT_DIR [--ca FILE.pem]\n");
        return 2;
    }
    const QDir out(args[1]);
    QString caPem;
    if (const qsizetype at = args.indexOf(QStringLiteral("--ca")); at > 0 && at + 1 < args.size()) {
        QFile file(args[at + 1]);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "tavro-screenshots: cannot read %s\n", qPrintable(args[at + 1]));
            return 1;
        }
        caPem = QString::fromLatin1(file.readAll());
    }
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "tavro-screenshots: cannot create %s\n", qPrintable(out.path()));
        return 1;
    }

    QTemporaryDir home;
    ThemeController themes(nullptr);
    int index = 0;
    for (const Shot& shot : shots()) {
        ++index;
        for (Lang lang : allLangs) {
            for (Theme theme : {Theme::light, Theme::dark}) {
                QSettings store(home.filePath(QStringLiteral("store-%1.ini").arg(index)), QSettings::IniFormat);
                store.clear();
                Profile office;
                office.name = QStringLiteral("Office");
                office.server = QStringLiteral("vpn.example.com");
                office.domain = QStringLiteral("CORP");
                office.user = QStringLiteral("alice");
                office.routes = QStringLiteral("10.0.0.0/8, 192.168.1.0/24");
                office.dnsDomains = QStringLiteral("corp.example.com");
                Profile lab;
                lab.name = QStringLiteral("Home lab");
                lab.server = QStringLiteral("lab.example.net");
                lab.port = QStringLiteral("8443");
                if (shot.withProfiles)
                    store.setValue(QStringLiteral("profiles"), encodeProfiles({office, lab}));
                store.setValue(QStringLiteral("lang"), rawValue(lang));
                store.setValue(QStringLiteral("theme"), rawValue(theme));
                store.sync();

                Backdrop backdrop;
                VPNModel m(store, backdrop.keychain, backdrop.tunnels, backdrop.installer, backdrop.timers,
                           QString());
                settle();
                m.setExtState(SysExtActivator::State::ready());
                MainWindow w(m);
                w.show();
                Scene scene{m, w, office.id, caPem};
                shot.arrange(scene);
                settle();

                const QString file = out.filePath(QStringLiteral("%1-%2-%3-%4.png")
                                                      .arg(index, 2, 10, QLatin1Char('0'))
                                                      .arg(QLatin1String(shot.name), rawValue(theme), rawValue(lang)));
                if (!render(w).save(file)) {
                    std::fprintf(stderr, "tavro-screenshots: cannot write %s\n", qPrintable(file));
                    return 1;
                }
                std::printf("%s\n", qPrintable(file));
                m.setShowImport(false);
            }
        }
    }
    return 0;
}

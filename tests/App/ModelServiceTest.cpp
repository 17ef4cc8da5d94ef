// The model over the real tunnel service: the SSTPTavroTunnel process on a
// temporary socket, run inside a client network namespace joined to the
// SoftEther test server's (tests/e2e). The model's connect and disconnect
// bring a real tunnel up and down; without the service connect fails at
// once with the service's reason, and a service started later under the
// running model is used by the next connect. Root only; one server per
// test process. The keychain and installer are stand-ins: the build tree's
// service is the bundled one, so nothing is installed.

#include "App/TunnelConfigs.h"
#include "App/VPNModel.h"
#include "App/Views/Controls.h"
#include "App/Views/Graphs.h"
#include "App/Views/MainWindow.h"
#include "App/Views/Panel.h"
#include "platform/app/ServiceTunnelManager.h"

#include "EndToEnd.h"
#include "ModelFakes.h"
#include "WaitUntil.h"
#include "ServiceProcess.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;
using namespace std::chrono_literals;

namespace {

// Hang guards, far beyond what each step takes; not measures of speed.
constexpr auto kAnswerGuard = 30s;
constexpr auto kTunnelGuard = 90s;

// The test server's own address inside the tunnel, and its DNS server.
constexpr const char* kVirtualHost = "192.168.30.1";

using test::waitUntil;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

[[maybe_unused]] testing::Environment* const serverEnvironment =
    testing::AddGlobalTestEnvironment(new e2e::SharedServer);

class ModelOverService : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: runs an SSTP server, the tunnel service, TUN devices and routes in "
                            "network namespaces of its own";
        ASSERT_TRUE(e2e::SharedServer::server && e2e::SharedServer::failure.empty()) << e2e::SharedServer::failure;
        server_ = e2e::SharedServer::server.get();
        try {
            network_ = std::make_unique<e2e::ClientNetwork>(server_->netns());
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ASSERT_TRUE(dir_.isValid());
        test::ServiceProcess::Options options;
        options.netns = network_->netns();
        options.extraArgs = {"--dns-backend", "none"};
        service_ = std::make_unique<test::ServiceProcess>(temp_.path(), options);
        tunnels_ = std::make_unique<ServiceTunnelManager>(QString::fromStdString(service_->socket().string()));

        profile_.name = QStringLiteral("Test server");
        profile_.server = QString::fromLatin1(e2e::TestServer::address);
        profile_.user = QString::fromStdString(server_->user());
        profile_.caCert = QString::fromStdString(readFile(server_->caFile()));
        profile_.holdtime = QStringLiteral("0");
        ASSERT_FALSE(profile_.caCert.isEmpty());
        store_ = std::make_unique<QSettings>(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
        store_->setValue(QStringLiteral("profiles"), encodeProfiles({profile_}));
        store_->sync();
    }

    void TearDown() override {
        model_.reset();
        tunnels_.reset();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << serviceLog();
        }
        if (network_) {
            // Nothing of a tunnel outlives the service.
            EXPECT_EQ(network_->tunnelDevices(), std::vector<std::string>{});
        }
        if (service_ && server_) {
            EXPECT_EQ(service_->stderrText().find(server_->password()), std::string::npos)
                << "the service's log holds the password";
        }
        network_.reset();
    }

    std::string serviceLog() const {
        return server_ && service_ ? e2e::redacted(service_->stderrText(), server_->password()) : "";
    }

    // launch constructs the model and waits for its launch to check the
    // service (ready, or failed when none answers and the install fails).
    VPNModel& launch() {
        model_ = std::make_unique<VPNModel>(*store_, keychain_, *tunnels_, installer_, timers_, QString());
        QObject::connect(model_.get(), &VPNModel::toastChanged, [this] {
            if (!model_->toast().isEmpty())
                toasts_.append(model_->toast());
        });
        model_->setPassword(QString::fromStdString(server_->password()));
        EXPECT_TRUE(waitUntil(
            [&] {
                if (!installer_.installs.empty())
                    std::exchange(installer_.installs, {}).front()(Failure{"not installed by this test"});
                return model_->extState().kind == SysExtActivator::State::Kind::ready ||
                       model_->extState().kind == SysExtActivator::State::Kind::failed;
            },
            kAnswerGuard));
        return *model_;
    }

    // statusOf asks the service for the profile's tunnel status; 0 without
    // a saved configuration or an answer.
    int statusOf(const QString& profileId) {
        const std::shared_ptr<TunnelConfig> config = model_->managers().value(profileId);
        if (!config || config->configuration.id.empty())
            return 0;
        std::optional<int> status;
        tunnels_->status(config->configuration.id, [&](Result<int> r) { status = r ? *r : 0; });
        waitUntil([&] { return status.has_value(); }, kAnswerGuard);
        return status.value_or(0);
    }

    // serviceGone asks the service for its version once; true when the
    // answer is that it does not run.
    bool serviceGone() {
        std::optional<std::string> failure;
        tunnels_->hello([&](Result<TunnelManager::Versions> r) { failure = r.error(); });
        waitUntil([&] { return failure.has_value(); }, kAnswerGuard);
        return failure == std::string(ServiceTunnelManager::notRunningText);
    }

    bool waitForStatus(int status) {
        return waitUntil([&] { return statusOf(profile_.id) == status; }, kTunnelGuard);
    }

    // connectUp connects and waits for the tunnel to come up.
    void connectUp() {
        model_->connect();
        EXPECT_EQ(model_->status(profile_.id), "connecting");
        ASSERT_TRUE(waitForStatus(kTunnelConnected)) << "toast: " << model_->toast().toStdString() << "\nservice:\n"
                                                     << serviceLog();
        EXPECT_EQ(network_->tunnelDevices().size(), 1u);
    }

    test::TempDir temp_;
    QTemporaryDir dir_;
    e2e::TestServer* server_ = nullptr;
    std::unique_ptr<e2e::ClientNetwork> network_;
    std::unique_ptr<test::ServiceProcess> service_;
    std::unique_ptr<ServiceTunnelManager> tunnels_;
    FakeKeychain keychain_;
    FakeInstaller installer_;
    QtTimers timers_;
    ThemeController themes_{nullptr};
    Profile profile_;
    std::unique_ptr<QSettings> store_;
    std::unique_ptr<VPNModel> model_;
    QStringList toasts_;
};

} // namespace

TEST_F(ModelOverService, ConnectBringsTheTunnelUpAndDisconnectTakesItDown) {
    ASSERT_TRUE(service_->start()) << serviceLog();
    VPNModel& model = launch();
    EXPECT_EQ(model.extState(), SysExtActivator::State::ready());
    EXPECT_TRUE(model.managers().isEmpty());
    EXPECT_TRUE(model.resumeAfterExt().isEmpty());

    connectUp();
    // Created and saved under the profile, with the password the tunnel
    // logged in with.
    ASSERT_EQ(model.managers().size(), 1);
    EXPECT_FALSE(model.managers().value(profile_.id)->configuration.id.empty());
    EXPECT_TRUE(keychain_.items.value(profile_.id).toStdString() == server_->password());

    // The poll's status records fill the panels.
    const QString dash = QStringLiteral("\u2014");
    ASSERT_TRUE(waitUntil([&] { return model.status(profile_.id) == "connected" && model.ip() != dash; },
                          kTunnelGuard))
        << "status " << model.status(profile_.id).toStdString() << "\nlog:\n"
        << model.log().toStdString();
    EXPECT_EQ(model.state(), "connected");
    EXPECT_TRUE(model.ip().startsWith(QStringLiteral("192.168.30."))) << model.ip().toStdString();
    EXPECT_EQ(model.dns(), QString::fromLatin1(kVirtualHost));
    EXPECT_EQ(network_->tunnelDevices(), std::vector<std::string>{model.ifname().toStdString()});
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+:\\d\\d:\\d\\d$")).match(model.uptime()).hasMatch())
        << model.uptime().toStdString();
    EXPECT_TRUE(model.log().contains(QStringLiteral("authentication OK"))) << model.log().toStdString();
    // Traffic through the tunnel shows in the rates the tunnel records.
    std::string why;
    EXPECT_TRUE(e2e::ping(network_->netns(), kVirtualHost, why)) << why;
    const auto moved = [&] {
        return std::any_of(model.samples().cbegin(), model.samples().cend(),
                           [](const Sample& s) { return s.down > 0 && s.up > 0; });
    };
    EXPECT_TRUE(waitUntil(moved, kTunnelGuard)) << "no traffic in " << model.samples().size() << " samples";
    EXPECT_NE(model.sent(), dash);
    EXPECT_NE(model.received(), dash);

    // Clearing the log empties it here at once and in the tunnel too: the
    // connection's lines do not come back with the records that follow.
    model.clearLog();
    EXPECT_EQ(model.log(), "");
    EXPECT_FALSE(model.logs().contains(profile_.id));
    const auto cleared = [&] { return !model.log().contains(QStringLiteral("authentication OK")); };
    int records = 0;
    const QMetaObject::Connection recording =
        QObject::connect(&model, &VPNModel::uptimeChanged, &model, [&] { ++records; });
    EXPECT_TRUE(waitUntil([&] { return records >= 3; }, kAnswerGuard));
    QObject::disconnect(recording);
    EXPECT_TRUE(cleared()) << model.log().toStdString();
    EXPECT_EQ(model.status(profile_.id), "connected");

    model.disconnect();
    EXPECT_EQ(model.status(profile_.id), "disconnecting");
    EXPECT_TRUE(model.stoppedByUser().contains(profile_.id));
    ASSERT_TRUE(waitForStatus(kTunnelDisconnected)) << serviceLog();
    EXPECT_TRUE(waitUntil([&] { return network_->tunnelDevices().empty(); }, kTunnelGuard));
    // The poll that finds the tunnel down ends the log once, in the user's
    // words, and clears the panels.
    const auto endLines = [&] {
        const QStringList lines = model.log().split(u'\n');
        return std::count_if(lines.cbegin(), lines.cend(),
                             [](const QString& l) { return l.endsWith(QStringLiteral(" [*] disconnected")); });
    };
    ASSERT_TRUE(waitUntil([&] { return endLines() > 0; }, kAnswerGuard)) << model.log().toStdString();
    // A few more polls write nothing more.
    const int polls = 3;
    int seen = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&model, &VPNModel::stateChanged, &model, [&] { ++seen; });
    EXPECT_TRUE(waitUntil([&] { return seen >= polls; }, kAnswerGuard));
    QObject::disconnect(counting);
    EXPECT_EQ(endLines(), 1) << model.log().toStdString();
    EXPECT_FALSE(model.log().contains(QStringLiteral("[!] tunnel stopped"))) << model.log().toStdString();
    EXPECT_EQ(model.status(profile_.id), "disconnected");
    EXPECT_EQ(model.ip(), dash);
    EXPECT_EQ(model.uptime(), dash);
    EXPECT_TRUE(toasts_.isEmpty()) << toasts_.join(u'\n').toStdString();
}

TEST_F(ModelOverService, WithoutTheServiceConnectFailsAndAServiceStartedLaterIsUsed) {
    // No service at launch: nothing loads, and the activator's install is
    // refused by the stand-in.
    VPNModel& model = launch();
    EXPECT_EQ(model.extState().kind, SysExtActivator::State::Kind::failed);

    model.connect();
    ASSERT_TRUE(waitUntil([&] { return model.status(profile_.id) == "error"; }, kAnswerGuard));
    EXPECT_EQ(toasts_.join(u'|').toStdString(), "The tunnel service is not running.");

    // Found when it runs, and again after a restart under the same model.
    for (const char* round : {"first start", "restart"}) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(service_->start()) << serviceLog();
        connectUp();
        EXPECT_EQ(service_->terminate(), 0) << serviceLog();
        // The test held the event loop while the service went; a running
        // application sees the end of the connection before its next
        // request, and so does the manager once the loop runs.
        ASSERT_TRUE(waitUntil([&] { return serviceGone(); }, kAnswerGuard));
    }
    EXPECT_EQ(toasts_.join(u'|').toStdString(), "The tunnel service is not running.");
}

// The window over the model and the real service, driven through its
// widgets: the header's button connects, the connecting animation shows,
// the panel turns "Connected" with the address and rates, and the same
// button disconnects.
TEST_F(ModelOverService, TheWindowConnectsFromTheHeaderButtonAndDisconnects) {
    ASSERT_TRUE(service_->start()) << serviceLog();
    VPNModel& model = launch();
    MainWindow window(model);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<StyledButton*>(QStringLiteral("connect"));
    auto* capsule = window.findChild<StatusCapsule*>(QStringLiteral("header.status"));
    auto* anim = window.findChild<ConnectingAnim*>();
    ASSERT_TRUE(button && capsule && anim);
    EXPECT_EQ(button->text(), "Connect");

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(model.status(profile_.id), "connecting");
    // The animation shows, and runs, while the tunnel comes up.
    EXPECT_TRUE(waitUntil([&] { return anim->isVisible() && anim->animating(); }, kAnswerGuard));
    EXPECT_EQ(button->text(), "Stop");

    const QString dash = QStringLiteral("\u2014");
    ASSERT_TRUE(waitUntil([&] { return capsule->text() == "Connected" && model.ip() != dash; }, kTunnelGuard))
        << "status " << capsule->text().toStdString() << "\nlog:\n"
        << model.log().toStdString() << "\nservice:\n"
        << serviceLog();
    EXPECT_EQ(button->text(), "Disconnect");
    EXPECT_FALSE(anim->isVisible());
    std::string why;
    EXPECT_TRUE(e2e::ping(network_->netns(), kVirtualHost, why)) << why;
    // The rates: the traffic card's line and its graph; the tiles' units.
    auto* traffic = window.findChild<Text*>(QStringLiteral("traffic.status"));
    auto* graph = window.findChild<Spark*>();
    auto* download = window.findChild<Tile*>(QStringLiteral("tile.download"));
    ASSERT_TRUE(traffic && graph && download);
    EXPECT_TRUE(waitUntil([&] { return graph->isVisible(); }, kTunnelGuard)) << "no samples";
    const QString rates = traffic->text();
    EXPECT_TRUE(rates.startsWith(QStringLiteral("down ")) && rates.contains(QStringLiteral(" \u00b7 up ")))
        << rates.toStdString();
    EXPECT_EQ(download->unit(), "KB/s");

    QTest::mouseClick(window.findChild<QWidget*>(QStringLiteral("tab.details")), Qt::LeftButton);
    auto* address = window.findChild<KVRow*>(QStringLiteral("kv.ip"));
    ASSERT_NE(address, nullptr);
    EXPECT_TRUE(address->isVisible());
    EXPECT_EQ(address->value(), model.ip());
    EXPECT_TRUE(address->value().startsWith(QStringLiteral("192.168.30."))) << address->value().toStdString();

    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(model.status(profile_.id), "disconnecting");
    ASSERT_TRUE(waitForStatus(kTunnelDisconnected)) << serviceLog();
    EXPECT_TRUE(waitUntil([&] { return capsule->text() == "Disconnected" && button->text() == "Connect"; },
                          kTunnelGuard))
        << capsule->text().toStdString();
    EXPECT_EQ(address->value(), dash);
    EXPECT_TRUE(waitUntil([&] { return network_->tunnelDevices().empty(); }, kTunnelGuard));
}

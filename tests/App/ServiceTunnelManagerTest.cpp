// The application's tunnel manager against the real tunnel service on a
// temporary socket, against no service at all, and against a scripted peer
// for the faults a real service does not show (bad frames, replies out of
// order, silence, a close before the reply).

#include "platform/app/ServiceTunnelManager.h"

#include "platform/control/ControlFrame.h"
#include "platform/control/ControlSocket.h"

#include "ServiceProcess.h"
#include "TempGroup.h"

#include <gtest/gtest.h>

#include "WaitUntil.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace tavro::app {
namespace {

using json = nlohmann::json;
using test::ServiceProcess;
using test::TempDir;
using namespace std::chrono_literals;

constexpr int disconnected = 1, connecting = 2;
// A hang guard, far beyond any answer; not a measure of speed.
constexpr auto hangGuard = 30s;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = hangGuard) {
    return test::waitUntil(done, limit);
}

// Outcome records how an operation completed: its result, how often, and
// whether inside the call that started it.
template <class T>
struct Outcome {
    std::optional<Result<T>> result;
    int completions = 0;
    bool insideCall = false;
    bool calling = false;
};

template <class T>
TunnelManager::Completion<T> recordInto(const std::shared_ptr<Outcome<T>>& outcome) {
    return [outcome](Result<T> r) {
        ++outcome->completions;
        outcome->insideCall = outcome->insideCall || outcome->calling;
        outcome->result.emplace(std::move(r));
    };
}

// issue starts an operation and answers its record at once.
template <class T, class Start>
std::shared_ptr<Outcome<T>> issue(Start&& start) {
    auto outcome = std::make_shared<Outcome<T>>();
    outcome->calling = true;
    start(recordInto(outcome));
    outcome->calling = false;
    return outcome;
}

// settle waits for an operation and answers its result; a hang, a second
// completion or one inside the call fails the test.
template <class T>
Result<T> settle(const std::shared_ptr<Outcome<T>>& outcome) {
    if (!waitUntil([&] { return outcome->result.has_value(); })) {
        ADD_FAILURE() << "the operation never completed";
        return Failure{"hang"};
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome->completions, 1);
    EXPECT_FALSE(outcome->insideCall) << "completed inside the call";
    return *outcome->result;
}

template <class T, class Start>
Result<T> run(Start&& start) {
    return settle(issue<T>(std::forward<Start>(start)));
}

// eventually repeats `check` (which may run the event loop itself) with
// short pauses until it holds; bounded.
bool eventually(const std::function<bool()>& check, int tries = 300) {
    for (int i = 0; i < tries; ++i) {
        if (check())
            return true;
        waitUntil([] { return false; }, 50ms);
    }
    return false;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A configuration whose start is taken and then fails: its server is a
// closed loopback port.
TunnelConfiguration startable() {
    TunnelConfiguration c;
    c.description = "Office";
    c.providerBundleIdentifier = "io.github.tavro.SSTPTavroDirect.Tunnel";
    c.serverAddress = "127.0.0.1";
    c.providerConfiguration = json{{"server", "127.0.0.1"}, {"port", 1},         {"username", "alice"},
                                   {"password", "pw"},      {"holdtime", 0},      {"mtu", 1400},
                                   {"routes", json::array({"0.0.0.0/0"})}};
    return c;
}

// A dictionary with a value of every type the provider reads, including
// the ones a loose codec would confuse: 1 and true, "" and empty bytes.
json everyValueType() {
    return json{
        {"server", "vpn.example.com"},
        {"port", 443},
        {"negative", -5},
        {"large", std::int64_t{1} << 40},
        {"one", 1},
        {"yes", true},
        {"no", false},
        {"empty", ""},
        {"unicode", "пароль ✓"},
        {"password", "secret \"quoted\""},
        {"emptyBytes", json::binary({})},
        {"bytes", json::binary({0x00, 0xff, 0x30, 0x82})},
        {"texts", json::array({"10.0.0.0/8", "192.168.1.0/24"})},
        {"certificates", json::array({json::binary({0x30, 0x82, 0x01}), json::binary({})})},
        {"numbers", json::array({0, -1, 65535})},
        {"none", json::array()},
    };
}

std::vector<std::uint8_t> cbor(const std::optional<json>& value) {
    return value ? json::to_cbor(*value) : std::vector<std::uint8_t>{};
}

class ServiceManagerTest : public testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<ServiceProcess>(temp_.path(),
                                                    ServiceProcess::Options{{}, {}, {"--dns-backend", "none"}, {}});
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        manager_ = std::make_unique<ServiceTunnelManager>(QString::fromStdString(service_->socket().string()));
        QObject::connect(manager_.get(), &TunnelManager::availabilityChanged,
                         [this](bool available) { availability_.push_back(available); });
    }

    void TearDown() override {
        manager_.reset();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
    }

    std::string save(const TunnelConfiguration& c) {
        auto id = run<std::string>([&](auto done) { manager_->save(c, done); });
        EXPECT_TRUE(id) << id.error();
        return id ? *id : std::string();
    }

    int statusOf(const std::string& id) {
        auto status = run<int>([&](auto done) { manager_->status(id, done); });
        return status ? *status : 0;
    }

    TempDir temp_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<ServiceTunnelManager> manager_;
    std::vector<bool> availability_;
};

TEST_F(ServiceManagerTest, SavesLoadsListsAndRemovesValueExact) {
    auto hello = run<TunnelManager::Versions>([&](auto done) { manager_->hello(done); });
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_FALSE(hello->version.empty());

    TunnelConfiguration original;
    original.description = "Office";
    original.onDemandEnabled = true;
    original.onDemandRules = json::array({json{{"action", "connect"}}});
    original.providerBundleIdentifier = "io.github.tavro.SSTPTavroDirect.Tunnel";
    original.serverAddress = "vpn.example.com";
    original.providerConfiguration = everyValueType();
    const std::string id = save(original);
    ASSERT_TRUE(isConfigurationId(id)) << id;

    TunnelConfiguration expected = original;
    expected.id = id;
    auto loaded = run<TunnelManager::Saved>([&](auto done) { manager_->load(id, done); });
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->configuration, expected);
    EXPECT_EQ(cbor(loaded->configuration.providerConfiguration), cbor(expected.providerConfiguration))
        << loaded->configuration.providerConfiguration->dump();
    EXPECT_EQ(loaded->status, disconnected);

    // Saving under the id replaces the stored configuration.
    expected.description = "Home";
    (*expected.providerConfiguration)["yes"] = false;
    EXPECT_EQ(save(expected), id);
    const std::string second = save(startable());

    auto all = run<std::vector<TunnelManager::Saved>>([&](auto done) { manager_->loadAll(done); });
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    for (const auto& saved : *all) {
        EXPECT_EQ(saved.status, disconnected);
        if (saved.configuration.id == id) {
            EXPECT_EQ(cbor(saved.configuration.providerConfiguration), cbor(expected.providerConfiguration));
        } else {
            EXPECT_EQ(saved.configuration.id, second);
        }
    }

    ASSERT_TRUE(run<Done>([&](auto done) { manager_->remove(id, done); }));
    EXPECT_EQ(run<TunnelManager::Saved>([&](auto done) { manager_->load(id, done); }).error(),
              "no such configuration");
    all = run<std::vector<TunnelManager::Saved>>([&](auto done) { manager_->loadAll(done); });
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_TRUE(availability_.empty()) << "the service was there all along";
}

TEST_F(ServiceManagerTest, StartStopStatusAndMessages) {
    const std::string id = save(startable());
    EXPECT_EQ(statusOf(id), disconnected);
    EXPECT_EQ(run<int>([&](auto done) { manager_->status(newConfigurationId(), done); }).error(),
              "no such configuration");

    ASSERT_TRUE(run<Done>([&](auto done) { manager_->start(id, done); }));
    EXPECT_EQ(statusOf(id), connecting);
    auto reply = run<std::optional<Bytes>>([&](auto done) { manager_->message(id, text("status"), done); });
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(*reply) << "a running tunnel answers status";
    const json record = json::parse((*reply)->begin(), (*reply)->end(), nullptr, false);
    EXPECT_TRUE(record.is_object() && record.contains("state")) << std::string((*reply)->begin(), (*reply)->end());

    ASSERT_TRUE(run<Done>([&](auto done) { manager_->stop(id, done); }));
    EXPECT_TRUE(eventually([&] { return statusOf(id) == disconnected; }));
    EXPECT_EQ(run<std::optional<Bytes>>([&](auto done) { manager_->message(id, text("status"), done); }).error(),
              "tunnel is not running");
    EXPECT_TRUE(run<Done>([&](auto done) { manager_->stop(id, done); })) << "stopping a stopped tunnel is a no-op";
}

TEST_F(ServiceManagerTest, UpdateRequiredStartKeepsDomainAndCode) {
    TunnelConfiguration c = startable();
    (*c.providerConfiguration)["updateRequired"] = true;
    const std::string id = save(c);
    auto started = run<Done>([&](auto done) { manager_->start(id, done); });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.failure().origin, (ErrorOrigin{"SSTPTavro", 426}));
    EXPECT_FALSE(started.error().empty());
    EXPECT_EQ(statusOf(id), disconnected);
}

TEST_F(ServiceManagerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    const std::string id = save(startable());
    // Far more than the service takes on one connection at a time.
    constexpr std::size_t count = 120;
    std::vector<std::size_t> order;
    std::vector<std::string> failures;
    auto note = [&](std::size_t i, const std::string& error) {
        order.push_back(i);
        if (!error.empty())
            failures.push_back(error);
    };
    for (std::size_t i = 0; i < count; ++i) {
        switch (i % 3) {
        case 0:
            manager_->hello([&, i](Result<TunnelManager::Versions> r) { note(i, r.error()); });
            break;
        case 1:
            manager_->status(id, [&, i](Result<int> r) {
                note(i, r ? (*r == disconnected ? "" : "status " + std::to_string(*r)) : r.error());
            });
            break;
        default:
            manager_->load(id, [&, i](Result<TunnelManager::Saved> r) {
                note(i, r ? (r->configuration.id == id ? "" : "another configuration") : r.error());
            });
        }
    }
    ASSERT_TRUE(waitUntil([&] { return order.size() == count; })) << order.size() << " answered";
    EXPECT_TRUE(failures.empty()) << failures.front();
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(order[i], i);
}

TEST_F(ServiceManagerTest, AKilledServiceFailsWhatIsOutstandingAndIsFoundAgain) {
    const std::string id = save(startable());
    std::vector<std::shared_ptr<Outcome<int>>> outstanding;
    for (int i = 0; i < 20; ++i)
        outstanding.push_back(issue<int>([&](auto done) { manager_->status(id, done); }));
    service_->kill();
    for (const auto& outcome : outstanding) {
        auto r = settle(outcome);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error() == "The tunnel service closed the connection before answering." ||
                        r.error() == ServiceTunnelManager::notRunningText ||
                        r.error().rfind("Cannot send to the tunnel service", 0) == 0)
                << r.error();
    }
    EXPECT_EQ(run<int>([&](auto done) { manager_->status(id, done); }).error(),
              ServiceTunnelManager::notRunningText);
    EXPECT_EQ(availability_, std::vector<bool>{false});

    // Back on the same socket: the next call connects again.
    ASSERT_TRUE(service_->start()) << service_->stderrText();
    EXPECT_EQ(statusOf(id), disconnected);
    EXPECT_EQ(availability_, (std::vector<bool>{false, true}));
}

// --- no service

// staleSocket leaves a socket file nobody listens on: connecting is refused.
bool makeStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

TEST(ServiceTunnelManagerAbsent, EveryOperationFailsPromptlyWithAReadableText) {
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> prepare;
    };
    const Case cases[] = {
        {"no socket file", [](const std::string&) { return true; }},
        {"a socket nobody listens on", makeStaleSocket},
        {"a socket path in a missing folder", [](const std::string&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const std::string path = std::string(c.name) == "a socket path in a missing folder"
                                     ? (temp.path() / "missing" / "tunnel.sock").string()
                                     : (temp.path() / "tunnel.sock").string();
        ASSERT_TRUE(c.prepare(path));
        ServiceTunnelManager manager(QString::fromStdString(path));
        std::vector<bool> availability;
        QObject::connect(&manager, &TunnelManager::availabilityChanged,
                         [&](bool available) { availability.push_back(available); });
        const std::string id = newConfigurationId();
        std::vector<std::string> errors;
        errors.push_back(run<TunnelManager::Versions>([&](auto done) { manager.hello(done); }).error());
        errors.push_back(run<std::vector<TunnelManager::Saved>>([&](auto done) { manager.loadAll(done); }).error());
        errors.push_back(run<std::string>([&](auto done) { manager.save(startable(), done); }).error());
        errors.push_back(run<TunnelManager::Saved>([&](auto done) { manager.load(id, done); }).error());
        errors.push_back(run<Done>([&](auto done) { manager.remove(id, done); }).error());
        errors.push_back(run<Done>([&](auto done) { manager.start(id, done); }).error());
        errors.push_back(run<Done>([&](auto done) { manager.stop(id, done); }).error());
        errors.push_back(run<int>([&](auto done) { manager.status(id, done); }).error());
        errors.push_back(run<std::optional<Bytes>>([&](auto done) { manager.message(id, text("status"), done); }).error());
        // Requests waiting together for one connection attempt fail together.
        std::vector<std::shared_ptr<Outcome<int>>> burst;
        for (int i = 0; i < 5; ++i)
            burst.push_back(issue<int>([&](auto done) { manager.status(id, done); }));
        for (const auto& outcome : burst)
            errors.push_back(settle(outcome).error());
        for (const auto& error : errors)
            EXPECT_EQ(error, "The tunnel service is not running.");
        EXPECT_EQ(availability, std::vector<bool>{false});
        EXPECT_FALSE(manager.available());
    }
}

TEST(ServiceTunnelManagerAbsent, OutsideTheGroupIsNoPermission) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the check runs as nobody against a root-owned socket of mode 0600";
    TempDir temp;
    const std::string path = (temp.path() / "tunnel.sock").string();
    QLocalServer server;
    ASSERT_TRUE(server.listen(QString::fromStdString(path))) << server.errorString().toStdString();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ServiceTunnelManager manager(QString::fromStdString(path));
    // The connection is made from the event loop, so the whole wait runs
    // as nobody.
    ASSERT_EQ(::seteuid(65534), 0);
    auto r = run<int>([&](auto done) { manager.status(newConfigurationId(), done); });
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(r.error(), ServiceTunnelManager::noPermissionText);
}

// AsUid runs the rest of its scope with effective uid `uid`; the manager
// connects from the event loop, so the waits run under it too.
class AsUid {
public:
    explicit AsUid(uid_t uid) : ok_(::seteuid(uid) == 0) {}
    ~AsUid() {
        if (ok_ && ::seteuid(0) != 0)
            std::abort(); // the rest of the run would not be root
    }
    AsUid(const AsUid&) = delete;
    AsUid& operator=(const AsUid&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// The service admits by the group database at each connection: the same
// manager is refused (every waiting request, promptly), and once the
// database lists the user its next request is served without a restart.
TEST(ServiceTunnelManagerAdmission, ARefusalIsNoPermissionAndTheNextRequestTriesAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the service runs with a group file of its own and the manager as nobody";
    const passwd* nobody = ::getpwuid(65534);
    ASSERT_NE(nobody, nullptr);
    const std::string nobodyName = nobody->pw_name;
    TempDir temp;
    test::TempGroup group(temp.path());
    ASSERT_TRUE(group.ok()) << "no free gid for the test's group";
    ServiceProcess::Options options{group.name(), {}, {"--dns-backend", "none"}, {}};
    ServiceProcess service(temp.path(), options);
    service.seeGroupFile(group.file());
    ASSERT_TRUE(service.start()) << service.stderrText();
    ServiceTunnelManager manager(QString::fromStdString(service.socket().string()));
    std::vector<bool> availability;
    QObject::connect(&manager, &TunnelManager::availabilityChanged,
                     [&](bool available) { availability.push_back(available); });
    {
        AsUid asNobody(65534);
        ASSERT_TRUE(asNobody.ok());
        std::vector<std::shared_ptr<Outcome<int>>> burst;
        for (int i = 0; i < 5; ++i)
            burst.push_back(issue<int>([&](auto done) { manager.status(newConfigurationId(), done); }));
        for (const auto& outcome : burst) {
            auto r = settle(outcome);
            EXPECT_EQ(r.error(), ServiceTunnelManager::noPermissionText);
            EXPECT_EQ(r.ok() ? std::nullopt : r.failure().origin, (ErrorOrigin{"SSTPTavro", 403}));
        }
        EXPECT_EQ(run<std::vector<TunnelManager::Saved>>([&](auto done) { manager.loadAll(done); }).error(),
                  ServiceTunnelManager::noPermissionText);
        EXPECT_FALSE(manager.available());
    }
    ASSERT_TRUE(group.setMembers({nobodyName}));
    {
        AsUid asNobody(65534);
        ASSERT_TRUE(asNobody.ok());
        auto all = run<std::vector<TunnelManager::Saved>>([&](auto done) { manager.loadAll(done); });
        ASSERT_TRUE(all) << all.error();
        EXPECT_TRUE(all->empty());
    }
    EXPECT_EQ(availability, (std::vector<bool>{false, true}));
    EXPECT_EQ(service.terminate(), 0) << service.stderrText();
}

TEST(ServiceTunnelManagerAbsent, AServiceStartedLaterServesTheNextCall) {
    TempDir temp;
    ServiceProcess service(temp.path(), ServiceProcess::Options{{}, {}, {"--dns-backend", "none"}, {}});
    ServiceTunnelManager manager(QString::fromStdString(service.socket().string()));
    std::vector<bool> availability;
    QObject::connect(&manager, &TunnelManager::availabilityChanged,
                     [&](bool available) { availability.push_back(available); });
    EXPECT_EQ(run<std::vector<TunnelManager::Saved>>([&](auto done) { manager.loadAll(done); }).error(),
              ServiceTunnelManager::notRunningText);
    ASSERT_TRUE(service.start()) << service.stderrText();
    auto all = run<std::vector<TunnelManager::Saved>>([&](auto done) { manager.loadAll(done); });
    ASSERT_TRUE(all) << all.error();
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(availability, (std::vector<bool>{false, true}));
    EXPECT_TRUE(manager.available());
    EXPECT_EQ(service.terminate(), 0);
}

TEST(ServiceTunnelManagerAbsent, DefaultSocketPathFollowsTheEnvironment) {
    const QByteArray saved = qgetenv(controlSocketVariable);
    const bool had = qEnvironmentVariableIsSet(controlSocketVariable);
    qunsetenv(controlSocketVariable);
    EXPECT_EQ(ServiceTunnelManager::defaultSocketPath().toStdString(), defaultControlSocketPath);
    qputenv(controlSocketVariable, "/tmp/elsewhere.sock");
    EXPECT_EQ(ServiceTunnelManager::defaultSocketPath().toStdString(), "/tmp/elsewhere.sock");
    qputenv(controlSocketVariable, "");
    EXPECT_EQ(ServiceTunnelManager::defaultSocketPath().toStdString(), defaultControlSocketPath);
    if (had)
        qputenv(controlSocketVariable, saved);
    else
        qunsetenv(controlSocketVariable);
}

// --- a scripted peer

// ScriptedPeer listens on a socket and hands each request frame, with the
// connection it came on, to `onRequest`.
class ScriptedPeer {
public:
    using Handler = std::function<void(QLocalSocket*, const json&)>;

    explicit ScriptedPeer(const std::string& path) {
        if (!server_.listen(QString::fromStdString(path)))
            ADD_FAILURE() << server_.errorString().toStdString();
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                ++connections_;
                auto decoder = std::make_shared<FrameDecoder>();
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, decoder] {
                    const QByteArray bytes = socket->readAll();
                    decoder->feed(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                           static_cast<std::size_t>(bytes.size())));
                    while (auto next = decoder->next()) {
                        if (!*next)
                            break;
                        if (onRequest)
                            onRequest(socket, **next);
                    }
                });
                QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    static void answer(QLocalSocket* socket, const json& reply) {
        auto frame = encodeFrame(reply);
        ASSERT_TRUE(frame) << frame.error();
        writeRaw(socket, *frame);
    }
    static void writeRaw(QLocalSocket* socket, const Bytes& bytes) {
        socket->write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        socket->flush();
    }
    static json hello(const json& request) {
        return json{{"id", request["id"]}, {"result", {{"version", "1.0"}, {"build", "7"}}}};
    }

    Handler onRequest;
    int connections() const { return connections_; }

private:
    QLocalServer server_;
    int connections_ = 0;
};

class ScriptedPeerTest : public testing::Test {
protected:
    ServiceTunnelManager& manager(ServiceConnectionLimits limits = {}) {
        manager_ = std::make_unique<ServiceTunnelManager>(QString::fromStdString(path_), limits);
        return *manager_;
    }
    Result<TunnelManager::Versions> hello() {
        return run<TunnelManager::Versions>([&](auto done) { manager_->hello(done); });
    }

    TempDir temp_;
    std::string path_ = (temp_.path() / "tunnel.sock").string();
    ScriptedPeer peer_{path_};
    std::unique_ptr<ServiceTunnelManager> manager_;
};

TEST_F(ScriptedPeerTest, RepliesAreMatchedByIdInWhateverOrderTheyCome) {
    manager();
    std::vector<json> held;
    peer_.onRequest = [&](QLocalSocket* socket, const json& request) {
        held.push_back(request);
        if (held.size() < 3)
            return;
        for (auto it = held.rbegin(); it != held.rend(); ++it) {
            const auto& r = *it;
            if (r["op"] == "status")
                ScriptedPeer::answer(socket, json{{"id", r["id"]}, {"result", {{"status", r["configurationId"] == "a" ? 3 : 1}}}});
            else
                ScriptedPeer::answer(socket, json{{"id", r["id"]},
                                                  {"error", "refused"},
                                                  {"errorDomain", "SSTPTavro"},
                                                  {"errorCode", 426}});
        }
    };
    auto a = issue<int>([&](auto done) { manager_->status("a", done); });
    auto b = issue<int>([&](auto done) { manager_->status("b", done); });
    auto c = issue<Done>([&](auto done) { manager_->start("c", done); });
    EXPECT_EQ(*settle(a), 3);
    EXPECT_EQ(*settle(b), 1);
    auto started = settle(c);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "refused");
    EXPECT_EQ(started.failure().origin, (ErrorOrigin{"SSTPTavro", 426}));
    EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(ScriptedPeerTest, ABadFrameFailsWhatWasSentAndTheNextCallReconnects) {
    manager();
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    const Case cases[] = {
        {"length beyond the limit", {0x7f, 0xff, 0xff, 0xff},
         "Bad reply from the tunnel service: bad frame: 2147483647 bytes exceed the limit of 1048576 bytes."},
        {"not CBOR", {0x00, 0x00, 0x00, 0x01, 0xff}, ""},
        {"not a map", {0x00, 0x00, 0x00, 0x01, 0x01}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = peer_.connections();
        peer_.onRequest = [&](QLocalSocket* socket, const json&) { ScriptedPeer::writeRaw(socket, c.bytes); };
        auto failed = hello();
        const int afterFailure = peer_.connections();
        ASSERT_FALSE(failed);
        if (!c.error.empty()) {
            EXPECT_EQ(failed.error(), c.error);
        }
        EXPECT_EQ(failed.error().rfind("Bad reply from the tunnel service: bad frame: ", 0), 0u) << failed.error();
        peer_.onRequest = [](QLocalSocket* socket, const json& r) { ScriptedPeer::answer(socket, ScriptedPeer::hello(r)); };
        auto again = hello();
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->build, "7");
        EXPECT_EQ(peer_.connections(), afterFailure + 1) << "a fresh connection after the bad frame";
        EXPECT_GE(afterFailure, before);
    }
}

TEST_F(ScriptedPeerTest, AReplyWithoutResultFailsOnlyItsRequest) {
    manager();
    peer_.onRequest = [](QLocalSocket* socket, const json& r) {
        if (r["op"] == "status")
            ScriptedPeer::answer(socket, json{{"id", r["id"]}, {"result", {{"status", "up"}}}});
        else if (r["op"] == "load")
            ScriptedPeer::answer(socket, json{{"id", r["id"]}, {"nothing", true}});
        else
            ScriptedPeer::answer(socket, ScriptedPeer::hello(r));
    };
    EXPECT_EQ(run<int>([&](auto done) { manager_->status("x", done); }).error(),
              "Bad reply from the tunnel service: no status.");
    EXPECT_EQ(run<TunnelManager::Saved>([&](auto done) { manager_->load("x", done); }).error(),
              "Bad reply from the tunnel service: no result.");
    EXPECT_TRUE(hello());
    EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(ScriptedPeerTest, AnIdleCloseByThePeerIsNoFailure) {
    manager();
    peer_.onRequest = [](QLocalSocket* socket, const json& r) {
        ScriptedPeer::answer(socket, ScriptedPeer::hello(r));
        socket->disconnectFromServer();
    };
    for (int i = 0; i < 3; ++i) {
        auto r = hello();
        EXPECT_TRUE(r) << r.error();
        // The close reaches the manager before the next call.
        EXPECT_TRUE(waitUntil([&] { return !manager_->connected(); }));
    }
    EXPECT_EQ(peer_.connections(), 3);
    EXPECT_TRUE(manager_->available());
}

// The service restarted between two calls, before the loop saw the old
// connection end: the call goes out on a new connection.
TEST_F(ScriptedPeerTest, ACallAfterAnUnnoticedCloseTakesANewConnection) {
    manager();
    QPointer<QLocalSocket> last;
    peer_.onRequest = [&](QLocalSocket* socket, const json& r) {
        last = socket;
        ScriptedPeer::answer(socket, ScriptedPeer::hello(r));
    };
    ASSERT_TRUE(hello());
    ASSERT_TRUE(last);
    last->abort();
    auto r = hello();
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(peer_.connections(), 2);
}

TEST_F(ScriptedPeerTest, TheManagerClosesAnIdleConnectionItself) {
    manager(ServiceConnectionLimits{10s, 256, 50ms});
    peer_.onRequest = [](QLocalSocket* socket, const json& r) { ScriptedPeer::answer(socket, ScriptedPeer::hello(r)); };
    ASSERT_TRUE(hello());
    EXPECT_TRUE(waitUntil([&] { return !manager_->connected(); }));
    EXPECT_EQ(peer_.connections(), 1);
    ASSERT_TRUE(hello());
    EXPECT_EQ(peer_.connections(), 2);
}

TEST_F(ScriptedPeerTest, ACloseBeforeTheReplyFailsTheRequestWithoutResending) {
    manager();
    int requests = 0;
    peer_.onRequest = [&](QLocalSocket* socket, const json&) {
        ++requests;
        socket->disconnectFromServer();
    };
    auto r = run<Done>([&](auto done) { manager_->start("x", done); });
    EXPECT_EQ(r.error(), "The tunnel service closed the connection before answering.");
    EXPECT_EQ(requests, 1);
    EXPECT_TRUE(manager_->available()) << "the service was reached";
}

TEST_F(ScriptedPeerTest, SilenceTimesOutAndALateReplyIsIgnored) {
    manager(ServiceConnectionLimits{200ms, 256, 100s});
    std::vector<std::pair<QLocalSocket*, json>> unanswered;
    peer_.onRequest = [&](QLocalSocket* socket, const json& r) { unanswered.emplace_back(socket, r); };
    EXPECT_EQ(hello().error(), "The tunnel service did not answer in time.");
    ASSERT_EQ(unanswered.size(), 1u);
    // The late reply, then an answered request on the same connection.
    ScriptedPeer::answer(unanswered[0].first, ScriptedPeer::hello(unanswered[0].second));
    peer_.onRequest = [](QLocalSocket* socket, const json& r) { ScriptedPeer::answer(socket, ScriptedPeer::hello(r)); };
    auto r = hello();
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(peer_.connections(), 1);
}

TEST_F(ScriptedPeerTest, RequestsBeyondTheQueueFailAtOnce) {
    manager(ServiceConnectionLimits{10s, 4, 100s});
    std::vector<std::pair<QLocalSocket*, json>> held;
    peer_.onRequest = [&](QLocalSocket* socket, const json& r) { held.emplace_back(socket, r); };
    std::vector<std::shared_ptr<Outcome<TunnelManager::Versions>>> outcomes;
    for (int i = 0; i < 6; ++i)
        outcomes.push_back(issue<TunnelManager::Versions>([&](auto done) { manager_->hello(done); }));
    for (int i = 4; i < 6; ++i)
        EXPECT_EQ(settle(outcomes[static_cast<std::size_t>(i)]).error(),
                  "Too many requests are waiting for the tunnel service.");
    ASSERT_TRUE(waitUntil([&] { return held.size() == 4; }));
    for (const auto& [socket, r] : held)
        ScriptedPeer::answer(socket, ScriptedPeer::hello(r));
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(settle(outcomes[static_cast<std::size_t>(i)]));
}

TEST_F(ScriptedPeerTest, ADestroyedManagerRunsNoCompletion) {
    // A full queue refuses at once: the completion is queued, not yet run.
    manager(ServiceConnectionLimits{10s, 0, 100s});
    auto outcome = issue<TunnelManager::Versions>([&](auto done) { manager_->hello(done); });
    EXPECT_EQ(outcome->completions, 0);
    manager_.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(outcome->completions, 0);
}

} // namespace
} // namespace tavro::app

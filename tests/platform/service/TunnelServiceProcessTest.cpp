// The tunnel service as a process: the real SSTPTavroTunnel binary on a
// temporary socket and state directory, driven through ControlClient as
// the application drives it.

#include "platform/control/ControlClient.h"

#include "Shared/ConfigurationLimits.h"

#include "Samples.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

namespace tavro {
namespace {

using json = nlohmann::json;
using test::ServiceProcess;
using test::TempDir;
using test::waitFor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int disconnected = 1, connecting = 2, disconnecting = 5;

// The provider retries a failed connection twice (3 s, then 6 s with
// holdtime 0) before its final failure.
constexpr auto finalFailureBound = 30s;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes header(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

// goodConfiguration can start: it has a server, so the provider gets as far
// as its (unavailable) connection.
TunnelConfiguration goodConfiguration(const std::string& password = "pw") {
    TunnelConfiguration c = test::sampleConfiguration(password);
    (*c.providerConfiguration)["server"] = "127.0.0.1";
    (*c.providerConfiguration)["username"] = "alice";
    (*c.providerConfiguration)["holdtime"] = 0;
    return c;
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ServiceTest : public testing::Test {
protected:
    void SetUp() override { startService(); }

    void TearDown() override {
        client_.disconnect();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
    }

    void startService() {
        client_.disconnect();
        service_ = std::make_unique<ServiceProcess>(temp_.path());
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(client_.connect(service_->socket().string()));
    }

    std::string save(const TunnelConfiguration& c) {
        auto id = client_.save(c);
        EXPECT_TRUE(id) << id.error();
        return id ? *id : std::string();
    }

    ControlClient::TunnelStatus statusOf(const std::string& id) {
        auto s = client_.status(id);
        EXPECT_TRUE(s) << s.error();
        return s ? *s : ControlClient::TunnelStatus{};
    }

    bool waitForStatus(const std::string& id, int status, std::chrono::milliseconds limit) {
        return waitFor([&] { return statusOf(id).status == status; }, limit);
    }

    TempDir temp_;
    std::unique_ptr<ServiceProcess> service_;
    ControlClient client_{10s};
};

TEST_F(ServiceTest, HelloAnswersVersionAndBuild) {
    auto hello = client_.hello();
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(hello->version, TAVRO_TEST_VERSION);
    EXPECT_EQ(hello->build, TAVRO_TEST_BUILD);
}

TEST_F(ServiceTest, SaveLoadLoadAllRemove) {
    const TunnelConfiguration original = test::sampleConfiguration();
    const std::string id = save(original);
    ASSERT_TRUE(isConfigurationId(id)) << id;

    TunnelConfiguration expected = original;
    expected.id = id;
    auto loaded = client_.load(id);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->configuration, expected);
    EXPECT_EQ(loaded->status, disconnected);
    EXPECT_TRUE((*loaded->configuration.providerConfiguration)["port"].is_number_integer());
    EXPECT_TRUE((*loaded->configuration.providerConfiguration)["caCerts"][0].is_binary());

    // Saving again under the id replaces; a second new save gets a new id.
    expected.description = "Home";
    expected.enabled = false;
    ASSERT_EQ(save(expected), id);
    const std::string second = save(original);
    EXPECT_NE(second, id);

    auto all = client_.loadAll();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    for (const auto& saved : *all) {
        EXPECT_EQ(saved.status, disconnected);
        if (saved.configuration.id == id)
            EXPECT_EQ(saved.configuration, expected);
        else
            EXPECT_EQ(saved.configuration.id, second);
    }
    EXPECT_TRUE(fs::exists(service_->stateDir() / (id + ".cbor")));

    ASSERT_TRUE(client_.remove(id));
    EXPECT_FALSE(fs::exists(service_->stateDir() / (id + ".cbor")));
    EXPECT_EQ(client_.load(id).error(), "no such configuration");
    all = client_.loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().configuration.id, second);
}

TEST_F(ServiceTest, UnknownIdsAreNoSuchConfiguration) {
    const std::vector<std::string> ids{newConfigurationId(), "../../etc/passwd", "", "not-an-id"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        EXPECT_EQ(client_.load(id).error(), "no such configuration");
        EXPECT_EQ(client_.remove(id).error(), "no such configuration");
        EXPECT_EQ(client_.start(id).error(), "no such configuration");
        EXPECT_EQ(client_.stop(id).error(), "no such configuration");
        EXPECT_EQ(client_.status(id).error(), "no such configuration");
        EXPECT_EQ(client_.message(id, text("status"), true).error(), "no such configuration");
    }
    TunnelConfiguration c = test::sampleConfiguration();
    c.id = newConfigurationId();
    EXPECT_EQ(client_.save(c).error(), "no such configuration");
}

TEST_F(ServiceTest, BadRequestsGetAnErrorAndTheConnectionGoesOn) {
    const std::string id = save(test::sampleConfiguration());
    struct Row {
        std::string op;
        json fields;
        std::string error; // part of the expected error
    };
    const std::vector<Row> rows{
        {"fly", json::object(), "unknown operation \"fly\""},
        {"load", json::object(), "\"configurationId\""},
        {"load", json{{"configurationId", 7}}, "\"configurationId\""},
        {"status", json{{"configurationId", json::binary(text(id))}}, "\"configurationId\""},
        {"save", json::object(), "\"configuration\""},
        {"save", json{{"configuration", "text"}}, "\"configuration\""},
        {"save", json{{"configuration", json{{"enabled", "yes"}}}}, "\"enabled\""},
        {"save", json{{"configuration", json{{"providerConfiguration", json{{"mtu", 1.5}}}}}}, "\"mtu\""},
        {"save", json{{"configuration", json{{"id", "../x"}}}}, "not a configuration id"},
        {"message", json{{"configurationId", id}}, "\"data\""},
        {"message", json{{"configurationId", id}, {"data", "status"}}, "\"data\""},
        {"message", json{{"configurationId", id}, {"data", json::binary({})}, {"wantsReply", 1}}, "\"wantsReply\""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op + " " + row.fields.dump(-1, ' ', false, json::error_handler_t::replace));
        auto r = client_.call(row.op, row.fields);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(row.error), std::string::npos) << r.error();
    }

    // Requests whose op or id is not usable at all.
    for (const json& request : {json{{"id", 1}}, json{{"op", 5}, {"id", 2}}, json{{"op", "hello"}},
                                json{{"op", "hello"}, {"id", "3"}}, json{{"op", "hello"}, {"id", 1.5}}}) {
        SCOPED_TRACE(request.dump());
        auto frame = encodeFrame(request);
        ASSERT_TRUE(frame);
        ASSERT_TRUE(client_.sendRaw(*frame));
        auto reply = client_.receiveReply();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->contains("error")) << reply->dump();
        EXPECT_EQ(reply->value("id", json()), request.contains("id") && request["id"].is_number_integer()
                                                  ? request["id"]
                                                  : json(nullptr));
    }
    EXPECT_TRUE(client_.hello());
}

// A start the tunnel refuses at once fails with the tunnel's error, its
// domain and code kept beside the text in the start reply and the status.
TEST_F(ServiceTest, StartRefusedAtOnceKeepsDomainAndCode) {
    struct Case {
        const char* name;
        std::function<void(json&)> edit;
        std::string text;
        ErrorOrigin origin;
    };
    const Case cases[] = {
        {"no server", [](json& d) { d.erase("server"); }, "bad configuration", {"SSTPTavro.SSTPError", 6}},
        {"mtu beyond the SSTP length", [](json& d) { d["mtu"] = 4088; }, "bad configuration",
         {"SSTPTavro.SSTPError", 6}},
        {"update required", [](json& d) { d["updateRequired"] = true; },
         "SSTP Tavro must be updated before connecting. Open the app and install the update.", {"SSTPTavro", 426}},
        // Names go into log lines; one beyond its bound is refused.
        {"server name beyond 253 bytes", [](json& d) { d["server"] = std::string(254, 'h'); }, "bad configuration",
         {"SSTPTavro.SSTPError", 6}},
        {"user name beyond 256 bytes", [](json& d) { d["username"] = std::string(257, 'u'); }, "bad configuration",
         {"SSTPTavro.SSTPError", 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelConfiguration configuration = goodConfiguration();
        c.edit(*configuration.providerConfiguration);
        const std::string id = save(configuration);
        const auto started = client_.start(id);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.text);
        EXPECT_EQ(started.failure().origin, c.origin);
        const auto status = statusOf(id);
        EXPECT_EQ(status.status, disconnected);
        EXPECT_EQ(status.lastError, c.text);
        EXPECT_EQ(status.lastErrorOrigin, c.origin);
    }
}

TEST_F(ServiceTest, DisabledConfigurationDoesNotStart) {
    TunnelConfiguration c = goodConfiguration();
    c.enabled = false;
    const std::string id = save(c);
    EXPECT_EQ(client_.start(id).error(), "configuration is disabled");
    EXPECT_EQ(statusOf(id).status, disconnected);
}

TEST_F(ServiceTest, StartRunsToTheProvidersFinalFailure) {
    const std::string id = save(goodConfiguration());
    ASSERT_TRUE(client_.start(id));
    EXPECT_EQ(statusOf(id).status, connecting);
    EXPECT_TRUE(client_.start(id)) << "starting a running tunnel is a no-op";

    auto reply = client_.message(id, text("status"), true);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(*reply) << "a running provider answers status";
    const Bytes& body = **reply;
    const json record = json::parse(body.begin(), body.end(), nullptr, false);
    ASSERT_TRUE(record.is_object());
    EXPECT_TRUE(record.contains("state")) << record.dump();
    auto silent = client_.message(id, text("status"), false);
    ASSERT_TRUE(silent) << silent.error();
    EXPECT_FALSE(*silent);

    ASSERT_TRUE(waitForStatus(id, disconnected, finalFailureBound));
    const auto status = statusOf(id);
    ASSERT_TRUE(status.lastError);
    EXPECT_FALSE(status.lastError->empty());
    EXPECT_EQ(client_.message(id, text("status"), true).error(), "tunnel is not running");
}

TEST_F(ServiceTest, StopEndsTheRunWithoutAnError) {
    const std::string id = save(goodConfiguration());
    ASSERT_TRUE(client_.start(id));
    ASSERT_TRUE(client_.stop(id));
    const int afterStop = statusOf(id).status;
    EXPECT_TRUE(afterStop == disconnecting || afterStop == disconnected) << afterStop;
    ASSERT_TRUE(waitForStatus(id, disconnected, 15s));
    EXPECT_FALSE(statusOf(id).lastError);
    EXPECT_TRUE(client_.stop(id)) << "stopping a stopped tunnel is a no-op";
    EXPECT_EQ(client_.message(id, text("status"), true).error(), "tunnel is not running");
}

TEST_F(ServiceTest, RemoveStopsARunningTunnelFirst) {
    const std::string id = save(goodConfiguration());
    ASSERT_TRUE(client_.start(id));
    ASSERT_TRUE(client_.remove(id));
    EXPECT_EQ(client_.status(id).error(), "no such configuration");
    EXPECT_FALSE(fs::exists(service_->stateDir() / (id + ".cbor")));
    EXPECT_NE(service_->stderrText().find("tunnel " + id + " stopped"), std::string::npos);
}

TEST_F(ServiceTest, SocketAndStoreModes) {
    const std::string id = save(test::sampleConfiguration());
    EXPECT_EQ(modeOf(service_->socket()), 0660u);
    EXPECT_EQ(modeOf(service_->socket().parent_path()), 0755u);
    EXPECT_EQ(modeOf(service_->stateDir()), 0700u);
    EXPECT_EQ(modeOf(service_->stateDir() / (id + ".cbor")), 0600u);
}

TEST_F(ServiceTest, ConfigurationsSurviveARestart) {
    std::vector<TunnelConfiguration> saved;
    for (const char* name : {"one", "two"}) {
        TunnelConfiguration c = test::sampleConfiguration();
        c.description = name;
        c.id = save(c);
        saved.push_back(c);
    }
    client_.disconnect();
    ASSERT_EQ(service_->terminate(), 0);
    startService();

    auto all = client_.loadAll();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 2u);
    for (const auto& c : saved) {
        auto loaded = client_.load(c.id);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->configuration, c);
    }
}

TEST_F(ServiceTest, TruncatedConfigurationFileIsSkippedAtStart) {
    const std::string kept = save(test::sampleConfiguration());
    const std::string damaged = save(test::sampleConfiguration());
    client_.disconnect();
    ASSERT_EQ(service_->terminate(), 0);
    const fs::path file = service_->stateDir() / (damaged + ".cbor");
    fs::resize_file(file, fs::file_size(file) / 2);
    startService();

    auto all = client_.loadAll();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().configuration.id, kept);
    EXPECT_NE(service_->stderrText().find("configuration file " + damaged + ".cbor skipped"), std::string::npos)
        << service_->stderrText();
}

TEST_F(ServiceTest, SigtermStopsRunningTunnelsAndExitsZero) {
    const std::string id = save(goodConfiguration());
    ASSERT_TRUE(client_.start(id));
    ASSERT_EQ(statusOf(id).status, connecting);
    client_.disconnect();
    EXPECT_EQ(service_->terminate(), 0);
    const std::string log = service_->stderrText();
    EXPECT_NE(log.find("tunnel " + id + " stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("tunnel " + id + " stopped"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(service_->socket())) << "the socket file goes with the service";
}

// Given its runtime folder, as systemd gives it, the service notes the
// tunnels running when a signal stops it and starts them again at its
// next start: an upgrade's restart brings them back. The folder goes with
// a stop, and nothing is noted without one.
TEST_F(ServiceTest, TunnelsRunningAtASignalStartAgainAfterARestart) {
    const fs::path runtime = temp_.path() / "runtime";
    fs::create_directories(runtime);
    ServiceProcess::Options withRuntime;
    withRuntime.extraArgs = {"--runtime-dir", runtime.string()};
    auto restartWithRuntime = [&] {
        client_.disconnect();
        ASSERT_EQ(service_->terminate(), 0) << service_->stderrText();
        service_ = std::make_unique<ServiceProcess>(temp_.path(), withRuntime);
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(client_.connect(service_->socket().string()));
    };
    const std::string running = save(goodConfiguration());
    const std::string idle = save(goodConfiguration());
    ASSERT_TRUE(client_.start(running));
    restartWithRuntime(); // the first service had no runtime folder: nothing resumes
    EXPECT_EQ(statusOf(running).status, disconnected);

    ASSERT_TRUE(client_.start(running));
    restartWithRuntime();
    EXPECT_TRUE(waitForStatus(running, connecting, 10s)) << service_->stderrText();
    EXPECT_EQ(statusOf(idle).status, disconnected);
    EXPECT_NE(service_->stderrText().find("tunnel " + running + " started again after the restart"), std::string::npos)
        << service_->stderrText();
    EXPECT_FALSE(fs::exists(runtime / "resume")) << "taken at the start";
}

// Misbehaving clients on their own connections: garbage, an oversized
// frame, a frame that never completes, and a client that sends requests
// with large replies but never reads. A well-behaved client and a running
// tunnel carry on meanwhile.
TEST_F(ServiceTest, BadClientsDoNotDisturbOthers) {
    const std::string tunnel = save(goodConfiguration());
    TunnelConfiguration big = test::sampleConfiguration();
    (*big.providerConfiguration)["caCerts"] = json::array({json::binary(Bytes(60 * 1024, 0x42))});
    const std::string bigId = save(big);
    ASSERT_TRUE(client_.start(tunnel));

    const std::string path = service_->socket().string();
    auto openRaw = [&](ControlClient& c) { ASSERT_TRUE(c.connect(path)); };

    ControlClient garbage(5s), oversized(5s), stalled(5s), flooder(5s);
    openRaw(garbage);
    openRaw(oversized);
    openRaw(stalled);
    openRaw(flooder);

    ASSERT_TRUE(stalled.sendRaw(Bytes{0x00, 0x00, 0x10, 0x00, 0xa1}));
    auto load = encodeFrame(json{{"op", "load"}, {"id", 1}, {"configurationId", bigId}});
    ASSERT_TRUE(load);
    Bytes flood;
    for (int i = 0; i < 60; ++i)
        append(flood, *load);
    // The service stops reading this connection once replies pile up, so
    // not all of the flood may be taken; what matters is the others.
    (void)flooder.sendRaw(flood);

    struct BadFrame {
        ControlClient* client;
        Bytes bytes;
        std::string error;
    };
    const std::vector<BadFrame> bad{
        {&garbage, Bytes{0x00, 0x00, 0x00, 0x03, 0xff, 0xfe, 0xfd}, "not valid CBOR"},
        {&oversized, header(8u * 1024 * 1024), "exceed the limit"},
    };
    for (const auto& b : bad) {
        ASSERT_TRUE(b.client->sendRaw(b.bytes));
        auto reply = b.client->receiveReply();
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_TRUE(reply->at("id").is_null());
        EXPECT_NE(reply->value("error", std::string()).find(b.error), std::string::npos) << reply->dump();
        EXPECT_EQ(b.client->receiveReply().error(), "the tunnel service closed the connection");
    }

    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(client_.hello());
        auto s = client_.status(tunnel);
        ASSERT_TRUE(s) << s.error();
        auto loaded = client_.load(bigId);
        ASSERT_TRUE(loaded) << loaded.error();
    }
    EXPECT_TRUE(waitForStatus(tunnel, disconnected, finalFailureBound)) << "the tunnel ran to its end meanwhile";
    EXPECT_TRUE(service_->running());
}

// The service makes files by name in the control socket's folder and in
// its runtime folder: it refuses at start, naming the folder, one that
// another user owns or could write, and one it would have to make inside
// such a folder.
TEST(ServiceFolders, AFolderAnotherUserCouldChangeIsRefusedAtStart) {
    struct Case {
        const char* name;
        std::string flag;   // --socket or --runtime-dir
        std::string folder; // made in the test's directory with `mode`
        mode_t mode;
        bool otherOwner;    // owned by uid 65534 (root only)
        std::string named;  // what the flag names, inside `folder`
        std::string problem;
    };
    const std::string socketFolder = "the control socket's folder ";
    const std::string writable = "other users can write (mode ";
    const std::vector<Case> cases{
        {"socket folder writable by all", "--socket", "open", 0777, false, "tunnel.sock", writable + "0777)"},
        {"socket folder writable by its group", "--socket", "shared", 0770, false, "tunnel.sock", writable + "0770)"},
        {"socket folder of another user", "--socket", "theirs", 0755, true, "tunnel.sock", "belongs to uid 65534"},
        {"socket folder to be made where all can write", "--socket", "sticky", 01777, false, "run/tunnel.sock",
         writable + "1777)"},
        {"runtime folder writable by all", "--runtime-dir", "open", 0777, false, "", writable + "0777)"},
        {"runtime folder of another user", "--runtime-dir", "theirs", 0700, true, "", "belongs to uid 65534"},
        {"runtime folder to be made where all can write", "--runtime-dir", "sticky", 01777, false, "runtime",
         writable + "1777)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0)
            continue; // only root gives a folder away
        TempDir temp;
        const fs::path folder = temp.path() / c.folder;
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        const fs::path named = c.named.empty() ? folder : folder / c.named;
        const fs::path checked = c.flag == "--socket" ? named.parent_path() : named;
        const std::string where = checked == folder ? checked.string() + ", which "
                                                    : checked.string() + " would be made in " + folder.string() + ", which ";
        const std::string role = c.flag == "--socket" ? socketFolder : "the runtime folder ";

        ServiceProcess::Options options;
        options.extraArgs = {c.flag, named.string()};
        ServiceProcess service(temp.path(), options);
        EXPECT_FALSE(service.start());
        EXPECT_EQ(service.terminate(), 1);
        const std::string log = service.stderrText();
        EXPECT_NE(log.find(role + where + c.problem), std::string::npos) << log;
    }
}

// A distinctive password must appear nowhere but in the configuration file
// and in load replies to its owner: not in status, message replies, error
// texts, the service's log (the standard-error mirror carries every line
// the service sends to the system log, in the same text), or other files.
TEST_F(ServiceTest, PasswordNeverLeaks) {
    const std::string password = "Tavro-Secret-7f3c9e1d-Pw";
    const std::string id = save(goodConfiguration(password));
    TunnelConfiguration noServer = goodConfiguration(password);
    noServer.providerConfiguration->erase("server");
    const std::string badId = save(noServer);

    std::vector<std::string> seen;
    ASSERT_TRUE(client_.start(id));
    const auto refused = client_.start(badId);
    ASSERT_FALSE(refused);
    seen.push_back(refused.error());
    for (const auto& message : {"status", "brief", "", "\xff\xfe"}) {
        auto reply = client_.message(id, text(message), true);
        ASSERT_TRUE(reply) << reply.error();
        if (*reply)
            seen.emplace_back((*reply)->begin(), (*reply)->end());
    }
    ASSERT_TRUE(waitForStatus(id, disconnected, finalFailureBound));
    ASSERT_TRUE(waitForStatus(badId, disconnected, 10s));
    for (const auto& which : {id, badId}) {
        auto s = statusOf(which);
        seen.push_back(std::to_string(s.status) + (s.lastError ? *s.lastError : ""));
        seen.push_back(client_.message(which, text("status"), true).error());
    }
    seen.push_back(client_.call("save", json{{"configuration", json{{"providerConfiguration",
                                                                     json{{"password", password}, {"x", 0.5}}}}}})
                       .error());
    // The owner does get it back.
    auto loaded = client_.load(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded->configuration.providerConfiguration)["password"], password);

    client_.disconnect();
    ASSERT_EQ(service_->terminate(), 0);
    seen.push_back(service_->stderrText());
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
        const std::string name = entry.path().filename().string();
        seen.push_back(name);
        if (entry.is_regular_file() && name != id + ".cbor" && name != badId + ".cbor")
            seen.push_back(test::readText(entry.path()));
    }
    for (const auto& s : seen)
        EXPECT_EQ(s.find(password), std::string::npos) << "the password leaked";
    EXPECT_FALSE(seen.back().empty());
}

// certificates is a provider value of `n` bytes of certificate data, which
// only the stored size bounds.
json certificates(std::size_t n) { return json::array({json::binary(Bytes(n, 0x42))}); }

// A save beyond one of a configuration's bounds is refused with the limit
// named, and nothing of it is kept.
TEST_F(ServiceTest, SavesBeyondAConfigurationsBoundsAreRefusedWithTheLimitNamed) {
    struct Case {
        const char* name;
        std::function<void(TunnelConfiguration&)> edit;
        std::string error; // part of the expected error
    };
    const Case cases[] = {
        {"70 KiB when stored",
         [](TunnelConfiguration& c) {
             (*c.providerConfiguration)["caCerts"] =
                 json::array({json::binary(Bytes(35 * 1024, 1)), json::binary(Bytes(35 * 1024, 2))});
         },
         "the configuration is 71 KiB; the limit is 64 KiB"},
        {"a text of 100 KiB",
         [](TunnelConfiguration& c) { (*c.providerConfiguration)["note"] = std::string(100 * 1024, 'n'); },
         "is 100 KiB; the limit is 16 KiB"},
        {"300 keys",
         [](TunnelConfiguration& c) {
             for (int i = 0; i < 300; ++i)
                 (*c.providerConfiguration)["k" + std::to_string(i)] = i;
         },
         "keys; the limit is 256"},
        {"20000 values in onDemandRules",
         [](TunnelConfiguration& c) { c.onDemandRules = json(std::vector<int>(20000, 7)); },
         "the limit is 1024"},
        {"onDemandRules 40 levels deep",
         [](TunnelConfiguration& c) {
             json v = 1;
             for (int i = 0; i < 40; ++i)
                 v = json::array({v});
             c.onDemandRules = v;
         },
         "the limit is 8"},
        {"a name of 1000 bytes", [](TunnelConfiguration& c) { c.description = std::string(1000, 'd'); },
         "the limit is 512 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunnelConfiguration configuration = test::sampleConfiguration();
        c.edit(configuration);
        auto saved = client_.save(configuration);
        ASSERT_FALSE(saved);
        EXPECT_NE(saved.error().find(c.error), std::string::npos) << saved.error();
    }
    auto all = client_.loadAll();
    ASSERT_TRUE(all) << all.error();
    EXPECT_TRUE(all->empty());
    EXPECT_TRUE(fs::is_empty(service_->stateDir()));
}

// rawSave sends a save whose onDemandRules hold `count` half-precision
// floats (3 bytes each in the frame, 5 once the service has decoded and
// stored them) beside certificate data of `padding` bytes. It answers the
// frame's CBOR size and the reply.
std::pair<std::size_t, json> rawSave(ControlClient& client, std::size_t count, std::size_t padding) {
    TunnelConfiguration c = test::sampleConfiguration();
    c.onDemandRules = json(std::vector<double>(count, 1.5));
    (*c.providerConfiguration)["caCerts"] = certificates(padding);
    Bytes cbor = json::to_cbor(json{{"op", "save"}, {"id", 1}, {"configuration", configurationToJson(c)}});
    // 1.5 goes out as a single-precision float; make each a half.
    const Bytes single{0xFA, 0x3F, 0xC0, 0x00, 0x00};
    const Bytes half{0xF9, 0x3E, 0x00};
    Bytes patched;
    for (std::size_t i = 0; i < cbor.size();) {
        if (i + single.size() <= cbor.size() && std::equal(single.begin(), single.end(), cbor.begin() + static_cast<std::ptrdiff_t>(i))) {
            append(patched, half);
            i += single.size();
        } else {
            patched.push_back(cbor[i++]);
        }
    }
    Bytes frame = header(static_cast<std::uint32_t>(patched.size()));
    append(frame, patched);
    EXPECT_TRUE(client.sendRaw(frame));
    auto reply = client.receiveReply();
    EXPECT_TRUE(reply) << reply.error();
    return {patched.size(), reply ? *reply : json()};
}

// The stored form is what counts: floats that grow from 3 to 5 bytes when
// stored push a frame under 64 KiB past the bound, and the save is refused.
// What is accepted loads again after a restart.
TEST_F(ServiceTest, ConfigurationsThatGrowWhenStoredAreRefusedAndAcceptedOnesLoadAgain) {
    const auto [refusedSize, refused] = rawSave(client_, 1000, 60 * 1024);
    EXPECT_LT(refusedSize, limits::configurationBytes) << "the frame itself is within the bound";
    EXPECT_NE(refused.value("error", std::string()).find("the limit is 64 KiB"), std::string::npos) << refused.dump();

    const auto [acceptedSize, accepted] = rawSave(client_, 1000, 55 * 1024);
    ASSERT_TRUE(accepted.contains("result")) << accepted.dump();
    const std::string id = accepted["result"].value("id", std::string());
    auto before = client_.load(id);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->configuration.onDemandRules.size(), 1000u);

    client_.disconnect();
    ASSERT_EQ(service_->terminate(), 0);
    startService();
    auto after = client_.load(id);
    ASSERT_TRUE(after) << after.error() << service_->stderrText();
    EXPECT_EQ(after->configuration, before->configuration);
    auto all = client_.loadAll();
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->size(), 1u);
}

// One owner holds at most 64 configurations and 768 KiB of them; beyond,
// saves are refused with the limit named. A full share lists in one reply
// and loads again after a restart.
TEST_F(ServiceTest, AnOwnersLimitsHoldAndAFullShareLoadsAgain) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < limits::configurationsPerOwner; ++i)
        ids.push_back(save(test::sampleConfiguration()));
    auto refused = client_.save(test::sampleConfiguration());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too many configurations: the limit is 64 per user");
    for (const auto& id : ids)
        ASSERT_TRUE(client_.remove(id));

    TunnelConfiguration large = test::sampleConfiguration();
    (*large.providerConfiguration)["caCerts"] = certificates(62 * 1024);
    std::map<std::string, TunnelConfiguration> kept;
    for (int i = 0; i < 12; ++i) {
        large.description = "large " + std::to_string(i);
        large.id.clear();
        large.id = save(large);
        kept[large.id] = large;
    }
    large.id.clear();
    refused = client_.save(large);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("the limit is 768 KiB per user"), std::string::npos) << refused.error();
    // Replacing one counts it once.
    TunnelConfiguration edited = kept.begin()->second;
    edited.description = "edited";
    ASSERT_EQ(save(edited), edited.id);
    kept[edited.id] = edited;

    auto check = [&] {
        auto all = client_.loadAll();
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), kept.size());
        for (const auto& saved : *all)
            EXPECT_EQ(saved.configuration, kept.at(saved.configuration.id));
    };
    check();
    client_.disconnect();
    ASSERT_EQ(service_->terminate(), 0);
    startService();
    check();
    EXPECT_EQ(service_->stderrText().find("not served"), std::string::npos) << service_->stderrText();
}

// The service's memory holds passwords: a service that crashes leaves no
// core file, where a process of the same kind would.
TEST_F(ServiceTest, ACrashLeavesNoCoreFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer turns core files off in every process it runs";
#endif
    const std::string pattern = test::readText("/proc/sys/kernel/core_pattern");
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
        GTEST_SKIP() << "core files do not go to the crashing process's directory here (core_pattern " << pattern
                     << ")";
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    if (core.rlim_max != RLIM_INFINITY && core.rlim_max < 64u * 1024 * 1024)
        GTEST_SKIP() << "the hard limit of core files is too small to tell";

    // launch runs `body` in a child in its own directory, core files
    // allowed, and answers whether a core file appeared there once the
    // child died of `signal`.
    auto coreLeft = [&](const fs::path& dir, const std::function<void()>& body, int signal) {
        fs::create_directories(dir);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            rlimit allowed{core.rlim_max, core.rlim_max};
            if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &allowed) != 0)
                ::_exit(125);
            body();
            ::_exit(126);
        }
        if (pid < 0)
            return false;
        // The child must be running its body before the signal.
        test::waitFor([&] { return fs::exists(dir / "ready") || fs::exists(dir / "run" / "tunnel.sock"); }, 20s);
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.path().filename().string().rfind("core", 0) == 0)
                return true;
        return false;
    };

    const fs::path control = temp_.path() / "control";
    const bool controlCored = coreLeft(
        control,
        [] {
            std::ofstream("ready") << "";
            for (;;)
                ::pause();
        },
        SIGSEGV);
    if (!controlCored)
        GTEST_SKIP() << "this system writes no core file for a plain process either";

    const fs::path crashed = temp_.path() / "crashed";
    const std::string socket = (crashed / "run" / "tunnel.sock").string();
    const std::string state = (crashed / "state").string();
    EXPECT_FALSE(coreLeft(
        crashed,
        [&] {
            if (::geteuid() == 0 && !test::isolateNetwork())
                ::_exit(124);
            ::execl(TAVRO_TUNNEL_EXECUTABLE, TAVRO_TUNNEL_EXECUTABLE, "--foreground", "--socket", socket.c_str(),
                    "--state-dir", state.c_str(), static_cast<char*>(nullptr));
        },
        SIGSEGV))
        << "the crashed service left a core file";
}

} // namespace
} // namespace tavro

#pragma once

// TunnelService is the tunnel service's runtime: the saved configurations
// with their owners, and one tunnel run (a PacketTunnelProvider) per started
// configuration. Everything runs on the service's single io_context thread:
// every operation must be called there, and every reply runs there, either
// before the call returns or later.
//
// A configuration belongs to the uid that first saved it. To any other uid,
// root included, it does not exist: every per-configuration operation
// answers "no such configuration", exactly as for an unknown id.
//
// Status numbers: 0 invalid, 1 disconnected, 2 connecting, 3 connected,
// 4 reasserting, 5 disconnecting.

#include "Engine/Bytes.h"
#include "Shared/Result.h"
#include "Tunnel/SSTPError.h"
#include "platform/ConfigurationStore.h"
#include "platform/LinuxTunnelPlatform.h"
#include "platform/TunnelConfiguration.h"

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class PacketTunnelProvider;

struct ServiceOptions {
    std::string version;                                  // the service's version, e.g. "0.1.0"
    std::string build;                                    // the build number
    std::chrono::milliseconds stopBound{10000};           // wait for a provider's stop completion
    std::chrono::milliseconds messageBound{10000};        // wait for a provider's message reply
    std::size_t maxConfigurationsPerOwner = 256;
    // Makes the system side of one run (TUN device, routes, DNS, path
    // monitor) on the run's queue. Required.
    std::function<LinuxRunPlatform(std::shared_ptr<AsioScheduler>)> runPlatform;
};

class TunnelService : public std::enable_shared_from_this<TunnelService> {
public:
    // Reply carries an operation's result map or its user-readable error.
    using Reply = std::function<void(Result<nlohmann::json>)>;
    using Uid = std::uint32_t;

    static std::shared_ptr<TunnelService> create(asio::io_context& io, ConfigurationStore store, ServiceOptions options);
    ~TunnelService();

    // loadConfigurations reads the store once at start; skipped files are
    // logged by the store.
    void loadConfigurations();

    // hello: {"version": text, "build": text}.
    void hello(const Reply& reply);
    // loadAll: {"configurations": [{"configuration": map, "status": int}]},
    // the caller's own only.
    void loadAll(Uid caller, const Reply& reply);
    // save: {"id": text}. An empty id saves a new configuration owned by
    // the caller under a new id; otherwise it replaces the caller's own.
    void save(Uid caller, TunnelConfiguration configuration, const Reply& reply);
    // load: {"configuration": map, "status": int}.
    void load(Uid caller, const std::string& id, const Reply& reply);
    // remove: {} once a running tunnel has stopped and the file is gone.
    void remove(Uid caller, const std::string& id, const Reply& reply);
    // start: {} once the provider has taken the start; already running is
    // success. Errors: "configuration is disabled", "tunnel is stopping",
    // "service is stopping", or the provider's own refusal of the start
    // (bad configuration, update required) with its domain and code.
    void start(Uid caller, const std::string& id, const Reply& reply);
    // stop: {} once the provider is asked to stop; not running is success.
    void stop(Uid caller, const std::string& id, const Reply& reply);
    // status: {"status": int, "lastError": text, "lastErrorDomain": text,
    // "lastErrorCode": int} (the last three only when the last run ended
    // with an error and no start came since).
    void status(Uid caller, const std::string& id, const Reply& reply);
    // message: {"reply": bytes or null} when `wantsReply`, else {} at once.
    // Error "tunnel is not running" without a run.
    void message(Uid caller, const std::string& id, Bytes data, bool wantsReply, const Reply& reply);

    // shutdown stops every run (each bounded by stopBound) and then calls
    // `done`; starts are refused from now on.
    void shutdown(std::function<void()> done);

private:
    struct PendingMessage;
    struct Run {
        std::uint64_t serial = 0;
        std::shared_ptr<PacketTunnelProvider> provider;
        bool startDone = false;
        bool stopping = false;
        std::vector<std::function<void()>> onEnd;                   // called once the run has ended
        std::vector<std::shared_ptr<PendingMessage>> pending;        // message replies not yet given
    };
    struct Entry {
        TunnelConfiguration configuration;
        int status = 1;
        std::optional<TunnelError> lastError;
        std::uint64_t lastSerial = 0; // the serial of the latest run
        std::optional<Run> run;
    };

    TunnelService(asio::io_context& io, ConfigurationStore store, ServiceOptions options);

    Entry* find(Uid caller, const std::string& id);
    Run* currentRun(const std::string& id, std::uint64_t serial);
    void beginStop(const std::string& id);
    void endRun(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error);
    void onStartDone(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error);
    void onStateChanged(const std::string& id, std::uint64_t serial, const std::string& state, bool startDone);
    void onCancelled(const std::string& id, std::uint64_t serial, const TunnelError& error);
    void answerStart(const std::string& id, std::uint64_t serial, const Reply& reply);
    void eraseConfiguration(Uid caller, const std::string& id, const Reply& reply);

    asio::io_context& io_;
    ConfigurationStore store_;
    ServiceOptions options_;
    std::map<std::string, Entry> entries_;
    std::uint64_t nextSerial_ = 1;
    bool shuttingDown_ = false;
};

} // namespace tavro

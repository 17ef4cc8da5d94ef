#pragma once

// TunnelService is the tunnel service's runtime: the saved configurations
// with their owners, and one tunnel run (a PacketTunnelProvider) per started
// configuration. Everything runs on the service's single io_context thread:
// every operation must be called there, and every reply runs there, either
// before the call returns or later.
//
// A configuration belongs to the uid that first saved it, and is served to
// that uid only while the user database names the uid as the user who
// saved it (files from before names were kept take the name the uid has
// when the service starts). To any other uid, root included, and to a uid
// that was deleted or given to another user, it does not exist: every
// per-configuration operation answers "no such configuration", exactly as
// for an unknown id. Such a configuration stays on disk and is logged once;
// the check runs at start-up and at each of the uid's loadAll.
//
// Each owner holds at most limits::configurationsPerOwner configurations
// of limits::bytesPerOwner stored bytes together (Shared/ConfigurationLimits.h);
// saves beyond are refused with the limit named, and at start-up an owner's
// configurations beyond them, in the order of their ids, are not served.
//
// Passwords: a configuration's provider dictionary is wiped when the
// configuration is replaced, removed, or the service ends.
//
// Status numbers: 0 invalid, 1 disconnected, 2 connecting, 3 connected,
// 4 reasserting, 5 disconnecting.

#include "Engine/Bytes.h"
#include "Shared/ConfigurationLimits.h"
#include "Shared/Result.h"
#include "Tunnel/SSTPError.h"
#include "platform/service/ConfigurationStore.h"
#include "platform/net/LinuxTunnelPlatform.h"
#include "platform/transport/NameLookups.h"
#include "platform/service/StartBudget.h"
#include "platform/service/StoreWriter.h"
#include "platform/transport/TLSContexts.h"
#include "platform/control/TunnelConfiguration.h"
#include "platform/service/UserDatabase.h"

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavro {

class PacketTunnelProvider;

struct ServiceOptions {
    std::string version;                                  // the service's version, e.g. "0.1.0"
    std::string build;                                    // the build number
    std::chrono::milliseconds stopBound{10000};           // wait for a provider's stop completion
    std::chrono::milliseconds messageBound{10000};        // wait for a provider's message reply
    std::size_t maxConfigurationsPerOwner = limits::configurationsPerOwner;
    std::size_t maxBytesPerOwner = limits::bytesPerOwner; // stored bytes of one owner's configurations
    // Who a uid is now; the system's user database unless a test says
    // otherwise.
    std::function<UserLookup(std::uint32_t)> lookUpUser = tavro::lookUpUser;
    // How fast one uid may start tunnels, and its share of name lookups.
    StartLimits starts;
    NameLookupLimits lookups;
    std::function<StartBudget::Clock::time_point()> now = StartBudget::Clock::now;
    // Run before each store write or remove, on the writer's thread; tests
    // hold the disk with it.
    StoreWriter::Gate storeGate;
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
    // logged by the store, configurations that are not served by the
    // service.
    void loadConfigurations();

    // hello: {"version": text, "build": text}.
    void hello(const Reply& reply);
    // loadAll: {"configurations": [{"configuration": map, "status": int}]},
    // the caller's own only, after checking again that the caller is the
    // user who saved them.
    void loadAll(Uid caller, const Reply& reply);
    // save: {"id": text}, once the file is on disk (the store's writes run
    // off the loop, in order). An empty id saves a new configuration owned by
    // the caller under a new id; otherwise it replaces the caller's own.
    // Refused beyond a configuration's stored size or the caller's limits
    // ("the configuration is 70 KiB; the limit is 64 KiB"), and when the
    // user database does not know the caller.
    void save(Uid caller, TunnelConfiguration configuration, const Reply& reply);
    // load: {"configuration": map, "status": int}.
    void load(Uid caller, const std::string& id, const Reply& reply);
    // remove: {} once a running tunnel has stopped and the file is gone.
    void remove(Uid caller, const std::string& id, const Reply& reply);
    // start: {} once the provider has taken the start; already running is
    // success. Errors: "configuration is disabled", "tunnel is stopping",
    // "service is stopping", "too many tunnel starts; try again in a few
    // seconds" (domain "SSTPTavro", code 429) when the caller started more
    // runs lately than options.starts allows, or the provider's own
    // refusal of the start (bad configuration, update required) with its
    // domain and code.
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

    // running: the owner and id of every run not being stopped, by id.
    std::vector<std::pair<Uid, std::string>> running() const;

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
        std::size_t storedBytes = 0;  // the size of its file
        std::string ownerProblem;     // why its owner does not hold it now; empty when it does
        std::string limitProblem;     // why it is beyond its owner's limits at start-up; empty when not
        int status = 1;
        std::optional<TunnelError> lastError;
        std::uint64_t lastSerial = 0; // the serial of the latest run
        std::optional<Run> run;
        bool removing = false;        // its file is being removed: gone to every caller

        bool served() const { return ownerProblem.empty() && limitProblem.empty(); }
    };
    struct Usage {
        std::size_t count = 0;
        std::size_t bytes = 0;
    };

    TunnelService(asio::io_context& io, ConfigurationStore store, ServiceOptions options);

    Entry* find(Uid caller, const std::string& id);
    Usage usageOf(Uid owner, const std::string& except = {}) const;
    void checkOwner(Uid owner, bool adoptUnnamed);
    void applyLimitsAtStart();
    void setProblem(const std::string& id, std::string Entry::*which, std::string problem);
    Run* currentRun(const std::string& id, std::uint64_t serial);
    void beginStop(const std::string& id);
    void endRun(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error);
    void onStartDone(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error);
    void onStateChanged(const std::string& id, std::uint64_t serial, const std::string& state, bool startDone);
    void onCancelled(const std::string& id, std::uint64_t serial, const TunnelError& error);
    void answerStart(const std::string& id, std::uint64_t serial, const Reply& reply);
    void eraseConfiguration(Uid caller, const std::string& id, const Reply& reply);
    void saved(Uid caller, TunnelConfiguration configuration, std::size_t size, bool isNew,
               const Result<Done>& written, const Reply& reply);

    asio::io_context& io_;
    ConfigurationStore store_;
    ServiceOptions options_;
    std::unique_ptr<StoreWriter> writer_; // before store_ goes: it finishes its jobs
    std::map<std::string, Entry> entries_;
    // Saves on their way to disk: what they take of their owner's limits,
    // and the ids of new configurations among them.
    std::map<Uid, Usage> pendingSaves_;
    std::set<std::string> pendingIds_;
    // Shared by every run: one TLS context per trust policy, and the name
    // lookups with each uid's share.
    std::shared_ptr<TLSContexts> tlsContexts_ = std::make_shared<TLSContexts>();
    std::shared_ptr<NameLookups> lookups_;
    StartBudget startBudget_;
    std::uint64_t nextSerial_ = 1;
    bool shuttingDown_ = false;
};

} // namespace tavro

#pragma once

// PacketTunnelProvider runs one tunnel: it reads the provider configuration
// at start, opens one connection and one SSTPSession per attempt, supervises
// and reconnects the link, installs the network settings and forwards
// packets, and keeps the log, state word, counters and rate history that
// the application reads through "status" messages.
//
// All state belongs to the provider's queue (its Scheduler). The public
// entry points may be called from any thread; they do their work as tasks
// on the queue and answer from there.

#include "Tunnel/Connection.h"
#include "Tunnel/SSTPError.h"
#include "Tunnel/Scheduler.h"
#include "Tunnel/TunnelPlatform.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro {

// The provider-configuration dictionary of a tunnel configuration: text,
// integer, Boolean, byte-string and array values under text keys. A value of
// another type than expected counts as absent.
using ProviderConfiguration = nlohmann::json;

// ProviderEnvironment is everything a provider is given by the service. The
// provider keeps the shared parts alive for as long as it exists.
struct ProviderEnvironment {
    std::shared_ptr<Scheduler> queue;
    std::shared_ptr<SystemLog> systemLog;
    std::shared_ptr<ConnectionFactory> connections;
    std::shared_ptr<NetworkSettingsApplier> settings;
    std::shared_ptr<PacketFlow> packetFlow;
    std::shared_ptr<PathMonitor> pathMonitor;
    // Blocks traffic outside the tunnel for runs that ask it ("blockOutside");
    // without one such a run fails at its start.
    std::shared_ptr<OutsideBlock> outsideBlock;

    // Ends a run that had already been answered successfully; the service
    // then tears the run down. Runs on the queue.
    std::function<void(const TunnelError&)> cancelTunnel = [](const TunnelError&) {};

    // Reports every change of the state word ("disconnected", "connecting",
    // "connected", "error") and whether the start was answered, so the
    // service can keep the configuration's status number. Runs on the queue.
    std::function<void(const std::string& state, bool startDone)> stateChanged = [](const std::string&, bool) {};
};

class PacketTunnelProvider : public std::enable_shared_from_this<PacketTunnelProvider> {
public:
    using StartCompletion = std::function<void(std::optional<TunnelError>)>;
    using Reply = std::function<void(std::optional<Bytes>)>;

    // create makes a provider with every field at its initial value.
    static std::shared_ptr<PacketTunnelProvider> create(ProviderEnvironment env);

    ~PacketTunnelProvider();

    // startTunnel starts the run with the configuration's provider
    // dictionary (nothing when the configuration has none). `completion` is
    // called exactly once, on the queue: with no error when the tunnel is
    // first up, or with the error that ended the start.
    void startTunnel(std::optional<ProviderConfiguration> providerConfiguration, StartCompletion completion);

    // stopTunnel ends the run: settings removed and "disconnected" at once,
    // then the call ended with the server (LCP Terminate-Request, Call
    // Disconnect, each wait bounded) and the connection closed. `completion`
    // runs on the queue at the end.
    void stopTunnel(int reason, std::function<void()> completion);

    // handleAppMessage answers "status", "brief" and "clearlog" messages.
    // `reply` may be empty (no answer wanted); otherwise it is called once
    // on the queue with the JSON status record.
    void handleAppMessage(Bytes message, Reply reply);

    // The update-required error given to the start completion.
    static TunnelError updateRequiredError();

private:
    explicit PacketTunnelProvider(ProviderEnvironment env);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct ProviderTestAccess;
};

} // namespace tavro

#pragma once

// Stand-ins for the platform parts the service does not have yet: a start
// still runs the provider's real path to its final failure. Each reports on
// the provider's queue, never from inside the call that asked.

#include "Tunnel/Connection.h"
#include "Tunnel/Scheduler.h"
#include "Tunnel/TunnelPlatform.h"

#include <memory>

namespace tavro {

// Every connection fails on start with POSIX ENOTSUP "connections are not
// available yet".
class UnavailableConnectionFactory : public ConnectionFactory {
public:
    explicit UnavailableConnectionFactory(std::shared_ptr<Scheduler> queue);
    std::shared_ptr<Connection> make(const std::string& host, std::uint16_t port, TLSPolicy policy) override;

private:
    std::shared_ptr<Scheduler> queue_;
};

// apply completes with POSIX ENOTSUP "network settings are not available yet".
class UnavailableNetworkSettings : public NetworkSettingsApplier {
public:
    explicit UnavailableNetworkSettings(std::shared_ptr<Scheduler> queue);
    void apply(const NetworkSettings& settings, std::function<void(SettingsOutcome)> completion) override;
    void reset() override {}

private:
    std::shared_ptr<Scheduler> queue_;
};

// readPackets never delivers; written packets are dropped.
class UnavailablePacketFlow : public PacketFlow {
public:
    void readPackets(std::function<void(std::vector<Bytes>)>) override {}
    void writePackets(const std::vector<Bytes>&) override {}
};

// The path is reported satisfied once after start.
class UnavailablePathMonitor : public PathMonitor {
public:
    explicit UnavailablePathMonitor(std::shared_ptr<Scheduler> queue);
    void start(std::function<void(bool satisfied)> handler) override;
    void cancel() override;

private:
    std::shared_ptr<Scheduler> queue_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
};

} // namespace tavro

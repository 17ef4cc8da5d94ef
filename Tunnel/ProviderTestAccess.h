#pragma once

// A narrow door into a provider's queue-owned state for unit tests of the
// log, the state word and the sampler, whose inputs otherwise arrive only
// through a whole live tunnel. Call from the provider's queue.

#include "Tunnel/PacketTunnelProvider.h"

namespace tavro {

struct ProviderTestAccess {
    static void log(PacketTunnelProvider& p, const std::string& message);
    static void setState(PacketTunnelProvider& p, const std::string& state, const std::string& error);
    static void addTraffic(PacketTunnelProvider& p, double rx, double tx);
    static void startSampler(PacketTunnelProvider& p);
    static void finalFail(PacketTunnelProvider& p, const ProviderError& error);
};

} // namespace tavro

#pragma once

#include "platform/control/TunnelConfiguration.h"

#include <string>

namespace tavro::test {

// sampleConfiguration is a configuration with a value of every kind the
// provider dictionary may hold.
inline TunnelConfiguration sampleConfiguration(const std::string& password = "pw") {
    using json = nlohmann::json;
    TunnelConfiguration c;
    c.description = "Office";
    c.onDemandEnabled = true;
    c.onDemandRules = json::array({json{{"action", "connect"}, {"interfaceTypeMatch", 1}}});
    c.providerBundleIdentifier = "com.example.tavro.Tunnel";
    // A closed loopback port: a start meets a refused connection at once and
    // no test traffic leaves the machine.
    c.serverAddress = "127.0.0.1";
    c.providerConfiguration = json{
        {"server", "127.0.0.1"},
        {"port", 1},
        {"mtu", 1400},
        {"holdtime", -5},
        {"insecureTLS", false},
        {"autoReconnect", true},
        {"password", password},
        {"caCerts", json::array({json::binary({0x30, 0x82, 0x01}), json::binary({})})},
        {"routes", json::array({"0.0.0.0/0", "10.0.0.0/8"})},
        {"dnsDomains", json::array()},
    };
    return c;
}

} // namespace tavro::test

#pragma once

// A provider on virtual time with every fake wired in, the answers it gave
// and readers for what it shows, for the provider's tests.

#include "FakeTunnelPlatform.h"
#include "Shared/AppGroup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tavro::test {

inline nlohmann::json goodConfig() {
    return {{"server", "vpn.example.org"}, {"username", "CORP\\alice"}, {"hashUser", "alice"},
            {"password", "secret"},        {"profileId", "P-1"},        {"holdtime", 0}};
}

inline SSTPPeer::Options peerWithPassword(const std::string& password) {
    SSTPPeer::Options o;
    o.hashUser = "alice";
    o.password = password;
    return o;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct TunnelRun : ProviderRig {
    std::vector<std::optional<TunnelError>> answers;

    void start(std::optional<nlohmann::json> dict) {
        provider->startTunnel(std::move(dict), [this](std::optional<TunnelError> e) { answers.push_back(e); });
        queue->runReady();
    }

    void stop(int reason) {
        provider->stopTunnel(reason, [] {});
        queue->runReady();
    }

    TunnelStatus status(const Bytes& message = bytesOf("status")) {
        std::optional<Bytes> reply;
        bool called = false;
        provider->handleAppMessage(message, [&](std::optional<Bytes> r) {
            called = true;
            reply = std::move(r);
        });
        queue->runReady();
        EXPECT_TRUE(called);
        if (!reply)
            return {};
        auto s = decodeStatus(std::string(reply->begin(), reply->end()));
        EXPECT_TRUE(s);
        return s.value_or(TunnelStatus{});
    }

    // The log messages without their time stamps.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& line : status().log)
            out.push_back(line.substr(9));
        return out;
    }

    // Seconds of virtual time since the run was made.
    double seconds() const {
        return std::chrono::duration<double>(queue->now().time_since_epoch()).count();
    }
};

} // namespace tavro::test

#pragma once

// Stand-ins for the platform behind a provider, for tests on virtual time:
// connections that are refused or lead to a scripted SSTP server, and
// recorders for network settings, packets, network availability and the
// system log.

#include "SSTPPeer.h"
#include "Tunnel/Connection.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelPlatform.h"
#include "VirtualScheduler.h"

#include <cerrno>
#include <deque>
#include <mutex>

namespace tavro::test {

class FakeConnection : public Connection, public std::enable_shared_from_this<FakeConnection> {
public:
    FakeConnection(Scheduler& queue, TLSPolicy policy, std::shared_ptr<SSTPPeer> peer,
                   std::optional<TunnelError> failure, Bytes leafDER)
        : queue_(queue), policy_(std::move(policy)), peer_(std::move(peer)), failure_(std::move(failure)),
          leafDER_(std::move(leafDER)) {}

    void start(StateHandler handler) override {
        state_ = std::move(handler);
        later([](FakeConnection& c) {
            if (c.failure_) {
                c.state_(State::failed, c.failure_);
                return;
            }
            if (c.policy_.verified)
                c.policy_.verified(c.leafDER_, std::nullopt);
            c.state_(State::ready, std::nullopt);
        });
    }

    void receive(std::size_t, ReceiveHandler handler) override {
        pendingRead_ = std::move(handler);
        pump();
    }

    void send(Bytes bytes) override {
        if (cancelled_)
            return;
        sent.push_back(bytes);
        if (peer_)
            serverSends(peer_->receive(bytes));
    }

    void cancel() override {
        cancelled_ = true;
        if (!keepsHandlersAfterCancel) {
            state_ = nullptr;
            pendingRead_ = nullptr;
        }
    }

    // A misbehaving connection calls its handlers after it was cancelled
    // and replaced; the provider must recognise them as stale.
    bool keepsHandlersAfterCancel = false;
    void lateState(State s, std::optional<TunnelError> e) {
        queue_.post([h = state_, s, e] {
            if (h)
                h(s, e);
        });
    }
    void lateBytes(Bytes b) {
        queue_.post([h = pendingRead_, b] {
            if (h)
                h(b, false, std::nullopt);
        });
    }

    // The server's side of the connection.
    void serverSends(Bytes bytes) {
        if (!bytes.empty())
            inbound_.push_back(std::move(bytes));
        pump();
    }
    void serverCloses() {
        eof_ = true;
        pump();
    }

    std::optional<std::string> peerAddress() const override { return address; }

    bool cancelled() const { return cancelled_; }
    std::vector<Bytes> sent;
    std::optional<std::string> address = std::string("192.0.2.44"); // what peerAddress answers

private:
    template <class Fn>
    void later(Fn fn) {
        queue_.post([w = weak_from_this(), fn]() {
            auto c = w.lock();
            if (c && !c->cancelled_)
                fn(*c);
        });
    }

    void pump() {
        if (!pendingRead_ || (inbound_.empty() && !eof_))
            return;
        auto handler = std::exchange(pendingRead_, nullptr);
        Bytes bytes;
        if (!inbound_.empty()) {
            bytes = std::move(inbound_.front());
            inbound_.pop_front();
        }
        const bool eof = inbound_.empty() && eof_;
        later([handler, bytes, eof](FakeConnection&) { handler(bytes, eof, std::nullopt); });
    }

    Scheduler& queue_;
    TLSPolicy policy_;
    std::shared_ptr<SSTPPeer> peer_;
    std::optional<TunnelError> failure_;
    Bytes leafDER_;
    StateHandler state_;
    ReceiveHandler pendingRead_;
    std::deque<Bytes> inbound_;
    bool eof_ = false;
    bool cancelled_ = false;
};

// FakeConnectionFactory makes refused connections, or connections to a
// fresh SSTPPeer per attempt when `peerOptions` is set.
class FakeConnectionFactory : public ConnectionFactory {
public:
    explicit FakeConnectionFactory(Scheduler& queue) : queue_(queue) {}

    std::shared_ptr<Connection> make(const std::string& host, std::uint16_t port, TLSPolicy policy) override {
        hosts.push_back(host + ":" + std::to_string(port));
        std::shared_ptr<SSTPPeer> peer;
        std::optional<TunnelError> failure;
        if (peerOptions)
            peer = std::make_shared<SSTPPeer>(*peerOptions);
        else
            failure = refusal;
        peers.push_back(peer);
        auto c = std::make_shared<FakeConnection>(queue_, std::move(policy), peer, failure, leafDER);
        c->keepsHandlersAfterCancel = misbehaving;
        connections.push_back(c);
        return c;
    }

    std::optional<SSTPPeer::Options> peerOptions;
    TunnelError refusal{"POSIX", ECONNREFUSED, "Connection refused"};
    Bytes leafDER = {0x30, 0x03, 0x02, 0x01, 0x01};
    bool misbehaving = false; // connections call their handlers even after cancel
    std::vector<std::string> hosts;
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::shared_ptr<SSTPPeer>> peers;

private:
    Scheduler& queue_;
};

class FakeSettings : public NetworkSettingsApplier {
public:
    explicit FakeSettings(Scheduler& queue) : queue_(queue) {}
    void apply(const NetworkSettings& s, std::function<void(SettingsOutcome)> completion) override {
        applied.push_back(s);
        SettingsOutcome outcome;
        outcome.error = refusal;
        if (!refusal)
            outcome.interfaceName = "tavro0";
        queue_.post([completion, outcome] { completion(outcome); });
    }
    void reset() override { ++resets; }

    std::optional<TunnelError> refusal;
    std::vector<NetworkSettings> applied;
    int resets = 0;

private:
    Scheduler& queue_;
};

class FakePacketFlow : public PacketFlow {
public:
    void readPackets(std::function<void(std::vector<Bytes>)> handler) override { reader = std::move(handler); }
    void writePackets(const std::vector<Bytes>& packets) override {
        written.insert(written.end(), packets.begin(), packets.end());
    }
    std::function<void(std::vector<Bytes>)> reader;
    std::vector<Bytes> written;
};

class FakePathMonitor : public PathMonitor {
public:
    void start(std::function<void(bool)> h) override { handler = std::move(h); }
    void cancel() override {
        handler = nullptr;
        ++cancels;
    }
    std::function<void(bool)> handler;
    int cancels = 0;
};

class RecordingSystemLog : public SystemLog {
public:
    void write(const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines.push_back(message);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines;
    }
    std::vector<std::string> lines;

private:
    std::mutex mutex_;
};

// ProviderRig is a provider on virtual time with every fake wired in.
struct ProviderRig {
    std::shared_ptr<VirtualScheduler> queue = std::make_shared<VirtualScheduler>();
    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<FakeConnectionFactory> connections = std::make_shared<FakeConnectionFactory>(*queue);
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>(*queue);
    std::shared_ptr<FakePacketFlow> packetFlow = std::make_shared<FakePacketFlow>();
    std::shared_ptr<FakePathMonitor> pathMonitor = std::make_shared<FakePathMonitor>();
    std::vector<TunnelError> cancelled;
    std::vector<std::string> states;
    std::shared_ptr<PacketTunnelProvider> provider;

    ProviderRig() {
        ProviderEnvironment env;
        env.queue = queue;
        env.systemLog = systemLog;
        env.connections = connections;
        env.settings = settings;
        env.packetFlow = packetFlow;
        env.pathMonitor = pathMonitor;
        env.cancelTunnel = [this](const TunnelError& e) { cancelled.push_back(e); };
        env.stateChanged = [this](const std::string& s, bool) { states.push_back(s); };
        provider = PacketTunnelProvider::create(std::move(env));
    }
};

} // namespace tavro::test

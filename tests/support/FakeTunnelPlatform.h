#pragma once

// Stand-ins for the platform behind a provider, for tests on virtual time:
// connections that are refused, hang, or lead to a scripted SSTP server, and
// recorders for network settings, packets, network availability and the
// system log.

#include "SSTPPeer.h"
#include "Tunnel/Connection.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "Tunnel/TunnelPlatform.h"
#include "VirtualScheduler.h"

#include <algorithm>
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
            if (c.hangs)
                return;
            if (c.policy_.beforeConnect)
                if (auto refused = c.policy_.beforeConnect(c.reached)) {
                    c.state_(State::failed, TunnelError{"POSIX", EPERM, *refused});
                    return;
                }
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

    void send(ByteView bytes) override {
        if (cancelled_)
            return;
        sent.emplace_back(bytes.begin(), bytes.end());
        if (peer_)
            serverSends(peer_->receive(bytes));
    }

    void cancel() override {
        cancelled_ = true;
        drained_ = nullptr;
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

    // A connection that hangs in the TCP or TLS handshake and never reports.
    bool hangs = false;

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
    // serverEnds delivers `last` and the end of the stream in one read.
    void serverEnds(Bytes last) {
        if (!last.empty())
            inbound_.push_back(std::move(last));
        serverCloses();
    }
    // readFails ends the stream with a read error, in the read that
    // delivers `last`.
    void readFails(TunnelError error, Bytes last = {}) {
        readError_ = std::move(error);
        serverEnds(std::move(last));
    }

    std::optional<std::string> peerAddress() const override { return address; }

    // A connection whose queue stays full until the test drains it.
    bool congested() const override { return congestedNow; }
    void whenDrained(std::function<void()> handler) override { drained_ = std::move(handler); }
    void drain() {
        congestedNow = false;
        if (auto h = std::exchange(drained_, nullptr))
            later([h](FakeConnection&) { h(); });
    }
    bool congestedNow = false;

    bool cancelled() const { return cancelled_; }
    const TLSPolicy& policy() const { return policy_; }
    std::vector<Bytes> sent;
    std::optional<std::string> address = std::string("192.0.2.44"); // what peerAddress answers
    std::vector<LinkEndpoint> reached; // what the lookup found, handed to the policy's beforeConnect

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
        const std::optional<TunnelError> error = eof ? readError_ : std::nullopt;
        later([handler, bytes, eof, error](FakeConnection&) { handler(bytes, eof && !error, error); });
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
    std::optional<TunnelError> readError_;
    bool cancelled_ = false;
    std::function<void()> drained_;
};

// The leaf certificate fake connections present unless told otherwise.
inline const Bytes fakeLeafDER = {0x30, 0x03, 0x02, 0x01, 0x01};

// AttemptPlan is how the connection of one attempt behaves.
struct AttemptPlan {
    enum class Kind { serve, refuse, hang };
    Kind kind = Kind::serve;
    SSTPPeer::Options peer; // the server of a served attempt

    static AttemptPlan serve(SSTPPeer::Options o = {}) { return {Kind::serve, std::move(o)}; }
    static AttemptPlan refuse() { return {Kind::refuse, {}}; }
    static AttemptPlan hang() { return {Kind::hang, {}}; }
};

// FakeConnectionFactory makes connections as `plan` says, one entry per
// attempt; after the plan, refused connections, or connections to a fresh
// SSTPPeer per attempt when `peerOptions` is set.
class FakeConnectionFactory : public ConnectionFactory {
public:
    explicit FakeConnectionFactory(Scheduler& queue) : queue_(queue) {}

    std::shared_ptr<Connection> make(const std::string& host, std::uint16_t port, TLSPolicy policy,
                                     std::optional<HTTPProxy> proxy) override {
        hosts.push_back(host + ":" + std::to_string(port));
        proxies.push_back(proxy ? proxy->endpoint() : "");
        madeAt.push_back(queue_.now());
        AttemptPlan attempt = peerOptions ? AttemptPlan::serve(*peerOptions) : AttemptPlan::refuse();
        if (!plan.empty()) {
            attempt = std::move(plan.front());
            plan.pop_front();
        }
        std::shared_ptr<SSTPPeer> peer;
        std::optional<TunnelError> failure;
        if (attempt.kind == AttemptPlan::Kind::serve)
            peer = std::make_shared<SSTPPeer>(attempt.peer);
        else if (attempt.kind == AttemptPlan::Kind::refuse)
            failure = refusal;
        peers.push_back(peer);
        auto c = std::make_shared<FakeConnection>(queue_, std::move(policy), peer, failure, leafDER);
        c->keepsHandlersAfterCancel = misbehaving;
        c->hangs = attempt.kind == AttemptPlan::Kind::hang;
        for (const std::string& a : resolvesTo)
            c->reached.push_back({a, port});
        connections.push_back(c);
        return c;
    }

    std::deque<AttemptPlan> plan;
    std::optional<SSTPPeer::Options> peerOptions;
    TunnelError refusal{"POSIX", ECONNREFUSED, "Connection refused"};
    Bytes leafDER = fakeLeafDER;
    bool misbehaving = false; // connections call their handlers even after cancel
    std::vector<std::string> resolvesTo = {"192.0.2.44"}; // the addresses each connection's lookup finds
    std::vector<std::string> hosts;
    std::vector<std::string> proxies; // each connection's proxy endpoint, or empty
    std::vector<Scheduler::TimePoint> madeAt; // when each connection was made
    std::vector<std::shared_ptr<FakeConnection>> connections;
    std::vector<std::shared_ptr<SSTPPeer>> peers;

private:
    Scheduler& queue_;
};

// FakeSettings records what is applied and answers with `refusal` or
// success on `interfaceName`, at once or, with `hold`, when the test says.
class FakeSettings : public NetworkSettingsApplier {
public:
    explicit FakeSettings(Scheduler& queue) : queue_(queue) {}
    void apply(const NetworkSettings& s, std::function<void(SettingsOutcome)> completion) override {
        applied.push_back(s);
        maxOutstanding = std::max(maxOutstanding, ++outstanding);
        SettingsOutcome outcome;
        outcome.error = refusal;
        if (!refusal)
            outcome.interfaceName = interfaceName;
        outcome.notices = notices;
        held_.push_back([this, completion, outcome] {
            --outstanding;
            completion(outcome);
        });
        if (!hold)
            release();
    }
    void reset() override { ++resets; }
    bool carriesIPv6() const override { return ipv6; }

    // release answers the oldest apply still held.
    void release() {
        if (held_.empty())
            return;
        queue_.post(std::move(held_.front()));
        held_.pop_front();
    }

    bool hold = false;
    bool ipv6 = false; // the device takes IPv6: IPV6CP is negotiated
    std::optional<TunnelError> refusal;
    std::string interfaceName = "tavro0";
    std::vector<std::string> notices;
    std::vector<NetworkSettings> applied;
    int resets = 0;
    int outstanding = 0;    // applies not answered yet
    int maxOutstanding = 0; // the most at any time

private:
    Scheduler& queue_;
    std::deque<std::function<void()>> held_;
};

class FakePacketFlow : public PacketFlow {
public:
    void readPackets(std::function<void(PacketBatch&)> handler) override { reader = std::move(handler); }
    void writePackets(std::span<const ByteView> packets) override {
        batches.push_back(packets.size());
        for (const ByteView p : packets)
            written.emplace_back(p.begin(), p.end());
    }
    // systemSends hands one batch of outgoing packets to the pending read.
    void systemSends(const std::vector<Bytes>& packets) {
        PacketBatch batch;
        for (const Bytes& p : packets)
            batch.add(p);
        if (auto h = std::exchange(reader, nullptr))
            h(batch);
    }
    std::function<void(PacketBatch&)> reader;
    std::vector<Bytes> written;
    std::vector<std::size_t> batches; // packets per writePackets call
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

// FakeOutsideBlock records what the block was asked to let out; `refusal`
// makes every engage fail with it.
class FakeOutsideBlock : public OutsideBlock {
public:
    std::optional<std::string> engage(const std::vector<LinkEndpoint>& endpoints, bool allowLocal) override {
        if (refusal)
            return refusal;
        engaged.push_back(endpoints);
        allowLocalNetworks = allowLocal;
        return std::nullopt;
    }
    void passThrough(const std::vector<LinkEndpoint>& endpoints) override { passed.push_back(endpoints); }
    std::vector<std::vector<LinkEndpoint>> passed;
    std::optional<std::string> release() override {
        ++releases;
        return std::nullopt;
    }
    std::optional<std::string> refusal;
    std::vector<std::vector<LinkEndpoint>> engaged;
    bool allowLocalNetworks = false;
    int releases = 0;
};

// ProviderRig is a provider on virtual time with every fake wired in.
struct ProviderRig {
    std::shared_ptr<VirtualScheduler> queue = std::make_shared<VirtualScheduler>();
    std::shared_ptr<RecordingSystemLog> systemLog = std::make_shared<RecordingSystemLog>();
    std::shared_ptr<FakeConnectionFactory> connections = std::make_shared<FakeConnectionFactory>(*queue);
    std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>(*queue);
    std::shared_ptr<FakePacketFlow> packetFlow = std::make_shared<FakePacketFlow>();
    std::shared_ptr<FakePathMonitor> pathMonitor = std::make_shared<FakePathMonitor>();
    std::shared_ptr<FakeOutsideBlock> outsideBlock = std::make_shared<FakeOutsideBlock>();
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
        env.outsideBlock = outsideBlock;
        env.cancelTunnel = [this](const TunnelError& e) { cancelled.push_back(e); };
        env.stateChanged = [this](const std::string& s, bool) { states.push_back(s); };
        provider = PacketTunnelProvider::create(std::move(env));
    }
};

} // namespace tavro::test

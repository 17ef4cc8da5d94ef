#include "Tunnel/PacketTunnelProvider.h"

#include "Engine/Crypto.h"
#include "Engine/RouterAdvertisement.h"
#include "Engine/Text.h"
#include "Engine/SSTPSession.h"
#include "Shared/AppGroup.h"
#include "Shared/Certificate.h"
#include "Shared/Wipe.h"
#include "Tunnel/IPv6Autoconf.h"
#include "Tunnel/NetworkPlan.h"
#include "Tunnel/ProviderConfig.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <algorithm>
#include <deque>
#include <limits>

namespace tavro {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr std::size_t maxLogLines = 500;
constexpr std::size_t maxSamples = 40;
constexpr std::size_t readSize = 65536;
// An HTTP answer header longer than this is not an SSTP server's.
constexpr std::size_t maxHTTPHeader = 16 * 1024;
constexpr auto authWait = 120s;
// After the server's LCP Terminate-Request, how long the connection stays
// for the Call Disconnect that may follow, to be acknowledged (the protocol
// document's second disconnect timer, and one restart time of RFC 1661's
// Stopping state).
constexpr auto serverEndWait = 1s;
// This end's ending of a call: RFC 1661's restart time between its
// Terminate-Requests (two at most, so a silent server holds the link a
// second), and the wait for the Call Disconnect Ack (the protocol
// document's first disconnect timer, shortened from its 5 s: a server that
// let the Terminate-Requests go unanswered is most likely gone).
constexpr auto terminateRestart = 500ms;
constexpr auto disconnectAckWait = 1s;
// After this end answered the server's Call Abort with its own, how long the
// connection stays so the answer arrives: the protocol document's second
// abort timer.
constexpr auto abortWait = 1s;
// Router Solicitations once IPv6 is up (RFC 4861 10: MAX_RTR_SOLICITATIONS,
// RTR_SOLICITATION_INTERVAL), until an advertisement comes.
constexpr int maxSolicitations = 3;
constexpr std::int64_t minimumIPv6MTU = 1280;
constexpr auto solicitationInterval = 4s;

const char* const stateDisconnected = "disconnected";
const char* const stateConnecting = "connecting";
const char* const stateConnected = "connected";
const char* const stateError = "error";

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::string clockText(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
    return buf;
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? sep : "") + items[i];
    return out;
}

bool isNetworkDown(const ProviderError& e) {
    const auto* t = std::get_if<TunnelError>(&e);
    return t && t->domain == "POSIX" && (t->code == ENETDOWN || t->code == ENETUNREACH);
}

bool isKind(const ProviderError& e, SSTPError::Kind kind) {
    const auto* s = std::get_if<SSTPError>(&e);
    return s && s->kind == kind;
}

} // namespace

// Ticker is a repeating timer on the queue: the first tick one interval
// after it starts, then one per interval until it is cancelled or destroyed.
class Ticker {
public:
    Ticker(Scheduler& queue, Scheduler::Duration interval, std::function<void()> tick) {
        arm(queue, interval, std::make_shared<std::function<void()>>(std::move(tick)), alive_);
    }
    ~Ticker() { cancel(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    void cancel() { *alive_ = false; }

private:
    static void arm(Scheduler& queue, Scheduler::Duration interval, std::shared_ptr<std::function<void()>> tick,
                    std::shared_ptr<bool> alive) {
        queue.after(interval, [&queue, interval, tick, alive] {
            if (!*alive)
                return;
            (*tick)();
            if (*alive)
                arm(queue, interval, tick, alive);
        });
    }

    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

struct PacketTunnelProvider::Impl {
    PacketTunnelProvider* owner;
    ProviderEnvironment env;
    Scheduler& queue;

    // Fields, with their initial values.
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Connection> abortAnswering; // carries the answer to the server's Call Abort, for abortWait
    std::shared_ptr<SSTPSession> session;
    std::optional<SSTPSession::Config> cfg;
    std::string serverHost;
    std::uint16_t serverPort = 443;
    std::optional<HTTPProxy> proxy; // every attempt goes through it
    bool insecureTLS = false;
    std::vector<Bytes> caCerts;
    std::vector<std::string> dnsDomains;
    Bytes certDER;
    Bytes httpBuffer;
    bool handshakeDone = false;
    bool startDone = false;
    StartCompletion startHandler;
    std::unique_ptr<Ticker> keepaliveTimer;
    int keepaliveIdent = 0;
    std::string profileId;
    double rx = 0;
    double tx = 0;
    std::string curIP;
    std::string curIPv6;
    // This attempt's IPCP outcome, and its IPV6CP identifier once open,
    // with what the server's Router Advertisements gave since.
    std::optional<SSTPSession::Connected> lastConnected;
    std::optional<std::array<std::uint8_t, 8>> ipv6Identifier;
    std::optional<IPv6Autoconf> autoconf;
    bool ipv6Unavailable = false;
    bool advertised = false;              // an advertisement came on this attempt
    std::unique_ptr<Ticker> ipv6cpTimer;
    std::vector<SkippedRoute> skipsNamed; // the route entries this attempt's log named skipped
    std::vector<std::string> curDNS;
    double connectedSince = 0;
    std::string currentState = stateDisconnected;
    std::string lastError;
    std::deque<std::string> logLines;
    bool loopsStarted = false;
    bool reconnecting = false;
    bool failed = false;
    int reconnectAttempts = 0;
    bool stopped = false;
    bool pathDown = false;
    Scheduler::TimePoint lastRx;
    std::optional<Scheduler::TimePoint> lastAttempt;
    std::optional<Scheduler::TimePoint> prevAttempt;
    std::int64_t attemptGen = 0;
    std::int64_t upGen = -1;
    std::int64_t authGen = -1;
    std::int64_t authOkGen = -1;
    int authStalls = 0;
    std::int64_t serverEndedGen = -1;     // the attempt whose server terminated the link
    std::string serverEnding;             // how it did, for the log
    bool closing = false;                 // the stop waits for the end of the call
    std::int64_t closingSteps = 0;        // counts the steps of that ending, so a stale wait does nothing
    std::vector<std::function<void()>> stopWaiters; // the completions of the stop
    std::optional<SSTPError> certRejected;
    double holdtime = 35;
    bool autoReconnect = true;
    bool blockOutside = false;
    bool allowLocalNetworks = false;
    std::vector<LinkEndpoint> letOut;     // the endpoints the block lets out now
    std::deque<std::pair<double, double>> rateHist;
    double sampleRx = 0;
    double sampleTx = 0;
    std::unique_ptr<Ticker> sampleTimer;
    bool pathMonitorRunning = false;
    std::string interfaceName;            // the tunnel device of the last tunnel-up
    bool applying = false;                // an apply of network settings is outstanding
    std::function<void()> nextApply;      // the latest apply waiting for the outstanding one
    bool loopWaits = false;               // the packet loop waits for the connection to drain
    std::vector<ByteView> inbound;        // the datagrams of the read being fed, reused

    Impl(PacketTunnelProvider* o, ProviderEnvironment e)
        : owner(o), env(std::move(e)), queue(*env.queue), lastRx(queue.now()) {}

    std::weak_ptr<PacketTunnelProvider> weak() { return owner->weak_from_this(); }

    // runs `fn` on the queue with the Impl, if the provider still exists.
    template <class Fn>
    auto guarded(Fn fn) {
        return [w = weak(), fn = std::move(fn)](auto&&... args) mutable {
            if (auto p = w.lock())
                fn(*p->impl_, std::forward<decltype(args)>(args)...);
        };
    }

    // --- log, state word, sampler ---

    void log(const std::string& message) {
        env.systemLog->write(message);
        std::string line = clockText(queue.wallNow()) + " " + message;
        queue.post(guarded([line = std::move(line)](Impl& self) mutable {
            self.logLines.push_back(std::move(line));
            while (self.logLines.size() > maxLogLines)
                self.logLines.pop_front();
        }));
    }

    void setState(const std::string& state, const std::string& error = {}) {
        currentState = state;
        if (!error.empty())
            lastError = error;
        env.stateChanged(currentState, startDone);
    }

    void startSampler() {
        sampleRx = rx;
        sampleTx = tx;
        sampleTimer = startTicker(1s, [](Impl& self) { self.sampleTick(); });
    }

    void sampleTick() {
        if (stopped)
            return;
        double down = 0;
        double up = 0;
        if (currentState == stateConnected) {
            down = std::max(rx - sampleRx, 0.0);
            up = std::max(tx - sampleTx, 0.0);
        }
        rateHist.emplace_back(down, up);
        while (rateHist.size() > maxSamples)
            rateHist.pop_front();
        sampleRx = rx;
        sampleTx = tx;
    }

    std::unique_ptr<Ticker> startTicker(Scheduler::Duration every, void (*fn)(Impl&)) {
        return std::make_unique<Ticker>(queue, every, guarded([fn](Impl& self) { fn(self); }));
    }

    void cancelTimers() {
        keepaliveTimer.reset();
        sampleTimer.reset();
        ipv6cpTimer.reset();
    }

    void cancelPathMonitor() {
        if (pathMonitorRunning) {
            env.pathMonitor->cancel();
            pathMonitorRunning = false;
        }
    }

    void cancelConnection() {
        if (connection)
            connection->cancel();
        connection.reset();
        // A loop waiting for that connection to drain reads on without it.
        if (std::exchange(loopWaits, false))
            queue.post(guarded([](Impl& self) { self.startPacketLoop(); }));
    }

    // --- lifecycle ---

    void start(std::optional<ProviderConfiguration> dict, StartCompletion completion) {
        // The dictionary holds the password; what the run keeps is copied
        // out of it below.
        struct WipeOnReturn {
            std::optional<ProviderConfiguration>& dict;
            ~WipeOnReturn() {
                if (dict)
                    wipe(*dict);
            }
        } wipeOnReturn{dict};
        if (!dict || !dict->is_object() || !dict->contains("server") || !(*dict)["server"].is_string()) {
            completion(TunnelError::from(SSTPError::badConfig()));
            return;
        }
        if (auto update = dict->find("updateRequired"); update != dict->end() && update->is_boolean() && update->get<bool>()) {
            auto id = dict->find("profileId");
            profileId = id != dict->end() && id->is_string() ? id->get<std::string>() : "";
            log("[!] this version of SSTP Tavro must be updated before connecting: open the app and install the update");
            completion(updateRequiredError());
            return;
        }
        auto settings = readProviderConfiguration(*dict);
        if (!settings) {
            completion(TunnelError::from(SSTPError::badConfig()));
            return;
        }
        serverHost = settings->serverHost;
        startHandler = std::move(completion);
        serverPort = settings->serverPort;
        proxy = settings->proxy;
        insecureTLS = settings->insecureTLS;
        caCerts = settings->caCerts;
        dnsDomains = settings->dnsDomains;
        holdtime = settings->holdtime;
        autoReconnect = settings->autoReconnect;
        profileId = settings->profileId;
        cfg = settings->cfg;
        blockOutside = settings->blockOutside;
        allowLocalNetworks = settings->allowLocalNetworks;

        setState(stateConnecting);
        std::string through;
        if (proxy)
            through = " through proxy " + proxy->endpoint() +
                      (proxy->hasCredentials() ? " (proxy user " + proxy->user + ")" : "");
        log("[+] connecting to " + serverHost + ":" + std::to_string(serverPort) + " as " + cfg->username + through);
        if (!caCerts.empty())
            log("[*] server certificate must be issued by " +
                certificateSummary(caCerts.front()).value_or("the profile CA"));
        // Closed from the start: before the first lookup nothing but the
        // exceptions leaves.
        if (blockOutside) {
            const auto problem = env.outsideBlock ? env.outsideBlock->engage({}, allowLocalNetworks)
                                                  : std::optional<std::string>("blocking is not available here");
            if (problem) {
                finalFail(TunnelError{"POSIX", EPERM, "cannot block traffic outside the tunnel: " + *problem});
                return;
            }
            log(std::string("[*] traffic outside the tunnel is blocked") +
                (allowLocalNetworks ? ", local networks excepted" : ""));
        }
        pathMonitorRunning = true;
        env.pathMonitor->start(guarded([](Impl& self, bool satisfied) { self.pathChanged(satisfied); }));
        establishConnection();
    }

    // letOutOnly makes the block let out `endpoints`, what the link is about
    // to reach, in place of those of an earlier attempt.
    std::optional<std::string> letOutOnly(const std::vector<LinkEndpoint>& endpoints) {
        if (stopped || failed || endpoints == letOut || !env.outsideBlock)
            return std::nullopt;
        if (!blockOutside) {
            env.outsideBlock->passThrough(endpoints);
            letOut = endpoints;
            return std::nullopt;
        }
        if (auto problem = env.outsideBlock->engage(endpoints, allowLocalNetworks)) {
            log("[!] " + *problem);
            return problem;
        }
        letOut = endpoints;
        std::vector<std::string> names;
        for (const LinkEndpoint& e : endpoints)
            names.push_back((e.address.find(':') == std::string::npos ? e.address : "[" + e.address + "]") + ":" +
                            std::to_string(e.port));
        log("[*] outside the tunnel only " + join(names, ", ") + " is let out");
        return std::nullopt;
    }

    void releaseBlock() {
        if (env.outsideBlock)
            if (auto problem = env.outsideBlock->release())
                log("[!] " + *problem);
        letOut.clear();
    }

    void stop(int reason, std::function<void()> completion) {
        stopWaiters.push_back(std::move(completion));
        if (closing)
            return;
        stopped = true;
        cancelPathMonitor();
        cancelTimers();
        env.settings->reset();
        releaseBlock();
        setState(stateDisconnected);
        log("[*] disconnecting (stop reason " + std::to_string(reason) + ")");
        // The call is ended as the standards lay it out, each wait bounded
        // (closingStep); the connection goes and the stop completes when it
        // is over.
        if (session && connection) {
            closing = true;
            session->disconnect();
            return;
        }
        stopDone();
    }

    // closingStep times the wait the session's ending is at: a restart time
    // for the Terminate-Ack, a bound for the Call Disconnect Ack; at the end
    // the stop is done.
    void closingStep(SSTPSession::Closing::Wait wait) {
        using Wait = SSTPSession::Closing::Wait;
        if (!closing)
            return;
        if (wait == Wait::none) {
            stopDone();
            return;
        }
        const std::int64_t step = ++closingSteps;
        queue.after(wait == Wait::terminateAck ? terminateRestart : wait == Wait::abortTimer ? abortWait : disconnectAckWait,
                    guarded([step, s = std::weak_ptr<SSTPSession>(session)](Impl& self) {
                        if (self.closing && step == self.closingSteps)
                            if (const auto live = s.lock(); live && live == self.session)
                                live->closingTimedOut();
                    }));
    }

    void stopDone() {
        closing = false;
        ++closingSteps;
        cancelConnection();
        // After the stop's line reaches the log.
        for (auto& waiter : std::exchange(stopWaiters, {}))
            queue.post(std::move(waiter));
    }

    void finalFail(const ProviderError& error) {
        if (failed)
            return;
        failed = true;
        cancelTimers();
        cancelPathMonitor();
        const std::string text = describe(error);
        log("[x] " + text);
        setState(stateError, text);
        cancelConnection();
        queue.after(2s, guarded([error](Impl& self) {
            self.env.settings->reset();
            self.releaseBlock();
            if (self.startDone) {
                self.env.cancelTunnel(toTunnelError(error));
            } else {
                self.startDone = true;
                if (auto handler = std::exchange(self.startHandler, nullptr))
                    handler(toTunnelError(error));
            }
        }));
    }

    // --- status messages ---

    void message(const Bytes& bytes, Reply reply) {
        const std::optional<std::string> text =
            isValidUTF8(bytes) ? std::optional<std::string>(std::string(bytes.begin(), bytes.end())) : std::nullopt;
        if (text == "clearlog")
            logLines.clear();
        if (!reply)
            return;
        const bool brief = text == "brief";
        TunnelStatus s;
        s.state = currentState;
        s.profile = profileId;
        s.ip = curIP;
        s.ipv6Address = curIPv6;
        s.ifname = interfaceName;
        s.dns = curDNS;
        s.bytesIn = rx;
        s.bytesOut = tx;
        s.since = connectedSince;
        s.error = lastError;
        if (!brief)
            s.log.assign(logLines.begin(), logLines.end());
        s.histDown.emplace();
        s.histUp.emplace();
        for (const auto& [down, up] : rateHist) {
            s.histDown->push_back(down);
            s.histUp->push_back(up);
        }
        const std::string json = encodeStatus(s);
        reply(Bytes(json.begin(), json.end()));
    }

    // --- connection ---

    void establishConnection() {
        cancelConnection();
        prevAttempt = lastAttempt;
        lastAttempt = queue.now();
        handshakeDone = false;
        httpBuffer.clear();
        session.reset();
        certRejected.reset();
        const std::int64_t gen = ++attemptGen;

        queue.after(20s, guarded([gen](Impl& self) {
            if (!self.stopped && gen == self.attemptGen && !self.session)
                self.handleLinkError(SSTPError::timeout("no TLS connection in 20s"));
        }));
        queue.after(75s, guarded([gen](Impl& self) {
            if (!self.stopped && gen == self.attemptGen && gen != self.upGen && gen != self.authGen)
                self.handleLinkError(SSTPError::timeout("tunnel not up in 75s"));
        }));

        TLSPolicy policy;
        policy.caCerts = caCerts;
        policy.insecureTLS = insecureTLS;
        const bool pinned = !caCerts.empty();
        policy.verified = guarded([pinned](Impl& self, const Bytes& leaf, std::optional<std::string> rejection) {
            if (!leaf.empty())
                self.certDER = leaf;
            if (rejection) {
                std::string reason = rejection->empty() ? "untrusted" : *rejection;
                self.certRejected = pinned ? SSTPError::pinned(std::move(reason)) : SSTPError::cert(std::move(reason));
            }
        });
        if (blockOutside)
            policy.fallbackEndpoints = letOut;
        policy.beforeConnect = [w = weak()](const std::vector<LinkEndpoint>& endpoints) -> std::optional<std::string> {
            if (auto p = w.lock())
                return p->impl_->letOutOnly(endpoints);
            return std::nullopt;
        };
        connection = env.connections->make(serverHost, serverPort, std::move(policy), proxy);
        connection->start(guarded([conn = std::weak_ptr<Connection>(connection)](
                                      Impl& self, Connection::State state, std::optional<TunnelError> error) {
            if (!self.isCurrent(conn))
                return;
            switch (state) {
            case Connection::State::waiting:
            case Connection::State::failed:
                self.handleLinkError(error.value_or(TunnelError{"POSIX", ECONNABORTED, "connection failed"}));
                break;
            case Connection::State::ready:
                self.onTLSReady();
                break;
            default:
                break;
            }
        }));
    }

    bool isCurrent(const std::weak_ptr<Connection>& conn) const {
        const auto c = conn.lock();
        return c && c == connection;
    }

    void rawSend(ByteView bytes) {
        if (connection)
            connection->send(bytes);
    }

    void onTLSReady() {
        if (!cfg)
            return;
        const Bytes digest = Crypto::sha256(certDER);
        log("[+] TLS established, cert sha256 " + hexString(ByteView(digest).first(8), false));

        // A new call negotiates IPv6 afresh.
        resetIPv6();
        lastConnected.reset();
        skipsNamed.clear();
        SSTPSession::Config sessionConfig = *cfg;
        // IPv6 needs a link MTU of 1280 at least (RFC 8200 5); the kernel
        // refuses it on a smaller device.
        sessionConfig.ipv6 = env.settings->carriesIPv6() && cfg->mtu >= minimumIPv6MTU;
        if (env.settings->carriesIPv6() && !sessionConfig.ipv6 && attemptGen <= 1)
            log("[*] the MTU is below IPv6's 1280 bytes: IPv6 is not carried");
        session = std::make_shared<SSTPSession>(sessionConfig, certDER);
        wipe(sessionConfig.password);
        session->onOutput = guarded([](Impl& self, const Bytes& b) { self.rawSend(b); });
        // One read can hold more packets after the one that ended the
        // attempt; the session goes on with them, the provider does not.
        session->onEvent = guarded([gen = attemptGen](Impl& self, SSTPSession::Event&& e) {
            if (gen == self.attemptGen && !self.failed)
                self.onSessionEvent(e);
        });
        rawSend(session->httpRequest(serverHost));
        if (connection)
            receiveLoop();
    }

    void receiveLoop() {
        if (!connection)
            return;
        std::weak_ptr<Connection> conn = connection;
        connection->receive(readSize, guarded([conn](Impl& self, ByteView bytes, bool eof, std::optional<TunnelError> error) {
            if (!self.isCurrent(conn))
                return;
            const std::int64_t gen = self.attemptGen;
            if (!bytes.empty()) {
                self.lastRx = self.queue.now();
                self.onBytes(bytes);
            }
            // The bytes may have ended the attempt already (an abort, a bad
            // header); the end of the stream that came with them is then no
            // second failure.
            if (!self.isCurrent(conn) || gen != self.attemptGen)
                return;
            if (error || eof)
                self.handleLinkError(self.streamEnded(error));
            else
                self.receiveLoop();
        }));
    }

    void onBytes(ByteView bytes) {
        if (!session)
            return;
        if (handshakeDone) {
            feedSession(bytes);
            return;
        }
        append(httpBuffer, bytes);
        static constexpr std::uint8_t crlfcrlf[] = {0x0D, 0x0A, 0x0D, 0x0A};
        const auto end = std::search(httpBuffer.begin(), httpBuffer.end(), std::begin(crlfcrlf), std::end(crlfcrlf));
        if (end == httpBuffer.end()) {
            if (httpBuffer.size() > maxHTTPHeader)
                handleLinkError(SSTPError::httpFailed());
            return;
        }
        const ByteView header(httpBuffer.data(), static_cast<std::size_t>(end - httpBuffer.begin()));
        const Bytes rest(end + 4, httpBuffer.end());
        std::string statusLine;
        if (isValidUTF8(header)) {
            const std::string text(header.begin(), header.end());
            statusLine = text.substr(0, text.find("\r\n"));
        }
        httpBuffer.clear();
        if (statusLine.find(" 200") == std::string::npos) {
            handleLinkError(SSTPError::httpFailed());
            return;
        }
        handshakeDone = true;
        log("[+] SSTP HTTP handshake OK");
        const auto s = session;
        s->begin();
        if (!rest.empty())
            feedSession(rest);
    }

    void feedSession(ByteView bytes) {
        const auto s = session;
        const std::int64_t gen = attemptGen;
        // The datagrams of one read go to the system in one write; they
        // stay valid until feed returns, as nothing here feeds the session
        // from inside its callbacks.
        inbound.clear();
        s->feed(bytes);
        if (!inbound.empty()) {
            env.packetFlow->writePackets(inbound);
            inbound.clear();
        }
        // A malformed length stalls the stream for good; waiting for the
        // watchdogs would only delay the reconnect. Unless an event of this
        // read has ended the attempt already.
        if (s == session && gen == attemptGen && s->streamBlocked())
            handleLinkError(SSTPError::closed());
    }

    void onSessionEvent(SSTPSession::Event& event) {
        // A stopped run hears only the end of its call.
        if (stopped) {
            if (const auto* c = std::get_if<SSTPSession::Closing>(&event))
                closingStep(c->wait);
            return;
        }
        std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, SSTPSession::Log>) {
                    log(e.text);
                    if (startsWith(e.text, "[+] MS-CHAPv2 response sent")) {
                        authSent();
                    } else if (startsWith(e.text, "[+] authentication OK")) {
                        authOkGen = attemptGen;
                        authStalls = 0;
                    }
                } else if constexpr (std::is_same_v<E, SSTPSession::Connected>) {
                    lastConnected = e;
                    applySettings(e.ip, e.dns, e.routes);
                    startIPV6CPTimer();
                } else if constexpr (std::is_same_v<E, SSTPSession::IPPacket>) {
                    // The server's advertisements configure the device;
                    // the system never sees them, or it would route by them.
                    if (ipv6Identifier && isRouterAdvertisement(e.packet))
                        routerAdvertised(e.packet);
                    else
                        deliver(e.packet);
                } else if constexpr (std::is_same_v<E, SSTPSession::AuthFailed>) {
                    finalFail(SSTPError::auth(e.message));
                } else if constexpr (std::is_same_v<E, SSTPSession::Aborted>) {
                    if (e.answered)
                        keepForAbortAnswer();
                    handleLinkError(SSTPError::aborted(e.message));
                } else if constexpr (std::is_same_v<E, SSTPSession::Refused>) {
                    // Another attempt would meet the same server.
                    finalFail(SSTPError::aborted(e.message));
                } else if constexpr (std::is_same_v<E, SSTPSession::Terminated>) {
                    serverTerminated(e.reason);
                } else if constexpr (std::is_same_v<E, SSTPSession::IPv6Up>) {
                    // Opened again (the server renegotiated): what its
                    // advertisements gave stays while the identifier does.
                    if (ipv6Identifier != e.identifier || !autoconf)
                        autoconf.emplace(e.identifier);
                    ipv6Identifier = e.identifier;
                    // Up already on IPv4: the device takes IPv6 now.
                    reapply();
                    solicit(0);
                } else if constexpr (std::is_same_v<E, SSTPSession::IPv6Unavailable>) {
                    const bool wasUp = ipv6Identifier.has_value();
                    resetIPv6();
                    ipv6Unavailable = true;
                    if (wasUp || hasIPv6Entries())
                        reapply();
                } else {
                    static_assert(std::is_same_v<E, SSTPSession::Closing>);
                }
            },
            event);
    }

    // keepForAbortAnswer takes the connection out of the attempt, which ends
    // at once as before, and closes it only after abortWait, so that the
    // answer to the server's Call Abort is not cut off by the close. Nothing
    // more is read from it or sent on it.
    void keepForAbortAnswer() {
        if (!connection)
            return;
        if (abortAnswering)
            abortAnswering->cancel();
        abortAnswering = std::exchange(connection, nullptr);
        if (std::exchange(loopWaits, false))
            queue.post(guarded([](Impl& self) { self.startPacketLoop(); }));
        queue.after(abortWait, guarded([c = std::weak_ptr<Connection>(abortAnswering)](Impl& self) {
            if (const auto live = c.lock(); live && live == self.abortAnswering) {
                live->cancel();
                self.abortAnswering.reset();
            }
        }));
    }

    // --- supervision ---

    // serverTerminated keeps the connection a little for the Call
    // Disconnect that may follow the server's Terminate-Request: ended at
    // once, its acknowledgement would never go out. The attempt ends with
    // the server's word either way.
    void serverTerminated(const std::string& reason) {
        if (serverEndedGen == attemptGen)
            return;
        serverEndedGen = attemptGen;
        serverEnding = "server ended the link" + (reason.empty() ? "" : " (" + reason + ")");
        queue.after(serverEndWait, guarded([gen = attemptGen](Impl& self) {
            if (!self.stopped && gen == self.attemptGen)
                self.handleLinkError(SSTPError::closed(self.serverEnding));
        }));
    }

    // streamEnded is what the end of the stream (or a failed read) means:
    // after the server's Terminate-Request, the ending it announced.
    ProviderError streamEnded(const std::optional<TunnelError>& error) const {
        if (serverEndedGen == attemptGen)
            return SSTPError::closed(serverEnding);
        if (error)
            return *error;
        return SSTPError::closed();
    }

    void authSent() {
        const std::int64_t gen = attemptGen;
        authGen = gen;
        queue.after(5s, guarded([gen](Impl& self) {
            if (!self.stopped && gen == self.attemptGen && gen != self.authOkGen && gen != self.upGen)
                self.log("[*] waiting for the server to accept the login (with a second factor, confirm the sign-in "
                         "within a minute)");
        }));
        queue.after(authWait, guarded([gen](Impl& self) {
            if (self.stopped || gen != self.attemptGen || gen == self.upGen)
                return;
            if (gen == self.authOkGen)
                self.handleLinkError(SSTPError::timeout("tunnel not up after login"));
            else
                self.finalFail(SSTPError::auth("no answer to the login in " +
                                               std::to_string(std::chrono::seconds(authWait).count()) +
                                               "s - sign-in not confirmed?"));
        }));
    }

    void handleLinkError(const ProviderError& error) {
        // A connection that ends while the stop ends its call has no more
        // to wait for.
        if (closing)
            stopDone();
        if (stopped || failed)
            return;
        const std::int64_t gen = attemptGen++;
        if ((isKind(error, SSTPError::Kind::aborted) || isKind(error, SSTPError::Kind::timeout)) && gen == authGen &&
            gen != authOkGen) {
            if (++authStalls >= 2) {
                finalFail(SSTPError::auth("the server got no confirmation of the sign-in twice; confirm it on your "
                                          "phone when you connect again"));
                return;
            }
        }
        if (isKind(error, SSTPError::Kind::auth)) {
            finalFail(error);
            return;
        }
        // The proxy would refuse the same credentials again.
        if (const auto* t = std::get_if<TunnelError>(&error); t && proxy::isAuthFailure(*t)) {
            finalFail(error);
            return;
        }
        if (certRejected) {
            const SSTPError verdict = *std::exchange(certRejected, std::nullopt);
            finalFail(verdict);
            return;
        }
        if (startDone) {
            log("[!] link error: " + describe(error));
            if (isNetworkDown(error))
                lastAttempt = prevAttempt;
            // A server's own ending is named in the run's last word too.
            const bool serverEnded = isKind(error, SSTPError::Kind::aborted) || serverEndedGen == attemptGen;
            scheduleReconnect(serverEnded ? describe(error) : std::string());
            return;
        }
        if (reconnectAttempts > 1) {
            finalFail(error);
            return;
        }
        log("[!] connect failed (" + describe(error) + "); retrying");
        scheduleInitialRetry();
    }

    // scheduleReconnect starts the next attempt, or with auto-reconnect off
    // ends the run; `cause` is the server's ending, where it ended the link.
    void scheduleReconnect(const std::string& cause = {}) {
        if (!startDone || stopped || reconnecting)
            return;
        if (!autoReconnect) {
            finalFail(SSTPError::aborted("connection lost" + (cause.empty() ? "" : " (" + cause + ")") +
                                         "; auto-reconnect is off in Settings"));
            return;
        }
        beginRetry(2.0);
    }

    void scheduleInitialRetry() {
        if (stopped || reconnecting)
            return;
        beginRetry(3.0);
    }

    // beginRetry drops the current connection and schedules the next
    // attempt; the backoff grows by `step` seconds per attempt, up to 30.
    void beginRetry(double step) {
        reconnecting = true;
        ++reconnectAttempts;
        setState(stateConnecting);
        cancelConnection();
        scheduleRetry(nextAttemptDelay(std::min(step * reconnectAttempts, 30.0)));
    }

    double nextAttemptDelay(double backoff) {
        const double elapsed = lastAttempt ? Seconds(queue.now() - *lastAttempt).count()
                                           : std::numeric_limits<double>::infinity();
        const double delay = std::max(backoff, holdtime - elapsed);
        if (delay <= 0)
            return 0;
        if (delay >= 5)
            log("[!] next attempt in " + std::to_string(static_cast<long long>(std::round(delay))) + "s");
        return delay;
    }

    void scheduleRetry(double delaySeconds) {
        queue.after(std::chrono::duration_cast<Scheduler::Duration>(Seconds(delaySeconds)), guarded([](Impl& self) {
            if (self.stopped)
                return;
            self.reconnecting = false;
            self.log("[!] reconnecting (attempt " + std::to_string(self.reconnectAttempts) + ")\u2026");
            self.establishConnection();
        }));
    }

    void startKeepalive() {
        keepaliveTimer = startTicker(15s, [](Impl& self) { self.keepaliveTick(); });
    }

    void keepaliveTick() {
        if (stopped)
            return;
        // Silence counts only while the tunnel is up on the current attempt:
        // an attempt in progress has its own watchdogs, and its connection
        // is too new to have been silent.
        if (startDone && !reconnecting && upGen == attemptGen && queue.now() - lastRx > 45s) {
            log("[!] no response from the server for 45s");
            scheduleReconnect();
        } else if (session && !reconnecting && session->linkOpen()) {
            expireIPv6();
            keepaliveIdent = (keepaliveIdent + 1) % 256;
            rawSend(session->keepalive(static_cast<std::uint64_t>(keepaliveIdent)));
        }
    }

    void pathChanged(bool satisfied) {
        if (stopped)
            return;
        if (!satisfied && !pathDown) {
            pathDown = true;
            log("[!] network unavailable");
            if (startDone)
                setState(stateConnecting);
        } else if (satisfied && pathDown) {
            pathDown = false;
            log("[+] network back");
            if (startDone)
                scheduleReconnect();
        }
    }

    // --- network settings and packets ---

    void applySettings(const std::string& ip, const std::vector<std::string>& dns,
                       const std::vector<std::string>& routes) {
        NetworkPlan plan;
        plan.ip = ip;
        plan.dns = dns;
        plan.routes = routes;
        plan.remoteAddress = (connection ? connection->peerAddress() : std::nullopt).value_or(ip);
        plan.mtu = cfg ? cfg->mtu : 1400;
        plan.dnsDomains = dnsDomains;
        plan.ipv6Identifier = ipv6Identifier;
        plan.ipv6Unavailable = ipv6Unavailable;
        if (autoconf) {
            plan.ipv6Addresses = autoconf->addresses();
            plan.ipv6DNS = autoconf->dnsServers();
        }
        const NetworkSettings settings = buildNetworkSettings(plan);
        // A re-apply of the same attempt (IPv6 came, an advertisement
        // changed) names only what it skips anew, and the tunnel has been
        // up since its first.
        for (const SkippedRoute& r : settings.skippedRoutes)
            if (std::ranges::find(skipsNamed, r) == skipsNamed.end()) {
                skipsNamed.push_back(r);
                log("[!] route \"" + r.entry + "\" skipped: " + r.reason);
            }
        curIP = ip;
        curDNS = settings.dns ? settings.dns->servers : std::vector<std::string>{};
        if (upGen != attemptGen)
            connectedSince = std::chrono::duration<double>(queue.wallNow().time_since_epoch()).count();
        auto issue = [this, settings, gen = attemptGen, ip, dns, routes] {
            applying = true;
            env.settings->apply(settings, guarded([gen, ip, dns, routes](Impl& self, SettingsOutcome outcome) {
                self.settingsApplied(gen, outcome, ip, dns, routes);
            }));
        };
        // The system takes one apply at a time; a newer attempt's settings
        // wait for the outstanding one and replace any that wait already.
        if (applying)
            nextApply = std::move(issue);
        else
            issue();
    }

    void settingsApplied(std::int64_t gen, const SettingsOutcome& outcome, const std::string& ip,
                         const std::vector<std::string>& dns, const std::vector<std::string>& routes) {
        applying = false;
        if (stopped || failed) {
            // The run ended while the system was installing these; take
            // them away again.
            nextApply = nullptr;
            env.settings->reset();
            return;
        }
        if (auto next = std::exchange(nextApply, nullptr))
            next();
        // A link error since: the attempt these were for is over, and the
        // next one applies its own.
        if (gen != attemptGen)
            return;
        for (const std::string& notice : outcome.notices)
            log(notice);
        if (outcome.error) {
            finalFail(*outcome.error);
            return;
        }
        interfaceName = outcome.interfaceName;
        if (upGen == attemptGen) {
            // The same attempt's settings again, with IPv6 now.
            showIPv6();
            return;
        }
        if (!loopsStarted) {
            loopsStarted = true;
            startPacketLoop();
            startKeepalive();
            startSampler();
        }
        lastRx = queue.now();
        reconnecting = false;
        reconnectAttempts = 0;
        pathDown = false;
        upGen = attemptGen;
        setState(stateConnected);
        log("[+] tunnel up: ip=" + ip + " dns=" + join(dns, ", "));
        log("[+] routes: " + join(routes, ", "));
        showIPv6();
        if (!startDone) {
            startDone = true;
            if (auto handler = std::exchange(startHandler, nullptr))
                handler(std::nullopt);
        }
    }

    // showIPv6 keeps the status's IPv6 address, the first global one or
    // else the link-local one, and logs each new one.
    void showIPv6() {
        std::string shown;
        if (ipv6Identifier) {
            const auto global = autoconf ? autoconf->addresses() : std::vector<std::string>{};
            shown = global.empty() ? linkLocalText(*ipv6Identifier) : global.front().substr(0, global.front().find('/'));
        }
        if (shown == curIPv6)
            return;
        curIPv6 = shown;
        if (!shown.empty())
            log("[+] IPv6 up on " + interfaceName + ": " + shown);
    }

    // --- IPv6 ---

    void resetIPv6() {
        ipv6Identifier.reset();
        autoconf.reset();
        ipv6Unavailable = false;
        advertised = false;
        ipv6cpTimer.reset();
        curIPv6.clear();
    }

    bool hasIPv6Entries() const {
        return lastConnected && std::ranges::any_of(lastConnected->routes, [](const std::string& entry) {
                   return ipv6RouteFromEntry(entry).has_value();
               });
    }

    // reapply installs the attempt's settings again, with what IPv6 has now.
    void reapply() {
        if (lastConnected)
            applySettings(lastConnected->ip, lastConnected->dns, lastConnected->routes);
    }

    // IPV6CP's restart timer, for as long as it negotiates; it begins
    // right after Connected.
    void startIPV6CPTimer() {
        if (!session || !env.settings->carriesIPv6())
            return;
        ipv6cpTimer = std::make_unique<Ticker>(
            queue, std::chrono::seconds(SSTPSession::ipv6cpRestartSeconds),
            guarded([gen = attemptGen](Impl& self) {
                if (gen != self.attemptGen || !self.session) {
                    if (self.ipv6cpTimer)
                        self.ipv6cpTimer->cancel();
                    return;
                }
                if (self.session->ipv6cpWaiting())
                    self.session->ipv6cpTimedOut();
                else if (self.ipv6cpTimer)
                    self.ipv6cpTimer->cancel();
            }));
    }

    void solicit(int sent) {
        if (advertised || sent >= maxSolicitations || !ipv6Identifier || !session || !session->linkOpen())
            return;
        rawSend(session->encapsulate(routerSolicitation(*ipv6Identifier)));
        queue.after(solicitationInterval, guarded([gen = attemptGen, sent](Impl& self) {
            if (gen == self.attemptGen)
                self.solicit(sent + 1);
        }));
    }

    void routerAdvertised(ByteView packet) {
        const auto ra = parseRouterAdvertisement(packet);
        if (!ra || !autoconf)
            return;
        advertised = true;
        if (autoconf->take(*ra, queue.now()))
            reapply();
    }

    // expireIPv6 drops addresses and DNS servers whose lifetime ran out.
    void expireIPv6() {
        if (autoconf && autoconf->expire(queue.now()))
            reapply();
    }

    void startPacketLoop() {
        env.packetFlow->readPackets(guarded([](Impl& self, PacketBatch& packets) {
            self.sendPackets(packets);
            self.readOn();
        }));
    }

    // readOn asks for the next batch at once, or once a congested
    // connection has drained: meanwhile the packets wait in the system's
    // queue, which holds back their senders, instead of being read only to
    // be dropped.
    void readOn() {
        if (!connection || !connection->congested()) {
            startPacketLoop();
            return;
        }
        loopWaits = true;
        connection->whenDrained(guarded([conn = std::weak_ptr<Connection>(connection)](Impl& self) {
            if (!self.loopWaits || !self.isCurrent(conn))
                return;
            self.loopWaits = false;
            self.startPacketLoop();
        }));
    }

    // sendPackets carries a batch read from the system: each datagram its
    // own data packet, framed in the room in front of it, and the framed
    // datagrams, back to back in the batch, one send. A datagram the
    // framing refuses (too long) is left out, and the send goes around it.
    void sendPackets(PacketBatch& packets) {
        static_assert(PacketBatch::headroom == sstpPPPFraming);
        // A link being closed carries nothing more.
        if (!session || !session->linkOpen())
            return;
        const std::uint8_t* run = nullptr;
        std::size_t runSize = 0;
        auto sendRun = [&] {
            if (connection && run)
                connection->send(ByteView(run, runSize));
            run = nullptr;
        };
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const std::span<std::uint8_t> frame = packets.withRoom(i);
            tx += static_cast<double>(frame.size() - PacketBatch::headroom);
            if (!session->encapsulateInPlace(frame)) {
                sendRun();
                continue;
            }
            if (!run)
                run = frame.data();
            runSize = static_cast<std::size_t>(frame.data() + frame.size() - run);
        }
        sendRun();
    }

    void deliver(ByteView packet) {
        rx += static_cast<double>(packet.size());
        inbound.push_back(packet);
    }
};

std::shared_ptr<PacketTunnelProvider> PacketTunnelProvider::create(ProviderEnvironment env) {
    return std::shared_ptr<PacketTunnelProvider>(new PacketTunnelProvider(std::move(env)));
}

PacketTunnelProvider::PacketTunnelProvider(ProviderEnvironment env)
    : impl_(std::make_unique<Impl>(this, std::move(env))) {}

PacketTunnelProvider::~PacketTunnelProvider() {
    if (impl_) {
        impl_->cancelTimers();
        impl_->cancelConnection();
        if (impl_->abortAnswering)
            impl_->abortAnswering->cancel();
        // The run's copy of the password goes with the run.
        if (impl_->cfg)
            wipe(impl_->cfg->password);
    }
}

void PacketTunnelProvider::startTunnel(std::optional<ProviderConfiguration> dict, StartCompletion completion) {
    impl_->queue.post(impl_->guarded([dict = std::move(dict), completion = std::move(completion)](Impl& self) mutable {
        self.start(std::move(dict), std::move(completion));
    }));
}

void PacketTunnelProvider::stopTunnel(int reason, std::function<void()> completion) {
    impl_->queue.post(impl_->guarded([reason, completion = std::move(completion)](Impl& self) mutable {
        self.stop(reason, std::move(completion));
    }));
}

void PacketTunnelProvider::handleAppMessage(Bytes message, Reply reply) {
    impl_->queue.post(impl_->guarded([message = std::move(message), reply = std::move(reply)](Impl& self) mutable {
        self.message(message, std::move(reply));
    }));
}

TunnelError PacketTunnelProvider::updateRequiredError() {
    return {"SSTPTavro", 426,
            "SSTP Tavro must be updated before connecting. Open the app and install the update."};
}

} // namespace tavro

#include "Tunnel/ProviderTestAccess.h"

namespace tavro {

void ProviderTestAccess::log(PacketTunnelProvider& p, const std::string& message) { p.impl_->log(message); }

void ProviderTestAccess::setState(PacketTunnelProvider& p, const std::string& state, const std::string& error) {
    p.impl_->setState(state, error);
}

void ProviderTestAccess::addTraffic(PacketTunnelProvider& p, double rx, double tx) {
    p.impl_->rx += rx;
    p.impl_->tx += tx;
}

void ProviderTestAccess::startSampler(PacketTunnelProvider& p) { p.impl_->startSampler(); }

void ProviderTestAccess::finalFail(PacketTunnelProvider& p, const ProviderError& error) { p.impl_->finalFail(error); }

} // namespace tavro

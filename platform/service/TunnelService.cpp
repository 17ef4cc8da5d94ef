#include "platform/service/TunnelService.h"

#include "Shared/Wipe.h"
#include "Tunnel/PacketTunnelProvider.h"
#include "platform/base/AsioScheduler.h"
#include "platform/control/ControlFrame.h"
#include "platform/base/SysLog.h"
#include "platform/transport/TLSConnection.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <set>

namespace tavro {

namespace {

using json = nlohmann::json;

const char* const noSuchConfiguration = "no such configuration";

json savedEntry(const TunnelConfiguration& configuration, int status) {
    return json{{"configuration", configurationToJson(configuration)}, {"status", status}};
}

std::string uidText(std::uint32_t uid) { return "uid " + std::to_string(uid); }

// storedSize is the size of the configuration's file.
std::size_t storedSize(const TunnelConfiguration& configuration) {
    Bytes content = encodeStoredConfiguration(configuration);
    const std::size_t size = content.size();
    wipe(content);
    return size;
}

// A loadAll reply around its entries: the request id, "result",
// "configurations" and the array's head.
constexpr std::size_t listOverhead = 64;

} // namespace

// PendingMessage is one message reply owed to a client: answered once, by
// the provider, by the run's end, or by the time bound.
struct TunnelService::PendingMessage {
    Reply reply;
    std::unique_ptr<asio::steady_timer> timer;

    void answer(Result<json> result) {
        if (!reply)
            return;
        auto r = std::move(reply);
        reply = nullptr;
        if (timer)
            timer->cancel();
        r(std::move(result));
    }
};

std::shared_ptr<TunnelService> TunnelService::create(asio::io_context& io, ConfigurationStore store,
                                                     ServiceOptions options) {
    return std::shared_ptr<TunnelService>(new TunnelService(io, std::move(store), std::move(options)));
}

TunnelService::TunnelService(asio::io_context& io, ConfigurationStore store, ServiceOptions options)
    : io_(io), store_(std::move(store)), options_(std::move(options)),
      writer_(std::make_unique<StoreWriter>(io_, store_, options_.storeGate)),
      lookups_(std::make_shared<NameLookups>(options_.lookups)), startBudget_(options_.starts) {}

TunnelService::~TunnelService() {
    for (auto& [id, entry] : entries_)
        wipeSecrets(entry.configuration);
}

void TunnelService::loadConfigurations() {
    for (auto& configuration : store_.loadAll()) {
        const std::string id = configuration.id;
        Entry entry;
        entry.storedBytes = storedSize(configuration);
        entry.configuration = std::move(configuration);
        entries_.emplace(id, std::move(entry));
    }
    std::set<Uid> owners;
    for (const auto& [id, entry] : entries_)
        owners.insert(entry.configuration.ownerUid);
    for (Uid owner : owners)
        checkOwner(owner, true);
    applyLimitsAtStart();
    const auto served = std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e.second.served(); });
    logService("loaded " + std::to_string(entries_.size()) + " configuration(s) from " + store_.directory().string() +
               (static_cast<std::size_t>(served) == entries_.size()
                    ? std::string()
                    : "; " + std::to_string(entries_.size() - static_cast<std::size_t>(served)) + " not served"));
}

// checkOwner decides for each configuration of `owner` whether the user
// database still names `owner` as the user who saved it. With
// `adoptUnnamed`, a configuration from before names were kept takes the
// uid's name now and its file is rewritten with it.
void TunnelService::checkOwner(Uid owner, bool adoptUnnamed) {
    const UserLookup who = options_.lookUpUser(owner);
    for (auto& [id, entry] : entries_) {
        TunnelConfiguration& c = entry.configuration;
        if (c.ownerUid != owner)
            continue;
        std::string problem;
        switch (who.outcome) {
        case UserLookup::Outcome::found:
            if (c.ownerName.empty() && adoptUnnamed) {
                c.ownerName = who.name;
                entry.storedBytes = storedSize(c);
                writer_->write(id, encodeStoredConfiguration(c), [id = id](Result<Done> saved) {
                    if (!saved)
                        logService("configuration " + id + ": cannot record its owner's name: " + saved.error());
                });
            }
            if (c.ownerName != who.name)
                problem = "belongs to " + uidText(owner) + (c.ownerName.empty() ? "" : " (user " + c.ownerName + ")") +
                          ", which now names user " + who.name;
            break;
        case UserLookup::Outcome::missing:
            problem = "belongs to " + uidText(owner) + ", which no longer exists";
            break;
        case UserLookup::Outcome::failed:
            problem = "belongs to " + uidText(owner) + ", which cannot be looked up (" + who.error + ")";
            break;
        }
        setProblem(id, &Entry::ownerProblem, std::move(problem));
    }
}

// applyLimitsAtStart leaves each owner's configurations beyond the owner's
// limits unserved, taking them in the order of their ids; files from an
// older version may hold more than a save allows today.
void TunnelService::applyLimitsAtStart() {
    std::map<Uid, Usage> used;
    for (auto& [id, entry] : entries_) {
        if (!entry.ownerProblem.empty())
            continue;
        Usage& u = used[entry.configuration.ownerUid];
        std::string problem;
        if (u.count + 1 > options_.maxConfigurationsPerOwner || u.bytes + entry.storedBytes > options_.maxBytesPerOwner)
            problem = "is beyond the limits of " + uidText(entry.configuration.ownerUid) + " (" +
                      std::to_string(options_.maxConfigurationsPerOwner) + " configurations, " +
                      sizeText(options_.maxBytesPerOwner) + ")";
        else
            u = Usage{u.count + 1, u.bytes + entry.storedBytes};
        setProblem(id, &Entry::limitProblem, std::move(problem));
    }
}

// setProblem records why a configuration is not served, or that it is
// again, logging each change once. A tunnel that is no longer served stops.
void TunnelService::setProblem(const std::string& id, std::string Entry::*which, std::string problem) {
    Entry& entry = entries_.at(id);
    std::string& current = entry.*which;
    if (current == problem)
        return;
    const bool wasServed = entry.served();
    current = std::move(problem);
    if (!current.empty())
        logService("configuration " + id + " " + current + "; not served");
    else if (!wasServed && entry.served())
        logService("configuration " + id + " is served again");
    if (!entry.served() && entry.run && !entry.run->stopping)
        beginStop(id);
}

TunnelService::Entry* TunnelService::find(Uid caller, const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.configuration.ownerUid != caller || !it->second.served() ||
        it->second.removing)
        return nullptr;
    return &it->second;
}

TunnelService::Usage TunnelService::usageOf(Uid owner, const std::string& except) const {
    Usage u;
    for (const auto& [id, entry] : entries_)
        if (entry.configuration.ownerUid == owner && entry.served() && id != except)
            u = Usage{u.count + 1, u.bytes + entry.storedBytes};
    return u;
}

TunnelService::Run* TunnelService::currentRun(const std::string& id, std::uint64_t serial) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.run || it->second.run->serial != serial)
        return nullptr;
    return &*it->second.run;
}

void TunnelService::hello(const Reply& reply) {
    reply(json{{"version", options_.version}, {"build", options_.build}});
}

void TunnelService::loadAll(Uid caller, const Reply& reply) {
    checkOwner(caller, false);
    // The size first: the stored forms bound the reply's, so a list that
    // cannot be sent is refused before anything is copied or encoded.
    std::size_t bytes = listOverhead;
    for (const auto& [id, entry] : entries_)
        if (entry.configuration.ownerUid == caller && entry.served())
            bytes += entry.storedBytes;
    if (bytes > maxFramePayload)
        return reply(Failure{"the configurations are too large to list together (" + sizeText(bytes) +
                             "; the limit is " + sizeText(maxFramePayload) + ")"});
    json list = json::array();
    for (const auto& [id, entry] : entries_)
        if (entry.configuration.ownerUid == caller && entry.served())
            list.push_back(savedEntry(entry.configuration, entry.status));
    reply(json{{"configurations", std::move(list)}});
}

void TunnelService::save(Uid caller, TunnelConfiguration configuration, const Reply& reply) {
    const bool isNew = configuration.id.empty();
    const Entry* existing = isNew ? nullptr : find(caller, configuration.id);
    if (!isNew && !existing)
        return reply(Failure{noSuchConfiguration});
    configuration.ownerUid = caller;
    if (existing) {
        configuration.ownerName = existing->configuration.ownerName;
    } else {
        if (usageOf(caller).count + pendingSaves_[caller].count >= options_.maxConfigurationsPerOwner)
            return reply(Failure{"too many configurations: the limit is " +
                                 std::to_string(options_.maxConfigurationsPerOwner) + " per user"});
        // Recorded so that the configuration is not served to a later user
        // who gets the same uid.
        const UserLookup who = options_.lookUpUser(caller);
        if (who.outcome != UserLookup::Outcome::found)
            return reply(Failure{uidText(caller) + " is not in the user database" +
                                 (who.error.empty() ? "" : " (" + who.error + ")") +
                                 ", so its configurations could not be told from another user's"});
        configuration.ownerName = who.name;
        do
            configuration.id = newConfigurationId();
        while (entries_.count(configuration.id) != 0 || pendingIds_.count(configuration.id) != 0);
    }
    const std::string id = configuration.id;

    // The bounds apply to what will be written: the file must load again.
    Bytes content = encodeStoredConfiguration(configuration);
    const std::size_t size = content.size();
    Usage others = usageOf(caller, id);
    others.bytes += pendingSaves_[caller].bytes;
    std::optional<std::string> problem = storedSizeProblem(size);
    if (!problem && others.bytes + size > options_.maxBytesPerOwner)
        problem = "the configurations of " + uidText(caller) + " would take " + sizeText(others.bytes + size) +
                  "; the limit is " + sizeText(options_.maxBytesPerOwner) + " per user";
    if (problem) {
        wipe(content);
        wipeSecrets(configuration);
        return reply(Failure{*problem});
    }

    // Held against the caller's limits until the write is done.
    Usage& pending = pendingSaves_[caller];
    pending = Usage{pending.count + (isNew ? 1 : 0), pending.bytes + size};
    if (isNew)
        pendingIds_.insert(id);
    auto configurationHolder = std::make_shared<TunnelConfiguration>(std::move(configuration));
    writer_->write(id, std::move(content),
                   [weak = weak_from_this(), caller, size, isNew, configurationHolder, reply](Result<Done> written) {
                       if (auto self = weak.lock())
                           self->saved(caller, std::move(*configurationHolder), size, isNew, written, reply);
                       else
                           wipeSecrets(*configurationHolder);
                   });
}

void TunnelService::saved(Uid caller, TunnelConfiguration configuration, std::size_t size, bool isNew,
                          const Result<Done>& written, const Reply& reply) {
    const std::string id = configuration.id;
    Usage& pending = pendingSaves_[caller];
    pending = Usage{pending.count - (isNew ? 1 : 0), pending.bytes - size};
    if (pending.count == 0 && pending.bytes == 0)
        pendingSaves_.erase(caller);
    pendingIds_.erase(id);
    if (!written) {
        wipeSecrets(configuration);
        return reply(Failure{"cannot save the configuration: " + written.error()});
    }

    if (isNew) {
        Entry entry;
        entry.configuration = std::move(configuration);
        entry.storedBytes = size;
        entries_.emplace(id, std::move(entry));
        logForUser(caller, "configuration " + id + " created by " + uidText(caller));
    } else {
        // Writes finish in order, so a remove submitted after this save
        // has not erased the entry yet. A running tunnel keeps the
        // dictionary it started with.
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            wipeSecrets(configuration);
            return reply(Failure{noSuchConfiguration});
        }
        wipeSecrets(it->second.configuration);
        it->second.configuration = std::move(configuration);
        it->second.storedBytes = size;
    }
    reply(json{{"id", id}});
}

void TunnelService::load(Uid caller, const std::string& id, const Reply& reply) {
    const Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    reply(savedEntry(entry->configuration, entry->status));
}

void TunnelService::remove(Uid caller, const std::string& id, const Reply& reply) {
    Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    if (!entry->run)
        return eraseConfiguration(caller, id, reply);
    entry->run->onEnd.push_back([weak = weak_from_this(), caller, id, reply] {
        if (auto self = weak.lock())
            self->eraseConfiguration(caller, id, reply);
    });
    if (!entry->run->stopping)
        beginStop(id);
}

void TunnelService::eraseConfiguration(Uid caller, const std::string& id, const Reply& reply) {
    Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    entry->removing = true;
    writer_->remove(id, [weak = weak_from_this(), caller, id, reply](Result<Done> removed) {
        auto self = weak.lock();
        if (!self)
            return;
        auto it = self->entries_.find(id);
        if (it == self->entries_.end())
            return reply(Failure{noSuchConfiguration});
        if (!removed) {
            it->second.removing = false;
            return reply(Failure{"cannot remove the configuration: " + removed.error()});
        }
        wipeSecrets(it->second.configuration);
        self->entries_.erase(it);
        logForUser(caller, "configuration " + id + " removed");
        reply(json::object());
    });
}

void TunnelService::start(Uid caller, const std::string& id, const Reply& reply) {
    Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    if (entry->run) {
        if (entry->run->stopping)
            return reply(Failure{"tunnel is stopping"});
        return reply(json::object());
    }
    if (shuttingDown_)
        return reply(Failure{"service is stopping"});
    if (!entry->configuration.enabled)
        return reply(Failure{"configuration is disabled"});
    // Each run costs the loop a connection attempt and more; one user's
    // flood must not hold it. 429 as HTTP's "too many requests", beside the
    // 426 of an update required.
    if (!startBudget_.take(caller, options_.now()))
        return reply(Failure{"too many tunnel starts; try again in a few seconds", ErrorOrigin{"SSTPTavro", 429}});

    const std::uint64_t serial = nextSerial_++;
    auto queue = std::make_shared<AsioScheduler>(io_);
    const std::weak_ptr<TunnelService> weak = weak_from_this();
    // Provider callbacks run on its queue; each is handed to the service's
    // own turn of the loop, so the service never changes a run from inside
    // a provider call.
    auto later = [io = &io_, weak](std::function<void(TunnelService&)> work) {
        asio::post(*io, [weak, work = std::move(work)] {
            if (auto self = weak.lock())
                work(*self);
        });
    };

    ProviderEnvironment env;
    env.queue = queue;
    env.systemLog = std::make_shared<SysLog>(caller, id);
    env.connections = std::make_shared<TLSConnectionFactory>(queue->executor(), caller, tlsContexts_, lookups_);
    env.cancelTunnel = [later, id, serial](const TunnelError& error) {
        later([id, serial, error](TunnelService& s) { s.onCancelled(id, serial, error); });
    };
    env.stateChanged = [later, id, serial](const std::string& state, bool startDone) {
        later([id, serial, state, startDone](TunnelService& s) { s.onStateChanged(id, serial, state, startDone); });
    };

    std::shared_ptr<PacketTunnelProvider> provider;
    try {
        LinuxRunPlatform system = options_.runPlatform(queue);
        env.settings = std::move(system.settings);
        env.packetFlow = std::move(system.packetFlow);
        env.pathMonitor = std::move(system.pathMonitor);
        env.outsideBlock = std::move(system.outsideBlock);
        provider = PacketTunnelProvider::create(std::move(env));
    } catch (const std::exception& e) {
        logService("tunnel " + id + " cannot be created: " + e.what());
        return reply(Failure{"cannot create the tunnel"});
    }
    Run run;
    run.serial = serial;
    run.provider = provider;
    entry->run = std::move(run);
    entry->status = 2;
    entry->lastError.reset();
    entry->lastSerial = serial;
    logForUser(caller, "tunnel " + id + " starting for " + uidText(caller));
    provider->startTunnel(entry->configuration.providerConfiguration,
                          [later, id, serial](std::optional<TunnelError> error) {
                              later([id, serial, error](TunnelService& s) { s.onStartDone(id, serial, error); });
                          });
    // A refusal at once (bad configuration, update required) is answered
    // inside the provider's start task; the queue's next turn therefore
    // knows whether the start was taken, and the service's turn after it
    // has seen the refusal.
    queue->post([later, id, serial, reply] {
        later([id, serial, reply](TunnelService& s) { s.answerStart(id, serial, reply); });
    });
}

void TunnelService::answerStart(const std::string& id, std::uint64_t serial, const Reply& reply) {
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.run && it->second.lastSerial == serial && it->second.lastError) {
        const TunnelError& e = *it->second.lastError;
        return reply(Failure{e.description, ErrorOrigin{e.domain, e.code}});
    }
    reply(json::object());
}

void TunnelService::stop(Uid caller, const std::string& id, const Reply& reply) {
    Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    if (entry->run && !entry->run->stopping)
        beginStop(id);
    reply(json::object());
}

void TunnelService::status(Uid caller, const std::string& id, const Reply& reply) {
    const Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    json result{{"status", entry->status}};
    if (entry->lastError) {
        result["lastError"] = entry->lastError->description;
        result["lastErrorDomain"] = entry->lastError->domain;
        result["lastErrorCode"] = entry->lastError->code;
    }
    reply(std::move(result));
}

void TunnelService::message(Uid caller, const std::string& id, Bytes data, bool wantsReply, const Reply& reply) {
    Entry* entry = find(caller, id);
    if (!entry)
        return reply(Failure{noSuchConfiguration});
    if (!entry->run)
        return reply(Failure{"tunnel is not running"});
    Run& run = *entry->run;
    if (!wantsReply) {
        run.provider->handleAppMessage(std::move(data), nullptr);
        return reply(json::object());
    }
    auto pending = std::make_shared<PendingMessage>();
    pending->reply = reply;
    pending->timer = std::make_unique<asio::steady_timer>(io_, options_.messageBound);
    pending->timer->async_wait([weak = std::weak_ptr<PendingMessage>(pending)](const std::error_code& ec) {
        if (ec)
            return;
        if (auto p = weak.lock())
            p->answer(Failure{"tunnel did not answer"});
    });
    run.pending.push_back(pending);
    const std::uint64_t serial = run.serial;
    run.provider->handleAppMessage(
        std::move(data), [io = &io_, weak = weak_from_this(), id, serial, pending](std::optional<Bytes> bytes) {
            asio::post(*io, [weak, id, serial, pending, bytes = std::move(bytes)] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (Run* r = self->currentRun(id, serial))
                    std::erase(r->pending, pending);
                pending->answer(json{{"reply", bytes ? json::binary(*bytes) : json(nullptr)}});
            });
        });
}

void TunnelService::beginStop(const std::string& id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.run || it->second.run->stopping)
        return;
    Entry& entry = it->second;
    Run& run = *entry.run;
    run.stopping = true;
    entry.status = 5;
    const std::uint64_t serial = run.serial;
    logForUser(entry.configuration.ownerUid, "tunnel " + id + " stopping");

    // A provider that never completes its stop must not hold the run (or
    // the service's shutdown) forever.
    auto timer = std::make_shared<asio::steady_timer>(io_, options_.stopBound);
    timer->async_wait([weak = weak_from_this(), id, serial, timer](const std::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->currentRun(id, serial))
            return;
        logService("tunnel " + id + " did not finish stopping in time; its run ends now");
        self->endRun(id, serial, std::nullopt);
    });
    run.onEnd.push_back([timer] { timer->cancel(); });

    run.provider->stopTunnel(1, [io = &io_, weak = weak_from_this(), id, serial] {
        asio::post(*io, [weak, id, serial] {
            if (auto self = weak.lock())
                self->endRun(id, serial, std::nullopt);
        });
    });
}

void TunnelService::endRun(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.run || it->second.run->serial != serial)
        return;
    Entry& entry = it->second;
    Run run = std::move(*entry.run);
    entry.run.reset();
    entry.status = 1;
    const Uid owner = entry.configuration.ownerUid;
    if (error) {
        logForUser(owner, "tunnel " + id + " ended: " + error->description);
        entry.lastError = std::move(error);
    } else {
        logForUser(owner, "tunnel " + id + " stopped");
    }
    for (auto& pending : run.pending)
        pending->answer(json{{"reply", nullptr}});
    // The provider goes with `run` at the end of this scope, after the
    // waiters have seen the configuration without a run.
    for (auto& onEnd : run.onEnd)
        onEnd();
}

void TunnelService::onStartDone(const std::string& id, std::uint64_t serial, std::optional<TunnelError> error) {
    Run* run = currentRun(id, serial);
    if (!run || run->stopping)
        return;
    if (error)
        return endRun(id, serial, std::move(error));
    run->startDone = true;
    Entry& entry = entries_.at(id);
    entry.status = 3;
    logForUser(entry.configuration.ownerUid, "tunnel " + id + " connected");
}

void TunnelService::onStateChanged(const std::string& id, std::uint64_t serial, const std::string& state,
                                   bool startDone) {
    Run* run = currentRun(id, serial);
    if (!run || run->stopping)
        return;
    if (state == "connected")
        entries_[id].status = 3;
    else if (state == "connecting" && startDone)
        entries_[id].status = 4;
}

void TunnelService::onCancelled(const std::string& id, std::uint64_t serial, const TunnelError& error) {
    Run* run = currentRun(id, serial);
    // While stopping, the stop's own completion (or its bound) ends the run.
    if (!run || run->stopping)
        return;
    endRun(id, serial, error);
}

std::vector<std::pair<TunnelService::Uid, std::string>> TunnelService::running() const {
    std::vector<std::pair<Uid, std::string>> runs;
    for (const auto& [id, entry] : entries_)
        if (entry.run && !entry.run->stopping)
            runs.emplace_back(entry.configuration.ownerUid, id);
    return runs;
}

void TunnelService::shutdown(std::function<void()> done) {
    shuttingDown_ = true;
    auto remaining = std::make_shared<std::size_t>(0);
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    for (auto& [id, entry] : entries_) {
        if (!entry.run)
            continue;
        ++*remaining;
        entry.run->onEnd.push_back([this, remaining, finish] {
            if (--*remaining == 0 && *finish)
                asio::post(io_, std::exchange(*finish, nullptr));
        });
    }
    if (*remaining == 0) {
        asio::post(io_, std::move(*finish));
        return;
    }
    logService("stopping " + std::to_string(*remaining) + " tunnel(s)");
    std::vector<std::string> ids;
    for (auto& [id, entry] : entries_)
        if (entry.run && !entry.run->stopping)
            ids.push_back(id);
    for (const auto& id : ids)
        beginStop(id);
}

} // namespace tavro

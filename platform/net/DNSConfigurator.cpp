/*
 * Applies and removes the DNS settings of tunnel links through systemd-resolved or the resolvconf
 * program. Public calls only queue jobs; one worker thread runs them in order, so a revert sees
 * the outcome of the applies queued before it. An apply sorts the settings, picks a backend,
 * clears what no longer fits, writes a marker, records the link in a map and then calls the
 * backend. A revert works from that map, while the leftover check works from the markers and
 * passes over links the map still holds.
 */
#include "platform/net/DNSConfigurator.h"

#include "platform/net/DNSEntries.h"
#include "platform/net/DNSMarkers.h"
#include "platform/net/ResolvconfDNS.h"
#include "platform/net/ResolvedDNS.h"
#include "platform/base/SysLog.h"

#include <net/if.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tavro {

namespace {

const std::string notApplied = "[!] DNS not applied: ";

const char* backendName(DNSBackend backend) {
    return backend == DNSBackend::resolved ? "systemd-resolved" : "resolvconf";
}

// if_nametoindex answers 0 when it finds no interface. The test is by name alone, so a new
// interface that reuses an old name counts as existing.
bool linkExists(const std::string& name) { return ::if_nametoindex(name.c_str()) != 0; }

// describe lists what went to a link, for the service log: addresses and
// names only.
std::string describe(const DNSEntries& entries) {
    std::string text = "servers";
    for (std::size_t i = 0; i < entries.servers.size(); ++i)
        text += (i ? ", " : " ") + entries.servers[i].text;
    if (!entries.resolvedDomains.empty()) {
        text += "; domains";
        for (std::size_t i = 0; i < entries.resolvedDomains.size(); ++i) {
            const auto& d = entries.resolvedDomains[i];
            text += (i ? ", " : " ") + std::string(d.routingOnly ? "~" : "") + d.name;
        }
    }
    return text;
}

// Choice is the backend for one apply, or why there is none.
struct Choice {
    // When this is empty, whyNone holds the reason; when it is set, whyNone stays empty.
    std::optional<DNSBackend> backend;
    std::string whyNone;
};

// The public methods may be called from other threads because they touch only the queue, under its
// lock. Whatever ends in "Now", and the helpers those call, must run on the worker, since the map,
// the markers and the bus client have no lock of their own.
class LinuxDNSConfigurator final : public DNSConfigurator {
public:
    explicit LinuxDNSConfigurator(DNSOptions options)
        : options_(std::move(options)), markers_(options_.stateDirectory), worker_([this] { run(); }) {}

    ~LinuxDNSConfigurator() override {
        {
            // The flag is set under the lock so that the worker cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard lock(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    void apply(const TunnelLink& link, const DNSSettings& dns, std::shared_ptr<Scheduler> queue,
               std::function<void(std::optional<std::string> notice)> done) override {
        // The job owns copies of the link and the settings, as the caller's references may be gone
        // by the time it runs.
        post([this, link, dns, queue = std::move(queue), done = std::move(done)] {
            std::optional<std::string> notice;
            try {
                // An exception becomes a notice here instead of reaching the worker's own handler,
                // which would log it and leave the caller without its answer.
                notice = applyNow(link, dns);
            } catch (const std::exception& e) {
                notice = notApplied + e.what();
            }
            queue->post([done, notice] { done(notice); });
        });
    }

    void revert(const TunnelLink& link) override {
        post([this, link] { revertNow(link.name); });
    }

    std::vector<std::string> removeLeftovers() override {
        // The promise is shared because std::function needs a callable that can be copied, and a
        // promise can only be moved.
        auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
        auto future = answer->get_future();
        post([this, answer] {
            try {
                answer->set_value(removeLeftoversNow());
            } catch (const std::exception& e) {
                answer->set_value({std::string("DNS leftovers not checked: ") + e.what()});
            }
        });
        // Blocks until the jobs queued earlier and this one have run. Called from a job on the
        // worker, it would wait forever.
        return future.get();
    }

private:
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(lock_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // run is the worker: jobs in order until stopped and drained.
    void run() {
        // A resolvconf run that exits without reading its input must not
        // raise SIGPIPE at the service.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        // The bus connection belongs to this thread from open to close.
        resolved_.emplace(options_.callTimeout);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(lock_);
                wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                // The wait ends with an empty queue only when stopping, so jobs still queued at
                // destruction run before the loop is left.
                if (jobs_.empty())
                    break;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                // Runs with the lock released, so a slow backend call does not hold up callers
                // that are queueing more work.
                job();
            } catch (const std::exception& e) {
                logService(std::string("DNS: ") + e.what());
            }
        }
        resolved_.reset();
    }

    Choice choose() {
        // A backend fixed in the options is taken without a probe; if it turns out to be unusable,
        // the backend call itself reports that. Only automatic goes on to the checks below.
        switch (options_.backend) {
        case DNSOptions::Backend::none:
            return {std::nullopt, "no DNS backend is in use"};
        case DNSOptions::Backend::resolved:
            return {DNSBackend::resolved, {}};
        case DNSOptions::Backend::resolvconf:
            return {DNSBackend::resolvconf, {}};
        case DNSOptions::Backend::automatic:
            break;
        }
        if (resolved_->running())
            return {DNSBackend::resolved, {}};
        if (isExecutable(options_.resolvconfPath))
            return {DNSBackend::resolvconf, {}};
        return {std::nullopt, "systemd-resolved is not running and resolvconf is not installed"};
    }

    std::optional<std::string> applyNow(const TunnelLink& link, const DNSSettings& dns) {
        if (!validLinkName(link.name))
            return notApplied + "the interface name \"" + printable(link.name) + "\" is not usable";
        const DNSEntries entries = sortDNSSettings(dns);
        const Choice choice = choose();
        noteChoice(choice);

        // What an earlier apply set on the link goes first, unless the same
        // backend replaces it in place.
        if (const auto it = applied_.find(link.name); it != applied_.end())
            if (!choice.backend || it->second.backend != *choice.backend || entries.servers.empty())
                revertNow(link.name);

        // This refusal and the next come after the revert above, so an apply that can set nothing
        // still tries to take the link's earlier settings off.
        if (!choice.backend)
            return notApplied + choice.whyNone;
        if (entries.servers.empty())
            return notApplied + "no DNS server is an IP address";
        const DNSBackend backend = *choice.backend;
        // resolved is addressed by interface index, resolvconf by a record name made from the link
        // name, so only the former needs an index above 0.
        if (backend == DNSBackend::resolved && link.index <= 0)
            return notApplied + "systemd-resolved: the interface has no index";

        const DNSMarker marker{link.name, backend,
                               backend == DNSBackend::resolved ? std::to_string(link.index)
                                                               : resolvconfRecordName(link.name)};
        // Without a marker the settings still go on; only a crash would then
        // leave a resolvconf record for good.
        if (auto kept = markers_.write(marker); !kept)
            logService("DNS: no marker for " + link.name + ": " + kept.error());
        // Recorded before the backend is called, so that a later revert can still clean up if the
        // call fails part-way. For resolvconf the entry outlives a failed add.
        applied_[link.name] = marker;

        const Result<Done> result =
            backend == DNSBackend::resolved
                ? applyResolved(link, entries)
                : resolvconfAdd(options_.resolvconfPath, marker.record, resolvconfRecord(entries, link.name),
                                options_.callTimeout);
        if (!result) {
            logService("DNS of " + link.name + " not set: " + backendName(backend) + ": " + result.error());
            return notApplied + backendName(backend) + ": " + result.error();
        }
        logService("DNS of " + link.name + " set through " + backendName(backend) + ": " + describe(entries));
        return skippedNotice(entries);
    }

    // applyResolved sets the link in resolved; a failure part-way reverts
    // it, since servers without their domains would take every name.
    Result<Done> applyResolved(const TunnelLink& link, const DNSEntries& entries) {
        // If setting and reverting both fail, the map entry and the marker stay, and a later
        // revert tries again. The first error is the one returned either way.
        auto result = resolved_->setLink(link.index, entries.servers, entries.resolvedDomains, entries.defaultRoute);
        if (!result && resolved_->revertLink(link.index))
            forget(link.name);
        return result;
    }

    void revertNow(const std::string& linkName) {
        const auto it = applied_.find(linkName);
        // A link without an entry is left alone, so reverting twice, or reverting a link that was
        // never applied, does nothing.
        if (it == applied_.end())
            return;
        // A copy, because the log lines below still read the marker after the map entry has been
        // erased.
        const DNSMarker marker = it->second;
        // Goes by the backend in the marker, not by a fresh choice, which may have changed since
        // the apply. For resolved the record is the index as decimal text: index 7 was stored as
        // "7" and is read back as 7.
        const Result<Done> result =
            marker.backend == DNSBackend::resolved
                ? resolved_->revertLink(std::stoi(marker.record))
                : resolvconfDelete(options_.resolvconfPath, marker.record, options_.callTimeout);
        // resolved forgets a link that disappears, settings and all.
        if (result || (marker.backend == DNSBackend::resolved && !linkExists(linkName))) {
            forget(linkName);
            logService("DNS of " + linkName + " removed from " + backendName(marker.backend));
            return;
        }
        // The marker stays: the next start of the service tries again once
        // the link is gone.
        applied_.erase(it);
        logService("DNS of " + linkName + " not removed: " + backendName(marker.backend) + ": " + result.error());
    }

    std::vector<std::string> removeLeftoversNow() {
        auto found = markers_.list();
        if (!found)
            return {"DNS leftovers not checked: " + found.error()};
        std::vector<std::string> lines;
        for (const auto& entry : *found) {
            // Skips links this run has applied and links whose interface still exists, whose
            // settings may be in use. What remains are markers of interfaces that are gone.
            if (applied_.count(entry.link) || linkExists(entry.link))
                continue;
            if (!entry.marker) {
                markers_.remove(entry.link);
                lines.push_back("removed an unreadable DNS marker of " + entry.link + " (" + entry.marker.error() + ")");
                continue;
            }
            const DNSMarker& marker = *entry.marker;
            if (marker.backend == DNSBackend::resolved) {
                markers_.remove(entry.link);
                lines.push_back("dropped the DNS marker of " + entry.link +
                                ": systemd-resolved forgot the settings with the interface");
                continue;
            }
            // The marker goes only once the record is deleted. After a failure it stays, so
            // another check can find the record again.
            const auto removed = resolvconfDelete(options_.resolvconfPath, marker.record, options_.callTimeout);
            if (removed) {
                markers_.remove(entry.link);
                lines.push_back("removed leftover resolvconf record " + marker.record);
            } else {
                lines.push_back("leftover resolvconf record " + marker.record + " not removed: " + removed.error());
            }
        }
        return lines;
    }

    void forget(const std::string& linkName) {
        // Pass a name that lives outside the map: it is read again after the erase, so a reference
        // to the entry's own key would dangle.
        applied_.erase(linkName);
        markers_.remove(linkName);
    }

    // noteChoice logs the backend when it changes, so the service log tells
    // where DNS went.
    void noteChoice(const Choice& choice) {
        // The reason is part of the compared text, so a change of reason alone is logged too. The
        // text is never empty, so the first apply always logs its choice.
        const std::string name = choice.backend ? backendName(*choice.backend) : "none (" + choice.whyNone + ")";
        if (name == lastChoice_)
            return;
        lastChoice_ = name;
        logService("DNS backend: " + name);
    }

    // Must stay declared before the markers, whose constructor reads the state directory from it.
    // Being const, it is read by the worker without the lock.
    const DNSOptions options_;

    // Worker-thread state.
    DNSMarkers markers_;
    // Optional so that the worker thread, not the constructor's, creates and destroys the client.
    // It is set before the first job runs.
    std::optional<ResolvedClient> resolved_;
    std::map<std::string, DNSMarker> applied_; // by link name
    std::string lastChoice_;

    // Guards the job queue and the stopping flag, nothing else.
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_; // last: starts once everything above exists
};

} // namespace

// Dropping the last reference runs the destructor, which blocks its thread until the queued jobs
// are done.
std::shared_ptr<DNSConfigurator> makeDNSConfigurator(DNSOptions options) {
    return std::make_shared<LinuxDNSConfigurator>(std::move(options));
}

} // namespace tavro

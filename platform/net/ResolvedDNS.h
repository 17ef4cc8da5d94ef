#pragma once

// systemd-resolved's per-link DNS settings over the system bus (sd-bus,
// which honours DBUS_SYSTEM_BUS_ADDRESS). An sd-bus connection must stay on
// one thread, so a ResolvedClient belongs to the thread that uses it: the
// DNS configurator's worker. It opens the bus on first use and again after
// the connection broke. Every call is bounded by the timeout given at
// construction and never starts resolved through bus activation. Failures
// come back as values whose text is resolved's or the bus's own message.

#include "Shared/Result.h"
#include "platform/net/DNSEntries.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace tavro {

class ResolvedClient {
public:
    explicit ResolvedClient(std::chrono::milliseconds timeout);
    ~ResolvedClient();
    ResolvedClient(const ResolvedClient&) = delete;
    ResolvedClient& operator=(const ResolvedClient&) = delete;

    // running answers whether the name org.freedesktop.resolve1 has an owner
    // on the bus right now. False when the bus cannot be reached.
    bool running();

    // setLink sets the servers (IPv4 and IPv6; the link scopes a link-local
    // one), domains and default-route flag of the link `ifindex`, in that
    // order. On a failure part-way the link keeps what the calls before it
    // set; the caller reverts it.
    Result<Done> setLink(int ifindex, const std::vector<DNSServer>& servers,
                         const std::vector<ResolvedDomain>& domains, bool defaultRoute);

    // revertLink drops every setting of the link `ifindex`.
    Result<Done> revertLink(int ifindex);

private:
    using Append = std::function<int(sd_bus_message*)>;

    // call sends one method of resolved's manager object, its arguments
    // added by `append`, and waits for the answer.
    Result<Done> call(const char* method, const Append& append);
    Result<sd_bus*> bus();
    // dropIfClosed forgets a connection that broke, so the next call opens
    // a new one.
    void dropIfClosed();

    std::chrono::milliseconds timeout_;
    sd_bus* bus_ = nullptr;
};

} // namespace tavro

#include "platform/net/ResolvedDNS.h"

#include <sys/socket.h>

#include <systemd/sd-bus.h>

#include <cstring>
#include <memory>
#include <string>

namespace tavro {

namespace {

constexpr const char* resolvedName = "org.freedesktop.resolve1";
constexpr const char* resolvedPath = "/org/freedesktop/resolve1";
constexpr const char* managerInterface = "org.freedesktop.resolve1.Manager";
// Older resolved lacks SetLinkDefaultRoute; there the "." routing domain
// alone already sends every name to the link.
constexpr const char* unknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";

struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// BusError owns an sd_bus_error and turns it into a readable text.
class BusError {
public:
    BusError() = default;
    ~BusError() { sd_bus_error_free(&error_); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;

    sd_bus_error* get() { return &error_; }
    bool named(const char* name) const { return error_.name && std::strcmp(error_.name, name) == 0; }

    // text prefers the peer's message, then the error's name, then errno.
    std::string text(int r) const {
        if (error_.message && *error_.message)
            return error_.message;
        if (error_.name && *error_.name)
            return error_.name;
        return std::strerror(r < 0 ? -r : r);
    }

private:
    sd_bus_error error_{}; // all empty, as SD_BUS_ERROR_NULL (a C compound literal)
};

Failure busFailure(const std::string& what, int r) { return Failure{what + ": " + std::strerror(-r)}; }

std::uint64_t micros(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

int appendServers(sd_bus_message* m, int ifindex, const std::vector<DNSServer>& servers) {
    int r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(ifindex));
    if (r < 0)
        return r;
    if ((r = sd_bus_message_open_container(m, 'a', "(iay)")) < 0)
        return r;
    for (const auto& server : servers) {
        if ((r = sd_bus_message_open_container(m, 'r', "iay")) < 0 ||
            (r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(server.family))) < 0 ||
            (r = sd_bus_message_append_array(m, 'y', server.bytes.data(), server.bytes.size())) < 0 ||
            (r = sd_bus_message_close_container(m)) < 0)
            return r;
    }
    return sd_bus_message_close_container(m);
}

int appendDomains(sd_bus_message* m, int ifindex, const std::vector<ResolvedDomain>& domains) {
    int r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(ifindex));
    if (r < 0)
        return r;
    if ((r = sd_bus_message_open_container(m, 'a', "(sb)")) < 0)
        return r;
    for (const auto& domain : domains)
        if ((r = sd_bus_message_append(m, "(sb)", domain.name.c_str(), domain.routingOnly ? 1 : 0)) < 0)
            return r;
    return sd_bus_message_close_container(m);
}

} // namespace

ResolvedClient::ResolvedClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

ResolvedClient::~ResolvedClient() {
    if (bus_)
        sd_bus_close_unref(bus_); // every call waited for its answer: nothing to flush
}

Result<sd_bus*> ResolvedClient::bus() {
    if (bus_)
        return bus_;
    sd_bus* opened = nullptr;
    const int r = sd_bus_open_system(&opened);
    if (r < 0)
        return busFailure("the system bus cannot be reached", r);
    sd_bus_set_method_call_timeout(opened, micros(timeout_));
    bus_ = opened;
    return bus_;
}

void ResolvedClient::dropIfClosed() {
    if (bus_ && sd_bus_is_open(bus_) <= 0) {
        sd_bus_close_unref(bus_);
        bus_ = nullptr;
    }
}

bool ResolvedClient::running() {
    auto b = bus();
    if (!b)
        return false;
    sd_bus_message* raw = nullptr;
    // The bus itself answers NameHasOwner; asking never starts resolved.
    int r = sd_bus_message_new_method_call(*b, &raw, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner");
    Message m(raw);
    if (r >= 0)
        r = sd_bus_message_append(m.get(), "s", resolvedName);
    BusError error;
    sd_bus_message* rawReply = nullptr;
    if (r >= 0)
        r = sd_bus_call(*b, m.get(), micros(timeout_), error.get(), &rawReply);
    Message reply(rawReply);
    int owned = 0;
    if (r >= 0)
        r = sd_bus_message_read(reply.get(), "b", &owned);
    if (r < 0) {
        dropIfClosed();
        return false;
    }
    return owned != 0;
}

Result<Done> ResolvedClient::call(const char* method, const Append& append) {
    auto b = bus();
    if (!b)
        return Failure{b.error()};
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(*b, &raw, resolvedName, resolvedPath, managerInterface, method);
    Message m(raw);
    if (r < 0)
        return busFailure(std::string(method) + " cannot be built", r);
    if ((r = append(m.get())) < 0)
        return busFailure(std::string(method) + " cannot be built", r);
    // Without an owner the call fails at once instead of activating resolved.
    sd_bus_message_set_auto_start(m.get(), 0);
    BusError error;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(*b, m.get(), micros(timeout_), error.get(), &rawReply);
    Message reply(rawReply);
    if (r < 0) {
        if (std::strcmp(method, "SetLinkDefaultRoute") == 0 && error.named(unknownMethod))
            return Done{};
        dropIfClosed();
        return Failure{std::string(method) + ": " + error.text(r)};
    }
    return Done{};
}

Result<Done> ResolvedClient::setLink(int ifindex, const std::vector<DNSServer>& servers,
                                     const std::vector<ResolvedDomain>& domains, bool defaultRoute) {
    auto r = call("SetLinkDNS", [&](sd_bus_message* m) { return appendServers(m, ifindex, servers); });
    if (!r)
        return r;
    r = call("SetLinkDomains", [&](sd_bus_message* m) { return appendDomains(m, ifindex, domains); });
    if (!r)
        return r;
    return call("SetLinkDefaultRoute", [&](sd_bus_message* m) {
        return sd_bus_message_append(m, "ib", static_cast<std::int32_t>(ifindex), defaultRoute ? 1 : 0);
    });
}

Result<Done> ResolvedClient::revertLink(int ifindex) {
    return call("RevertLink",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", static_cast<std::int32_t>(ifindex)); });
}

} // namespace tavro

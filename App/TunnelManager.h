#pragma once

// TunnelManager is the application's store of saved tunnel configurations
// and the tunnels they run: on Linux the tunnel service, over its control
// socket. Every operation returns at once; its completion runs later on the
// main thread, never inside the call, exactly once, also when the service
// is not running (then promptly, with a readable failure). Main thread only.
//
// A configuration is `tavro::TunnelConfiguration` with its provider
// dictionary kept value-exact (integers, Booleans, texts, byte strings);
// its `id` is empty until the first save assigns one.
//
// Status numbers: 0 invalid, 1 disconnected, 2 connecting, 3 connected,
// 4 reasserting, 5 disconnecting.

#include "Engine/Bytes.h"
#include "Shared/Result.h"
#include "platform/control/TunnelConfiguration.h"

#include <QObject>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::app {

class TunnelManager : public QObject {
    Q_OBJECT
public:
    template <class T>
    using Completion = std::function<void(Result<T>)>;

    // The failure of every request of a user the service does not admit
    // (outside its group).
    static constexpr const char* noPermissionText =
        "No permission to use the tunnel service: add yourself to the group sstp-tavro.";

    struct Saved {
        TunnelConfiguration configuration;
        int status = 0;
    };
    struct Versions {
        std::string version;
        std::string build;
    };

    using QObject::QObject;
    ~TunnelManager() override = default;

    // The service's version and build ("hello").
    virtual void hello(Completion<Versions> done) = 0;
    // Every saved configuration of this user, with its status. A failure
    // (no service) means "load failed", not "none saved".
    virtual void loadAll(Completion<std::vector<Saved>> done) = 0;
    // Saves `configuration` (an empty id creates one); answers its id.
    virtual void save(const TunnelConfiguration& configuration, Completion<std::string> done) = 0;
    // Reads configuration `id` back as stored, with its status.
    virtual void load(const std::string& id, Completion<Saved> done) = 0;
    virtual void remove(const std::string& id, Completion<Done> done) = 0;
    // A refused start keeps its origin (Failure::origin: domain and code,
    // e.g. "SSTPTavro" 426 while an update is required).
    virtual void start(const std::string& id, Completion<Done> done) = 0;
    virtual void stop(const std::string& id, Completion<Done> done) = 0;
    // The tunnel's status number. An unknown id and a service that is not
    // running answer a failure, which callers read as 0 (invalid).
    virtual void status(const std::string& id, Completion<int> done) = 0;
    // A message to the running tunnel and its reply (nothing if none); a
    // tunnel that is not running answers a failure.
    virtual void message(const std::string& id, Bytes data, Completion<std::optional<Bytes>> done) = 0;

signals:
    // The service became reachable (after being absent) or went away: a
    // connection attempt failed. Reachable is assumed until then.
    void availabilityChanged(bool available);
};

} // namespace tavro::app

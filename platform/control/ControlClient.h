#pragma once

// ControlClient talks to the tunnel service over its control socket, one
// request at a time, each call waiting for its reply up to a timeout. It is
// what the application's tunnel manager uses; it is not thread-safe (one
// client per thread).
//
// If the service closed an idle connection, the next call reconnects to
// the same path before sending; a call is never sent twice. A service that
// does not admit the caller answers the first call with its refusal
// (isAccessRefusal in ControlReply.h); the next call connects afresh, so a
// membership granted meanwhile counts.

#include "Engine/Bytes.h"
#include "platform/control/ControlFrame.h"
#include "platform/control/ControlReply.h"
#include "Shared/Result.h"
#include "platform/control/TunnelConfiguration.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavro {

class ControlClient {
public:
    struct ServiceVersion {
        std::string version;
        std::string build;
    };
    using SavedConfiguration = ConfigurationEntry;
    struct TunnelStatus {
        int status = 0;
        std::optional<std::string> lastError;
        std::optional<ErrorOrigin> lastErrorOrigin; // domain and code of lastError
    };

    explicit ControlClient(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // connect opens the socket at `path`. The reason names the path and the
    // system error (for example "Permission denied" from a socket of mode
    // 0660 outside its group); the origin is that error, domain "POSIX".
    Result<Done> connect(const std::string& path);
    void disconnect();
    bool connected() const { return fd_ >= 0; }

    // One call per operation. Failures carry the service's error text (and,
    // for a tunnel's own error, its origin: a start refused at once by the
    // tunnel, e.g. "SSTPTavro" 426), or a text about the connection ("the tunnel service did not answer in
    // time", "... closed the connection", "bad reply ...").
    Result<ServiceVersion> hello();
    Result<std::vector<SavedConfiguration>> loadAll();
    Result<std::string> save(const TunnelConfiguration& configuration); // the configuration's id
    Result<SavedConfiguration> load(const std::string& id);
    Result<Done> remove(const std::string& id);
    Result<Done> start(const std::string& id);
    Result<Done> stop(const std::string& id);
    Result<TunnelStatus> status(const std::string& id);
    // message answers the provider's reply (nothing if it gave none) when
    // `wantsReply`, else nothing at once.
    Result<std::optional<Bytes>> message(const std::string& id, const Bytes& data, bool wantsReply);

    // call sends {"op": op, "id": <next>} plus `fields` and returns the
    // reply's "result" map or its "error" text.
    Result<nlohmann::json> call(const std::string& op, nlohmann::json fields = nlohmann::json::object());

    // sendRaw writes bytes as they are (for tests of the service's
    // handling of bad input).
    Result<Done> sendRaw(const Bytes& bytes);

    // receiveReply waits for the next reply frame, whatever its id.
    Result<nlohmann::json> receiveReply();

private:
    using Deadline = std::chrono::steady_clock::time_point;
    Result<Done> reconnectIfClosed();
    Result<Done> writeAll(const Bytes& bytes, Deadline deadline);
    Result<nlohmann::json> readFrame(Deadline deadline);
    Result<nlohmann::json> fail(std::string reason);
    // closingReply is the service's last word on a connection it closed
    // (its refusal of the caller), from what was received without waiting.
    std::optional<Failure> closingReply();

    std::chrono::milliseconds timeout_;
    std::string path_;
    int fd_ = -1;
    std::int64_t nextId_ = 1;
    FrameDecoder decoder_;
};

} // namespace tavro

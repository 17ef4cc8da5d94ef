#include "platform/Unavailable.h"

#include <cerrno>

namespace tavro {

namespace {

class UnavailableConnection : public Connection {
public:
    explicit UnavailableConnection(std::shared_ptr<Scheduler> queue) : queue_(std::move(queue)) {}

    void start(StateHandler handler) override {
        // cancel() must silence a report already queued, so the task checks
        // a flag that only the queue touches.
        queue_->post([live = live_, handler = std::move(handler)] {
            if (!*live)
                return;
            handler(State::failed, TunnelError{"POSIX", ENOTSUP, "connections are not available yet"});
        });
    }
    void receive(std::size_t, ReceiveHandler) override {}
    void send(Bytes) override {}
    void cancel() override { *live_ = false; }
    std::optional<std::string> peerAddress() const override { return std::nullopt; }

private:
    std::shared_ptr<Scheduler> queue_;
    std::shared_ptr<bool> live_ = std::make_shared<bool>(true);
};

} // namespace

UnavailableConnectionFactory::UnavailableConnectionFactory(std::shared_ptr<Scheduler> queue)
    : queue_(std::move(queue)) {}

std::shared_ptr<Connection> UnavailableConnectionFactory::make(const std::string&, std::uint16_t, TLSPolicy) {
    return std::make_shared<UnavailableConnection>(queue_);
}

UnavailableNetworkSettings::UnavailableNetworkSettings(std::shared_ptr<Scheduler> queue) : queue_(std::move(queue)) {}

void UnavailableNetworkSettings::apply(const NetworkSettings&, std::function<void(SettingsOutcome)> completion) {
    queue_->post([completion = std::move(completion)] {
        SettingsOutcome outcome;
        outcome.error = TunnelError{"POSIX", ENOTSUP, "network settings are not available yet"};
        completion(outcome);
    });
}

UnavailablePathMonitor::UnavailablePathMonitor(std::shared_ptr<Scheduler> queue) : queue_(std::move(queue)) {}

void UnavailablePathMonitor::start(std::function<void(bool)> handler) {
    *live_ = false;
    live_ = std::make_shared<bool>(true);
    queue_->post([live = live_, handler = std::move(handler)] {
        if (*live)
            handler(true);
    });
}

void UnavailablePathMonitor::cancel() { *live_ = false; }

} // namespace tavro

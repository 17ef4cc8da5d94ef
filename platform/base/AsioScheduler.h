#pragma once

// AsioScheduler is a provider's queue on the service's io_context: an
// asio::strand, so its tasks never overlap, with steady timers for delays.

#include "Tunnel/Scheduler.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace tavro {

class AsioScheduler : public Scheduler {
public:
    // The io_context must outlive the scheduler and every task it queued.
    explicit AsioScheduler(asio::io_context& io);

    TimePoint now() const override;
    std::chrono::system_clock::time_point wallNow() const override;

    // post and after may be called from any thread. A task that throws is
    // logged in the service category and does not stop the loop.
    void post(std::function<void()> task) override;
    // The timer lives in its own completion handler until it fires.
    void after(Duration delay, std::function<void()> task) override;

    // executor is the strand itself, for I/O whose handlers must run on
    // this queue.
    asio::strand<asio::io_context::executor_type> executor() const { return strand_; }

private:
    asio::strand<asio::io_context::executor_type> strand_;
};

} // namespace tavro

#pragma once

#include <chrono>
#include <functional>

namespace tavro {

// Scheduler is a provider's serial queue with its clocks. Tasks run one at a
// time, in order, never concurrently with another task of the same
// scheduler. The service runs it on an Asio strand; tests run it on virtual
// time so that long watchdogs fire in microseconds.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;
    using TimePoint = Clock::time_point;

    virtual ~Scheduler() = default;

    // now is the monotonic time, for delays and silence checks.
    virtual TimePoint now() const = 0;

    // wallNow is the calendar time, for log stamps and Unix times.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;

    // post queues `task` to run soon. Callable from any thread.
    virtual void post(std::function<void()> task) = 0;

    // after queues `task` to run once `delay` has passed. Delayed tasks are
    // never cancelled: they check on their own whether they still matter.
    // Callable from any thread.
    virtual void after(Duration delay, std::function<void()> task) = 0;
};

} // namespace tavro

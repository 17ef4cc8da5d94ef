#pragma once

#include "Tunnel/Scheduler.h"

#include <functional>
#include <map>
#include <utility>

namespace tavro::test {

// VirtualScheduler runs a provider's queue on virtual time, on the test's
// own thread: nothing happens until the test calls runReady or advance, and
// advance(120s) takes microseconds while running every delayed task that
// falls due, in time order, at its own virtual time.
class VirtualScheduler : public Scheduler {
public:
    TimePoint now() const override { return now_; }
    std::chrono::system_clock::time_point wallNow() const override { return wallStart_ + (now_ - TimePoint{}); }

    void post(std::function<void()> task) override { after(Duration::zero(), std::move(task)); }

    void after(Duration delay, std::function<void()> task) override {
        tasks_.emplace(std::make_pair(now_ + std::max(delay, Duration::zero()), seq_++), std::move(task));
    }

    // runReady runs every task due now, including those they post.
    void runReady() { runUntil(now_); }

    // advance moves time forward by `d`, running what falls due on the way.
    void advance(Duration d) { runUntil(now_ + d); }

    // pending counts queued tasks, due or not.
    std::size_t pending() const { return tasks_.size(); }

    // setWallClock sets the calendar time that virtual time zero stands for.
    void setWallClock(std::chrono::system_clock::time_point t) { wallStart_ = t; }

private:
    void runUntil(TimePoint end) {
        // Bounded, so a task that re-posts itself forever fails the test
        // instead of hanging it.
        for (int guard = 0; guard < 1'000'000; ++guard) {
            auto it = tasks_.begin();
            if (it == tasks_.end() || it->first.first > end)
                break;
            now_ = std::max(now_, it->first.first);
            auto task = std::move(it->second);
            tasks_.erase(it);
            task();
        }
        now_ = std::max(now_, end);
    }

    TimePoint now_{};
    std::chrono::system_clock::time_point wallStart_ = std::chrono::system_clock::from_time_t(1'700'000'000);
    std::uint64_t seq_ = 0;
    std::map<std::pair<TimePoint, std::uint64_t>, std::function<void()>> tasks_;
};

} // namespace tavro::test

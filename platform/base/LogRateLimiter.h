#pragma once

// LogRateLimiter keeps each uid's share of the system log: a token bucket
// per uid, so a burst of lines passes and a steady flood is held to a few
// lines a second. Lines held back are counted; the first line let through
// afterwards learns how many there were, so the log says so once. That
// line costs a share of its own: a uid never gets more than `burst` lines
// plus `perSecond` a second, counts included.
//
// Thread-safe. Time comes from the clock given at construction, so tests
// move it by hand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tavro {

struct LogRateOptions {
    double burst = 20;          // lines a quiet uid may write at once
    double perSecond = 2;       // lines a second in the long run
    std::size_t tracked = 1024; // uids remembered before full buckets are forgotten
};

class LogRateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Options = LogRateOptions;

    struct Admission {
        bool write = false;           // the line may be written
        std::uint64_t suppressed = 0; // lines held back since the last one written (when write); say so first
    };

    explicit LogRateLimiter(Options options = Options{}, Now now = [] { return Clock::now(); });

    // admit takes one line of `uid` now.
    Admission admit(std::uint32_t uid);

    // trackedUids is the number of uids remembered.
    std::size_t trackedUids();

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point refilled;
        std::uint64_t held = 0;
    };

    void refill(Bucket& bucket, Clock::time_point now) const;
    void forgetQuietUids(Clock::time_point now);

    Options options_;
    Now now_;
    std::mutex lock_;
    std::map<std::uint32_t, Bucket> buckets_;
};

} // namespace tavro

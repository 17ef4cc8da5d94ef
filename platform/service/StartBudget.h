#pragma once

// StartBudget limits how fast each uid may start tunnels: a token bucket
// per uid holding up to `burst` starts, refilled at `perSecond`. A start
// beyond it is refused, never queued. Times come from the caller's clock.
// Not thread-safe: the service's loop owns it.

#include <chrono>
#include <cstdint>
#include <map>

namespace tavro {

struct StartLimits {
    double burst = 10;    // starts at once
    double perSecond = 1; // starts a second after the burst
};

class StartBudget {
public:
    using Clock = std::chrono::steady_clock;
    using Limits = StartLimits;

    explicit StartBudget(Limits limits = {}) : limits_(limits) {}

    // take spends one start of `uid` at `now`; false when none is left.
    bool take(std::uint32_t uid, Clock::time_point now);

private:
    struct Bucket {
        double starts = 0;
        Clock::time_point at;
    };

    double refilled(const Bucket& bucket, Clock::time_point now) const;

    Limits limits_;
    std::map<std::uint32_t, Bucket> buckets_;
};

} // namespace tavro

#include "platform/base/LogRateLimiter.h"

#include <algorithm>
#include <utility>

namespace tavro {

LogRateLimiter::LogRateLimiter(Options options, Now now) : options_(options), now_(std::move(now)) {}

LogRateLimiter::Admission LogRateLimiter::admit(std::uint32_t uid) {
    const Clock::time_point now = now_();
    std::lock_guard guard(lock_);
    auto found = buckets_.find(uid);
    if (found == buckets_.end()) {
        if (buckets_.size() >= options_.tracked)
            forgetQuietUids(now);
        found = buckets_.emplace(uid, Bucket{options_.burst, now, 0}).first;
    }
    Bucket& bucket = found->second;
    refill(bucket, now);
    // The line that says how many were dropped is part of the share too.
    const double cost = bucket.held > 0 ? 2 : 1;
    if (bucket.tokens < cost) {
        ++bucket.held;
        return Admission{false, 0};
    }
    bucket.tokens -= cost;
    return Admission{true, std::exchange(bucket.held, 0)};
}

std::size_t LogRateLimiter::trackedUids() {
    std::lock_guard guard(lock_);
    return buckets_.size();
}

void LogRateLimiter::refill(Bucket& bucket, Clock::time_point now) const {
    if (now <= bucket.refilled)
        return;
    const double seconds = std::chrono::duration<double>(now - bucket.refilled).count();
    bucket.tokens = std::min(options_.burst, bucket.tokens + seconds * options_.perSecond);
    bucket.refilled = now;
}

void LogRateLimiter::forgetQuietUids(Clock::time_point now) {
    // A full bucket with nothing held back is the same as a new one.
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        refill(it->second, now);
        if (it->second.tokens >= options_.burst && it->second.held == 0)
            it = buckets_.erase(it);
        else
            ++it;
    }
}

} // namespace tavro

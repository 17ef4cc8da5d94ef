#include "platform/service/StartBudget.h"

#include <algorithm>
#include <iterator>

namespace tavro {

namespace {

// Beyond this many uids, the full buckets (uids that did not start lately)
// are forgotten: a full bucket is what a new one is.
constexpr std::size_t bucketsKept = 256;

} // namespace

double StartBudget::refilled(const Bucket& bucket, Clock::time_point now) const {
    const std::chrono::duration<double> since = now > bucket.at ? now - bucket.at : Clock::duration::zero();
    return std::min(limits_.burst, bucket.starts + since.count() * limits_.perSecond);
}

bool StartBudget::take(std::uint32_t uid, Clock::time_point now) {
    if (buckets_.size() >= bucketsKept)
        std::erase_if(buckets_, [&](const auto& e) { return refilled(e.second, now) >= limits_.burst; });
    auto [it, added] = buckets_.try_emplace(uid, Bucket{limits_.burst, now});
    Bucket& bucket = it->second;
    bucket.starts = refilled(bucket, now);
    bucket.at = std::max(bucket.at, now);
    if (bucket.starts < 1)
        return false;
    bucket.starts -= 1;
    return true;
}

} // namespace tavro

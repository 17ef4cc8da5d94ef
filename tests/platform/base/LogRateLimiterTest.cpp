// Each uid's share of the system log, on a clock the test moves by hand.

#include "platform/base/LogRateLimiter.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

class LogShares : public testing::Test {
protected:
    // lines offers `n` lines of `uid` now and answers how many reach the
    // log: the lines let through and the counts of dropped ones said
    // before them (collected in `suppressed_`).
    int lines(std::uint32_t uid, int n) {
        int written = 0;
        for (int i = 0; i < n; ++i) {
            const auto a = limiter_.admit(uid);
            if (a.write) {
                ++written;
                if (a.suppressed > 0) {
                    ++written;
                    suppressed_.push_back(a.suppressed);
                }
            }
        }
        return written;
    }

    LogRateLimiter::Clock::time_point now_{};
    LogRateLimiter limiter_{LogRateOptions{20, 2, 1024}, [this] { return now_; }};
    std::vector<std::uint64_t> suppressed_;
};

// A flood gets its burst, then two log lines a second, the counts of
// dropped lines among them.
TEST_F(LogShares, AFloodGetsItsBurstThenTwoLinesASecond) {
    EXPECT_EQ(lines(1000, 100), 20);
    int later = 0;
    for (int step = 0; step < 40; ++step) {
        now_ += 250ms;
        later += lines(1000, 10);
    }
    EXPECT_EQ(later, 2 * 10);
    EXPECT_EQ(suppressed_.size(), 10u);
}

// A uid within its share loses nothing and is never told of losses.
TEST_F(LogShares, AUidWithinItsShareLosesNothing) {
    for (int step = 0; step < 100; ++step) {
        EXPECT_EQ(lines(1000, 1), 1);
        now_ += 500ms;
    }
    EXPECT_TRUE(suppressed_.empty());
}

// The first line after a spell of dropped ones carries their count, once.
TEST_F(LogShares, TheResumingLineSaysHowManyWereDropped) {
    lines(1000, 20 + 37);
    EXPECT_TRUE(suppressed_.empty());
    now_ += 500ms;
    EXPECT_EQ(lines(1000, 1), 0) << "one line's worth of time is not enough for it and the count";
    now_ += 500ms;
    EXPECT_EQ(lines(1000, 1), 2);
    EXPECT_EQ(suppressed_, std::vector<std::uint64_t>{38});
    now_ += 10s;
    EXPECT_EQ(lines(1000, 5), 5);
    EXPECT_EQ(suppressed_.size(), 1u) << "nothing was dropped since";
}

TEST_F(LogShares, OneUidsFloodLeavesOthersTheirShare) {
    EXPECT_EQ(lines(1000, 500), 20);
    EXPECT_EQ(lines(0, 20), 20);
    EXPECT_EQ(lines(1001, 20), 20);
}

// A long quiet spell refills to the burst, no further.
TEST_F(LogShares, QuietTimeRefillsToTheBurstOnly) {
    lines(1000, 20);
    now_ += 24h;
    EXPECT_EQ(lines(1000, 100), 20);
}

// Remembering uids is bounded: full buckets of quiet uids are forgotten,
// the count held back for a uid is not.
TEST(LogSharesMemory, QuietUidsAreForgottenButHeldCountsAreKept) {
    LogRateLimiter::Clock::time_point now{};
    LogRateLimiter limiter(LogRateOptions{2, 1, 4}, [&] { return now; });
    for (int i = 0; i < 3; ++i)
        limiter.admit(7); // two pass, one is held back
    for (std::uint32_t uid = 100; uid < 200; ++uid) {
        now += 1s;
        EXPECT_TRUE(limiter.admit(uid).write) << uid;
        EXPECT_LE(limiter.trackedUids(), 5u);
    }
    const auto resumed = limiter.admit(7);
    EXPECT_TRUE(resumed.write);
    EXPECT_EQ(resumed.suppressed, 1u);
}

} // namespace
} // namespace tavro

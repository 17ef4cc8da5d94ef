// How fast one uid may start tunnels, on a clock the test moves.

#include "platform/service/StartBudget.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

using namespace std::chrono_literals;

TEST(StartBudget, BurstThenOneAtTheRefillRateAndEachUidApart) {
    StartBudget budget({.burst = 3, .perSecond = 1});
    const auto t0 = StartBudget::Clock::time_point{} + 1000s;
    struct Step {
        std::chrono::milliseconds at;
        std::uint32_t uid;
        bool allowed;
    };
    const Step steps[] = {
        {0ms, 1, true},    {0ms, 1, true},     {0ms, 1, true},  {0ms, 1, false},  // the burst, then refused
        {0ms, 2, true},                                                         // another uid is untouched
        {500ms, 1, false}, {1000ms, 1, true},  {1000ms, 1, false},              // one a second
        {60s, 1, true},    {60s, 1, true},     {60s, 1, true},  {60s, 1, false}, // refilled to the burst, no more
        {59s, 1, false},                                                        // a clock going back adds nothing
    };
    for (const Step& s : steps)
        EXPECT_EQ(budget.take(s.uid, t0 + s.at), s.allowed) << "uid " << s.uid << " at " << s.at.count() << "ms";
}

TEST(StartBudget, ManyUidsForgetOnlyFullBuckets) {
    StartBudget budget({.burst = 1, .perSecond = 1});
    const auto t0 = StartBudget::Clock::time_point{} + 1000s;
    ASSERT_TRUE(budget.take(0, t0));
    for (std::uint32_t uid = 1; uid < 1000; ++uid)
        ASSERT_TRUE(budget.take(uid, t0 + 100ms));
    EXPECT_FALSE(budget.take(0, t0 + 200ms)) << "an empty bucket is never forgotten";
}

} // namespace
} // namespace tavro

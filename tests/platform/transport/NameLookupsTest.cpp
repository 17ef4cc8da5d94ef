// Name lookups shared by every user of the service: literals skip the
// resolver, each uid has its own share, and a lookup that never answers
// gives up without holding anyone else. The resolver is a stand-in: a DNS
// server that never answers is the fault under test.

#include "platform/transport/NameLookups.h"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Resolver answers "*.example" names with 192.0.2.1 at once; names ending
// in ".stuck" wait until the gate opens. Counts every call.
struct Resolver {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};

    LookupAnswer operator()(const std::string& host) {
        ++calls;
        if (host.ends_with(".stuck")) {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return open; });
        }
        return {{asio::ip::make_address("192.0.2.1")}, std::nullopt};
    }

    void release() {
        {
            const std::lock_guard lock(mutex);
            open = true;
        }
        cv.notify_all();
    }
};

struct Answer {
    int times = 0;
    NameLookups::Endpoints endpoints;
    std::optional<TunnelError> error;
};

class NameLookupsTest : public testing::Test {
protected:
    void make(NameLookupLimits limits) {
        lookups_ = std::make_unique<NameLookups>(limits, [r = resolver_](const std::string& h) { return (*r)(h); });
    }

    std::shared_ptr<Answer> lookUp(std::uint32_t owner, const std::string& host) {
        auto answer = std::make_shared<Answer>();
        handles_.push_back(lookups_->lookUp(owner, host, 443, strand_, [answer](auto endpoints, auto error) {
            ++answer->times;
            answer->endpoints = std::move(endpoints);
            answer->error = std::move(error);
        }));
        return answer;
    }

    // run runs the loop for `d`, also after it ran out of work (answers
    // come from other threads).
    void run(std::chrono::milliseconds d) {
        io_.restart();
        if (io_.run_for(d) == 0)
            std::this_thread::sleep_for(d);
    }

    void runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i)
            run(10ms);
    }

    void TearDown() override {
        // Stuck threads return before the test's loop goes.
        resolver_->release();
        for (int i = 0; i < 500 && lookups_ && (lookups_->underWay(1) || lookups_->underWay(2)); ++i)
            run(10ms);
        run(10ms);
        lookups_.reset();
    }

    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
    std::shared_ptr<Resolver> resolver_ = std::make_shared<Resolver>();
    std::unique_ptr<NameLookups> lookups_;
    std::vector<std::shared_ptr<NameLookup>> handles_;
};

TEST_F(NameLookupsTest, AddressLiteralsNeverReachTheResolver) {
    make({});
    for (const std::string literal : {"127.0.0.1", "::1", "2001:db8::7", "192.0.2.200"}) {
        auto answer = lookUp(1, literal);
        EXPECT_EQ(answer->times, 0) << "never inside the call";
        runUntil([&] { return answer->times > 0; });
        ASSERT_EQ(answer->times, 1) << literal;
        EXPECT_FALSE(answer->error) << literal;
        ASSERT_EQ(answer->endpoints.size(), 1u) << literal;
        EXPECT_EQ(answer->endpoints[0].address(), asio::ip::make_address(literal));
        EXPECT_EQ(answer->endpoints[0].port(), 443);
    }
    EXPECT_EQ(resolver_->calls, 0);
}

// One uid's lookups that never answer fill its share only: its next one is
// refused at once, while another uid's names and anyone's literals answer.
TEST_F(NameLookupsTest, AUidOverItsShareIsRefusedAndOthersAreNotDelayed) {
    make({.perOwner = 3, .total = 64, .timeout = 600s});
    std::vector<std::shared_ptr<Answer>> stuck;
    for (int i = 0; i < 3; ++i)
        stuck.push_back(lookUp(1, "host" + std::to_string(i) + ".stuck"));
    runUntil([&] { return resolver_->calls == 3; });
    EXPECT_EQ(lookups_->underWay(1), 3u);

    auto refused = lookUp(1, "other.example");
    auto othersName = lookUp(2, "vpn.example");
    auto ownLiteral = lookUp(1, "127.0.0.1");
    runUntil([&] { return refused->times && othersName->times && ownLiteral->times; });
    ASSERT_EQ(refused->times, 1);
    ASSERT_TRUE(refused->error);
    EXPECT_EQ(refused->error->domain, "DNS");
    EXPECT_NE(refused->error->description.find("too many server names being looked up for this user"),
              std::string::npos);
    ASSERT_EQ(othersName->times, 1);
    EXPECT_FALSE(othersName->error);
    ASSERT_EQ(ownLiteral->times, 1);
    EXPECT_FALSE(ownLiteral->error);
    for (const auto& s : stuck)
        EXPECT_EQ(s->times, 0);
}

TEST_F(NameLookupsTest, TheServiceWideBoundHoldsAcrossUids) {
    make({.perOwner = 4, .total = 2, .timeout = 600s});
    lookUp(1, "a.stuck");
    lookUp(2, "b.stuck");
    runUntil([&] { return resolver_->calls == 2; });
    auto refused = lookUp(2, "c.example");
    runUntil([&] { return refused->times > 0; });
    ASSERT_TRUE(refused->error);
    EXPECT_NE(refused->error->description.find("too many server names being looked up"), std::string::npos);
}

// A lookup that never answers fails after its timeout; its late answer is
// dropped, and its thread counts against the uid until it returns.
TEST_F(NameLookupsTest, ALookupWithoutAnswerTimesOutAndItsLateAnswerIsDropped) {
    make({.perOwner = 1, .total = 64, .timeout = 50ms});
    auto answer = lookUp(1, "never.stuck");
    runUntil([&] { return answer->times > 0; });
    ASSERT_EQ(answer->times, 1);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->description, "no answer for the server name never.stuck in 50ms");
    EXPECT_EQ(lookups_->underWay(1), 1u) << "the thread has not returned";
    auto whileStuck = lookUp(1, "next.example");
    runUntil([&] { return whileStuck->times > 0; });
    ASSERT_TRUE(whileStuck->error) << "the abandoned lookup still holds the uid's share";

    resolver_->release();
    runUntil([&] { return lookups_->underWay(1) == 0; });
    run(20ms);
    EXPECT_EQ(answer->times, 1) << "the late answer is dropped";
    auto after = lookUp(1, "next.example");
    runUntil([&] { return after->times > 0; });
    EXPECT_FALSE(after->error) << "the share is back once the thread returned: "
                               << (after->error ? after->error->description : "");
}

TEST_F(NameLookupsTest, ACancelledLookupNeverAnswers) {
    make({});
    auto answer = lookUp(1, "vpn.example");
    handles_.back()->cancel();
    auto literal = lookUp(1, "127.0.0.1");
    handles_.back()->cancel();
    runUntil([&] { return lookups_->underWay(1) == 0 && resolver_->calls == 1; });
    run(20ms);
    EXPECT_EQ(answer->times, 0);
    EXPECT_EQ(literal->times, 0);
}

TEST(SystemResolve, AnswersLiteralsAndLocalhostAndRefusesNonsense) {
    const LookupAnswer local = systemResolve("localhost");
    EXPECT_FALSE(local.error);
    EXPECT_FALSE(local.addresses.empty());
    const LookupAnswer bad = systemResolve("no-such-host.invalid");
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->domain, "DNS");
}

} // namespace
} // namespace tavro

#include "platform/service/StoreWriter.h"

#include "Samples.h"
#include "TempDir.h"

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

namespace tavro {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Jobs run in the order they were submitted, their results come back on
// the io_context, and destruction finishes every job first.
TEST(StoreWriterTest, JobsRunInOrderAndAllFinishBeforeItGoes) {
    TempDir temp;
    ConfigurationStore store(temp.path() / "state");
    ASSERT_TRUE(store.open());
    asio::io_context io;
    const std::string kept = newConfigurationId();
    const std::string dropped = newConfigurationId();
    std::vector<std::string> results;
    std::vector<std::string> many;
    {
        StoreWriter writer(io, store);
        auto note = [&](std::string what) {
            return [&results, what](Result<Done> r) { results.push_back(what + (r ? "" : ": " + r.error())); };
        };
        writer.write(dropped, encodeStoredConfiguration(test::sampleConfiguration()), note("write dropped"));
        writer.remove(dropped, note("remove dropped"));
        writer.remove(kept, note("remove kept")); // no file yet: success
        writer.write(kept, encodeStoredConfiguration(test::sampleConfiguration()), note("write kept"));
        writer.write("not-an-id", Bytes{1}, note("write bad id"));
        for (int i = 0; i < 20; ++i) {
            many.push_back(newConfigurationId());
            writer.write(many.back(), encodeStoredConfiguration(test::sampleConfiguration()), {});
        }
    }
    // The writer is gone: every job is done, none answered yet.
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(fs::exists(store.pathOf(dropped)));
    EXPECT_TRUE(fs::exists(store.pathOf(kept)));
    for (const auto& id : many)
        EXPECT_TRUE(fs::exists(store.pathOf(id))) << id;

    io.run();
    EXPECT_EQ(results, (std::vector<std::string>{"write dropped", "remove dropped", "remove kept", "write kept",
                                                 "write bad id: not a configuration id"}));
}

} // namespace
} // namespace tavro

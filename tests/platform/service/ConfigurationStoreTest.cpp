#include "platform/service/ConfigurationStore.h"

#include "Shared/ConfigurationLimits.h"

#include "CaseName.h"
#include "Samples.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tavro {
namespace {

using test::sampleConfiguration;
using test::TempDir;
namespace fs = std::filesystem;

struct Skip {
    std::string file;
    std::string reason;
};

class StoreTest : public testing::Test {
protected:
    fs::path dir() const { return temp_.path() / "state"; }

    ConfigurationStore makeStore() {
        ConfigurationStore store(dir(), [this](const std::string& file, const std::string& reason) {
            skips_.push_back({file, reason});
        });
        auto opened = store.open();
        EXPECT_TRUE(opened) << opened.error();
        return store;
    }

    TunnelConfiguration saved(ConfigurationStore& store, std::uint32_t owner = 1000) {
        TunnelConfiguration c = sampleConfiguration();
        c.id = newConfigurationId();
        c.ownerUid = owner;
        auto r = store.save(c);
        EXPECT_TRUE(r) << r.error();
        return c;
    }

    std::vector<std::string> fileNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static unsigned mode(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    TempDir temp_;
    std::vector<Skip> skips_;
};

TEST_F(StoreTest, SaveLoadRemoveKeepsExactValues) {
    auto store = makeStore();
    const TunnelConfiguration a = saved(store, 1000);
    const TunnelConfiguration b = saved(store, 0);

    auto all = store.loadAll();
    ASSERT_EQ(all.size(), 2u);
    std::sort(all.begin(), all.end(), [&](const auto& x, const auto&) { return x.id == a.id; });
    EXPECT_EQ(all[0], a);
    EXPECT_EQ(all[1], b);
    const auto& pc = *all[0].providerConfiguration;
    EXPECT_TRUE(pc["port"].is_number_integer());
    EXPECT_EQ(pc["holdtime"].get<int>(), -5);
    EXPECT_TRUE(pc["autoReconnect"].is_boolean());
    EXPECT_TRUE(pc["caCerts"][1].is_binary());
    EXPECT_TRUE(pc["routes"][1].is_string());

    ASSERT_TRUE(store.remove(a.id));
    EXPECT_FALSE(fs::exists(store.pathOf(a.id)));
    all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], b);
    EXPECT_TRUE(store.remove(a.id)) << "removing a missing file is success";
    EXPECT_TRUE(skips_.empty());
}

// paddedTo is a configuration whose stored form is exactly `size` bytes,
// padded with certificate data (bounded by the stored size alone).
TunnelConfiguration paddedTo(std::size_t size) {
    TunnelConfiguration c = sampleConfiguration();
    c.id = newConfigurationId();
    c.ownerUid = 1000;
    c.ownerName = "alice";
    auto pad = [&](std::size_t n) { (*c.providerConfiguration)["caCerts"] = nlohmann::json::array({nlohmann::json::binary(Bytes(n, 0x42))}); };
    pad(1000);
    const std::size_t base = encodeStoredConfiguration(c).size();
    pad(1000 + size - base);
    return c;
}

// Whatever the store accepts it loads again: the bound of a save and of a
// load are the same, on the form that is written.
TEST_F(StoreTest, SavedUpToTheBoundLoadsAgainAndBeyondIsRefused) {
    auto store = makeStore();
    const TunnelConfiguration atLimit = paddedTo(limits::configurationBytes);
    ASSERT_EQ(encodeStoredConfiguration(atLimit).size(), limits::configurationBytes);
    ASSERT_TRUE(store.save(atLimit));

    TunnelConfiguration beyond = paddedTo(limits::configurationBytes + 1);
    beyond.id = atLimit.id;
    auto refused = store.save(beyond);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the configuration is 65 KiB; the limit is 64 KiB");
    EXPECT_FALSE(store.write(newConfigurationId(), Bytes(limits::configurationBytes + 1, 0xa0)));
    EXPECT_EQ(fileNames(), std::vector<std::string>{atLimit.id + ".cbor"}) << "nothing written beyond the bound";

    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], atLimit) << "the earlier content stays";
    EXPECT_TRUE(skips_.empty());
}

TEST_F(StoreTest, ReplacingLeavesOneFileAndNoTemporaryFiles) {
    auto store = makeStore();
    TunnelConfiguration c = saved(store);
    for (int i = 0; i < 5; ++i) {
        c.description = "edit " + std::to_string(i);
        ASSERT_TRUE(store.save(c));
    }
    EXPECT_EQ(fileNames(), std::vector<std::string>{c.id + ".cbor"});
    auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].description, "edit 4");
}

TEST_F(StoreTest, ModesAreOwnerOnly) {
    auto store = makeStore();
    const TunnelConfiguration c = saved(store);
    EXPECT_EQ(mode(dir()), 0700u);
    EXPECT_EQ(mode(store.pathOf(c.id)), 0600u);
}

TEST_F(StoreTest, RefusesAStateDirectoryOthersCanReach) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    ConfigurationStore store(dir());
    auto r = store.open();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("mode 0700"), std::string::npos) << r.error();
    EXPECT_EQ(mode(dir()), 0755u) << "an existing directory is never changed";

    fs::remove(dir());
    std::ofstream(dir()) << "a file";
    EXPECT_FALSE(ConfigurationStore(dir()).open());
}

TEST_F(StoreTest, LeftoverTemporaryFileIsRemovedAtLoad) {
    auto store = makeStore();
    const TunnelConfiguration c = saved(store);
    std::ofstream(dir() / (".tmp-" + c.id + "-abcdef")) << "half";
    ASSERT_EQ(store.loadAll().size(), 1u);
    EXPECT_EQ(fileNames(), std::vector<std::string>{c.id + ".cbor"});
}

TEST_F(StoreTest, IdsThatAreNotConfigurationIdsNeverBecomePaths) {
    auto store = makeStore();
    TunnelConfiguration c = sampleConfiguration();
    for (const std::string id : {"", "../escape", "0f8e4c2a-9b1d-4e7f-8a3c-5d6e7f809a1b/../x", "a"}) {
        c.id = id;
        EXPECT_FALSE(store.save(c)) << id;
        EXPECT_FALSE(store.remove(id)) << id;
    }
    EXPECT_FALSE(fs::exists(temp_.path() / "escape.cbor"));
    EXPECT_TRUE(fileNames().empty());
}

// Each damage applies to the file of one configuration `victim`, saved next
// to a healthy one; the healthy one must still load.
struct Damage {
    std::string name;
    std::function<void(const fs::path& victim, const std::string& victimId, const fs::path& dir)> apply;
    std::string fileShown; // the file the skip report must name ("" = the victim's)

    friend void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }
};

class DamagedFile : public StoreTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, IsSkippedAndTheOthersLoad) {
    auto store = makeStore();
    const TunnelConfiguration healthy = saved(store);
    const TunnelConfiguration victim = saved(store);
    GetParam().apply(store.pathOf(victim.id), victim.id, dir());

    const auto all = store.loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], healthy);
    ASSERT_EQ(skips_.size(), 1u);
    const std::string shown = GetParam().fileShown.empty() ? victim.id + ".cbor" : GetParam().fileShown;
    EXPECT_EQ(skips_[0].file, shown);
    EXPECT_EQ(skips_[0].reason.find("pw"), std::string::npos) << "the report must not show content";
}

void truncateTo(const fs::path& p, std::uintmax_t size) { fs::resize_file(p, size); }

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    testing::Values(
        Damage{"truncated_half",
               [](const fs::path& p, const std::string&, const fs::path&) { truncateTo(p, fs::file_size(p) / 2); }, ""},
        Damage{"truncated_last_byte",
               [](const fs::path& p, const std::string&, const fs::path&) { truncateTo(p, fs::file_size(p) - 1); }, ""},
        Damage{"empty", [](const fs::path& p, const std::string&, const fs::path&) { truncateTo(p, 0); }, ""},
        Damage{"garbage",
               [](const fs::path& p, const std::string&, const fs::path&) { std::ofstream(p) << "not cbor at all"; }, ""},
        Damage{"not_a_map",
               [](const fs::path& p, const std::string&, const fs::path&) {
                   const auto cbor = nlohmann::json::to_cbor(nlohmann::json::array({1, 2}));
                   std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(cbor.data()),
                                                            static_cast<std::streamsize>(cbor.size()));
               }, ""},
        Damage{"content_of_another_id",
               [](const fs::path& p, const std::string&, const fs::path&) {
                   TunnelConfiguration c = test::sampleConfiguration();
                   c.id = newConfigurationId();
                   const Bytes b = encodeStoredConfiguration(c);
                   std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
               }, ""},
        Damage{"oversized",
               [](const fs::path& p, const std::string&, const fs::path&) { truncateTo(p, 3u * 1024 * 1024); }, ""},
        Damage{"one_byte_beyond_the_bound",
               [](const fs::path& p, const std::string&, const fs::path&) {
                   truncateTo(p, limits::configurationBytes + 1);
               }, ""},
        Damage{"beyond_a_configurations_bounds",
               [](const fs::path& p, const std::string& id, const fs::path&) {
                   TunnelConfiguration c = test::sampleConfiguration();
                   c.id = id;
                   c.description = std::string(limits::descriptionBytes + 1, 'd');
                   const Bytes b = encodeStoredConfiguration(c);
                   std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                            static_cast<std::streamsize>(b.size()));
               }, ""},
        Damage{"unreadable_directory",
               [](const fs::path& p, const std::string&, const fs::path&) {
                   fs::remove(p);
                   fs::create_directory(p);
               }, ""},
        Damage{"symbolic_link",
               [](const fs::path& p, const std::string&, const fs::path&) {
                   fs::remove(p);
                   fs::create_symlink("/etc/hostname", p);
               }, ""},
        Damage{"stray_file_name",
               [](const fs::path& p, const std::string&, const fs::path& dir) {
                   fs::rename(p, dir / "notes.txt");
               },
               "notes.txt"}),
    test::CaseName{});

} // namespace
} // namespace tavro

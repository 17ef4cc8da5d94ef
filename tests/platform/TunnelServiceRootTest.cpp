// The tunnel service's boundary between uids: real uid switching in forked
// children against the real SSTPTavroTunnel. Root only.

#include "platform/ControlClient.h"

#include "Samples.h"
#include "ServiceProcess.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

namespace tavro {
namespace {

using json = nlohmann::json;
using test::Identity;
using test::runAs;
using test::ServiceProcess;
using test::TempDir;
using namespace std::chrono_literals;

// The socket's group in these tests is the group of gid 65534; the other
// user is uid 65534 in it. The outsider is uid/gid 65533 with no groups.
constexpr uid_t otherUid = 65534;
constexpr gid_t socketGid = 65534;
const Identity member{otherUid, socketGid, {}};
const Identity outsider{65533, 65533, {}};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class RootServiceTest : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: switches uids to test the service's boundary between users";
        const group* g = ::getgrgid(socketGid);
        if (!g)
            GTEST_SKIP() << "no group with gid " << socketGid << " on this system";
        ServiceProcess::Options options;
        options.socketGroup = std::string(g->gr_name);
        service_ = std::make_unique<ServiceProcess>(temp_.path(), options);
        ASSERT_TRUE(service_->start()) << service_->stderrText();
        ASSERT_TRUE(client_.connect(service_->socket().string()));
        socket_ = service_->socket().string();
    }

    void TearDown() override {
        client_.disconnect();
        if (service_ && service_->running()) {
            EXPECT_EQ(service_->terminate(), 0) << service_->stderrText();
        }
    }

    TempDir temp_;
    std::unique_ptr<ServiceProcess> service_;
    ControlClient client_{10s};
    std::string socket_;
};

TEST_F(RootServiceTest, SocketBelongsToTheGroup) {
    struct stat st {};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, socketGid);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST_F(RootServiceTest, AUidOutsideTheGroupCannotConnect) {
    const std::string socket = socket_;
    EXPECT_EQ(runAs(outsider,
                    [&] {
                        ControlClient c(5s);
                        auto r = c.connect(socket);
                        if (r)
                            return std::string("an outsider connected");
                        if (r.error().find("Permission denied") == std::string::npos)
                            return "unexpected refusal: " + r.error();
                        return std::string();
                    }),
              "");
}

// Root owns a configuration; to uid 65534 it does not exist, and the
// other way round: root included, nobody but the owner sees one.
TEST_F(RootServiceTest, ConfigurationsAreInvisibleToOtherUids) {
    TunnelConfiguration rootConfig = test::sampleConfiguration();
    (*rootConfig.providerConfiguration)["holdtime"] = 0;
    auto rootId = client_.save(rootConfig);
    ASSERT_TRUE(rootId) << rootId.error();
    ASSERT_TRUE(client_.start(*rootId));

    const std::string socket = socket_;
    const std::string foreign = *rootId;
    std::string otherId;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string verdict = runAs(member, [&]() -> std::string {
        ControlClient c(10s);
        if (auto r = c.connect(socket); !r)
            return r.error();
        auto all = c.loadAll();
        if (!all || !all->empty())
            return "loadAll shows another uid's configurations: " + all.error();
        std::vector<std::pair<std::string, std::string>> answers{
            {"load", c.load(foreign).error()},
            {"remove", c.remove(foreign).error()},
            {"start", c.start(foreign).error()},
            {"stop", c.stop(foreign).error()},
            {"status", c.status(foreign).error()},
            {"message", c.message(foreign, text("status"), true).error()},
        };
        TunnelConfiguration over = test::sampleConfiguration("stolen");
        over.id = foreign;
        answers.emplace_back("save over", c.save(over).error());
        for (const auto& [op, error] : answers)
            if (error != "no such configuration")
                return op + " of another uid's configuration answered \"" + error + "\"";
        auto own = c.save(test::sampleConfiguration());
        if (!own)
            return "saving its own configuration failed: " + own.error();
        // Hand the id to the parent for the reverse check.
        if (::write(fds[1], own->data(), own->size()) != static_cast<ssize_t>(own->size()))
            return "cannot report the id";
        auto mine = c.loadAll();
        if (!mine || mine->size() != 1 || mine->front().configuration.id != *own)
            return "loadAll does not show exactly its own configuration";
        return std::string();
    });
    ::close(fds[1]);
    char buffer[64] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    EXPECT_EQ(verdict, "");
    ASSERT_GT(n, 0);
    otherId.assign(buffer, static_cast<std::size_t>(n));

    // Root is not the owner of uid 65534's configuration.
    EXPECT_EQ(client_.load(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.status(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.start(otherId).error(), "no such configuration");
    EXPECT_EQ(client_.remove(otherId).error(), "no such configuration");
    auto all = client_.loadAll();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front().configuration.id, *rootId);

    // The other uid's attempts changed nothing of root's.
    auto loaded = client_.load(*rootId);
    ASSERT_TRUE(loaded) << loaded.error();
    rootConfig.id = *rootId;
    EXPECT_EQ(loaded->configuration, rootConfig);
    EXPECT_EQ(service_->stderrText().find("tunnel " + *rootId + " stopping"), std::string::npos)
        << "the other uid's stop must not reach root's tunnel";
}

} // namespace
} // namespace tavro

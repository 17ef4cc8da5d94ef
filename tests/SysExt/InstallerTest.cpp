// sstp-tavro-install-service run for real against a temporary root: the
// files it puts in place with their modes and owners, the group and
// folders systemd's tools make from them, a second run, and what it
// refuses. Root only (it refuses to run otherwise).

#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

constexpr char kInstaller[] = TAVRO_INSTALLER_EXECUTABLE;
constexpr char kService[] = TAVRO_TUNNEL_EXECUTABLE;
constexpr char kInstalledBinary[] = "usr/local/libexec/sstp-tavro-tunnel/SSTPTavroTunnel";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool have(const char* tool) { return test::runProcess({"sh", "-c", std::string("command -v ") + tool}).exitCode == 0; }

class Installer : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the installer runs only as root";
        for (const char* tool : {"systemd-sysusers", "systemd-tmpfiles", "usermod"})
            if (!have(tool))
                GTEST_SKIP() << tool << " is not installed";
        // A small system: root and the desktop user alice (uid 4242).
        writeText(root() / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:4242:4242::/home/alice:/bin/sh\n");
        writeText(root() / "etc/group", "root:x:0:\nalice:x:4242:\n");
        writeText(root() / "etc/gshadow", "root:*::\nalice:!::\n");
        writeText(root() / "etc/shadow", "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\n");
        ::chmod((root() / "etc/gshadow").c_str(), 0640);
        ::chmod((root() / "etc/shadow").c_str(), 0640);
    }

    fs::path root() const { return root_.path(); }

    test::ProcessRun install(std::vector<std::string> extra = {}, std::vector<std::string> environment = {"PKEXEC_UID=4242"}) {
        std::vector<std::string> argv = {kInstaller, "--root", root().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return test::runProcess(argv, environment);
    }

    std::string groupLine(const std::string& name) const {
        std::ifstream in(root() / "etc/group");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0)
                return line;
        return {};
    }

    TempDir root_;
};

struct Placed {
    const char* path;
    mode_t mode;
};
const Placed kPlaced[] = {
    {kInstalledBinary, 0755},
    {"etc/systemd/system/sstp-tavro-tunnel.service", 0644},
    {"etc/systemd/system/sstp-tavro-tunnel.socket", 0644},
    {"etc/sysusers.d/sstp-tavro.conf", 0644},
    {"etc/tmpfiles.d/sstp-tavro.conf", 0644},
    {"etc/polkit-1/rules.d/50-sstp-tavro.rules", 0644},
};

TEST_F(Installer, PutsTheServiceInPlaceAndTheUserInItsGroup) {
    const test::ProcessRun run = install();
    ASSERT_EQ(run.exitCode, 0) << run.all();

    for (const Placed& p : kPlaced) {
        SCOPED_TRACE(p.path);
        struct stat st {};
        ASSERT_EQ(::lstat((root() / p.path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, p.mode);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_TRUE(contains(run.out, "installed " + (root() / p.path).string())) << run.out;
    }
    EXPECT_EQ(readAll(root() / kInstalledBinary), readAll(kService)) << "not the service beside the installer";
    const std::string unit = readAll(root() / "etc/systemd/system/sstp-tavro-tunnel.service");
    EXPECT_TRUE(contains(unit, "\nExecStart=/usr/local/libexec/sstp-tavro-tunnel/SSTPTavroTunnel ")) << unit;
    EXPECT_FALSE(contains(unit, "@TAVRO")) << unit;
    EXPECT_TRUE(contains(readAll(root() / "etc/systemd/system/sstp-tavro-tunnel.socket"), "SocketGroup=sstp-tavro"));

    // systemd's tools made the group with alice in it, the service's
    // user and its folders.
    const std::string group = groupLine("sstp-tavro");
    ASSERT_FALSE(group.empty()) << readAll(root() / "etc/group");
    EXPECT_EQ(group.substr(group.rfind(':') + 1), "alice");
    EXPECT_TRUE(contains(readAll(root() / "etc/passwd"), "\nsstp-tavro-tunnel:"));
    struct stat state {};
    ASSERT_EQ(::stat((root() / "var/lib/sstp-tavro").c_str(), &state), 0);
    EXPECT_EQ(state.st_mode & 07777, 0700u);
    EXPECT_NE(state.st_uid, 0u) << "the configurations folder is the service user's";
    EXPECT_TRUE(fs::is_directory(root() / "run/sstp-tavro"));
    EXPECT_TRUE(contains(run.out, "added alice to the group sstp-tavro")) << run.out;
}

TEST_F(Installer, ASecondRunReplacesAnOlderCopyAndChangesNothingElse) {
    // An older, loosely kept copy and a leftover of a run cut short.
    writeText(root() / kInstalledBinary, "old service");
    ::chmod((root() / kInstalledBinary).c_str(), 0777);
    writeText(root() / "etc/systemd/system/sstp-tavro-tunnel.service", "[Service]\nExecStart=/old\n");
    writeText(root() / "etc/systemd/system/.sstp-tavro-tunnel.socket.sstp-tavro-new", "half");

    ASSERT_EQ(install().exitCode, 0);
    const std::string groupAfterFirst = readAll(root() / "etc/group");
    const std::string passwdAfterFirst = readAll(root() / "etc/passwd");
    const test::ProcessRun second = install();
    ASSERT_EQ(second.exitCode, 0) << second.all();

    EXPECT_EQ(readAll(root() / kInstalledBinary), readAll(kService));
    struct stat st {};
    ASSERT_EQ(::stat((root() / kInstalledBinary).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(contains(readAll(root() / "etc/systemd/system/sstp-tavro-tunnel.service"), "/old"));
    EXPECT_EQ(readAll(root() / "etc/group"), groupAfterFirst);
    EXPECT_EQ(readAll(root() / "etc/passwd"), passwdAfterFirst);
    for (const auto& entry : fs::recursive_directory_iterator(root()))
        EXPECT_FALSE(contains(entry.path().filename().string(), ".sstp-tavro-new")) << entry.path();
}

TEST_F(Installer, NeverWritesOutsideTheRoot) {
    struct Case {
        const char* name;
        const char* link;     // below the root
        bool target_outside;  // absolute link to the outside folder, else relative
    };
    const Case cases[] = {
        {"absolute link of a folder", "etc/systemd", true},
        {"relative link of a folder", "usr/local", false},
        {"link of the root's etc", "etc/tmpfiles.d", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir outside;
        fs::create_directories((root.path() / c.link).parent_path());
        const fs::path target = c.target_outside ? outside.path() : fs::relative(outside.path(), (root.path() / c.link).parent_path());
        fs::create_directory_symlink(target, root.path() / c.link);

        const test::ProcessRun run =
            test::runProcess({kInstaller, "--root", root.path().string()}, {"PKEXEC_UID=0"});
        EXPECT_EQ(run.exitCode, 1) << run.all();
        EXPECT_TRUE(contains(run.err, "leads out of")) << run.err;
        EXPECT_TRUE(fs::is_empty(outside.path())) << "wrote through the link";
    }

    // A link in a file's own place is replaced, not written through.
    TempDir outside;
    writeText(outside.path() / "rules", "outside");
    fs::create_directories(root() / "etc/polkit-1/rules.d");
    fs::create_symlink(outside.path() / "rules", root() / "etc/polkit-1/rules.d/50-sstp-tavro.rules");
    const test::ProcessRun run = install();
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_EQ(readAll(outside.path() / "rules"), "outside");
    EXPECT_FALSE(fs::is_symlink(root() / "etc/polkit-1/rules.d/50-sstp-tavro.rules"));
}

// A rename anywhere on the system while the installer resolves a ".."
// makes the kernel answer EAGAIN; the lookup is made again, never reported.
TEST_F(Installer, ResolvesLinksWhileTheSystemRenames) {
    TempDir outside;
    fs::create_directories(root() / "usr");
    fs::create_directory_symlink(fs::relative(outside.path(), root() / "usr"), root() / "usr/local");

    TempDir spin;
    const std::string a = (spin.path() / "a").string();
    const std::string b = (spin.path() / "b").string();
    writeText(a, "");
    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            std::rename(a.c_str(), b.c_str());
            std::rename(b.c_str(), a.c_str());
        }
    });
    for (int i = 0; i < 20; ++i) {
        const test::ProcessRun run = test::runProcess({kInstaller, "--root", root().string()}, {"PKEXEC_UID=0"});
        EXPECT_TRUE(contains(run.err, "leads out of")) << run.err;
    }
    stop = true;
    renamer.join();
}

TEST_F(Installer, RefusesWhatItCannotTrust) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> environment;
        int exitCode;
        const char* says;
    };
    TempDir loose;
    ASSERT_EQ(::chown(loose.path().c_str(), 65534, 65534), 0);
    const std::string r = root().string();
    const std::vector<Case> cases = {
        {"no root after --root", {kInstaller, "--root"}, {}, 2, "unexpected argument"},
        {"empty root", {kInstaller, "--root", ""}, {}, 2, "unexpected argument"},
        {"two roots", {kInstaller, "--root", r, "--root", r}, {}, 2, "unexpected argument"},
        {"another path", {kInstaller, "--root", r, "--service", "/tmp/x"}, {}, 2, "unexpected argument"},
        {"a root another user keeps", {kInstaller, "--root", loose.path().string()}, {}, 1, "not kept by root"},
        {"a root that is not there", {kInstaller, "--root", r + "/missing"}, {}, 1, "missing"},
        {"a user id that is not one", {kInstaller, "--root", r}, {"PKEXEC_UID=12ab"}, 1, "PKEXEC_UID is not a user id"},
        {"an unknown user", {kInstaller, "--root", r}, {"PKEXEC_UID=777"}, 1, "no user has the id 777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProcessRun run = test::runProcess(c.argv, c.environment);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(fs::exists(root() / "etc/systemd")) << "installed something";
    }

    const test::ProcessRun unprivileged = test::runProcess({kInstaller, "--root", r}, {}, {}, std::chrono::seconds(60), 65534);
    EXPECT_EQ(unprivileged.exitCode, 1);
    EXPECT_TRUE(contains(unprivileged.err, "must run as root")) << unprivileged.err;
}

TEST(InstallerBundle, CmakeInstallPutsTheInstallerBesideTheServiceWithItsPolkitAction) {
    TempDir prefix;
    const test::ProcessRun installed = test::runProcess(
        {TAVRO_CMAKE_COMMAND, "--install", TAVRO_SYSEXT_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.exitCode, 0) << installed.all();
    const fs::path installer = prefix.path() / "libexec/sstp-tavro/sstp-tavro-install-service";
    EXPECT_TRUE(fs::is_regular_file(installer));
    EXPECT_TRUE(fs::is_regular_file(prefix.path() / "libexec/sstp-tavro/SSTPTavroTunnel"));
    const fs::path policy = prefix.path() / "share/polkit-1/actions/org.tavro.sstp.install-service.policy";
    const std::string text = readAll(policy);
    // pkexec picks the action by the program's path.
    EXPECT_TRUE(contains(text, "<annotate key=\"org.freedesktop.policykit.exec.path\">" + installer.string() +
                                   "</annotate>"))
        << text;
    EXPECT_TRUE(contains(text, "<allow_active>auth_admin_keep</allow_active>")) << text;
    if (have("xmllint")) {
        const test::ProcessRun parsed = test::runProcess({"xmllint", "--noout", policy.string()});
        EXPECT_EQ(parsed.exitCode, 0) << parsed.all();
    }
}

} // namespace
} // namespace tavro

// sstp-tavro-install-service run for real against a temporary root, as
// root directly: the files it puts in place with their modes and owners,
// the group and folders systemd's tools make from them, a second run, and
// what it refuses: arguments under pkexec, a root or a folder that another
// user can change. Root only (it refuses to run otherwise).

#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// A small system: root, the desktop user alice (uid 4242) and polkit's
// daemon user (uid 4300).
void makeSystem(const fs::path& root) {
    writeText(root / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\nalice:x:4242:4242::/home/alice:/bin/sh\n"
                                   "polkitd:x:4300:4300::/nonexistent:/usr/sbin/nologin\n");
    writeText(root / "etc/group", "root:x:0:\nalice:x:4242:\npolkitd:x:4300:\n");
    writeText(root / "etc/gshadow", "root:*::\nalice:!::\npolkitd:!::\n");
    writeText(root / "etc/shadow", "root:*:19000:0:99999:7:::\nalice:!:19000:0:99999:7:::\npolkitd:!:19000::::::\n");
    ::chmod((root / "etc/gshadow").c_str(), 0640);
    ::chmod((root / "etc/shadow").c_str(), 0640);
}

// Run by root directly, as the tests do; alice joins the group.
test::ProcessRun installInto(const fs::path& root, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kInstaller, "--root", root.string(), "--member-uid", "4242"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::runProcess(argv);
}

// underReadOnlySystem runs the installer where /etc and /usr are read-only
// (a mount namespace of its own): through pkexec it installs into "/", so
// a case that must be refused can write nothing even if it is not.
test::ProcessRun underReadOnlySystem(std::vector<std::string> arguments, std::vector<std::string> environment) {
    std::vector<std::string> argv = {
        "unshare", "--mount", "--propagation", "private", "sh", "-c",
        "for d in /etc /usr; do mount --bind $d $d && mount -o remount,bind,ro $d || exit 99; done; exec \"$@\"",
        "sh", kInstaller};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::runProcess(argv, environment);
}

class Installer : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the installer runs only as root";
        for (const char* tool : {"systemd-sysusers", "systemd-tmpfiles", "usermod", "unshare"})
            if (!have(tool))
                GTEST_SKIP() << tool << " is not installed";
        makeSystem(root());
    }

    fs::path root() const { return root_.path(); }

    test::ProcessRun install() { return installInto(root()); }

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

bool installedAny(const fs::path& root) {
    for (const Placed& p : kPlaced)
        if (fs::exists(fs::symlink_status(root / p.path)))
            return true;
    return false;
}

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

TEST_F(Installer, LeavesTheServiceOfTheSystemsPackagesToThemAndOnlyLetsTheUserIn) {
    // Where the packages put the installer and the service.
    const fs::path packaged = root() / "usr/libexec/sstp-tavro";
    fs::create_directories(packaged);
    for (const char* program : {kInstaller, kService})
        fs::copy_file(program, packaged / fs::path(program).filename());
    writeText(root() / "usr/lib/sysusers.d/sstp-tavro.conf", readAll(TAVRO_SYSUSERS_FILE));

    const test::ProcessRun run = test::runProcess(
        {(packaged / "sstp-tavro-install-service").string(), "--root", root().string(), "--member-uid", "4242"});
    ASSERT_EQ(run.exitCode, 0) << run.all();
    EXPECT_FALSE(installedAny(root())) << run.out;
    const std::string group = groupLine("sstp-tavro");
    ASSERT_FALSE(group.empty()) << readAll(root() / "etc/group");
    EXPECT_EQ(group.substr(group.rfind(':') + 1), "alice");
    EXPECT_TRUE(contains(run.out, "the one the system's packages installed")) << run.out;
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

TEST_F(Installer, NeverWritesOutsideTheRootNorThroughALink) {
    enum class Target { OutsideAbsolute, OutsideRelative, Inside };
    struct Case {
        const char* name;
        const char* link; // below the root
        Target target;
        const char* says;
    };
    const Case cases[] = {
        {"absolute link of a folder", "etc/systemd", Target::OutsideAbsolute, "leads out of"},
        {"relative link of a folder", "usr/local", Target::OutsideRelative, "leads out of"},
        {"link of the root's etc", "etc/tmpfiles.d", Target::OutsideAbsolute, "leads out of"},
        {"link to a folder inside the root", "etc/tmpfiles.d", Target::Inside, "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        TempDir outside;
        makeSystem(root.path());
        const fs::path link = root.path() / c.link;
        fs::create_directories(link.parent_path());
        const fs::path into = c.target == Target::Inside ? root.path() / "elsewhere" : outside.path();
        fs::create_directories(into);
        const bool absolute = c.target == Target::OutsideAbsolute;
        fs::create_directory_symlink(absolute ? into : fs::relative(into, link.parent_path()), link);

        const test::ProcessRun run = test::runProcess({kInstaller, "--root", root.path().string()});
        EXPECT_EQ(run.exitCode, 1) << run.all();
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_TRUE(fs::is_empty(into)) << "wrote through the link";
        EXPECT_FALSE(installedAny(root.path())) << run.out;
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
        const test::ProcessRun run = test::runProcess({kInstaller, "--root", root().string()});
        EXPECT_TRUE(contains(run.err, "leads out of")) << run.err;
    }
    stop = true;
    renamer.join();
}

// pkexec passes its caller's arguments on to the installer as root.
TEST_F(Installer, TakesNoArgumentThroughPkexec) {
    // What a caller who can write the root would prepare: usermod --prefix
    // writes its backup etc/group- through a link planted there.
    TempDir trap;
    TempDir outside;
    makeSystem(trap.path());
    // Its groups and the service's user are there already, so that
    // systemd-sysusers leaves etc/group- alone.
    const auto append = [&](const char* file, const std::string& text) {
        std::ofstream(trap.path() / file, std::ios::app) << text;
    };
    append("etc/passwd", "sstp-tavro-tunnel:x:998:998::/:/usr/sbin/nologin\n");
    append("etc/group", "sstp-tavro:x:999:\nsstp-tavro-tunnel:x:998:\n");
    append("etc/gshadow", "sstp-tavro:!::\nsstp-tavro-tunnel:!::\n");
    append("etc/shadow", "sstp-tavro-tunnel:!*:19000::::::\n");
    fs::create_symlink(outside.path() / "planted", trap.path() / "etc/group-");
    ASSERT_EQ(::chmod(trap.path().c_str(), 01777), 0);
    ASSERT_EQ(::chown((trap.path() / "etc").c_str(), 65534, 65534), 0);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string pkexecUid;
        int exitCode;
        const char* says;
    };
    const std::string t = trap.path().string();
    const std::vector<Case> cases = {
        {"a root of the caller's", {"--root", t}, "4242", 2, "takes no arguments"},
        {"a root and a member", {"--root", t, "--member-uid", "4242"}, "4242", 2, "takes no arguments"},
        {"a member", {"--member-uid", "4242"}, "4242", 2, "takes no arguments"},
        {"help", {"--help"}, "4242", 2, "takes no arguments"},
        {"an empty argument", {""}, "4242", 2, "takes no arguments"},
        {"a user id that is not one", {}, "12ab", 1, "PKEXEC_UID is not a user id"},
        {"an unknown user", {}, "777", 1, "no user has the id 777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProcessRun run = underReadOnlySystem(c.arguments, {"PKEXEC_UID=" + c.pkexecUid});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(installedAny(trap.path())) << run.out;
        EXPECT_TRUE(fs::is_empty(outside.path())) << "wrote through the caller's link";
    }
}

TEST_F(Installer, RefusesBadArguments) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        int exitCode;
        const char* says;
    };
    const std::string r = root().string();
    const std::vector<Case> cases = {
        {"no root after --root", {kInstaller, "--root"}, 2, "unexpected argument"},
        {"empty root", {kInstaller, "--root", ""}, 2, "unexpected argument"},
        {"two roots", {kInstaller, "--root", r, "--root", r}, 2, "unexpected argument"},
        {"another path", {kInstaller, "--root", r, "--service", "/tmp/x"}, 2, "unexpected argument"},
        {"no member after --member-uid", {kInstaller, "--root", r, "--member-uid"}, 2, "unexpected argument"},
        {"two members", {kInstaller, "--root", r, "--member-uid", "1", "--member-uid", "2"}, 2, "unexpected argument"},
        {"a member that is not a user id", {kInstaller, "--root", r, "--member-uid", "12ab"}, 2,
         "--member-uid takes a user id"},
        {"a root that is not there", {kInstaller, "--root", r + "/missing"}, 1, "missing"},
        {"an unknown member", {kInstaller, "--root", r, "--member-uid", "777"}, 1, "no user has the id 777"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::ProcessRun run = test::runProcess(c.argv);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(installedAny(root())) << run.out;
    }

    const test::ProcessRun unprivileged = test::runProcess({kInstaller, "--root", r}, {}, {}, std::chrono::seconds(60), 65534);
    EXPECT_EQ(unprivileged.exitCode, 1);
    EXPECT_TRUE(contains(unprivileged.err, "must run as root")) << unprivileged.err;
}

// systemd's tools and usermod work in a test root by path, following what
// they find there: a root that anyone but root can change is refused.
TEST_F(Installer, RefusesARootAnotherUserCanChange) {
    struct Case {
        const char* name;
        const char* loose;  // below the top folder: "root" is the root
        mode_t mode;
        uid_t owner;
        const char* says;
    };
    const Case cases[] = {
        {"a sticky root all may write", "root", 01777, 0, "root is writable by others"},
        {"a root of another user", "root", 0755, 65534, "root belongs to uid 65534"},
        {"a root its group may write", "root", 0775, 0, "root is writable by its group"},
        {"a root in a folder all may write", ".", 0777, 0, " is writable by others"},
        {"a root in a folder of another user", ".", 0755, 65534, " belongs to uid 65534"},
        {"a folder of another user in the root", "root/var/lib", 0755, 4242, "root/var/lib belongs to uid 4242"},
        {"a file all may write in the root", "root/etc/passwd", 0666, 0, "root/etc/passwd is writable by others"},
        {"a link of another user in the root", "root/etc/group-", 0777, 4242, "root/etc/group- belongs to uid 4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        const fs::path root = top.path() / "root";
        makeSystem(root);
        fs::create_directories(root / "var/lib");
        fs::create_symlink("group", root / "etc/group-");
        const fs::path loose = c.loose == std::string(".") ? top.path() : top.path() / c.loose;
        ASSERT_EQ(::lchown(loose.c_str(), c.owner, c.owner), 0);
        if (!fs::is_symlink(loose)) {
            ASSERT_EQ(::chmod(loose.c_str(), c.mode), 0);
        }

        const test::ProcessRun run = installInto(root);
        EXPECT_EQ(run.exitCode, 1) << run.all();
        EXPECT_TRUE(contains(run.err, "is not kept by root alone")) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_FALSE(installedAny(root)) << run.out;
        EXPECT_EQ(readAll(root / "etc/group"), "root:x:0:\nalice:x:4242:\npolkitd:x:4300:\n");
    }
}

// Whoever may change a folder the installer writes into, or one above it,
// may swap what it put there after the install.
TEST_F(Installer, RefusesADestinationFolderAnotherUserCanChange) {
    struct Case {
        const char* name;
        const char* folder;
        mode_t mode;
        uid_t owner;
        gid_t group;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"Debian's old /usr/local of the group staff", "usr/local", 02775, 0, 50, 1,
         "is writable by its group (gid 50)"},
        {"the service's folder of another user", "usr/local/libexec/sstp-tavro-tunnel", 0755, 4242, 0, 1,
         "belongs to uid 4242"},
        {"a unit folder all may write", "etc/systemd/system", 0757, 0, 0, 1, "is writable by others"},
        {"a sticky rules folder", "etc/polkit-1/rules.d", 01777, 0, 0, 1, "is writable by others"},
        {"etc of its group", "etc", 0775, 0, 4242, 1, "is writable by its group (gid 4242)"},
        {"a rules folder of another user", "etc/polkit-1/rules.d", 0700, 4242, 0, 1, "belongs to uid 4242"},
        {"the rules folder of polkitd", "etc/polkit-1/rules.d", 0700, 4300, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        makeSystem(root.path());
        const fs::path folder = root.path() / c.folder;
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);

        const test::ProcessRun run = installInto(root.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << run.all();
        if (c.exitCode == 0)
            continue;
        EXPECT_TRUE(contains(run.err, "the folder " + folder.string() + " is not kept by root alone")) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(installedAny(root.path())) << run.out;
        if (fs::path(c.folder) != "etc") {
            EXPECT_TRUE(fs::is_empty(folder)) << "wrote into it";
        }
    }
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

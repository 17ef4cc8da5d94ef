// The DNS configurator against a stand-in systemd-resolved on a private
// D-Bus bus and against stand-in resolvconf scripts. Nothing here reaches
// the machine's system bus or its resolvconf: the system bus address points
// at the test's own daemon and the resolvconf path into a temp directory.

#include "platform/net/DNSConfigurator.h"
#include "platform/net/DNSEntries.h"

#include "CaseName.h"
#include "ResolvedStandIn.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::readText;
using test::TempDir;
namespace fs = std::filesystem;

// Inbox is the caller's queue: the worker posts from its thread, the test
// runs the tasks on its own.
class Inbox : public Scheduler {
public:
    TimePoint now() const override { return Clock::now(); }
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    void post(std::function<void()> task) override {
        {
            // The lock is held only for the push; the inner block ends before notify_one, so the
            // woken thread need not wait for it.
            std::lock_guard lock(lock_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_one();
    }
    // The delay is dropped and the task queued at once. Code that relies on a pause between tasks
    // cannot be tested with this queue.
    void after(Duration, std::function<void()> task) override { post(std::move(task)); }

    // runNext runs the next task, waiting up to `limit` for one.
    bool runNext(std::chrono::seconds limit) {
        std::function<void()> task;
        {
            std::unique_lock lock(lock_);
            // The predicate covers a task that was posted before the wait began as well as
            // spurious wake-ups. False therefore means that the queue stayed empty for the whole
            // limit.
            if (!ready_.wait_for(lock, limit, [&] { return !tasks_.empty(); }))
                return false;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs with the lock released, so a task that posts another one does not block on its own
        // queue.
        task();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
};

// A generous bound on one answer: only a hung configurator gets near it.
constexpr auto answerLimit = 30s;

// The process id keeps test processes running side by side apart. The remainder has at most six
// digits, so the name has at most 11 characters and fits the 15 that Linux allows for an interface
// name.
const std::string linkName = "tvdns" + std::to_string(::getpid() % 1'000'000);
// The index 7 is what the expected calls carry, as in "SetLinkDNS 7". The definition must follow
// linkName, since globals in one file are initialized in their order.
const TunnelLink link{7, linkName};

// The three lists are servers, match domains and search domains. The empty match domain stands for
// every name, which is what makes it a full tunnel.
DNSSettings fullTunnel() { return {{"10.0.0.1", "10.0.0.2"}, {""}, {"corp.example", "lab.example"}}; }

class DNSConfiguratorTest : public testing::Test {
protected:
    // The bus runs before any configurator exists, and its address is in the environment by then.
    // systemd-resolved is not started here, so a test without startResolved() sees a bus on which
    // nobody owns that name.
    void SetUp() override {
        ASSERT_EQ(bus_.start(), "");
        // Read by the worker when it opens the system bus.
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    }

    void TearDown() override {
        // A hung stand-in script the configurator failed to stop.
        for (const char* file : {"script.pid", "sleep.pid"}) {
            // Only the hanging-script test writes these files; in the others there is no pid to
            // read and nothing happens.
            const std::string pid = readText(dir_.path() / file);
            if (!pid.empty() && isRunning(std::stoi(pid)))
                ::kill(std::stoi(pid), SIGKILL);
        }
    }

    void startResolved() { ASSERT_EQ(resolved_.start(bus_.address()), ""); }

    DNSOptions options(DNSOptions::Backend backend = DNSOptions::Backend::automatic,
                       std::chrono::milliseconds callTimeout = 2000ms) {
        // The state directory lies inside the temp directory but is not created here, so the
        // markers' folder comes from the configurator or from the test that needs it.
        return {backend, resolvconf().string(), callTimeout, (dir_.path() / "state").string()};
    }

    fs::path resolvconf() const { return dir_.path() / "resolvconf"; }
    fs::path marker(const std::string& name) const { return dir_.path() / "state" / name; }

    // writeResolvconf puts a stand-in resolvconf in place: `body` runs after
    // the call's arguments and standard input are appended to the log.
    void writeResolvconf(const std::string& body = "") {
        // `cat` reads standard input to its end before `body` runs, so the log holds the full
        // record even for a script that then fails or hangs. Each call appends, and a test sees
        // all calls in their order.
        std::ofstream out(resolvconf());
        out << "#!/bin/sh\n{ echo \"$*\"; cat; } >> '" << (dir_.path() / "resolvconf.log").string() << "'\n"
            << body << "\n";
        // Closed before the script is used: the text has to be flushed, and Linux refuses to
        // execute a file that is still open for writing.
        out.close();
        ::chmod(resolvconf().c_str(), 0755);
    }
    std::string resolvconfLog() const { return readText(dir_.path() / "resolvconf.log"); }

    // apply runs one apply and waits for its answer.
    std::optional<std::string> apply(DNSConfigurator& dns, const TunnelLink& on, const DNSSettings& settings) {
        // Two optionals with different meanings: the outer says whether an answer came, the inner
        // is the notice, where nullopt means that DNS was applied with nothing to report. The
        // shared pointer keeps the slot alive should the answer come after this function has given
        // up waiting.
        auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
        dns.apply(on, settings, inbox_, [answer](std::optional<std::string> notice) { *answer = notice; });
        // The answer runs on the test's thread, inside runNext, so `answer` needs no lock.
        EXPECT_TRUE(inbox_->runNext(answerLimit)) << "apply never answered";
        EXPECT_TRUE(answer->has_value());
        return answer->value_or(std::nullopt);
    }

    static bool isRunning(int pid) {
        // A zombie has ended; only its parent's reaping is missing.
        const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may itself contain some, so the last one is
        // searched for. In "123 (sh) S 1" the state letter is two places after it. For a process
        // that is gone the text is empty, nothing is found and the result is false.
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }

    // The order counts: bus_ is built from dir_'s path, and because members are destroyed in
    // reverse, the bus is gone before its directory.
    TempDir dir_;
    test::PrivateBus bus_{dir_.path()};
    test::ResolvedStandIn resolved_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// --- systemd-resolved

struct ResolvedCase {
    // `calls` is the complete list of D-Bus calls in their order, each with its arguments as text;
    // an empty list means that resolved was not called at all.
    std::string name;
    DNSSettings dns;
    std::vector<std::string> calls;
    std::optional<std::string> notice;
    friend void PrintTo(const ResolvedCase& c, std::ostream* os) { *os << c.name; }
};

class ResolvedApply : public DNSConfiguratorTest, public testing::WithParamInterface<ResolvedCase> {};

TEST_P(ResolvedApply, SetsTheLink) {
    startResolved();
    const auto& row = GetParam();
    auto dns = makeDNSConfigurator(options());
    // Runs first, as the calls are complete only once the answer has come.
    EXPECT_EQ(apply(*dns, link, row.dns), row.notice);
    EXPECT_EQ(resolved_.calls(), row.calls);
}

// How domains are written: a search domain goes as it is, a domain that is only matched gets "~"
// in front, and one in both lists appears once, as a search domain. An empty match domain becomes
// "~." and is what turns the default route on; without it the route is false. Bad entries are left
// out and named in one notice while the rest is applied. If no server remains, nothing is sent,
// since domains without a server would lead nowhere.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedApply,
    testing::Values(
        ResolvedCase{"full_tunnel",
                     {{"10.0.0.1", "10.0.0.2", "10.0.0.1"}, {""}, {"corp.example", "lab.example"}},
                     {"SetLinkDNS 7 10.0.0.1 10.0.0.2", "SetLinkDomains 7 ~. corp.example lab.example",
                      "SetLinkDefaultRoute 7 true"},
                     std::nullopt},
        ResolvedCase{"split_match_and_search",
                     {{"10.0.0.1"}, {"corp.example", "intra.example"}, {"corp.example"}},
                     {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 corp.example ~intra.example",
                      "SetLinkDefaultRoute 7 false"},
                     std::nullopt},
        ResolvedCase{"split_without_domains",
                     {{"10.0.0.1"}, {}, {}},
                     {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7", "SetLinkDefaultRoute 7 false"},
                     std::nullopt},
        // An element of only dots in the profile's domains becomes "": every
        // name goes through the tunnel, as in a full tunnel.
        ResolvedCase{"empty_match_domain_in_split",
                     {{"10.0.0.1"}, {"corp.example", ""}, {"corp.example", ""}},
                     {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~. corp.example", "SetLinkDefaultRoute 7 true"},
                     std::nullopt},
        // IPv6 servers go as AF_INET6 with their 16 bytes, a link-local one
        // too: the link scopes it. Duplicates in another spelling drop out.
        ResolvedCase{"ipv6_servers_beside_ipv4",
                     {{"10.0.0.1", "2001:db8::53", "fe80::1", "2001:DB8:0:0::53"}, {""}, {}},
                     {"SetLinkDNS 7 10.0.0.1 2001:db8::53 fe80::1", "SetLinkDomains 7 ~.",
                      "SetLinkDefaultRoute 7 true"},
                     std::nullopt},
        ResolvedCase{"ipv6_only",
                     {{"2001:db8::53"}, {"corp.example"}, {"corp.example"}},
                     {"SetLinkDNS 7 2001:db8::53", "SetLinkDomains 7 corp.example", "SetLinkDefaultRoute 7 false"},
                     std::nullopt},
        // A zone comes from the link, never from the server; no server
        // listens on the unspecified or a multicast address.
        ResolvedCase{"non_ip_servers_left_out",
                     {{"dns.example", "10.0.0.1", "fe80::1%eth0", "::", "ff02::1"}, {""}, {}},
                     {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 ~.", "SetLinkDefaultRoute 7 true"},
                     "[!] DNS entries left out: server \"dns.example\" (not an IP address), server \"fe80::1%eth0\" "
                     "(not an IP address), server \"::\" (not a unicast address), server \"ff02::1\" (not a "
                     "unicast address)"},
        ResolvedCase{"invalid_domains_left_out_once",
                     {{"10.0.0.1"}, {"corp.example", "bad name", "x..y"}, {"corp.example", "bad name"}},
                     {"SetLinkDNS 7 10.0.0.1", "SetLinkDomains 7 corp.example", "SetLinkDefaultRoute 7 false"},
                     "[!] DNS entries left out: domain \"bad name\" (not a valid name), domain \"x..y\" (not a valid "
                     "name)"},
        ResolvedCase{"no_ip_server",
                     {{"dns.example"}, {""}, {}},
                     {},
                     "[!] DNS not applied: no DNS server is an IP address"}),
    test::CaseName());

TEST_F(DNSConfiguratorTest, RevertDropsTheLinkAndItsMarker) {
    startResolved();
    auto dns = makeDNSConfigurator(options());
    ASSERT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);
    // The marker records the backend and the interface index, which is what a later run needs to
    // clean up after this one.
    EXPECT_EQ(readText(marker(linkName)), "resolved 7\n");
    // revert gives no answer to wait for, hence the reset below before anything is checked.
    dns->revert(link);
    dns.reset(); // finishes the queued revert
    EXPECT_EQ(resolved_.calls().back(), "RevertLink 7");
    EXPECT_FALSE(fs::exists(marker(linkName)));
}

TEST_F(DNSConfiguratorTest, RefusedCallRevertsTheLinkAndTheNextApplyWorks) {
    startResolved();
    // The error is for the second of three calls, so the servers are already set when it comes.
    // The expected list shows that SetLinkDefaultRoute is not tried any more and that the link is
    // reverted instead.
    resolved_.failNext("SetLinkDomains", "org.freedesktop.DBus.Error.InvalidArgs", "Invalid search domain corp.example");
    auto dns = makeDNSConfigurator(options());
    EXPECT_EQ(apply(*dns, link, fullTunnel()),
              "[!] DNS not applied: systemd-resolved: SetLinkDomains: Invalid search domain corp.example");
    // Servers without their domains would take every name: nothing stays.
    EXPECT_EQ(resolved_.calls(), (std::vector<std::string>{"SetLinkDNS 7 10.0.0.1 10.0.0.2",
                                                           "SetLinkDomains 7 ~. corp.example lab.example",
                                                           "RevertLink 7"}));
    EXPECT_FALSE(fs::exists(marker(linkName)));

    // Emptied so that the three calls counted below belong to the second apply alone.
    resolved_.clearCalls();
    EXPECT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);
    EXPECT_EQ(resolved_.calls().size(), 3u);
}

TEST_F(DNSConfiguratorTest, UnansweredCallEndsAfterTheCallTimeout) {
    startResolved();
    resolved_.stallNext("SetLinkDNS");
    auto dns = makeDNSConfigurator(options(DNSOptions::Backend::automatic, 300ms));
    const auto notice = apply(*dns, link, fullTunnel());
    ASSERT_TRUE(notice);
    // rfind with position 0 tests for a prefix. The rest of the text is the wording of the timeout
    // error and is left open.
    EXPECT_EQ(notice->rfind("[!] DNS not applied: systemd-resolved: SetLinkDNS: ", 0), 0u) << *notice;
    // A call that timed out may still have taken effect, so the link is reverted just as after a
    // refusal.
    EXPECT_EQ(resolved_.calls().back(), "RevertLink 7");
    EXPECT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);
}

TEST_F(DNSConfiguratorTest, ReconnectsAfterTheBusRestarts) {
    startResolved();
    auto dns = makeDNSConfigurator(options());
    ASSERT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);

    // No resolvconf was written in this test, so with the bus gone neither backend is left. The
    // automatic choice treats an unreachable bus like a resolved that is not running.
    resolved_.stop();
    bus_.stop();
    EXPECT_EQ(apply(*dns, link, fullTunnel()),
              "[!] DNS not applied: systemd-resolved is not running and resolvconf is not installed");

    ASSERT_EQ(bus_.start(), "");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    startResolved();
    // The next apply uses the same configurator as before: its old connection is dead, and it has
    // to open a new one with the address set just above.
    resolved_.clearCalls();
    EXPECT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);
    EXPECT_EQ(resolved_.calls().size(), 3u);
}

// --- backend choice

struct ChoiceCase {
    // `usedBackend` is checked in both directions: the named backend must have been called and the
    // other must not, and with "" neither may have been.
    std::string name;
    DNSOptions::Backend backend;
    bool resolvedRuns;
    bool resolvconfInstalled;
    std::optional<std::string> notice;
    std::string usedBackend; // "resolved", "resolvconf" or ""
    friend void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }
};

class BackendChoice : public DNSConfiguratorTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(BackendChoice, PicksTheBackend) {
    const auto& row = GetParam();
    // resolvconf is written as a working script, so a row that expects it to stay unused would
    // notice any call to it.
    if (row.resolvedRuns)
        startResolved();
    if (row.resolvconfInstalled)
        writeResolvconf();
    auto dns = makeDNSConfigurator(options(row.backend));
    EXPECT_EQ(apply(*dns, link, fullTunnel()), row.notice);
    EXPECT_EQ(!resolved_.calls().empty(), row.usedBackend == "resolved");
    EXPECT_EQ(!resolvconfLog().empty(), row.usedBackend == "resolvconf");
}

using Backend = DNSOptions::Backend;
// Only the automatic choice falls back. A backend that is named explicitly is used or fails on its
// own: in "resolved_not_running" resolvconf is installed and still not tried.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackendChoice,
    testing::Values(
        ChoiceCase{"automatic_prefers_resolved", Backend::automatic, true, true, std::nullopt, "resolved"},
        ChoiceCase{"automatic_falls_back_to_resolvconf", Backend::automatic, false, true, std::nullopt, "resolvconf"},
        ChoiceCase{"automatic_without_either", Backend::automatic, false, false,
                   "[!] DNS not applied: systemd-resolved is not running and resolvconf is not installed", ""},
        ChoiceCase{"resolvconf_even_with_resolved", Backend::resolvconf, true, true, std::nullopt, "resolvconf"},
        ChoiceCase{"resolvconf_missing", Backend::resolvconf, false, false,
                   "[!] DNS not applied: resolvconf: cannot be run: No such file or directory", ""},
        ChoiceCase{"resolved_not_running", Backend::resolved, false, true,
                   // The bus's answer to a call that must not start resolved.
                   "[!] DNS not applied: systemd-resolved: SetLinkDNS: Name \"org.freedesktop.resolve1\" does not "
                   "exist",
                   ""},
        ChoiceCase{"none", Backend::none, true, true, "[!] DNS not applied: no DNS backend is in use", ""}),
    test::CaseName());

// --- resolvconf

struct ResolvconfCase {
    // "LINK" in the notice-free part `log` stands for the link's name, which is known only at run
    // time because it contains the process id.
    std::string name;
    std::string scriptTail;  // runs after the stand-in logged the call
    DNSSettings dns;
    std::optional<std::string> notice;
    std::string log;
    friend void PrintTo(const ResolvconfCase& c, std::ostream* os) { *os << c.name; }
};

class ResolvconfApply : public DNSConfiguratorTest, public testing::WithParamInterface<ResolvconfCase> {};

TEST_P(ResolvconfApply, WritesTheRecord) {
    const auto& row = GetParam();
    writeResolvconf(row.scriptTail);
    auto dns = makeDNSConfigurator(options(Backend::resolvconf, 300ms));
    EXPECT_EQ(apply(*dns, link, row.dns), row.notice);
    std::string expected = row.log;
    // Searches from the start again after each replacement. That ends because the name put in is
    // lower-case letters and digits and cannot contain "LINK".
    for (auto at = expected.find("LINK"); at != std::string::npos; at = expected.find("LINK"))
        expected.replace(at, 4, linkName);
    EXPECT_EQ(resolvconfLog(), expected);
}

// "-a" adds a record named after the link, with the servers one to a line and the search domains
// on one. Servers are compared as addresses and not as text, so 2001:DB8:0::53 and 2001:db8::53
// yield one line. The line break in a bad domain is shown as "?" in the notice, which keeps the
// notice on one line as well. In the failing row the script's error output is part of the notice,
// and the log shows that the whole record had been handed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvconfApply,
    testing::Values(
        ResolvconfCase{"servers_and_search", "", fullTunnel(), std::nullopt,
                       "-a tun.LINK\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch corp.example lab.example\n"},
        ResolvconfCase{"servers_only", "", {{"10.0.0.1"}, {""}, {}}, std::nullopt, "-a tun.LINK\nnameserver 10.0.0.1\n"},
        // Written as inet_ntop writes them; a link-local server with the
        // link as its zone, the form glibc reads.
        ResolvconfCase{"ipv6_servers", "",
                       {{"10.0.0.1", "2001:DB8:0::53", "fe80::1", "2001:db8::53"}, {""}, {}},
                       std::nullopt,
                       "-a tun.LINK\nnameserver 10.0.0.1\nnameserver 2001:db8::53\nnameserver fe80::1%LINK\n"},
        // A domain must never add a line of its own to the record.
        ResolvconfCase{"line_break_in_domain", "",
                       {{"10.0.0.1"}, {"corp.example"}, {"corp.example", "x\nnameserver 203.0.113.66"}},
                       "[!] DNS entries left out: domain \"x?nameserver 203.0.113.66\" (not a valid name)",
                       "-a tun.LINK\nnameserver 10.0.0.1\nsearch corp.example\n"},
        ResolvconfCase{"fails_with_a_message",
                       "echo 'resolvconf: Error: /etc/resolv.conf must be a symlink' >&2; exit 1", fullTunnel(),
                       "[!] DNS not applied: resolvconf: exited with status 1: resolvconf: Error: /etc/resolv.conf "
                       "must be a symlink",
                       "-a tun.LINK\nnameserver 10.0.0.1\nnameserver 10.0.0.2\nsearch corp.example lab.example\n"}),
    test::CaseName());

TEST_F(DNSConfiguratorTest, HangingResolvconfIsStoppedAfterTheCallTimeout) {
    const auto dir = dir_.path().string();
    // `$$` is the script's own pid and `$!` that of the background sleep. `wait` then keeps the
    // script alive for 30 seconds, far beyond the 300 ms timeout, with a child that has to be
    // stopped along with it.
    writeResolvconf("echo $$ > '" + dir + "/script.pid'; sleep 30 & echo $! > '" + dir + "/sleep.pid'; wait");
    auto dns = makeDNSConfigurator(options(Backend::resolvconf, 300ms));
    EXPECT_EQ(apply(*dns, link, fullTunnel()),
              "[!] DNS not applied: resolvconf: did not finish within 300 ms and was stopped");
    // The script was reaped, and what it started went with it.
    const std::string script = readText(dir_.path() / "script.pid");
    const std::string sleeper = readText(dir_.path() / "sleep.pid");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(sleeper.empty());
    errno = 0;
    // Signal 0 sends nothing and only asks whether the process exists. A zombie still exists, so
    // ESRCH shows that the script was not just killed but also reaped.
    EXPECT_EQ(::kill(std::stoi(script), 0), -1);
    EXPECT_EQ(errno, ESRCH);
    // The sleep is not the configurator's own child, so its end may be seen a little later.
    // Polling allows for that, and isRunning counts a zombie as ended.
    EXPECT_TRUE(test::waitFor([&] { return !isRunning(std::stoi(sleeper)); }, 10s));
}

// A run can end, its queue with it, while its apply still waits for a slow
// backend; the answer must still have a queue to go to.
TEST_F(DNSConfiguratorTest, AnswerOutlivesTheCallersQueue) {
    // Slow enough that the apply is still under way when the test looks at the queue below.
    writeResolvconf("sleep 0.3");
    auto dns = makeDNSConfigurator(options(Backend::resolvconf));
    auto queue = std::make_shared<Inbox>();
    std::weak_ptr<Inbox> watch = queue;
    // Moving the pointer in leaves the configurator with the only strong reference, so `watch`
    // tells exactly how long it holds on. The posted answer is not run; it goes away together with
    // the queue.
    dns->apply(link, fullTunnel(), std::move(queue), [](std::optional<std::string>) {});
    EXPECT_FALSE(watch.expired()) << "the configurator holds the queue while the apply runs";
    dns.reset(); // finishes the queued apply, which posts its answer
    EXPECT_TRUE(watch.expired()) << "and lets it go once the answer is posted";
}

TEST_F(DNSConfiguratorTest, ResolvconfRevertDeletesTheRecordAndTheMarker) {
    writeResolvconf();
    auto dns = makeDNSConfigurator(options(Backend::resolvconf));
    ASSERT_EQ(apply(*dns, link, fullTunnel()), std::nullopt);
    // For resolvconf the marker carries the record's name where the one for resolved has the
    // interface index.
    EXPECT_EQ(readText(marker(linkName)), "resolvconf tun." + linkName + "\n");
    dns->revert(link);
    // Waits for the queued revert; before that the log need not contain the "-d" call yet.
    dns.reset();
    const std::string log = resolvconfLog();
    EXPECT_NE(log.find("-d tun." + linkName + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(marker(linkName)));
}

// --- leftovers of a crashed run

TEST_F(DNSConfiguratorTest, LeftoversOfVanishedLinksAreRemoved) {
    writeResolvconf();
    // Names of interfaces that do not exist, so their markers count as leftovers.
    const std::string gone = "tvgone" + std::to_string(::getpid() % 1'000'000);
    const std::string junk = "tvjunk" + std::to_string(::getpid() % 1'000'000);
    const std::string forgotten = "tvres" + std::to_string(::getpid() % 1'000'000);
    {
        // A run that ends without reverting, as a crash would.
        auto crashed = makeDNSConfigurator(options(Backend::resolvconf));
        // The block's end destroys the configurator without a revert, and the marker and the
        // record stay behind.
        ASSERT_EQ(apply(*crashed, {90, gone}, fullTunnel()), std::nullopt);
        // "lo" exists on the machine, so its marker must be taken for one still in use and left
        // alone.
        ASSERT_EQ(apply(*crashed, {1, "lo"}, fullTunnel()), std::nullopt);
    }
    struct stat st {};
    ASSERT_EQ(::stat(marker(gone).c_str(), &st), 0);
    // Only the owner may read or write the marker, and below only the owner may enter its folder.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(marker(gone).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Two markers written by hand: one that cannot be parsed and one of the resolved backend. For
    // the latter nothing needs undoing, as resolved drops a link's settings when the link goes, so
    // just the file is removed.
    std::ofstream(marker(junk)) << "garbage";
    std::ofstream(marker(forgotten)) << "resolved 91\n";

    auto dns = makeDNSConfigurator(options(Backend::resolvconf));
    auto lines = dns->removeLeftovers();
    // The order in which a folder lists its files is not fixed; sorting makes the comparison with
    // the sorted list below stable.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "dropped the DNS marker of " + forgotten +
                             ": systemd-resolved forgot the settings with the interface",
                         "removed an unreadable DNS marker of " + junk + " (not a marker)",
                         "removed leftover resolvconf record tun." + gone,
                     }));
    const std::string log = resolvconfLog();
    EXPECT_NE(log.find("-d tun." + gone + "\n"), std::string::npos) << log;
    // The "-a" for lo is in the log from before, so the search is for the "-d" call.
    EXPECT_EQ(log.find("-d tun.lo"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(marker(gone)));
    EXPECT_FALSE(fs::exists(marker(junk)));
    EXPECT_FALSE(fs::exists(marker(forgotten)));
    EXPECT_TRUE(fs::exists(marker("lo")));
    // A second look finds nothing to do, though the marker of lo is still there: an interface that
    // exists is passed over without a line.
    EXPECT_EQ(dns->removeLeftovers(), std::vector<std::string>{});
}

TEST_F(DNSConfiguratorTest, LeftoverThatResolvconfRefusesKeepsItsMarker) {
    writeResolvconf("exit 3");
    const std::string gone = "tvgone" + std::to_string(::getpid() % 1'000'000);
    // No apply has run here, so the state folder has to be made by hand.
    fs::create_directories(marker(gone).parent_path());
    std::ofstream(marker(gone)) << "resolvconf tun." << gone << "\n";
    auto dns = makeDNSConfigurator(options(Backend::resolvconf));
    EXPECT_EQ(dns->removeLeftovers(), (std::vector<std::string>{"leftover resolvconf record tun." + gone +
                                                                " not removed: exited with status 3"}));
    // The marker is the only note of the record. Keeping it after a failed removal lets a later
    // run try again.
    EXPECT_TRUE(fs::exists(marker(gone)));
}

// The marker folder names the records a later run deletes: one another
// user owns or can write is not read, so a leftover there is not acted on
// and no marker is written there; applying DNS goes on without one. Its
// mode is left as it was.
TEST_F(DNSConfiguratorTest, AMarkerFolderAnotherUserOwnsOrCanWriteIsNotUsed) {
    struct Case {
        const char* name;
        mode_t mode;
        bool otherOwner; // owned by uid 65534 (root only)
        std::string problem;
    };
    const Case cases[] = {
        {"writable by all", 0777, false, "can be written by other users (mode 0777)"},
        {"writable by its group", 0770, false, "can be written by other users (mode 0770)"},
        {"owned by another user", 0700, true, "belongs to uid 65534, not to the service"},
    };
    writeResolvconf();
    const std::string gone = "tvgone" + std::to_string(::getpid() % 1'000'000);
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0)
            continue; // only root gives a folder away
        // A fresh folder for each row, so that neither the mode nor the files of one row carry
        // over to the next.
        const fs::path folder = dir_.path() / ("markers" + std::to_string(++made));
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        // The leftover goes in while the folder is still the test's own; after the changes below
        // it would be one that a less careful run acts on.
        std::ofstream(folder / gone) << "resolvconf tun." << gone << "\n";
        // Set with chmod because the mode given to mkdir is reduced by the umask, which would take
        // away the very write bits under test.
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        }
        DNSOptions o = options(Backend::resolvconf);
        o.stateDirectory = folder.string();
        auto dns = makeDNSConfigurator(o);

        // One line for the whole folder and nothing about the marker in it, which shows that its
        // contents were not read.
        EXPECT_EQ(dns->removeLeftovers(),
                  std::vector<std::string>{"DNS leftovers not checked: " + folder.string() + " " + c.problem});
        EXPECT_EQ(resolvconfLog().find("-d tun." + gone), std::string::npos) << resolvconfLog();
        EXPECT_TRUE(fs::exists(folder / gone));
        // The apply succeeds without any notice: a missing marker costs only the later clean-up,
        // not the DNS settings.
        EXPECT_EQ(apply(*dns, {1, "lo"}, fullTunnel()), std::nullopt);
        EXPECT_FALSE(fs::exists(folder / "lo")) << "a marker was written";
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The folder is refused as it is, not repaired; the mode after all of this must be the one
        // the row set.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Undoes an apply that has no marker, so the revert cannot depend on one. The configurator
        // finishes it when it is destroyed at the end of the round.
        dns->revert({1, "lo"});
    }
}

// --- names

struct NameCase {
    std::string name;
    std::string value;
    bool valid;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
};

class DomainName : public testing::TestWithParam<NameCase> {};

TEST_P(DomainName, IsValidatedBeforeUse) { EXPECT_EQ(validDomainName(GetParam().value), GetParam().valid); }

// The limits are those of DNS: 63 bytes for a label and 253 for a name. 63 + 63 + 63 + 61 and
// three dots make 253, which is accepted; a last label of 62 makes 254. One dot at the end is
// allowed, but a dot alone is not a name. Backslashes and white space are refused, while
// underscores and UTF-8 bytes pass. The UTF-8 literal is split in two because the "c" that follows
// would otherwise be read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DomainName,
    testing::Values(NameCase{"plain", "corp.example", true}, NameCase{"trailing_dot", "corp.example.", true},
                    NameCase{"single_label", "corp", true}, NameCase{"service_labels", "_ldap._tcp.corp", true},
                    NameCase{"utf8", "b\xc3\xbc" "cher.example", true}, NameCase{"empty", "", false},
                    NameCase{"root", ".", false}, NameCase{"leading_dot", ".corp", false},
                    NameCase{"empty_label", "a..b", false}, NameCase{"space", "bad name", false},
                    NameCase{"line_break", "x\nnameserver 1.2.3.4", false}, NameCase{"tab", "a\tb", false},
                    NameCase{"escape", "a\\.b", false}, NameCase{"label_63", std::string(63, 'a') + ".example", true},
                    NameCase{"label_64", std::string(64, 'a') + ".example", false},
                    NameCase{"name_253", std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                             std::string(63, 'c') + "." + std::string(61, 'd'),
                             true},
                    NameCase{"name_254", std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                             std::string(63, 'c') + "." + std::string(62, 'd'),
                             false}),
    test::CaseName());

} // namespace
} // namespace tavro

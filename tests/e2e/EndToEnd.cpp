#include "EndToEnd.h"

#include "IPv4Checks.h"
#include "LogText.h"
#include "NetnsLab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavro::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* tunnelDevicePrefix = "tavro";

using test::randomHex;

std::vector<std::uint8_t> echoRequest(std::uint16_t id, std::uint16_t seq) {
    std::vector<std::uint8_t> icmp = {8, 0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id & 0xFF), std::uint8_t(seq >> 8),
                                      std::uint8_t(seq & 0xFF)};
    const std::string payload = "sstp-tavro end-to-end echo";
    icmp.insert(icmp.end(), payload.begin(), payload.end());
    const std::uint16_t sum = tavro::test::internetChecksum(icmp);
    icmp[2] = std::uint8_t(sum >> 8);
    icmp[3] = std::uint8_t(sum & 0xFF);
    return icmp;
}

// isReply: a raw ICMP socket hands over the whole IPv4 datagram.
bool isReply(const std::uint8_t* ip, std::size_t size, std::uint32_t from, std::uint16_t id, std::uint16_t seq) {
    if (size < 20 || (ip[0] >> 4) != 4)
        return false;
    const std::size_t header = std::size_t{ip[0] & 0x0Fu} * 4;
    if (size < header + 8 || ip[9] != IPPROTO_ICMP || std::memcmp(ip + 12, &from, 4) != 0)
        return false;
    const std::uint8_t* icmp = ip + header;
    return icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == id && (icmp[6] << 8 | icmp[7]) == seq;
}

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

} // namespace

json ipJson(const std::string& netns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", netns, "-j"});
    const ProcessRun r = runProcess(args, {}, {}, 10s);
    if (r.exitCode != 0)
        return nullptr;
    if (r.out.find_first_not_of(" \n") == std::string::npos)
        return json::array();
    return json::parse(r.out, nullptr, false);
}

bool ipCommand(const std::string& netns, std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", netns});
    return runProcess(args, {}, {}, 10s).exitCode == 0;
}

std::string redacted(std::string text, const std::string& secret) {
    if (secret.empty())
        return text;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
}

// --- TestServer

TestServer::TestServer() {
    const std::string pid = std::to_string(::getpid());
    netns_ = "tavro-e2e-" + pid + "-srv";
    std::string dir = "/tmp/tavro-e2e-" + pid + "-XXXXXX";
    if (!::mkdtemp(dir.data()))
        throw std::runtime_error("mkdtemp failed");
    workDir_ = dir;
    password_ = "E2e-" + randomHex(12);
}

TestServer::~TestServer() {
    if (started_)
        harness({"stop"});
    std::error_code ignored;
    fs::remove_all(workDir_, ignored);
}

ProcessRun TestServer::harness(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> argv{TAVRO_SSTP_TEST_SERVER};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessRun r = runProcess(argv,
                              {"SSTP_NETNS=" + netns_, "SSTP_WORKDIR=" + workDir_, "SSTP_USER=" + user_,
                               "SSTP_PASS=" + password_, std::string("SSTP_CERT_IPS=") + address},
                              {}, limit);
    // The harness prints no secrets; this holds even if it ever did.
    r.out = redacted(std::move(r.out), password_);
    r.err = redacted(std::move(r.err), password_);
    return r;
}

bool TestServer::start(std::string& reason) {
    started_ = true;
    const ProcessRun r = harness({"start"});
    if (r.exitCode != 0) {
        reason = "sstp-test-server start failed (exit " + std::to_string(r.exitCode) + "): " + r.all();
        return false;
    }
    if (!ipCommand(netns_, {"addr", "add", std::string(address) + "/32", "dev", "lo"})) {
        reason = std::string("cannot put ") + address + " on the server's loopback";
        return false;
    }
    return true;
}

ProcessRun TestServer::restartServer(bool kill) {
    return kill ? harness({"restart-server", "--kill"}) : harness({"restart-server"});
}

ProcessRun TestServer::disconnectSessions() { return harness({"disconnect-sessions"}); }

int TestServer::logCount(const std::string& text) {
    // One count per log file (one file a day).
    const ProcessRun r = harness({"log-grep", "-c", "-F", "--", text}, 20s);
    std::istringstream lines(r.out);
    int total = 0;
    for (std::string line; std::getline(lines, line);)
        total += std::atoi(line.c_str());
    return total;
}

// --- ClientNetwork

ClientNetwork::ClientNetwork(std::string serverNetns) : serverNetns_(std::move(serverNetns)) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    netns_ = "tavro-e2e-" + std::to_string(::getpid()) + "-c" + std::to_string(n);
    peer_ = "e2e" + std::to_string(n);
    runProcess({"ip", "netns", "del", netns_}, {}, {}, 10s); // a stale one of an earlier process
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", netns_},
        {"ip", "-n", netns_, "link", "set", "lo", "up"},
        {"ip", "-n", netns_, "link", "add", "veth0", "type", "veth", "peer", "name", peer_, "netns", serverNetns_},
        {"ip", "-n", netns_, "addr", "add", "192.0.2.2/24", "dev", "veth0"},
        {"ip", "-n", serverNetns_, "addr", "add", std::string(TestServer::gateway) + "/24", "dev", peer_},
        {"ip", "-n", netns_, "link", "set", "veth0", "up"},
        {"ip", "-n", serverNetns_, "link", "set", peer_, "up"},
        {"ip", "-n", netns_, "route", "add", "default", "via", TestServer::gateway},
        // nodad: the addresses are usable at once, not tentative.
        {"ip", "-n", netns_, "addr", "add", "2001:db8:2::2/64", "dev", "veth0", "nodad"},
        {"ip", "-n", serverNetns_, "addr", "add", std::string(ipv6Gateway) + "/64", "dev", peer_, "nodad"},
        {"ip", "-n", serverNetns_, "addr", "add", std::string(outsideIPv6Host) + "/128", "dev", peer_, "nodad"},
        {"ip", "-n", netns_, "-6", "route", "add", "default", "via", ipv6Gateway},
    };
    for (const auto& step : steps) {
        const ProcessRun r = runProcess(step, {}, {}, 10s);
        if (r.exitCode != 0) {
            remove();
            std::string line;
            for (const auto& word : step)
                line += (line.empty() ? "" : " ") + word;
            throw std::runtime_error("client network: " + line + " failed: " + r.err);
        }
    }
}

ClientNetwork::~ClientNetwork() { remove(); }

void ClientNetwork::remove() {
    runProcess({"ip", "netns", "del", netns_}, {}, {}, 10s);
    // The kernel tears a deleted namespace down in the background; the
    // peer goes with it.
    waitUntil([&] { return !ipCommand(serverNetns_, {"link", "show", "dev", peer_}); }, 10s);
}

bool ClientNetwork::removeDefaultRoute() { return ipCommand(netns_, {"route", "del", "default"}); }

bool ClientNetwork::restoreDefaultRoute() {
    return ipCommand(netns_, {"route", "add", "default", "via", TestServer::gateway});
}

std::vector<std::string> ClientNetwork::routesOfOurs() {
    return tavro::test::routesOfOurs(ipJson(netns_, {"route", "show", "table", "all"}));
}

std::vector<std::string> ClientNetwork::tunnelDevices() {
    const json links = ipJson(netns_, {"link", "show"});
    if (!links.is_array())
        return {"cannot read the links"};
    std::vector<std::string> out;
    for (const auto& l : links) {
        const std::string name = l.value("ifname", std::string());
        if (name.rfind(tunnelDevicePrefix, 0) == 0)
            out.push_back(name);
    }
    return out;
}

std::vector<std::string> ClientNetwork::addressesOf(const std::string& device) {
    const json links = ipJson(netns_, {"-4", "addr", "show", "dev", device});
    std::vector<std::string> out;
    if (!links.is_array())
        return out;
    for (const auto& l : links)
        for (const auto& a : l.value("addr_info", json::array()))
            out.push_back(a.value("local", std::string()) + "/" + std::to_string(a.value("prefixlen", -1)));
    return out;
}

std::string ClientNetwork::deviceFor(const std::string& destination) {
    const json route = ipJson(netns_, {"route", "get", destination});
    if (!route.is_array() || route.empty())
        return {};
    return route[0].value("dev", std::string());
}

int connectError(const std::string& netns, const std::string& ipv6Address) {
    test::NetnsLab::Inside inside(netns);
    if (!inside.entered())
        return ENOENT;
    return test::connectError(ipv6Address);
}

// --- ping

bool ping(const std::string& netns, const std::string& address, std::string& reason, int tries,
          std::chrono::milliseconds wait) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
        reason = "not an IPv4 address: " + address;
        return false;
    }
    int fd = -1;
    {
        // The socket belongs to the namespace it is made in.
        test::NetnsLab::Inside inside(netns);
        if (!inside.entered()) {
            reason = "cannot enter the network namespace " + netns;
            return false;
        }
        fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    if (fd < 0) {
        reason = std::string("raw ICMP socket: ") + std::strerror(errno);
        return false;
    }
    static std::atomic<std::uint16_t> nextSeq{1};
    const auto id = static_cast<std::uint16_t>(::getpid() & 0xFFFF);
    reason = "no echo reply from " + address;
    bool answered = false;
    for (int attempt = 0; attempt < tries && !answered; ++attempt) {
        const std::uint16_t seq = nextSeq++;
        const std::vector<std::uint8_t> request = echoRequest(id, seq);
        if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            reason = "sending the echo request to " + address + ": " + std::strerror(errno);
            break;
        }
        const auto deadline = Clock::now() + wait;
        while (!answered) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            std::uint8_t buffer[2048];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0)
                answered = isReply(buffer, static_cast<std::size_t>(n), to.sin_addr.s_addr, id, seq);
        }
    }
    ::close(fd);
    if (answered)
        reason.clear();
    return answered;
}

} // namespace tavro::e2e

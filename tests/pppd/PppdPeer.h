#pragma once

// The pppd peer of the tests: pppd inside User-Mode Linux (uml-pppd), booted
// once per test binary, its serial line the slave side of a pty whose
// master this process holds; and the SSTP relay (tavro-pppd-relay), one
// process per test, which takes that master, listens in a network
// namespace the test made and starts a pppd for each call. Root only.
// Every process started here ends by its PID in the destructor of the
// object that started it, also after a failed assertion.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

class PppdPeer {
public:
    // `dir` is the test's work directory: UML's files go there, and it is
    // the one place inside UML that is writable (pppd's logs).
    explicit PppdPeer(std::filesystem::path dir);
    ~PppdPeer();
    PppdPeer(const PppdPeer&) = delete;
    PppdPeer& operator=(const PppdPeer&) = delete;

    // boot starts UML with the secret of `user` for the server name
    // `serverName`, and waits until its init serves the serial line. The
    // reason of a failure holds UML's console output.
    bool boot(const std::string& user, const std::string& serverName, const std::string& password,
              std::string& reason);

    int line() const { return master_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::string console() const;

private:
    std::filesystem::path dir_;
    int master_ = -1;
    pid_t pid_ = -1;
};

struct RelayOptions {
    std::uint8_t hashBitmask = 0x02;      // SHA-256 only
    std::vector<std::string> pppdOptions; // one pppd started with these for each call
    int echoInterval = 0;                 // seconds; 0: the relay sends no Echo Request
};

class RelayProcess {
public:
    // The relay's log of the call goes to `dir`/`name`.relay.log, its
    // standard error to `name`.relay.stderr.
    RelayProcess(std::filesystem::path dir, std::string name);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    // start runs the relay inside `netns`, listening on `address`:443 with
    // the certificate and key given, the peer's serial line on its file
    // descriptor 3 and `password` on its standard input, and waits until it
    // reports the line ready.
    bool start(const PppdPeer& peer, const std::string& netns, const std::string& address,
               const std::string& certFile, const std::string& keyFile, const std::string& password,
               const RelayOptions& options, std::string& reason);

    // stop asks the relay to end (it ends pppd first) and waits; the relay
    // is killed if it outlives the bound. Its exit code, or nothing when
    // it was killed or did not run.
    std::optional<int> stop();

    std::vector<std::string> logLines() const;
    std::string stderrText() const;

private:
    std::filesystem::path logFile_, stderrFile_;
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// readLines is a text file's lines; none when it does not exist.
std::vector<std::string> readLines(const std::filesystem::path& file);

} // namespace tavro::test

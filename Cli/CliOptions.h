#pragma once

// The command line of sstp-tavro as plain data, and the pure pieces the
// program is made of: parsing the arguments, building and merging the
// provider dictionary, formatting a status record. Nothing here talks to
// the service, reads a terminal or prints; errors come back as Failure
// texts for the caller to print.

#include "Engine/Bytes.h"
#include "Shared/AppGroup.h"
#include "Shared/Result.h"
#include "platform/control/ControlSocket.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavro::cli {

// Exit codes of the program.
enum ExitCode : int {
    exitOk = 0,
    exitFailed = 1,      // the operation failed, or the tunnel run failed
    exitUsage = 2,       // bad command line
    exitUnreachable = 3, // service not running, or permission denied
};

inline constexpr const char* defaultSocket = defaultControlSocketPath;

// ProxyAddress is an HTTP proxy as the command line names it. A password
// comes only from an environment URL; it is a secret like any other.
struct ProxyAddress {
    std::string host;
    int port = 0;
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// ProfileOptions are the options of add and edit; absent ones leave the
// dictionary as it is.
struct ProfileOptions {
    std::optional<std::string> server;
    std::optional<int> port;
    std::optional<std::string> user;
    std::optional<std::vector<std::string>> routes;
    std::optional<std::vector<std::string>> dnsDomains;
    std::optional<std::string> caFile;
    std::optional<bool> insecure;
    std::optional<int> mtu;
    std::optional<int> holdTime;
    std::optional<bool> autoReconnect;
    std::optional<bool> blockOutside;
    std::optional<bool> allowLocalNetworks;
    std::optional<std::string> fromFile;
    bool passwordStdin = false;
    bool passwordPrompt = false; // edit: ask for a new password
    // --proxy HOST:PORT; --proxy env sets proxyFromEnvironment instead
    std::optional<ProxyAddress> proxy;
    bool proxyFromEnvironment = false;
    bool noProxy = false;
    std::optional<std::string> proxyUser;
    // The proxy password from standard input: the line after the VPN
    // password's when --password-stdin is given too, else the first.
    bool proxyPasswordStdin = false;
};

struct Command {
    std::string verb;   // list, add, edit, remove, up, down, status, log; empty with --help alone
    std::string target; // NAME: a description or a configuration id
    ProfileOptions profile;
    std::string socket = defaultSocket;
    bool help = false;
    bool noWait = false;
    bool json = false;
    bool follow = false;
};

// parseArguments reads argv without the program name. A failure is a usage
// error (exit code 2) whose reason names the bad option or value.
Result<Command> parseArguments(const std::vector<std::string>& args);

// helpText is the help of the program (empty verb) or of one command.
std::string helpText(const std::string& verb);

// applyProfileOptions writes the given options into `dictionary` (an object
// or null), with the provider's types: port, mtu, holdtime integers; routes
// and dnsDomains arrays of text; caCerts byte strings. Keys not given stay.
// A proxy replaces the old one with its credentials (proxyHost, proxyPort,
// proxyUser; proxyPassword only when it comes with the address); --no-proxy
// removes all four keys. The proxy password of a prompt or standard input
// is the caller's to add.
nlohmann::json applyProfileOptions(nlohmann::json dictionary, const ProfileOptions& options,
                                   const std::optional<std::vector<Bytes>>& caCerts);

// proxyFromURL reads an https_proxy value: [http://][user[:password]@]host[:port][/],
// user and password percent-decoded, port 1080 when absent (as curl has
// it). `origin` names the variable in the reasons, which never repeat the
// value: it may hold a password.
Result<ProxyAddress> proxyFromURL(const std::string& url, const std::string& origin);

// proxyFromEnvironment takes https_proxy, else HTTPS_PROXY, through
// `lookup` (getenv's shape); a failure when neither is set.
Result<ProxyAddress> proxyFromEnvironment(const std::function<const char*(const char*)>& lookup);

// certificatesFromPEM reads every certificate of a PEM file as DER bytes;
// a file that cannot be read or holds none is refused with its path.
Result<std::vector<Bytes>> certificatesFromPEM(const std::string& path);

// dictionaryFromJSONText reads a provider dictionary from JSON text: an
// object whose values are text, integers, Booleans or arrays of these.
// `origin` names the source in the reasons.
Result<nlohmann::json> dictionaryFromJSONText(const std::string& text, const std::string& origin);

// Status words and formatting.
std::string statusWord(int status);
std::string formatDuration(double seconds);           // "3:05:09"
std::string formatBytes(double bytes);                // "512 B", "1.5 KiB", "2.0 MiB"
std::string formatStatus(const TunnelStatus& status, double now); // several lines
// blockingText says what a provider dictionary's "blockOutside" and
// "allowLocalNetworks" make of traffic outside the tunnel: "off", "on",
// "on, local networks allowed".
std::string blockingText(const nlohmann::json& dictionary);

// newLogLines answers the lines of `current` not yet in `seen`; the log
// may have dropped its oldest lines between the two.
std::vector<std::string> newLogLines(const std::vector<std::string>& seen, const std::vector<std::string>& current);

} // namespace tavro::cli

#include "Cli/CliOptions.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Tunnel/HTTPProxy.h"
#include "Tunnel/NetworkPlan.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace tavro::cli {
namespace {

using json = nlohmann::json;

Failure usage(std::string text) { return Failure{std::move(text)}; }

// integerIn reads a whole decimal number within [low, high].
Result<int> integerIn(const std::string& option, const std::string& text, long low, long high) {
    long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return usage(option + ": " + text + " is not a number");
    if (value < low || value > high)
        return usage(option + ": " + text + " is not between " + std::to_string(low) + " and " + std::to_string(high));
    return static_cast<int>(value);
}

bool isIPv4Network(const std::string& text) {
    const auto slash = text.find('/');
    if (!parseIPv4(text.substr(0, slash)))
        return false;
    if (slash == std::string::npos)
        return true;
    const std::string bits = text.substr(slash + 1);
    int n = 0;
    const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    return !bits.empty() && ec == std::errc() && ptr == bits.data() + bits.size() && n >= 0 && n <= 32;
}

// readServer reads HOST or HOST:PORT (an IPv6 literal in brackets).
Result<Done> readServer(const std::string& text, ProfileOptions& into) {
    std::string host = text;
    std::optional<std::string> port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return usage("--server: " + text + " has no closing ]");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return usage("--server: " + text + " is not HOST[:PORT]");
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty())
        return usage("--server: " + text + " has no host");
    into.server = host;
    if (port) {
        auto n = integerIn("--server port", *port, 1, 65535);
        if (!n)
            return n.failure();
        into.port = *n;
    }
    return Done{};
}

// splitHostPort reads HOST:PORT or [IPv6]:PORT; the port may be absent
// only when `defaultPort` is given.
std::optional<std::pair<std::string, int>> splitHostPort(const std::string& text, std::optional<int> defaultPort) {
    std::string host = text;
    std::optional<std::string> port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        host = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            port = text.substr(close + 2);
        }
    } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        if (text.find(':') != colon)
            return std::nullopt; // an IPv6 address without brackets
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || !isHostText(host))
        return std::nullopt;
    if (!port) {
        if (!defaultPort)
            return std::nullopt;
        return std::pair{host, *defaultPort};
    }
    int n = 0;
    const auto [ptr, ec] = std::from_chars(port->data(), port->data() + port->size(), n);
    if (port->empty() || ec != std::errc() || ptr != port->data() + port->size() || n < 1 || n > 65535)
        return std::nullopt;
    return std::pair{host, n};
}

// percentDecoded undoes %XX escapes; nothing for a broken escape.
std::optional<std::string> percentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
        if (ec != std::errc() || ptr != text.data() + i + 3)
            return std::nullopt;
        out.push_back(static_cast<char>(value));
        i += 2;
    }
    return out;
}

struct OptionRule {
    bool takesValue;
    std::vector<std::string> verbs; // the commands accepting the option
};

const std::map<std::string, OptionRule>& optionRules() {
    static const std::vector<std::string> profile{"add", "edit"};
    static const std::map<std::string, OptionRule> rules{
        {"--server", {true, profile}},       {"--user", {true, profile}},        {"--route", {true, profile}},
        {"--dns-domain", {true, profile}},   {"--ca", {true, profile}},          {"--insecure", {false, profile}},
        {"--mtu", {true, profile}},          {"--hold-time", {true, profile}},   {"--no-reconnect", {false, profile}},
        {"--from", {true, profile}},         {"--password-stdin", {false, profile}},
        {"--reconnect", {false, {"edit"}}},  {"--secure", {false, {"edit"}}},    {"--password-prompt", {false, {"edit"}}},
        {"--proxy", {true, profile}},        {"--proxy-user", {true, profile}},  {"--no-proxy", {false, profile}},
        {"--proxy-password-stdin", {false, profile}},
        {"--block-outside", {false, profile}}, {"--no-block-outside", {false, profile}},
        {"--allow-local-networks", {false, profile}}, {"--no-allow-local-networks", {false, profile}},
        {"--no-wait", {false, {"up"}}},      {"--json", {false, {"status"}}},    {"--follow", {false, {"log"}}},
    };
    return rules;
}

const std::vector<std::string> verbs{"list", "add", "edit", "remove", "up", "down", "status", "log"};

bool needsTarget(const std::string& verb) { return verb != "list" && verb != "status"; }

Result<Done> applyOption(const std::string& option, const std::string& value, Command& c) {
    ProfileOptions& p = c.profile;
    if (option == "--server")
        return readServer(value, p);
    if (option == "--user") {
        if (value.empty())
            return usage("--user: the user name is empty");
        p.user = value;
    } else if (option == "--route") {
        if (!isIPv4Network(value))
            return usage("--route: " + value + " is not an IPv4 network (a.b.c.d/n)");
        if (!p.routes)
            p.routes.emplace();
        p.routes->push_back(value);
    } else if (option == "--dns-domain") {
        if (value.empty())
            return usage("--dns-domain: the domain is empty");
        if (!p.dnsDomains)
            p.dnsDomains.emplace();
        p.dnsDomains->push_back(value);
    } else if (option == "--ca") {
        p.caFile = value;
    } else if (option == "--from") {
        p.fromFile = value;
    } else if (option == "--mtu") {
        auto n = integerIn(option, value, 68, 4087);
        if (!n)
            return n.failure();
        p.mtu = *n;
    } else if (option == "--hold-time") {
        auto n = integerIn(option, value, 0, 86400);
        if (!n)
            return n.failure();
        p.holdTime = *n;
    } else if (option == "--insecure") {
        p.insecure = true;
    } else if (option == "--secure") {
        p.insecure = false;
    } else if (option == "--no-reconnect") {
        p.autoReconnect = false;
    } else if (option == "--reconnect") {
        p.autoReconnect = true;
    } else if (option == "--block-outside" || option == "--no-block-outside") {
        p.blockOutside = option == "--block-outside";
    } else if (option == "--allow-local-networks" || option == "--no-allow-local-networks") {
        p.allowLocalNetworks = option == "--allow-local-networks";
    } else if (option == "--password-stdin") {
        p.passwordStdin = true;
    } else if (option == "--proxy") {
        if (value == "env") {
            p.proxyFromEnvironment = true;
            return Done{};
        }
        // Never repeated: a URL here may carry a password.
        if (value.find('@') != std::string::npos || value.find("://") != std::string::npos)
            return usage("--proxy takes HOST:PORT (or env); the proxy user goes in --proxy-user, its password is "
                         "asked for or read with --proxy-password-stdin");
        auto hostPort = splitHostPort(value, std::nullopt);
        if (!hostPort)
            return usage("--proxy: " + value + " is not HOST:PORT (a port of 1 to 65535)");
        p.proxy = ProxyAddress{hostPort->first, hostPort->second, std::nullopt, std::nullopt};
    } else if (option == "--proxy-user") {
        if (value.empty() || !isCredentialText(value, true))
            return usage("--proxy-user: the user name is empty or holds a \":\" or a control character");
        p.proxyUser = value;
    } else if (option == "--no-proxy") {
        p.noProxy = true;
    } else if (option == "--proxy-password-stdin") {
        p.proxyPasswordStdin = true;
    } else if (option == "--password-prompt") {
        p.passwordPrompt = true;
    } else if (option == "--no-wait") {
        c.noWait = true;
    } else if (option == "--json") {
        c.json = true;
    } else if (option == "--follow") {
        c.follow = true;
    }
    return Done{};
}

} // namespace

Result<Command> parseArguments(const std::vector<std::string>& args) {
    Command c;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        if (arg == "--help" || arg == "-h") {
            c.help = true;
            continue;
        }
        if (arg == "--proxy-password")
            return usage("--proxy-password: the proxy password is never taken from the command line; use "
                         "--proxy-password-stdin or the prompt");
        if (arg == "--password")
            return usage("--password: the password is never taken from the command line; use --password-stdin "
                         "or the prompt");
        if (arg == "--socket") {
            if (!inlineValue && i + 1 >= args.size())
                return usage("--socket needs a value");
            c.socket = inlineValue ? *inlineValue : args[++i];
            if (c.socket.empty())
                return usage("--socket: the path is empty");
            continue;
        }
        if (arg.size() > 1 && arg.front() == '-') {
            const auto& rules = optionRules();
            const auto it = rules.find(arg);
            if (it == rules.end())
                return usage("unknown option " + arg);
            if (c.verb.empty())
                return usage(arg + " comes after a command");
            const OptionRule& rule = it->second;
            bool accepted = false;
            for (const auto& v : rule.verbs)
                accepted = accepted || v == c.verb;
            if (!accepted)
                return usage(arg + " is not an option of " + c.verb);
            std::string value;
            if (rule.takesValue) {
                if (inlineValue)
                    value = *inlineValue;
                else if (i + 1 < args.size())
                    value = args[++i];
                else
                    return usage(arg + " needs a value");
            } else if (inlineValue) {
                return usage(arg + " takes no value");
            }
            auto applied = applyOption(arg, value, c);
            if (!applied)
                return applied.failure();
            continue;
        }
        if (c.verb.empty()) {
            bool known = false;
            for (const auto& v : verbs)
                known = known || v == arg;
            if (!known)
                return usage("unknown command " + arg);
            c.verb = arg;
        } else {
            positional.push_back(arg);
        }
    }
    if (c.help)
        return c;
    if (c.verb.empty())
        return usage("no command given (try --help)");
    const std::size_t allowed = c.verb == "list" ? 0 : 1;
    if (positional.size() > allowed)
        return usage("unexpected argument " + positional[allowed]);
    if (!positional.empty())
        c.target = positional.front();
    if (needsTarget(c.verb) && c.target.empty())
        return usage(c.verb + " needs a configuration NAME");
    if (c.verb == "add" && !c.profile.fromFile) {
        if (!c.profile.server)
            return usage("add needs --server HOST[:PORT] or --from FILE.json");
        if (!c.profile.user)
            return usage("add needs --user USER or --from FILE.json");
    }
    if (c.profile.passwordStdin && c.profile.passwordPrompt)
        return usage("--password-stdin and --password-prompt exclude each other");
    const ProfileOptions& p = c.profile;
    if (p.noProxy && (p.proxy || p.proxyFromEnvironment || p.proxyUser || p.proxyPasswordStdin))
        return usage("--no-proxy excludes the other proxy options");
    if (p.proxy && p.proxyFromEnvironment)
        return usage("--proxy is given twice");
    if (c.verb == "add" && (p.proxyUser || p.proxyPasswordStdin) && !p.proxy && !p.proxyFromEnvironment)
        return usage("--proxy-user and --proxy-password-stdin need --proxy HOST:PORT or --proxy env");
    return c;
}

std::string helpText(const std::string& verb) {
    static const std::string profile =
        "  --server HOST[:PORT]   the SSTP server (port 443 unless given)\n"
        "  --user USER            the user name\n"
        "  --route CIDR           a network to send through the tunnel (repeatable;\n"
        "                         none: everything)\n"
        "  --dns-domain D         a DNS domain resolved through the tunnel (repeatable)\n"
        "  --ca FILE.pem          trust only the CA certificates in this file\n"
        "  --insecure             skip the server certificate check\n"
        "  --mtu N                the tunnel MTU, 68 to 4087 (1400 unless given)\n"
        "  --hold-time S          least seconds between two connection attempts\n"
        "  --no-reconnect         do not reconnect after a tunnel that was up failed\n"
        "  --block-outside        while the tunnel runs, reconnects included, let\n"
        "                         nothing out beside it but the connection to the\n"
        "                         server (or the proxy)\n"
        "  --no-block-outside     let traffic outside the tunnel out again (the default)\n"
        "  --allow-local-networks with --block-outside, keep the local networks open\n"
        "                         (10/8, 172.16/12, 192.168/16, link-local, fc00::/7)\n"
        "  --no-allow-local-networks\n"
        "                         block the local networks too (the default)\n"
        "  --from FILE.json       take the provider dictionary from a JSON object\n"
        "  --password-stdin       read the password from standard input, not a prompt\n"
        "  --proxy HOST:PORT      reach the server through this HTTP proxy (CONNECT);\n"
        "                         it replaces the proxy before, with its user\n"
        "  --proxy env            the proxy of https_proxy (or HTTPS_PROXY):\n"
        "                         http://[USER[:PASSWORD]@]HOST[:PORT] (port 1080\n"
        "                         unless given)\n"
        "  --proxy-user USER      the proxy's user name (Basic authentication); its\n"
        "                         password is asked for without echo\n"
        "  --proxy-password-stdin read the proxy password from standard input: the\n"
        "                         line after the password with --password-stdin,\n"
        "                         else the first line\n"
        "  --no-proxy             connect to the server directly\n";
    if (verb == "list")
        return "usage: sstp-tavro list [--socket PATH]\n\nLists the saved configurations: name, id, server, status.\n";
    if (verb == "add")
        return "usage: sstp-tavro add NAME --server HOST[:PORT] --user USER [options]\n"
               "       sstp-tavro add NAME --from FILE.json [--password-stdin]\n\n"
               "Saves a new configuration under a name not yet taken. The password is\n"
               "asked for without echo on the terminal.\n\n" +
               profile;
    if (verb == "edit")
        return "usage: sstp-tavro edit NAME [options]\n\nChanges only the options given.\n\n" + profile +
               "  --secure               check the server certificate again\n"
               "  --reconnect            reconnect after failures again\n"
               "  --password-prompt      ask for a new password\n";
    if (verb == "remove")
        return "usage: sstp-tavro remove NAME\n\nStops the tunnel if it runs and deletes the configuration.\n";
    if (verb == "up")
        return "usage: sstp-tavro up NAME [--no-wait]\n\n"
               "Starts the tunnel and prints its connection log until it is connected\n"
               "(exit 0) or the run failed (exit 1). --no-wait returns once started.\n";
    if (verb == "down")
        return "usage: sstp-tavro down NAME\n\nStops the tunnel.\n";
    if (verb == "status")
        return "usage: sstp-tavro status [NAME] [--json]\n\n"
               "Without NAME one line per configuration; with NAME the tunnel's state,\n"
               "address, DNS, interface, uptime, bytes and rates. --json prints the raw\n"
               "status record.\n";
    if (verb == "log")
        return "usage: sstp-tavro log NAME [--follow]\n\n"
               "Prints the running tunnel's connection log; --follow keeps printing new\n"
               "lines until the run ends.\n";
    return "usage: sstp-tavro [--socket PATH] COMMAND [options]\n\n"
           "Commands:\n"
           "  list                   the saved configurations\n"
           "  add NAME ...           save a new configuration\n"
           "  edit NAME ...          change a configuration\n"
           "  remove NAME            delete a configuration\n"
           "  up NAME [--no-wait]    start a tunnel and follow it until connected\n"
           "  down NAME              stop a tunnel\n"
           "  status [NAME] [--json] tunnel status\n"
           "  log NAME [--follow]    the connection log\n\n"
           "NAME is a configuration's name or its id. `sstp-tavro COMMAND --help`\n"
           "describes one command. --socket PATH talks to the service at PATH\n"
           "(default " +
           std::string(defaultSocket) +
           ").\n\n"
           "Exit codes: 0 ok, 1 the operation or the tunnel run failed, 2 usage error,\n"
           "3 service not reachable or permission denied.\n";
}

nlohmann::json applyProfileOptions(json dictionary, const ProfileOptions& o,
                                   const std::optional<std::vector<Bytes>>& caCerts) {
    if (!dictionary.is_object())
        dictionary = json::object();
    if (o.server)
        dictionary["server"] = *o.server;
    if (o.port)
        dictionary["port"] = *o.port;
    if (o.user)
        dictionary["username"] = *o.user;
    if (o.routes)
        dictionary["routes"] = *o.routes;
    if (o.dnsDomains)
        dictionary["dnsDomains"] = *o.dnsDomains;
    if (caCerts) {
        json list = json::array();
        for (const auto& der : *caCerts)
            list.push_back(json::binary(der));
        dictionary["caCerts"] = std::move(list);
    }
    if (o.insecure)
        dictionary["insecureTLS"] = *o.insecure;
    if (o.mtu)
        dictionary["mtu"] = *o.mtu;
    if (o.holdTime)
        dictionary["holdtime"] = *o.holdTime;
    if (o.autoReconnect)
        dictionary["autoReconnect"] = *o.autoReconnect;
    if (o.noProxy || o.proxy)
        for (const char* key : {"proxyHost", "proxyPort", "proxyUser", "proxyPassword"})
            dictionary.erase(key);
    if (o.proxy) {
        dictionary["proxyHost"] = o.proxy->host;
        dictionary["proxyPort"] = o.proxy->port;
        if (o.proxy->user)
            dictionary["proxyUser"] = *o.proxy->user;
        if (o.proxy->password)
            dictionary["proxyPassword"] = *o.proxy->password;
    }
    if (o.proxyUser)
        dictionary["proxyUser"] = *o.proxyUser;
    if (o.blockOutside)
        dictionary["blockOutside"] = *o.blockOutside;
    if (o.allowLocalNetworks)
        dictionary["allowLocalNetworks"] = *o.allowLocalNetworks;
    return dictionary;
}

Result<ProxyAddress> proxyFromURL(const std::string& url, const std::string& origin) {
    std::string rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string::npos) {
        std::string name = rest.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name != "http")
            return Failure{origin + ": only an http:// proxy is supported (" + name + "://)"};
        rest = rest.substr(scheme + 3);
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    ProxyAddress out;
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string userInfo = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = userInfo.find(':');
        auto user = percentDecoded(userInfo.substr(0, colon));
        std::optional<std::string> password;
        if (colon != std::string::npos)
            password = percentDecoded(userInfo.substr(colon + 1));
        if (!user || (colon != std::string::npos && !password) || !isCredentialText(*user, true) ||
            (password && !isCredentialText(*password, false)))
            return Failure{origin + ": the user or password of the proxy URL cannot be used"};
        if (!user->empty())
            out.user = std::move(*user);
        if (password && out.user)
            out.password = std::move(*password);
    }
    const auto hostPort = splitHostPort(rest, 1080);
    if (!hostPort)
        return Failure{origin + ": the proxy URL has no usable host and port"};
    out.host = hostPort->first;
    out.port = hostPort->second;
    return out;
}

Result<ProxyAddress> proxyFromEnvironment(const std::function<const char*(const char*)>& lookup) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY"})
        if (const char* value = lookup(name); value && *value)
            return proxyFromURL(value, name);
    return Failure{"--proxy env: neither https_proxy nor HTTPS_PROXY is set"};
}

Result<std::vector<Bytes>> certificatesFromPEM(const std::string& path) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!bio)
        return Failure{"--ca: cannot read " + path};
    std::vector<Bytes> out;
    for (;;) {
        X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert)
            break;
        unsigned char* der = nullptr;
        const int n = i2d_X509(cert, &der);
        if (n > 0)
            out.emplace_back(der, der + n);
        OPENSSL_free(der);
        X509_free(cert);
    }
    ERR_clear_error();
    if (out.empty())
        return Failure{"--ca: " + path + " holds no PEM certificate"};
    return out;
}

Result<nlohmann::json> dictionaryFromJSONText(const std::string& text, const std::string& origin) {
    const json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded())
        return Failure{origin + ": not valid JSON"};
    if (!parsed.is_object())
        return Failure{origin + ": not a JSON object"};
    const auto plain = [](const json& v) {
        return v.is_string() || v.is_boolean() || v.is_number_integer();
    };
    for (const auto& [key, value] : parsed.items()) {
        bool ok = plain(value);
        if (value.is_array()) {
            ok = true;
            for (const auto& element : value)
                ok = ok && plain(element);
        }
        if (!ok)
            return Failure{origin + ": the value of \"" + key + "\" is not text, an integer, a Boolean or a list of these"};
    }
    for (const char* key : {"server", "username", "proxyHost", "proxyUser", "proxyPassword"})
        if (parsed.contains(key) && !parsed[key].is_string())
            return Failure{origin + ": \"" + std::string(key) + "\" is not text"};
    for (const char* key : {"port", "mtu", "holdtime", "proxyPort"})
        if (parsed.contains(key) && !parsed[key].is_number_integer())
            return Failure{origin + ": \"" + std::string(key) + "\" is not an integer"};
    return parsed;
}

std::string statusWord(int status) {
    static const char* const words[] = {"invalid", "disconnected", "connecting", "connected", "reasserting",
                                        "disconnecting"};
    if (status < 0 || status > 5)
        return "unknown (" + std::to_string(status) + ")";
    return words[status];
}

std::string formatDuration(double seconds) {
    const auto total = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(seconds) : 0LL;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    return buffer;
}

std::string formatBytes(double bytes) {
    if (!(bytes > 0) || !std::isfinite(bytes))
        return "0 B";
    if (bytes < 1024)
        return std::to_string(static_cast<long long>(bytes)) + " B";
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double value = bytes / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
    return buffer;
}

std::string formatStatus(const TunnelStatus& s, double now) {
    const auto lastOf = [](const std::optional<std::vector<double>>& h) {
        return h && !h->empty() ? h->back() : 0.0;
    };
    const auto join = [](const std::vector<std::string>& items) {
        std::string out;
        for (const auto& i : items)
            out += (out.empty() ? "" : ", ") + i;
        return out.empty() ? std::string("-") : out;
    };
    std::string out = "state:     " + s.state + "\n";
    if (!s.ip.empty())
        out += "address:   " + s.ip + "\n";
    if (!s.ipv6Address.empty())
        out += "ipv6:      " + s.ipv6Address + "\n";
    out += "dns:       " + join(s.dns) + "\n";
    out += "interface: " + (s.ifname.empty() ? std::string("-") : s.ifname) + "\n";
    if (s.state == "connected" && s.since > 0)
        out += "uptime:    " + formatDuration(now - s.since) + "\n";
    out += "received:  " + formatBytes(s.bytesIn) + "\n";
    out += "sent:      " + formatBytes(s.bytesOut) + "\n";
    out += "rates:     down " + formatBytes(lastOf(s.histDown)) + "/s, up " + formatBytes(lastOf(s.histUp)) + "/s\n";
    if (!s.error.empty())
        out += "error:     " + s.error + "\n";
    return out;
}

std::string blockingText(const nlohmann::json& d) {
    const auto on = [&d](const char* key) {
        const auto it = d.is_object() ? d.find(key) : d.end();
        return d.is_object() && it != d.end() && it->is_boolean() && it->get<bool>();
    };
    if (!on("blockOutside"))
        return "off";
    return on("allowLocalNetworks") ? "on, local networks allowed" : "on";
}

std::vector<std::string> newLogLines(const std::vector<std::string>& seen, const std::vector<std::string>& current) {
    for (std::size_t dropped = 0; dropped <= seen.size(); ++dropped) {
        const std::size_t kept = seen.size() - dropped;
        if (kept > current.size())
            continue;
        if (std::equal(seen.begin() + static_cast<std::ptrdiff_t>(dropped), seen.end(), current.begin()))
            return {current.begin() + static_cast<std::ptrdiff_t>(kept), current.end()};
    }
    return current;
}

} // namespace tavro::cli

#include "platform/base/SysLog.h"

#include "platform/base/LogRateLimiter.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavro {

namespace {

std::atomic<bool> mirror{false};
std::mutex mirrorLock;

LogRateLimiter& userShares() {
    static LogRateLimiter limiter;
    return limiter;
}

// clipped cuts `message` to maxLogLineBytes, at the start of a UTF-8
// character, and marks the cut.
std::string clipped(const std::string& message) {
    if (message.size() <= maxLogLineBytes)
        return message;
    static const std::string mark = "\u2026";
    std::size_t end = maxLogLineBytes - mark.size();
    while (end > 0 && (static_cast<unsigned char>(message[end]) & 0xC0) == 0x80)
        --end;
    return message.substr(0, end) + mark;
}

void record(int priority, const char* category, const std::string& message) {
    const std::string line = clipped(message);
    // The message goes in as an argument, never as the format.
    ::syslog(priority, "%s: %s", category, line.c_str());
    if (mirror.load()) {
        std::lock_guard lock(mirrorLock);
        std::fprintf(stderr, "%s: %s\n", category, line.c_str());
        std::fflush(stderr);
    }
}

// recordForUser writes one line of `uid` if its share allows, after the
// count of the lines dropped before it.
void recordForUser(std::uint32_t uid, const char* category, const std::string& message) {
    const auto admission = userShares().admit(uid);
    if (!admission.write)
        return;
    if (admission.suppressed > 0)
        record(LOG_NOTICE, "service",
               "uid " + std::to_string(uid) + ": " + std::to_string(admission.suppressed) +
                   " log line(s) suppressed: more than the uid's share of the system log");
    record(LOG_NOTICE, category, message);
}

} // namespace

void openSystemLog(bool mirrorToStderr) {
    ::openlog("SSTPTavroTunnel", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    mirror.store(mirrorToStderr);
}

void logService(const std::string& message) { record(LOG_NOTICE, "service", message); }

void logForUser(std::uint32_t uid, const std::string& message) { recordForUser(uid, "service", message); }

SysLog::SysLog(std::uint32_t uid, std::string configurationId) : uid_(uid), prefix_(std::move(configurationId) + ": ") {}

void SysLog::write(const std::string& message) { recordForUser(uid_, "tunnel", prefix_ + message); }

} // namespace tavro

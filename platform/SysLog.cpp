#include "platform/SysLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tavro {

namespace {

std::atomic<bool> mirror{false};
std::mutex mirrorLock;

void record(int priority, const char* category, const std::string& message) {
    // The message goes in as an argument, never as the format.
    ::syslog(priority, "%s: %s", category, message.c_str());
    if (mirror.load()) {
        std::lock_guard lock(mirrorLock);
        std::fprintf(stderr, "%s: %s\n", category, message.c_str());
        std::fflush(stderr);
    }
}

} // namespace

void openSystemLog(bool mirrorToStderr) {
    ::openlog("SSTPTavroTunnel", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    mirror.store(mirrorToStderr);
}

void logService(const std::string& message) { record(LOG_NOTICE, "service", message); }

void SysLog::write(const std::string& message) { record(LOG_NOTICE, "tunnel", message); }

} // namespace tavro

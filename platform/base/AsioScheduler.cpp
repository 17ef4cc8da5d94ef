#include "platform/base/AsioScheduler.h"

#include "platform/base/SysLog.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <exception>
#include <memory>

namespace tavro {

namespace {

void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logService(std::string("a tunnel task failed: ") + e.what());
    } catch (...) {
        logService("a tunnel task failed");
    }
}

} // namespace

AsioScheduler::AsioScheduler(asio::io_context& io) : strand_(asio::make_strand(io)) {}

Scheduler::TimePoint AsioScheduler::now() const { return Clock::now(); }

std::chrono::system_clock::time_point AsioScheduler::wallNow() const { return std::chrono::system_clock::now(); }

void AsioScheduler::post(std::function<void()> task) {
    asio::post(strand_, [task = std::move(task)] { runGuarded(task); });
}

void AsioScheduler::after(Duration delay, std::function<void()> task) {
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait(asio::bind_executor(strand_, [timer, task = std::move(task)](const std::error_code& ec) {
        // Only the io_context's shutdown aborts a timer; the task then has
        // nothing left to act on.
        if (ec)
            return;
        runGuarded(task);
    }));
}

} // namespace tavro

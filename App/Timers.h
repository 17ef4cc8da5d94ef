#pragma once

// Timers runs a task once after a delay, or repeatedly at an interval, on
// the main thread, and tells the local time (`currentTime`). The model takes
// one so that tests can move time by hand instead of waiting. A task whose context object is gone does not run; a
// repeating task repeats for as long as its context lives and stops with
// it. Main thread only.

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <functional>
#include <utility>

namespace tavro::app {

class Timers {
public:
    virtual ~Timers() = default;
    virtual void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) = 0;
    // every runs `task` each `interval`, the first time one interval from
    // now.
    virtual void every(std::chrono::milliseconds interval, QObject* context, std::function<void()> task) = 0;
    // The current local date and time; the system clock unless replaced.
    virtual QDateTime currentTime() const { return QDateTime::currentDateTime(); }
};

// QtTimers waits on the event loop's clock.
class QtTimers final : public Timers {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override {
        QTimer::singleShot(delay, context, std::move(task));
    }
    void every(std::chrono::milliseconds interval, QObject* context, std::function<void()> task) override {
        // Owned by the context, so it ends with it.
        auto* timer = new QTimer(context);
        QObject::connect(timer, &QTimer::timeout, context, std::move(task));
        timer->start(interval);
    }
};

} // namespace tavro::app

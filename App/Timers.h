#pragma once

// Timers runs a task once after a delay, on the main thread. The model
// takes one so that tests can move time by hand instead of waiting.
// A task whose context object is gone by then does not run. Main thread
// only.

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
};

// QtTimers waits on the event loop's clock.
class QtTimers final : public Timers {
public:
    void after(std::chrono::milliseconds delay, QObject* context, std::function<void()> task) override {
        QTimer::singleShot(delay, context, std::move(task));
    }
};

} // namespace tavro::app

#pragma once

// waitUntil runs the event loop until `done` holds or `limit` passes, and
// tells whether it holds. `done` is asked every few milliseconds. Main
// thread only.

#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace tavro::test {

inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done())
        return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start();
    guard.start(limit);
    loop.exec();
    return done();
}

} // namespace tavro::test

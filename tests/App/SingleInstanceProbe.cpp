// A launch of the application reduced to its single-instance claim, for the
// tests: "probe DIR" claims and prints its role ("first", "forwarded PID" or
// "stuck PID"); a first one then prints "activated TOKEN" per request until
// it is killed. "probe DIR --hold" takes the lock only and never answers.
// "probe --default" claims in the user's runtime directory as the
// application does.

#include "platform/app/SingleInstance.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QThread>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2)
        return 2;
    const QString dir =
        args.at(1) == QStringLiteral("--default") ? tavro::app::SingleInstance::defaultDirectory() : args.at(1);
    if (args.size() > 2 && args.at(2) == QStringLiteral("--hold")) {
        QLockFile lock(dir + QStringLiteral("/probe.lock"));
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0))
            return 3;
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;)
            QThread::sleep(1);
    }
    tavro::app::SingleInstance instance(dir, QStringLiteral("probe"));
    switch (instance.claim()) {
    case tavro::app::SingleInstance::Role::forwarded:
        std::printf("forwarded %lld\n", static_cast<long long>(instance.holder()));
        return 0;
    case tavro::app::SingleInstance::Role::stuck:
        std::printf("stuck %lld\n", static_cast<long long>(instance.holder()));
        return 1;
    case tavro::app::SingleInstance::Role::first:
        break;
    }
    QObject::connect(&instance, &tavro::app::SingleInstance::activationRequested, [](const QString& token) {
        std::printf("activated %s\n", qPrintable(token));
        std::fflush(stdout);
    });
    std::printf("first%s\n", instance.error().isEmpty() ? "" : " (not listening)");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

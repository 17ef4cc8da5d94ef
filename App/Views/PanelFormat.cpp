#include "App/Views/PanelFormat.h"

#include <QCoreApplication>

#include <cmath>

namespace tavro::app {
namespace {

constexpr double kMiB = 1048576;

} // namespace

QString rateVal(double bytesPerSecond) {
    const double rate = std::isfinite(bytesPerSecond) ? bytesPerSecond : 0;
    if (rate >= kMiB)
        return QString::asprintf("%.1f", rate / kMiB);
    return QString::asprintf("%.0f", rate / 1024);
}

QString rateUnit(double bytesPerSecond) {
    return bytesPerSecond >= kMiB && std::isfinite(bytesPerSecond) ? QStringLiteral("MB/s") : QStringLiteral("KB/s");
}

QString appVersionText(const BundleInfo& info) {
    if (!info.version || info.version->isEmpty())
        return QStringLiteral("dev");
    if (!info.build || info.build->isEmpty())
        return *info.version;
    return *info.version + QLatin1Char('.') + *info.build;
}

QString appVersionOf(const QString& bundle, const QString& programDir) {
    const BundleInfo installed = readBundleInfo(bundle);
    return appVersionText(installed.version ? installed : readBundleInfo(programDir));
}

QString appVersion() {
    static const QString version = appVersionOf(runningBundlePath(), QCoreApplication::applicationDirPath());
    return version;
}

} // namespace tavro::app

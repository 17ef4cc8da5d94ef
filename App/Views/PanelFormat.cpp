#include "App/Views/PanelFormat.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <optional>

namespace tavro::app {
namespace {

constexpr double kMiB = 1048576;

// Larger than any file the bundle description could honestly be.
constexpr qint64 kInfoLimit = 64 * 1024;

std::optional<QString> text(const QJsonValue& value) {
    if (value.isString() && !value.toString().isEmpty())
        return value.toString();
    if (value.isDouble()) {
        const double v = value.toDouble();
        if (std::isfinite(v) && v == std::floor(v) && std::abs(v) < 1e15)
            return QString::number(static_cast<qint64>(v));
    }
    return std::nullopt;
}

QJsonObject readBundleInfo() {
    const QString path = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../Info.json"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kInfoLimit)
        return {};
    return QJsonDocument::fromJson(file.read(kInfoLimit)).object();
}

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

QString appVersionText(const QJsonObject& info) {
    const std::optional<QString> version = text(info.value(QLatin1String(kShortVersionKey)));
    if (!version)
        return QStringLiteral("dev");
    const std::optional<QString> build = text(info.value(QLatin1String(kBuildKey)));
    return build ? *version + QLatin1Char('.') + *build : *version;
}

QString appVersion() {
    static const QString version = appVersionText(readBundleInfo());
    return version;
}

} // namespace tavro::app

#include "App/Bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace tavro::app {

namespace {

std::optional<QString> textOf(const QJsonValue& value) {
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        if (number == static_cast<double>(static_cast<std::int64_t>(number)))
            return QString::number(static_cast<std::int64_t>(number));
        return QString::number(number);
    }
    return std::nullopt;
}

} // namespace

BundleInfo readBundleInfo(const QString& bundle) {
    QFile file(QDir(bundle).filePath(QLatin1String(kBundleInfoFile)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonDocument doc = QJsonDocument::fromJson(file.read(1 << 20));
    if (!doc.isObject())
        return {};
    const QJsonObject object = doc.object();
    return {textOf(object.value(QLatin1String("identifier"))), textOf(object.value(QLatin1String("version"))),
            textOf(object.value(QLatin1String("build")))};
}

std::int64_t buildNumber(const std::optional<QString>& build) {
    if (!build)
        return 0;
    QString text = *build;
    if (text.startsWith(u'+')) {
        text.remove(0, 1);
        // One sign only: "+-1" and "++1" are not numbers.
        if (text.startsWith(u'+') || text.startsWith(u'-'))
            return 0;
    }
    bool ok = false;
    const qlonglong value = text.toLongLong(&ok, 10);
    if (!ok || text.trimmed() != text)
        return 0;
    return value;
}

QString versionText(const BundleInfo& info) {
    return info.version.value_or(QStringLiteral("?")) + u'.' + QString::number(buildNumber(info.build));
}

QString runningBundlePath() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
}

QString runningExecutableInBundle() {
    return QDir(runningBundlePath()).relativeFilePath(QCoreApplication::applicationFilePath());
}

} // namespace tavro::app

#include "App/FileDialogs.h"

#include <QFile>

namespace tavro::app {

std::optional<QByteArray> readChosenFile(const QString& path, qsizetype limit) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Bounded: a device or a huge file chosen by mistake costs no more
    // than a file just over the limit.
    QByteArray bytes = file.read(limit + 1);
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

} // namespace tavro::app

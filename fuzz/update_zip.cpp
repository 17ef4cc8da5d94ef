// Unpacks arbitrary bytes as an update archive into a fresh directory.
// Whatever the archive holds, nothing appears beside the unpack directory,
// and no link inside it is absolute.

#include "App/UpdateArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

#include <unistd.h>

using namespace tavro::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTemporaryDir dir;
    if (!dir.isValid())
        return 0;
    const QString archive = dir.filePath(QStringLiteral("in.zip"));
    QFile file(archive);
    if (!file.open(QIODevice::WriteOnly))
        return 0;
    file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    file.close();
    const QString into = dir.filePath(QStringLiteral("x"));
    (void)unpackZip(archive, into);
    const QStringList beside = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (beside != QStringList{QStringLiteral("in.zip"), QStringLiteral("x")})
        std::abort();
    QDirIterator it(into, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo entry(it.next());
        if (!entry.isSymLink())
            continue;
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(entry.filePath()).constData(), target, sizeof target);
        if (n > 0 && target[0] == '/')
            std::abort();
    }
    return 0;
}

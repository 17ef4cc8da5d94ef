// Unpacks arbitrary bytes as an update archive into a fresh directory.
// Whatever the archive holds, nothing appears beside the unpack directory,
// no link inside it is absolute, nothing in it is executable, set-id,
// sticky or writable by others, and it holds no more entries or bytes than
// the limits allow.

#include "App/UpdateArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavro::app;

namespace {

// Small, so that a bomb among the inputs costs little.
constexpr UnpackLimits kLimits{1 << 20, 64};

} // namespace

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
    (void)unpackZip(archive, into, kLimits);
    const QStringList beside = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    if (beside != QStringList{QStringLiteral("in.zip"), QStringLiteral("x")})
        std::abort();
    QDirIterator it(into, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        ++entries;
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            std::abort();
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
            if (n > 0 && target[0] == '/')
                std::abort();
            continue;
        }
        const mode_t allowed = S_ISDIR(st.st_mode) ? 0755 : 0644;
        if ((st.st_mode & 07777 & ~allowed) != 0)
            std::abort();
        if (S_ISREG(st.st_mode))
            bytes += st.st_size;
    }
    // The folders an entry's path implies count as entries too.
    if (bytes > kLimits.bytes || entries > kLimits.entries)
        std::abort();
    return 0;
}

#include "App/UpdateArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tavro::app {

namespace {

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

Failure archiveFailure(archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return Failure{what + (text ? std::string(": ") + text : std::string())};
}

// The components of a relative path that stays below its start, with "."
// dropped; absent when the path is absolute, empty or climbs with "..".
std::optional<QStringList> innerComponents(const QString& path) {
    if (path.isEmpty() || path.startsWith(u'/'))
        return std::nullopt;
    QStringList parts;
    for (const QString& part : path.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return std::nullopt;
        if (part != QLatin1String("."))
            parts.push_back(part);
    }
    return parts;
}

// Whether a link at `entryParts` whose text is `target` points inside the
// tree: relative, and never above the tree's top on the way.
bool linkStaysInside(const QStringList& entryParts, const QString& target) {
    if (target.isEmpty() || target.startsWith(u'/'))
        return false;
    QStringList at = entryParts.mid(0, entryParts.size() - 1);
    for (const QString& part : target.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) {
            if (at.isEmpty())
                return false;
            at.pop_back();
        } else if (part != QLatin1String(".")) {
            at.push_back(part);
        }
    }
    return true;
}

// Whether any existing prefix of `parts` below `root` is a link: writing
// through one could land anywhere.
bool passesThroughLink(const QString& root, const QStringList& parts) {
    QString path = root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        path += u'/' + parts[i];
        if (QFileInfo(path).isSymLink())
            return true;
    }
    return false;
}

Result<Done> copyData(archive* in, archive* out) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF)
            return Done{};
        if (rc < ARCHIVE_WARN)
            return archiveFailure(in, "read");
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return archiveFailure(out, "write");
    }
}

} // namespace

Result<Done> unpackZip(const QString& archivePath, const QString& directory) {
    if (!QDir().mkpath(directory))
        return Failure{"cannot create " + directory.toStdString()};
    const QString root = QFileInfo(directory).absoluteFilePath();

    ArchivePtr in(archive_read_new(), archive_read_free);
    ArchivePtr out(archive_write_disk_new(), archive_write_free);
    if (!in || !out)
        return Failure{"out of memory"};
    archive_read_support_format_zip(in.get());
    // Entries are checked below and then written under the directory's
    // absolute path, so libarchive's own refusal of absolute paths cannot
    // apply; its refusal of ".." and of writing through links stays as a
    // second line.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return archiveFailure(in.get(), "open");

    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return Done{};
        // A warning still yields a readable entry; its fields are checked below.
        if (rc < ARCHIVE_WARN)
            return archiveFailure(in.get(), "read");
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName)
            return Failure{"an entry name is not UTF-8"};
        const QString name = QString::fromUtf8(rawName);
        const std::optional<QStringList> parts = innerComponents(name);
        if (!parts || parts->isEmpty())
            return Failure{"entry outside the archive's tree: " + name.toStdString()};
        if (passesThroughLink(root, *parts))
            return Failure{"entry through a link: " + name.toStdString()};

        const mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* rawTarget = archive_entry_symlink_utf8(entry);
            if (!rawTarget || !linkStaysInside(*parts, QString::fromUtf8(rawTarget)))
                return Failure{"link leading outside: " + name.toStdString()};
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Failure{"unsupported entry kind: " + name.toStdString()};
        }
        if (archive_entry_hardlink(entry))
            return Failure{"hard link entry: " + name.toStdString()};

        const QByteArray target = QFile::encodeName(root + u'/' + parts->join(u'/'));
        archive_entry_set_pathname(entry, target.constData());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return archiveFailure(out.get(), "write " + name.toStdString());
        if (archive_entry_size(entry) > 0) {
            Result<Done> copied = copyData(in.get(), out.get());
            if (!copied)
                return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return archiveFailure(out.get(), "finish " + name.toStdString());
    }
}

Result<Done> zipDirectory(const QString& directory, const QString& archivePath) {
    const QFileInfo top(directory);
    if (!top.isDir())
        return Failure{"not a directory: " + directory.toStdString()};
    const QDir base = top.absoluteDir();

    ArchivePtr out(archive_write_new(), archive_write_free);
    ArchivePtr disk(archive_read_disk_new(), archive_read_free);
    if (!out || !disk)
        return Failure{"out of memory"};
    archive_write_set_format_zip(out.get());
    archive_read_disk_set_symlink_physical(disk.get());
    if (archive_write_open_filename(out.get(), QFile::encodeName(archivePath).constData()) != ARCHIVE_OK)
        return archiveFailure(out.get(), "create " + archivePath.toStdString());

    QStringList paths{top.absoluteFilePath()};
    QDirIterator it(top.absoluteFilePath(), QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.push_back(it.next());
    paths.sort();

    for (const QString& path : paths) {
        EntryPtr entry(archive_entry_new(), archive_entry_free);
        const QByteArray source = QFile::encodeName(path);
        archive_entry_copy_sourcepath(entry.get(), source.constData());
        if (archive_read_disk_entry_from_file(disk.get(), entry.get(), -1, nullptr) != ARCHIVE_OK)
            return archiveFailure(disk.get(), "read " + path.toStdString());
        const QByteArray name = base.relativeFilePath(path).toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), name.constData());
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK)
            return archiveFailure(out.get(), "add " + path.toStdString());
        if (archive_entry_filetype(entry.get()) == AE_IFREG) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return Failure{"cannot read " + path.toStdString()};
            while (!file.atEnd()) {
                const QByteArray chunk = file.read(64 * 1024);
                if (chunk.isEmpty() || archive_write_data(out.get(), chunk.constData(),
                                                          static_cast<std::size_t>(chunk.size())) < 0)
                    return archiveFailure(out.get(), "write " + path.toStdString());
            }
        }
    }
    if (archive_write_close(out.get()) != ARCHIVE_OK)
        return archiveFailure(out.get(), "close " + archivePath.toStdString());
    return Done{};
}

} // namespace tavro::app

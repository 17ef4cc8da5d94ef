#include "App/UpdateArchive.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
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

Unpacked damaged(std::string detail) { return {Unpacked::Fault::damaged, std::move(detail)}; }

Unpacked damaged(archive* a, const std::string& what) { return damaged(archiveFailure(a, what).reason); }

// copyData writes the entry's data, counting what it takes against
// `room`: the bytes actually written, whatever size the header declared.
Unpacked copyData(archive* in, archive* out, std::int64_t& room) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::int64_t written = 0; // the end of the file so far
    for (;;) {
        const int rc = archive_read_data_block(in, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) {
            room -= written;
            return {};
        }
        if (rc < ARCHIVE_WARN)
            return damaged(in, "read");
        const std::int64_t end = static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(size);
        if (offset < 0 || end > room)
            return {Unpacked::Fault::tooLarge, "the files pass the size limit"};
        written = std::max(written, end);
        if (archive_write_data_block(out, block, size, offset) < ARCHIVE_WARN)
            return damaged(out, "write");
    }
}

} // namespace

Unpacked unpackZip(const QString& archivePath, const QString& directory, const UnpackLimits& limits) {
    if (!QDir().mkpath(directory))
        return damaged("cannot create " + directory.toStdString());
    const QString root = QFileInfo(directory).absoluteFilePath();

    ArchivePtr in(archive_read_new(), archive_read_free);
    ArchivePtr out(archive_write_disk_new(), archive_write_free);
    if (!in || !out)
        return damaged("out of memory");
    archive_read_support_format_zip(in.get());
    // Entries are checked below and then written under the directory's
    // absolute path, so libarchive's own refusal of absolute paths cannot
    // apply; its refusal of ".." and of writing through links stays as a
    // second line. No ARCHIVE_EXTRACT_PERM, _OWNER, _TIME, _XATTR, _ACL or
    // _FFLAGS: none of those is signed.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return damaged(in.get(), "open");

    std::int64_t room = limits.bytes;
    // Everything made counts against the entry limit: the folders an
    // entry's path implies too, or one entry a thousand levels deep would
    // make a thousand folders.
    std::int64_t made = 0;
    QSet<QString> folders;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF)
            return {};
        // A warning still yields a readable entry; its fields are checked below.
        if (rc < ARCHIVE_WARN)
            return damaged(in.get(), "read");
        const char* rawName = archive_entry_pathname_utf8(entry);
        if (!rawName)
            return damaged("an entry name is not UTF-8");
        const QString name = QString::fromUtf8(rawName);
        const std::optional<QStringList> parts = innerComponents(name);
        if (!parts || parts->isEmpty())
            return damaged("entry outside the archive's tree: " + name.toStdString());
        if (passesThroughLink(root, *parts))
            return damaged("entry through a link: " + name.toStdString());
        // Folders are known with all their parents, so the walk up stops at
        // the first one known.
        QStringList newFolders;
        for (qsizetype depth = parts->size() - 1; depth > 0; --depth) {
            const QString folder = parts->mid(0, depth).join(u'/');
            if (folders.contains(folder))
                break;
            newFolders.push_back(folder);
            if (made + newFolders.size() >= limits.entries)
                break;
        }
        const mode_t type = archive_entry_filetype(entry);
        const QString self = parts->join(u'/');
        const bool isNewFolder = type == AE_IFDIR && !folders.contains(self);
        made += newFolders.size() + (type != AE_IFDIR || isNewFolder ? 1 : 0);
        if (made > limits.entries)
            return {Unpacked::Fault::tooManyEntries, "more than " + std::to_string(limits.entries) + " entries"};
        for (const QString& folder : newFolders)
            folders.insert(folder);
        if (isNewFolder)
            folders.insert(self);

        if (type == AE_IFLNK) {
            const char* rawTarget = archive_entry_symlink_utf8(entry);
            if (!rawTarget || !linkStaysInside(*parts, QString::fromUtf8(rawTarget)))
                return damaged("link leading outside: " + name.toStdString());
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return damaged("unsupported entry kind: " + name.toStdString());
        }
        if (archive_entry_hardlink(entry))
            return damaged("hard link entry: " + name.toStdString());
        // A declared size past the limit fails before anything is written.
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > room)
            return {Unpacked::Fault::tooLarge, "the files pass the size limit: " + name.toStdString()};
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
        // Written to disk, a declared size would make the file that long
        // whatever its data: only the bytes actually read count, and make it.
        archive_entry_unset_size(entry);

        const QByteArray target = QFile::encodeName(root + u'/' + self);
        archive_entry_set_pathname(entry, target.constData());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
            return damaged(out.get(), "write " + name.toStdString());
        if (type == AE_IFREG) {
            Unpacked copied = copyData(in.get(), out.get(), room);
            if (!copied.ok())
                return copied;
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return damaged(out.get(), "finish " + name.toStdString());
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
    archive_read_disk_set_behavior(disk.get(),
                                   ARCHIVE_READDISK_NO_XATTR | ARCHIVE_READDISK_NO_ACL | ARCHIVE_READDISK_NO_FFLAGS);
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
        // The maker's owners and modes mean nothing on the user's machine
        // (the updater keeps none of them); the plain modes keep the
        // archive readable by hand.
        const mode_t type = archive_entry_filetype(entry.get());
        if (type != AE_IFLNK)
            archive_entry_set_perm(entry.get(),
                                   type == AE_IFDIR || (archive_entry_perm(entry.get()) & S_IXUSR) ? 0755 : 0644);
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_set_uname(entry.get(), nullptr);
        archive_entry_set_gname(entry.get(), nullptr);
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

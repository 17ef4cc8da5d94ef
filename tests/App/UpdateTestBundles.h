#pragma once

// Bundles, maker keys and zip archives for the updater's tests: a bundle
// laid out like an installed build, an Ed25519 key pair made afresh, the
// release tool run on a bundle, a zip writer that can also write the
// entries a hostile archive would carry, and a copy of an archive with its
// entries altered.

#include "App/UpdateSignature.h"

#include "UpdateTestKey.h"

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace tavro::test {

inline void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    file.close();
    if (executable)
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
}

inline QByteArray infoJson(const QString& id, const QString& version, const QString& build) {
    return QStringLiteral("{\"identifier\": \"%1\", \"version\": \"%2\", \"build\": \"%3\"}").arg(id, version, build).toUtf8();
}

// makeBundle lays out an installed build at `dir`: an executable, a
// library with its link, a shared file and Info.json.
inline void makeBundle(const QString& dir, const QString& id, const QString& version, const QString& build,
                       const QByteArray& executable = "#!/bin/sh\nexit 0\n") {
    writeFile(dir + QStringLiteral("/bin/SSTPTavroDirect"), executable, true);
    writeFile(dir + QStringLiteral("/lib/libtavro.so.1"), QByteArray("\x7f" "ELF library bytes"));
    QFile::link(QStringLiteral("libtavro.so.1"), dir + QStringLiteral("/lib/libtavro.so"));
    writeFile(dir + QStringLiteral("/share/sstp-tavro/icon.svg"), "<svg/>");
    writeFile(dir + QStringLiteral("/Info.json"), infoJson(id, version, build));
}

struct ToolRun {
    int exitCode = -1;
    QString errors;
};

// runRelease runs the release tool on `bundle` with the private key in
// `keyFile`, writing into `out`.
inline ToolRun runRelease(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral(TAVRO_RELEASE_TOOL), arguments);
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished();
        return {};
    }
    return {tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1,
            QString::fromLocal8Bit(tool.readAllStandardError())};
}

// ZipWriter writes a zip entry by entry, exactly as told: names are not
// checked, so hostile entries can be made.
class ZipWriter {
public:
    explicit ZipWriter(const QString& path) : out_(archive_write_new(), archive_write_free) {
        archive_write_set_format_zip(out_.get());
        ok_ = archive_write_open_filename(out_.get(), QFile::encodeName(path).constData()) == ARCHIVE_OK;
    }
    ~ZipWriter() { close(); }

    bool ok() const { return ok_; }

    void addFile(const QString& name, const QByteArray& bytes, mode_t mode = 0644) {
        add(name, AE_IFREG, mode, bytes, {});
    }
    void addDirectory(const QString& name) { add(name, AE_IFDIR, 0755, {}, {}); }
    void addLink(const QString& name, const QString& target) { add(name, AE_IFLNK, 0777, {}, target); }

    // addTree adds everything below `dir` under `prefix` (links as links).
    void addTree(const QString& dir, const QString& prefix) {
        addDirectory(prefix);
        const QDir root(dir);
        const QFileInfoList entries =
            root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        for (const QFileInfo& entry : entries) {
            const QString name = prefix + u'/' + entry.fileName();
            if (entry.isSymLink()) {
                addLink(name, QFile::decodeName(linkText(entry.filePath())));
            } else if (entry.isDir()) {
                addTree(entry.filePath(), name);
            } else {
                QFile file(entry.filePath());
                file.open(QIODevice::ReadOnly);
                addFile(name, file.readAll(), entry.isExecutable() ? 0755 : 0644);
            }
        }
    }

    // addEntry writes `entry` as it stands, then `bytes` as its data.
    void addEntry(archive_entry* entry, const QByteArray& bytes) {
        ok_ = ok_ && archive_write_header(out_.get(), entry) == ARCHIVE_OK;
        if (!bytes.isEmpty())
            ok_ = ok_ && archive_write_data(out_.get(), bytes.constData(), static_cast<std::size_t>(bytes.size())) ==
                             bytes.size();
    }

    void close() {
        if (out_)
            archive_write_close(out_.get());
        out_.reset();
    }

private:
    static QByteArray linkText(const QString& path) {
        QByteArray target(4096, '\0');
        const ssize_t n = ::readlink(QFile::encodeName(path).constData(), target.data(), 4096);
        return target.left(n < 0 ? 0 : static_cast<qsizetype>(n));
    }

    void add(const QString& name, mode_t type, mode_t mode, const QByteArray& bytes, const QString& target) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        const QByteArray utf8 = name.toUtf8();
        archive_entry_set_pathname_utf8(entry.get(), utf8.constData());
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), mode);
        archive_entry_set_size(entry.get(), bytes.size());
        const QByteArray link = target.toUtf8();
        if (type == AE_IFLNK)
            archive_entry_set_symlink_utf8(entry.get(), link.constData());
        addEntry(entry.get(), bytes);
    }

    std::unique_ptr<archive, int (*)(archive*)> out_;
    bool ok_ = false;
};

// rezip copies the zip `from` into `to` entry by entry, each passed to
// `alter` first (which may change its mode or owner), then lets `extra`
// add entries at the end.
inline bool rezip(const QString& from, const QString& to, const std::function<void(archive_entry*)>& alter,
                  const std::function<void(ZipWriter&)>& extra = {}) {
    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), QFile::encodeName(from).constData(), 64 * 1024) != ARCHIVE_OK)
        return false;
    ZipWriter out(to);
    archive_entry* entry = nullptr;
    while (archive_read_next_header(in.get(), &entry) == ARCHIVE_OK) {
        QByteArray bytes;
        char block[64 * 1024];
        for (la_ssize_t n; (n = archive_read_data(in.get(), block, sizeof block)) > 0;)
            bytes.append(block, static_cast<qsizetype>(n));
        alter(entry);
        out.addEntry(entry, bytes);
    }
    if (extra)
        extra(out);
    out.close();
    return out.ok();
}

// The number of entries in the zip `path`; -1 when unreadable.
inline std::int64_t zipEntries(const QString& path) {
    std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(in.get());
    if (archive_read_open_filename(in.get(), QFile::encodeName(path).constData(), 64 * 1024) != ARCHIVE_OK)
        return -1;
    std::int64_t n = 0;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(in.get(), &entry) == ARCHIVE_OK)
        ++n;
    return n;
}

// The mode of everything below `dir` (links aside), by relative path, the
// top as ".".
inline std::map<std::string, mode_t> modesBelow(const QString& dir) {
    std::map<std::string, mode_t> modes;
    const QDir root(dir);
    QStringList paths{dir};
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths << it.next();
    for (const QString& path : paths) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISLNK(st.st_mode))
            modes[root.relativeFilePath(path).toStdString()] = st.st_mode & 07777;
    }
    return modes;
}

} // namespace tavro::test

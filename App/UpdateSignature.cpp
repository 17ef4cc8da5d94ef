#include "App/UpdateSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::app {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr qint64 kManifestLimit = 64 << 20;

bool isSignatureFile(const QString& relative) {
    return relative == QLatin1String(kManifestPath) || relative == QLatin1String(kSignaturePath);
}

std::optional<QString> linkText(const QString& path) {
    const QByteArray encoded = QFile::encodeName(path);
    QByteArray target(4096, '\0');
    const ssize_t n = ::readlink(encoded.constData(), target.data(), static_cast<std::size_t>(target.size()));
    if (n < 0 || n >= target.size())
        return std::nullopt;
    target.truncate(static_cast<qsizetype>(n));
    return QFile::decodeName(target);
}

PKeyPtr publicKeyFrom(const QByteArray& base64) {
    const auto decoded = QByteArray::fromBase64Encoding(base64.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != static_cast<qsizetype>(kEd25519KeySize))
        return {nullptr, EVP_PKEY_free};
    return {EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(decoded.decoded.constData()),
                                        kEd25519KeySize),
            EVP_PKEY_free};
}

PKeyPtr privateKeyFrom(const QByteArray& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return {nullptr, EVP_PKEY_free};
    PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    if (key && EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        key.reset();
    return key;
}

bool verifyEd25519(EVP_PKEY* key, const QByteArray& message, const QByteArray& signature) {
    if (signature.size() != static_cast<qsizetype>(kEd25519SignatureSize))
        return false;
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                            kEd25519SignatureSize, reinterpret_cast<const unsigned char*>(message.constData()),
                            static_cast<std::size_t>(message.size())) == 1;
}

// A manifest as read. `complete` holds when every member of format 2 is
// there with the right kind of value and every executable is a listed file.
struct Manifest {
    std::optional<std::int64_t> format; // absent in the first format
    QString identifier;
    QString team;
    QHash<QString, QString> files;
    QSet<QString> executables;
    QSet<QString> directories;
    bool complete = false;
};

std::optional<QSet<QString>> stringSet(const QJsonValue& value) {
    if (!value.isArray())
        return std::nullopt;
    QSet<QString> set;
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString())
            return std::nullopt;
        set.insert(item.toString());
    }
    return set;
}

// Absent when the document is not an object with a textual identifier,
// team and a "files" object of texts: not a manifest at all.
std::optional<Manifest> readManifest(const QByteArray& document) {
    const QJsonDocument doc = QJsonDocument::fromJson(document);
    const QJsonObject object = doc.object();
    const QJsonValue identifier = object.value(QLatin1String("identifier"));
    const QJsonValue team = object.value(QLatin1String("team"));
    const QJsonValue files = object.value(QLatin1String("files"));
    if (!doc.isObject() || !identifier.isString() || !team.isString() || !files.isObject())
        return std::nullopt;
    Manifest m;
    m.identifier = identifier.toString();
    m.team = team.toString();
    const QJsonObject listed = files.toObject();
    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        m.files.insert(it.key(), it.value().toString());
    }
    const QJsonValue format = object.value(QLatin1String("format"));
    if (format.isDouble() && format.toDouble() == static_cast<double>(format.toInt()))
        m.format = format.toInt();
    else if (!format.isUndefined())
        m.format = -1;
    const std::optional<QSet<QString>> executables = stringSet(object.value(QLatin1String("executables")));
    const std::optional<QSet<QString>> directories = stringSet(object.value(QLatin1String("directories")));
    if (!executables || !directories)
        return m;
    m.executables = *executables;
    m.directories = *directories;
    m.complete = std::all_of(m.executables.cbegin(), m.executables.cend(), [&m](const QString& path) {
        return m.files.value(path).startsWith(QLatin1String("sha256:"));
    });
    return m;
}

// setMode sets `path`'s mode exactly, whatever the umask, on the file or
// folder itself: a link in its place fails instead of being followed.
bool setMode(const QString& path, mode_t mode) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

std::optional<QByteArray> readSmallFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kManifestLimit)
        return std::nullopt;
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

std::optional<QString> fileSha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return std::nullopt;
    return QString::fromLatin1(hash.result().toHex());
}

Result<BundleListing> listBundle(const QString& bundle) {
    const QDir root(bundle);
    if (!root.exists())
        return Failure{"no bundle at " + bundle.toStdString()};
    BundleListing listing;
    QDirIterator it(bundle, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = root.relativeFilePath(path);
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return Failure{"unreadable entry " + relative.toStdString()};
        if (S_ISLNK(st.st_mode)) {
            const std::optional<QString> target = linkText(path);
            if (!target)
                return Failure{"unreadable link " + relative.toStdString()};
            listing.files.insert(relative, QStringLiteral("link:") + *target);
        } else if (S_ISDIR(st.st_mode)) {
            if (relative != QLatin1String(kSignatureFolder))
                listing.directories.insert(relative);
        } else if (S_ISREG(st.st_mode)) {
            if (isSignatureFile(relative))
                continue;
            const std::optional<QString> digest = fileSha256(path);
            if (!digest)
                return Failure{"unreadable file " + relative.toStdString()};
            listing.files.insert(relative, QStringLiteral("sha256:") + *digest);
            if (st.st_mode & S_IXUSR)
                listing.executables.insert(relative);
        } else {
            return Failure{"not a file, directory or link: " + relative.toStdString()};
        }
    }
    return listing;
}

QByteArray manifestDocument(const QString& bundleId, const QString& teamId, const BundleListing& listing) {
    QJsonObject files;
    for (auto it = listing.files.cbegin(); it != listing.files.cend(); ++it)
        files.insert(it.key(), it.value());
    const auto sortedArray = [](const QSet<QString>& paths) {
        QStringList sorted(paths.cbegin(), paths.cend());
        sorted.sort();
        return QJsonArray::fromStringList(sorted);
    };
    QJsonObject manifest;
    manifest.insert(QLatin1String("format"), kManifestFormat);
    manifest.insert(QLatin1String("identifier"), bundleId);
    manifest.insert(QLatin1String("team"), teamId);
    manifest.insert(QLatin1String("files"), files);
    manifest.insert(QLatin1String("executables"), sortedArray(listing.executables));
    manifest.insert(QLatin1String("directories"), sortedArray(listing.directories));
    return QJsonDocument(manifest).toJson(QJsonDocument::Compact);
}

Result<Done> signBundle(const QString& bundle, const QString& bundleId, const QString& teamId,
                        const QByteArray& privateKeyPem) {
    if (!privateKeyFrom(privateKeyPem))
        return Failure{"the private key is not an Ed25519 key in PEM form"};
    const QDir root(bundle);
    QFile::remove(root.filePath(QLatin1String(kManifestPath)));
    QFile::remove(root.filePath(QLatin1String(kSignaturePath)));
    Result<BundleListing> listing = listBundle(bundle);
    if (!listing)
        return listing.failure();
    const QByteArray manifest = manifestDocument(bundleId, teamId, *listing);
    const Result<QByteArray> signature = signBytes(manifest, privateKeyPem);
    if (!signature)
        return signature.failure();

    if (!root.mkpath(QFileInfo(root.filePath(QLatin1String(kManifestPath))).path()) ||
        !writeFile(root.filePath(QLatin1String(kManifestPath)), manifest) ||
        !writeFile(root.filePath(QLatin1String(kSignaturePath)), *signature))
        return Failure{"cannot write the signature into " + bundle.toStdString()};
    return Done{};
}

Result<QByteArray> signBytes(const QByteArray& message, const QByteArray& privateKeyPem) {
    PKeyPtr key = privateKeyFrom(privateKeyPem);
    if (!key)
        return Failure{"the private key is not an Ed25519 key in PEM form"};
    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = kEd25519SignatureSize;
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.constData()),
                       static_cast<std::size_t>(message.size())) != 1)
        return Failure{"signing failed"};
    signature.truncate(static_cast<qsizetype>(length));
    return signature;
}

bool bytesSignatureHolds(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey) {
    PKeyPtr key = publicKeyFrom(publicKey);
    return key && verifyEd25519(key.get(), message, signature);
}

SignatureFault checkBundleSignature(const QString& bundle, const QString& bundleId, const QString& teamId,
                                    const QByteArray& publicKey) {
    const QDir root(bundle);
    const std::optional<QByteArray> manifest = readSmallFile(root.filePath(QLatin1String(kManifestPath)));
    const std::optional<QByteArray> signature = readSmallFile(root.filePath(QLatin1String(kSignaturePath)));
    if (!manifest || !signature)
        return SignatureFault::notSigned;
    PKeyPtr key = publicKeyFrom(publicKey);
    if (!key)
        return SignatureFault::badKey;
    if (!verifyEd25519(key.get(), *manifest, *signature))
        return SignatureFault::invalidSignature;

    const std::optional<Manifest> read = readManifest(*manifest);
    if (!read)
        return SignatureFault::damagedManifest;
    if (read->format != kManifestFormat)
        return SignatureFault::unknownFormat;
    if (!read->complete)
        return SignatureFault::damagedManifest;
    if (read->identifier != bundleId)
        return SignatureFault::wrongIdentifier;
    if (read->team != teamId)
        return SignatureFault::wrongTeam;

    Result<BundleListing> present = listBundle(bundle);
    if (!present)
        return SignatureFault::unlistedFile;
    for (auto it = read->files.constBegin(); it != read->files.constEnd(); ++it) {
        const auto found = present->files.constFind(it.key());
        if (found == present->files.cend())
            return SignatureFault::missingFile;
        if (it.value() != found.value())
            return SignatureFault::modifiedFile;
    }
    for (const QString& directory : read->directories)
        if (!present->directories.contains(directory))
            return SignatureFault::missingFile;
    for (auto it = present->files.cbegin(); it != present->files.cend(); ++it)
        if (!read->files.contains(it.key()))
            return SignatureFault::unlistedFile;
    for (const QString& directory : present->directories)
        if (!read->directories.contains(directory))
            return SignatureFault::unlistedFile;
    return SignatureFault::none;
}

Result<Done> settleModes(const QString& bundle) {
    const QDir root(bundle);
    const std::optional<QByteArray> manifest = readSmallFile(root.filePath(QLatin1String(kManifestPath)));
    const std::optional<Manifest> read = manifest ? readManifest(*manifest) : std::nullopt;
    if (!read || !read->complete)
        return Failure{"no manifest in " + bundle.toStdString()};
    std::vector<std::pair<QString, mode_t>> modes{{bundle, 0755},
                                                  {root.filePath(QLatin1String(kSignatureFolder)), 0755},
                                                  {root.filePath(QLatin1String(kManifestPath)), 0644},
                                                  {root.filePath(QLatin1String(kSignaturePath)), 0644}};
    for (const QString& directory : read->directories)
        modes.emplace_back(root.filePath(directory), 0755);
    for (auto it = read->files.constBegin(); it != read->files.constEnd(); ++it)
        if (it.value().startsWith(QLatin1String("sha256:")))
            modes.emplace_back(root.filePath(it.key()), read->executables.contains(it.key()) ? 0755 : 0644);
    for (const auto& [path, mode] : modes)
        if (!setMode(path, mode))
            return Failure{"cannot set the mode of " + path.toStdString()};
    return Done{};
}

std::optional<QSet<QString>> manifestPaths(const QString& bundle) {
    const std::optional<QByteArray> manifest = readSmallFile(QDir(bundle).filePath(QLatin1String(kManifestPath)));
    if (!manifest)
        return std::nullopt;
    const QJsonValue listed = QJsonDocument::fromJson(*manifest).object().value(QLatin1String("files"));
    if (!listed.isObject())
        return std::nullopt;
    const QStringList keys = listed.toObject().keys();
    return QSet<QString>(keys.cbegin(), keys.cend());
}

QByteArray ed25519PublicKey(const QByteArray& privateKeyPem) {
    PKeyPtr key = privateKeyFrom(privateKeyPem);
    if (!key)
        return {};
    QByteArray raw(static_cast<qsizetype>(kEd25519KeySize), '\0');
    std::size_t length = kEd25519KeySize;
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != kEd25519KeySize)
        return {};
    return raw.toBase64();
}

} // namespace tavro::app

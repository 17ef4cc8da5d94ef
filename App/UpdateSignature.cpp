#include "App/UpdateSignature.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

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

Result<QMap<QString, QString>> listBundle(const QString& bundle) {
    const QDir root(bundle);
    if (!root.exists())
        return Failure{"no bundle at " + bundle.toStdString()};
    QMap<QString, QString> files;
    QDirIterator it(bundle, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString relative = root.relativeFilePath(path);
        if (info.isSymLink()) {
            const std::optional<QString> target = linkText(path);
            if (!target)
                return Failure{"unreadable link " + relative.toStdString()};
            files.insert(relative, QStringLiteral("link:") + *target);
        } else if (info.isDir()) {
            continue;
        } else if (info.isFile()) {
            if (isSignatureFile(relative))
                continue;
            const std::optional<QString> digest = fileSha256(path);
            if (!digest)
                return Failure{"unreadable file " + relative.toStdString()};
            files.insert(relative, QStringLiteral("sha256:") + *digest);
        } else {
            return Failure{"not a file, directory or link: " + relative.toStdString()};
        }
    }
    return files;
}

QByteArray manifestDocument(const QString& bundleId, const QString& teamId, const QMap<QString, QString>& files) {
    QJsonObject listed;
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        listed.insert(it.key(), it.value());
    QJsonObject manifest;
    manifest.insert(QLatin1String("identifier"), bundleId);
    manifest.insert(QLatin1String("team"), teamId);
    manifest.insert(QLatin1String("files"), listed);
    return QJsonDocument(manifest).toJson(QJsonDocument::Compact);
}

Result<Done> signBundle(const QString& bundle, const QString& bundleId, const QString& teamId,
                        const QByteArray& privateKeyPem) {
    PKeyPtr key = privateKeyFrom(privateKeyPem);
    if (!key)
        return Failure{"the private key is not an Ed25519 key in PEM form"};
    const QDir root(bundle);
    QFile::remove(root.filePath(QLatin1String(kManifestPath)));
    QFile::remove(root.filePath(QLatin1String(kSignaturePath)));
    Result<QMap<QString, QString>> files = listBundle(bundle);
    if (!files)
        return files.failure();
    const QByteArray manifest = manifestDocument(bundleId, teamId, *files);

    MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = kEd25519SignatureSize;
    QByteArray signature(static_cast<qsizetype>(length), '\0');
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(manifest.constData()),
                       static_cast<std::size_t>(manifest.size())) != 1)
        return Failure{"signing failed"};
    signature.truncate(static_cast<qsizetype>(length));

    if (!root.mkpath(QFileInfo(root.filePath(QLatin1String(kManifestPath))).path()) ||
        !writeFile(root.filePath(QLatin1String(kManifestPath)), manifest) ||
        !writeFile(root.filePath(QLatin1String(kSignaturePath)), signature))
        return Failure{"cannot write the signature into " + bundle.toStdString()};
    return Done{};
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

    const QJsonDocument doc = QJsonDocument::fromJson(*manifest);
    const QJsonObject object = doc.object();
    const QJsonValue identifier = object.value(QLatin1String("identifier"));
    const QJsonValue team = object.value(QLatin1String("team"));
    const QJsonValue listedValue = object.value(QLatin1String("files"));
    if (!doc.isObject() || !identifier.isString() || !team.isString() || !listedValue.isObject())
        return SignatureFault::damagedManifest;
    if (identifier.toString() != bundleId)
        return SignatureFault::wrongIdentifier;
    if (team.toString() != teamId)
        return SignatureFault::wrongTeam;

    const QJsonObject listed = listedValue.toObject();
    Result<QMap<QString, QString>> present = listBundle(bundle);
    if (!present)
        return SignatureFault::unlistedFile;
    for (auto it = listed.constBegin(); it != listed.constEnd(); ++it) {
        const auto found = present->constFind(it.key());
        if (found == present->cend())
            return SignatureFault::missingFile;
        if (!it.value().isString() || it.value().toString() != found.value())
            return SignatureFault::modifiedFile;
    }
    for (auto it = present->cbegin(); it != present->cend(); ++it)
        if (!listed.contains(it.key()))
            return SignatureFault::unlistedFile;
    return SignatureFault::none;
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

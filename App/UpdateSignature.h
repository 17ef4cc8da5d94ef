#pragma once

// The code signature of a bundle: a manifest inside it (the SHA-256 of
// every file, the target of every symbolic link, the bundle identifier and
// the team identifier, as JSON) and an Ed25519 signature of the manifest's
// exact bytes by the maker's key. The maker writes both (signBundle, the
// release tool); the updater checks them (checkBundleSignature) before it
// trusts a downloaded bundle. There is no third party that vouches for a
// build (no notarisation): the maker's signature is the whole check. Pure
// functions over the file system, safe from any thread.

#include "Shared/Result.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

namespace tavro::app {

// Where the manifest and its signature sit inside a bundle. They are the
// only files the manifest does not list.
inline constexpr char kManifestPath[] = "signature/manifest.json";
inline constexpr char kSignaturePath[] = "signature/manifest.sig";

// Why a signature check failed; each kind has its own negative status,
// shown to the user after the failure text.
enum class SignatureFault {
    none = 0,
    notSigned = 1,       // no manifest or no signature in the bundle
    badKey = 2,          // the maker's public key does not decode
    invalidSignature = -1,
    damagedManifest = -2, // signed, but not a manifest
    wrongIdentifier = -3,
    wrongTeam = -4,
    missingFile = -5,
    modifiedFile = -6,
    unlistedFile = -7,
};

// The bundle's content as the manifest lists it: relative path (with "/")
// to "sha256:<hex>" for a regular file or "link:<target>" for a symbolic
// link. Directories are implied. Anything else (a device, a pipe, an
// unreadable file) fails with its path.
Result<QMap<QString, QString>> listBundle(const QString& bundle);

// The manifest document for `files`, compact JSON.
QByteArray manifestDocument(const QString& bundleId, const QString& teamId, const QMap<QString, QString>& files);

// signBundle lists `bundle`, writes the manifest naming `bundleId` and
// `teamId`, and signs it with the Ed25519 private key in `privateKeyPem`.
// An earlier manifest and signature are replaced.
Result<Done> signBundle(const QString& bundle, const QString& bundleId, const QString& teamId,
                        const QByteArray& privateKeyPem);

// checkBundleSignature demands, in this order: a manifest and signature
// present; `publicKey` (the raw 32-byte Ed25519 key, base64) decodes; a
// signature valid under it; a manifest naming `bundleId` (an absent id is
// the empty text); `teamId`; every file present, listed and unchanged,
// nothing extra. The first unmet demand is the answer.
SignatureFault checkBundleSignature(const QString& bundle, const QString& bundleId, const QString& teamId,
                                    const QByteArray& publicKey);

// The paths the bundle's manifest lists, read as they stand (checking
// the manifest is checkBundleSignature's job); absent without a readable
// manifest.
std::optional<QSet<QString>> manifestPaths(const QString& bundle);

// The raw public key of an Ed25519 private key in PEM, base64; empty when
// the PEM holds no Ed25519 key.
QByteArray ed25519PublicKey(const QByteArray& privateKeyPem);

// SHA-256 of a file's bytes as 64 lower-case hex digits; absent when
// unreadable.
std::optional<QString> fileSha256(const QString& path);

} // namespace tavro::app

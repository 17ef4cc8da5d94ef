#pragma once

// The code signature of a bundle: a manifest inside it (the SHA-256 of
// every file, the target of every symbolic link, which files are
// executable, every folder, the bundle identifier and the team identifier,
// as JSON) and an Ed25519 signature of the manifest's exact bytes by the
// maker's key. The maker writes both (signBundle, the release tool); the
// updater checks them (checkBundleSignature) before it trusts a downloaded
// bundle, and then gives its files the modes the manifest names
// (settleModes): an archive's own modes are never signed, so never kept.
// There is no third party that vouches for a build (no notarisation): the
// maker's signature is the whole check. Pure functions over the file
// system, safe from any thread.
//
// The manifest, format 2:
//   {"format": 2, "identifier": ID, "team": TEAM,
//    "files": {PATH: "sha256:<hex>" | "link:<target>", ...},
//    "executables": [PATH, ...], "directories": [PATH, ...]}
// "files" is as in the first format (which had no "format", "executables"
// or "directories"), so earlier updaters still read a bundle signed now;
// this one refuses a manifest of the first format, which cannot say which
// files are executable.

#include "Shared/Result.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

namespace tavro::app {

// Where the manifest and its signature sit inside a bundle. They and
// their folder are the only things the manifest does not list.
inline constexpr char kManifestPath[] = "signature/manifest.json";
inline constexpr char kSignaturePath[] = "signature/manifest.sig";
inline constexpr char kSignatureFolder[] = "signature";
inline constexpr int kManifestFormat = 2;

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
    missingFile = -5,     // a listed file, link or folder is missing
    modifiedFile = -6,
    unlistedFile = -7,    // a file, link or folder the manifest does not list
    unknownFormat = -8,   // a manifest of the first format, or of a later one
};

// The bundle's content as the manifest lists it, by relative path (with
// "/"). Anything but a file, folder or link (a device, a pipe, an
// unreadable file) fails the listing with its path.
struct BundleListing {
    // "sha256:<hex>" for a regular file, "link:<target>" for a link.
    QMap<QString, QString> files;
    // The regular files the owner may execute.
    QSet<QString> executables;
    // Every folder below the top, the signature's aside.
    QSet<QString> directories;
};
Result<BundleListing> listBundle(const QString& bundle);

// The manifest document for `listing`, compact JSON.
QByteArray manifestDocument(const QString& bundleId, const QString& teamId, const BundleListing& listing);

// signBundle lists `bundle`, writes the manifest naming `bundleId` and
// `teamId`, and signs it with the Ed25519 private key in `privateKeyPem`.
// An earlier manifest and signature are replaced.
Result<Done> signBundle(const QString& bundle, const QString& bundleId, const QString& teamId,
                        const QByteArray& privateKeyPem);

// signBytes answers the Ed25519 signature of `message` (64 bytes) by the
// private key in `privateKeyPem`: a package's detached signature.
Result<QByteArray> signBytes(const QByteArray& message, const QByteArray& privateKeyPem);
// bytesSignatureHolds answers whether `signature` is the maker's over
// `message`, under `publicKey` (raw 32-byte Ed25519 key, base64).
bool bytesSignatureHolds(const QByteArray& message, const QByteArray& signature, const QByteArray& publicKey);

// checkBundleSignature demands, in this order: a manifest and signature
// present; `publicKey` (the raw 32-byte Ed25519 key, base64) decodes; a
// signature valid under it; a manifest of format 2 naming `bundleId` (an
// absent id is the empty text) and `teamId`, whose executables are listed
// files; every file, link and folder present, listed and unchanged,
// nothing extra. The first unmet demand is the answer. Modes are not
// compared: settleModes sets them.
SignatureFault checkBundleSignature(const QString& bundle, const QString& bundleId, const QString& teamId,
                                    const QByteArray& publicKey);

// settleModes gives a bundle that passed checkBundleSignature the modes
// of its manifest: 0755 to the top, every folder and every executable,
// 0644 to every other file, never through a link; no set-id or sticky
// bit, nothing writable by others. Fails with the path it could not set.
Result<Done> settleModes(const QString& bundle);

// The paths the bundle's manifest lists under "files", read as they stand
// (checking the manifest is checkBundleSignature's job); absent without a
// readable manifest.
std::optional<QSet<QString>> manifestPaths(const QString& bundle);

// The raw public key of an Ed25519 private key in PEM, base64; empty when
// the PEM holds no Ed25519 key.
QByteArray ed25519PublicKey(const QByteArray& privateKeyPem);

// SHA-256 of a file's bytes as 64 lower-case hex digits; absent when
// unreadable.
std::optional<QString> fileSha256(const QString& path);

} // namespace tavro::app

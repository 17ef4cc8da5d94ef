// sstp-tavro-release: publishes a build of the application as an update.
//
//   sstp-tavro-release --bundle DIR --key KEY.pem --team TEAM --base-url URL --out DIR
//                      [--min-build N] [--notes LANG=TEXT]... [--deb FILE]...
//
// It writes the bundle's signed manifest into the bundle (every file's
// SHA-256, the files the owner may execute, every link and folder; the
// private key is read from KEY.pem and nowhere kept), zips the bundle into
// OUT/<bundle name>-<version>.zip and writes OUT/update.json offering that
// archive at BASE-URL/<archive name> with its SHA-256. The version, build
// and identifier come from the bundle's Info.json. Each --deb (the
// packages scripts/package makes, for installs that dpkg owns) is copied
// to OUT under its own name and offered under "packages" with its
// SHA-256 and the maker's Ed25519 signature of its bytes; its name is
// read with dpkg-deb and must be one of the build's packages, its version
// VERSION.BUILD. Exit status 0 on
// success, 1 with a message on standard error otherwise.

#include "App/Bundle.h"
#include "App/UpdateArchive.h"
#include "App/UpdateSignature.h"

#include <QCommandLineParser>
#include <QCryptographicHash>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>

#include <cstdio>

using namespace tavro;
using namespace tavro::app;

namespace {

int fail(const QString& message) {
    std::fprintf(stderr, "sstp-tavro-release: %s\n", message.toLocal8Bit().constData());
    return 1;
}

// A control field of a Debian package, through dpkg-deb; empty when it
// cannot be read.
QString debField(const QString& deb, const QString& name) {
    QProcess dpkgDeb;
    dpkgDeb.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--field"), deb, name});
    if (!dpkgDeb.waitForFinished(60'000) || dpkgDeb.exitStatus() != QProcess::NormalExit || dpkgDeb.exitCode() != 0)
        return {};
    return QString::fromUtf8(dpkgDeb.readAllStandardOutput()).trimmed();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Signs, zips and offers a build of SSTP Tavro as an update."));
    parser.addHelpOption();
    const QCommandLineOption bundleOption(QStringLiteral("bundle"), QStringLiteral("The installed bundle."),
                                          QStringLiteral("dir"));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("The maker's Ed25519 private key, PEM."),
                                       QStringLiteral("file"));
    const QCommandLineOption teamOption(QStringLiteral("team"), QStringLiteral("The maker's team identifier."),
                                        QStringLiteral("id"));
    const QCommandLineOption baseOption(QStringLiteral("base-url"),
                                        QStringLiteral("Where the archive will be published."), QStringLiteral("url"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Where the archive and feed go."),
                                       QStringLiteral("dir"));
    const QCommandLineOption minBuildOption(QStringLiteral("min-build"),
                                            QStringLiteral("The oldest build that may still connect."),
                                            QStringLiteral("n"));
    const QCommandLineOption notesOption(QStringLiteral("notes"), QStringLiteral("Release notes in one language."),
                                         QStringLiteral("lang=text"));
    const QCommandLineOption debOption(QStringLiteral("deb"),
                                       QStringLiteral("A Debian package of the same build, offered beside the archive."),
                                       QStringLiteral("file"));
    parser.addOptions(
        {bundleOption, keyOption, teamOption, baseOption, outOption, minBuildOption, notesOption, debOption});
    parser.process(app);
    for (const QCommandLineOption& needed : {bundleOption, keyOption, teamOption, baseOption, outOption})
        if (!parser.isSet(needed))
            return fail(QStringLiteral("--") + needed.names().first() + QStringLiteral(" is required"));

    const QString bundle = QFileInfo(parser.value(bundleOption)).absoluteFilePath();
    const BundleInfo info = readBundleInfo(bundle);
    if (!info.version || !info.build)
        return fail(bundle + QStringLiteral("/Info.json lacks a version or build"));
    bool numeric = false;
    const qlonglong build = info.build->toLongLong(&numeric);
    if (!numeric)
        return fail(QStringLiteral("the build in Info.json is not a number"));

    QFile keyFile(parser.value(keyOption));
    if (!keyFile.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the key: ") + keyFile.errorString());
    const QByteArray privateKey = keyFile.readAll();
    const Result<Done> signedBundle =
        signBundle(bundle, info.identifier.value_or(QString()), parser.value(teamOption), privateKey);
    if (!signedBundle)
        return fail(QString::fromStdString(signedBundle.error()));

    const QDir out(parser.value(outOption));
    if (!out.mkpath(QStringLiteral(".")))
        return fail(QStringLiteral("cannot create ") + out.path());
    const QString zipName = QFileInfo(bundle).fileName() + u'-' + *info.version + u'.' + *info.build +
                            QStringLiteral(".zip");
    const QString zip = out.filePath(zipName);
    QFile::remove(zip);
    if (const Result<Done> zipped = zipDirectory(bundle, zip); !zipped)
        return fail(QString::fromStdString(zipped.error()));
    const std::optional<QString> digest = fileSha256(zip);
    if (!digest)
        return fail(QStringLiteral("cannot read ") + zip);

    QString base = parser.value(baseOption);
    if (!base.endsWith(u'/'))
        base += u'/';
    QJsonObject feed{{QStringLiteral("version"), *info.version},
                     {QStringLiteral("build"), build},
                     {QStringLiteral("url"), QUrl(base).resolved(QUrl(zipName)).toString()},
                     {QStringLiteral("sha256"), *digest}};
    if (parser.isSet(minBuildOption)) {
        const qlonglong minBuild = parser.value(minBuildOption).toLongLong(&numeric);
        if (!numeric)
            return fail(QStringLiteral("--min-build is not a number"));
        feed.insert(QStringLiteral("minBuild"), minBuild);
    }
    QJsonObject notes;
    for (const QString& note : parser.values(notesOption)) {
        const qsizetype eq = note.indexOf(u'=');
        if (eq <= 0)
            return fail(QStringLiteral("--notes takes lang=text"));
        notes.insert(note.left(eq), note.mid(eq + 1));
    }
    if (!notes.isEmpty())
        feed.insert(QStringLiteral("notes"), notes);

    QJsonArray packages;
    for (const QString& deb : parser.values(debOption)) {
        const QString name = debField(deb, QStringLiteral("Package"));
        if (name != QLatin1String("sstp-tavro") && name != QLatin1String("sstp-tavro-direct"))
            return fail(deb + QStringLiteral(" is not a package of SSTP Tavro"));
        for (const QJsonValue& earlier : packages)
            if (earlier.toObject().value(QStringLiteral("name")).toString() == name)
                return fail(QStringLiteral("two packages named ") + name);
        const QString version = debField(deb, QStringLiteral("Version"));
        if (version != *info.version + u'.' + *info.build)
            return fail(deb + QStringLiteral(" is version ") + version + QStringLiteral(", not the bundle's ") +
                        *info.version + u'.' + *info.build);
        QFile package(deb);
        if (!package.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("cannot read ") + deb + QStringLiteral(": ") + package.errorString());
        const QByteArray bytes = package.readAll();
        const Result<QByteArray> signature = signBytes(bytes, privateKey);
        if (!signature)
            return fail(QString::fromStdString(signature.error()));
        const QString debName = QFileInfo(deb).fileName();
        const QString copy = out.filePath(debName);
        QSaveFile published(copy);
        if (!published.open(QIODevice::WriteOnly) || published.write(bytes) != bytes.size() || !published.commit())
            return fail(QStringLiteral("cannot write ") + copy + QStringLiteral(": ") + published.errorString());
        packages.append(QJsonObject{{QStringLiteral("name"), name},
                                    {QStringLiteral("url"), QUrl(base).resolved(QUrl(debName)).toString()},
                                    {QStringLiteral("sha256"), QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())},
                                    {QStringLiteral("signature"), QString::fromLatin1(signature->toBase64())}});
        std::printf("%s\n", qPrintable(copy));
    }
    if (!packages.isEmpty())
        feed.insert(QStringLiteral("packages"), packages);

    QSaveFile feedFile(out.filePath(QStringLiteral("update.json")));
    const QByteArray document = QJsonDocument(feed).toJson();
    if (!feedFile.open(QIODevice::WriteOnly) || feedFile.write(document) != document.size() || !feedFile.commit())
        return fail(QStringLiteral("cannot write update.json: ") + feedFile.errorString());
    std::printf("%s\n%s\n", qPrintable(zip), qPrintable(feedFile.fileName()));
    return 0;
}

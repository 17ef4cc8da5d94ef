// The model's settings store: loading, persisting, the language and theme
// observers, the password cache at load and the migration from the
// sandboxed build. Each test keeps its store file and home directory in a
// temporary directory of its own.

#include "App/AppIdentity.h"
#include "App/Keychain.h"
#include "App/VPNModel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMetaProperty>
#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

using namespace tavro::app;

namespace {

const QString kBundle = QStringLiteral("io.example.TestApp");

// A keychain in memory that counts its reads.
class FakeKeychain : public Keychain {
public:
    void kcSet(const QString& account, const QString& value) override { items[account] = value; }
    QString kcGet(const QString& account) override {
        reads.append(account);
        return items.value(account);
    }
    void kcDel(const QString& account) override { items.remove(account); }

    QHash<QString, QString> items;
    QStringList reads;
};

// Counts the emissions of whatever signal it is connected to.
class Counter : public QObject {
    Q_OBJECT
public:
    int hits = 0;
public slots:
    void hit() { ++hits; }
};

Profile makeProfile(const char* name) {
    Profile p;
    p.name = QString::fromUtf8(name);
    p.server = QStringLiteral("vpn.example.com");
    p.user = QStringLiteral("alice");
    return p;
}

// Values to put into a store file before a launch; nullopt removes the key.
using StoreValues = std::map<QString, std::optional<QVariant>>;

void writeSettings(const QString& path, const StoreValues& values) {
    QSettings settings(path, QSettings::IniFormat);
    for (const auto& [key, value] : values) {
        if (value)
            settings.setValue(key, *value);
        else
            settings.remove(key);
    }
    settings.sync();
    ASSERT_EQ(settings.status(), QSettings::NoError);
}

QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file under `dir` with its bytes.
std::map<QString, QByteArray> snapshot(const QString& dir) {
    std::map<QString, QByteArray> files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[path] = readBytes(path);
    }
    return files;
}

class ModelStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        hadHome_ = qEnvironmentVariableIsSet("HOME");
        savedHome_ = qgetenv("HOME");
        ASSERT_TRUE(QDir().mkpath(home()));
        qputenv("HOME", home().toUtf8());
    }

    void TearDown() override {
        model_.reset();
        store_.reset();
        if (hadHome_)
            qputenv("HOME", savedHome_);
        else
            qunsetenv("HOME");
        setUiLang(Lang::en);
    }

    QString home() const { return dir_.path() + QStringLiteral("/home"); }
    QString storePath() const { return dir_.path() + QStringLiteral("/config/Tavro/SSTP Tavro.ini"); }
    QString sandboxPath() const { return sandboxSettingsPath(home(), kBundle); }

    // launch starts the application once more: a fresh store object on the
    // same file and a model constructed from it.
    VPNModel& launch(const QString& bundleId = kBundle) {
        model_.reset();
        store_ = std::make_unique<QSettings>(storePath(), QSettings::IniFormat);
        model_ = std::make_unique<VPNModel>(*store_, keychain_, bundleId);
        return *model_;
    }

    // quit ends the launch; the store file is then complete on disk.
    void quit() {
        model_.reset();
        store_.reset();
    }

    // What a later reader of the store file finds under `key`.
    QVariant stored(const QString& key) const { return QSettings(storePath(), QSettings::IniFormat).value(key); }
    QStringList storedKeys() const {
        QStringList keys = QSettings(storePath(), QSettings::IniFormat).allKeys();
        keys.sort();
        return keys;
    }

    QTemporaryDir dir_;
    FakeKeychain keychain_;
    ThemeController themes_{nullptr};
    std::unique_ptr<QSettings> store_;
    std::unique_ptr<VPNModel> model_;

private:
    bool hadHome_ = false;
    QByteArray savedHome_;
};

} // namespace

TEST_F(ModelStore, FirstLaunchStartsEmptyAndWritesOnlyLanguageAndTheme) {
    VPNModel& model = launch();
    EXPECT_TRUE(model.profiles().isEmpty());
    EXPECT_EQ(model.activeId(), "");
    EXPECT_EQ(model.password(), "");
    EXPECT_TRUE(model.autoReconnect());
    EXPECT_EQ(model.lang(), Lang::en);
    EXPECT_EQ(model.theme(), Theme::automatic);
    EXPECT_EQ(model.tab(), "overview");
    EXPECT_EQ(model.state(), "disconnected");
    EXPECT_EQ(model.ip(), QStringLiteral("\u2014"));
    EXPECT_EQ(model.impPort(), "443");
    EXPECT_EQ(model.status(QStringLiteral("anything")), "disconnected");
    EXPECT_TRUE(keychain_.reads.isEmpty());
    // The observers wrote their keys during the load; persist has not run.
    EXPECT_EQ(storedKeys(), QStringList({"lang", "theme"}));

    model.persist();
    EXPECT_EQ(storedKeys(), QStringList({"activeId", "auto", "lang", "profiles", "theme"}));
    EXPECT_EQ(stored("activeId").toString(), "");
    EXPECT_EQ(stored("profiles").toByteArray(), "[]");
}

TEST_F(ModelStore, PersistedProfilesComeBackAtTheNextLaunch) {
    Profile office = makeProfile("Офис \"Москва\"");
    office.user = QStringLiteral("CORP\\Алиса");
    office.caCert = QStringLiteral("-----BEGIN CERTIFICATE-----\nQUJD\r\n-----END CERTIFICATE-----\n");
    office.insecureTLS = false;
    Profile home = makeProfile("Home; #1 = \"x\"");
    home.insecureTLS = true;
    keychain_.items[home.id] = QStringLiteral("kc-pass");

    VPNModel& first = launch();
    first.setProfiles({office, home});
    first.setActiveId(home.id);
    first.setAutoReconnect(false);
    first.setPassword(QStringLiteral("typed-secret-Пароль"));
    first.persist();
    quit();

    // The store holds the list as a blob and no password.
    EXPECT_EQ(stored("profiles").typeId(), QMetaType::QByteArray);
    const QByteArray file = readBytes(storePath());
    EXPECT_FALSE(file.contains("typed-secret")) << file.toStdString();
    EXPECT_FALSE(file.contains("kc-pass"));

    VPNModel& second = launch();
    EXPECT_EQ(second.profiles(), QList<Profile>({office, home}));
    EXPECT_EQ(second.activeId(), home.id);
    EXPECT_FALSE(second.autoReconnect());
    EXPECT_EQ(second.password(), "kc-pass");
}

TEST_F(ModelStore, ActiveIdIsCorrectedAtLoadAndStoredCorrectedByPersist) {
    const QList<Profile> two{makeProfile("A"), makeProfile("B")};
    const QByteArray twoBlob = encodeProfiles(two);
    struct Case {
        const char* what;
        std::optional<QVariant> profiles;
        std::optional<QVariant> activeId;
        QString expected;
    };
    const std::vector<Case> cases{
        {"known id kept", twoBlob, two[1].id, two[1].id},
        {"unknown id", twoBlob, QStringLiteral("0F8E2C1A-DEAD-4000-8000-00000000000A"), two[0].id},
        {"empty id", twoBlob, QString(), two[0].id},
        {"no id", twoBlob, std::nullopt, two[0].id},
        {"id of the wrong type", twoBlob, QStringList({two[1].id, QStringLiteral("x")}), two[0].id},
        {"no profiles", QByteArray("[]"), two[1].id, QString()},
        {"profiles missing", std::nullopt, two[1].id, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeSettings(storePath(), {{QStringLiteral("profiles"), c.profiles}, {QStringLiteral("activeId"), c.activeId}});
        VPNModel& model = launch();
        EXPECT_EQ(model.activeId(), c.expected);
        model.persist();
        EXPECT_EQ(stored("activeId").toString(), c.expected);
        quit();
    }
}

TEST_F(ModelStore, UnreadableProfilesAreIgnoredWholeAndKeptUntilPersist) {
    const QByteArray good = encodeProfiles({makeProfile("A")});
    const std::vector<QByteArray> bad{
        QByteArray("not json"),
        QByteArray(R"({"profiles":[]})"),
        QByteArray(R"([{"name":"ok"},{"name":"bad","port":443}])"),
        QByteArray(R"([{"insecureTLS":"yes"}])"),
        QByteArray(R"([{"name":"ok"},7])"),
    };
    for (const QByteArray& blob : bad) {
        SCOPED_TRACE(blob.toStdString());
        writeSettings(storePath(), {{QStringLiteral("profiles"), blob}, {QStringLiteral("activeId"), QStringLiteral("X")}});
        VPNModel& model = launch();
        EXPECT_TRUE(model.profiles().isEmpty());
        EXPECT_EQ(model.activeId(), "");
        EXPECT_TRUE(keychain_.reads.isEmpty());
        quit();
        EXPECT_EQ(stored("profiles").toByteArray(), blob);

        launch().persist();
        EXPECT_EQ(stored("profiles").toByteArray(), "[]");
        quit();
    }
    // A string instead of a blob is no list either.
    writeSettings(storePath(), {{QStringLiteral("profiles"), QString::fromUtf8(good)}});
    EXPECT_TRUE(launch().profiles().isEmpty());
}

TEST_F(ModelStore, AutoReconnectIsTheStoredBooleanElseTrue) {
    const std::vector<std::pair<std::optional<QVariant>, bool>> cases{
        {std::nullopt, true}, {true, true},           {false, false},
        {QStringLiteral("maybe"), true}, {QStringLiteral("0"), true}, {QStringLiteral("FALSE"), true},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? value->toString().toStdString() : "missing");
        writeSettings(storePath(), {{QStringLiteral("auto"), value}});
        EXPECT_EQ(launch().autoReconnect(), expected);
        model_->persist();
        quit();
        EXPECT_EQ(stored("auto").toString(), expected ? "true" : "false");
    }
}

TEST_F(ModelStore, LanguageAndThemeFallBackAndAreWrittenBackAtOnce) {
    struct Case {
        std::optional<QVariant> lang;
        std::optional<QVariant> theme;
        Lang expectedLang;
        Theme expectedTheme;
        const char* storedLang;
        const char* storedTheme;
    };
    const std::vector<Case> cases{
        {QStringLiteral("ru"), QStringLiteral("dark"), Lang::ru, Theme::dark, "ru", "dark"},
        {QStringLiteral("en"), QStringLiteral("light"), Lang::en, Theme::light, "en", "light"},
        {QStringLiteral("de"), QStringLiteral("sepia"), Lang::en, Theme::automatic, "en", "auto"},
        {QStringLiteral("RU"), QStringLiteral("Dark"), Lang::en, Theme::automatic, "en", "auto"},
        {std::nullopt, std::nullopt, Lang::en, Theme::automatic, "en", "auto"},
        {true, QByteArray("dark"), Lang::en, Theme::automatic, "en", "auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.storedLang) + "/" + c.storedTheme);
        setUiLang(c.expectedLang == Lang::ru ? Lang::en : Lang::ru);
        themes_.apply(c.expectedTheme == Theme::dark ? Theme::light : Theme::dark);
        writeSettings(storePath(), {{QStringLiteral("lang"), c.lang}, {QStringLiteral("theme"), c.theme}});

        const VPNModel& model = launch();
        EXPECT_EQ(model.lang(), c.expectedLang);
        EXPECT_EQ(model.theme(), c.expectedTheme);
        EXPECT_EQ(uiLang(), c.expectedLang);
        QCoreApplication::processEvents(); // the theme takes effect on a later turn
        EXPECT_EQ(themes_.theme(), c.expectedTheme);
        // On disk already, while the model still runs.
        EXPECT_EQ(stored("lang").toString(), c.storedLang);
        EXPECT_EQ(stored("theme").toString(), c.storedTheme);
        quit();
    }
}

TEST_F(ModelStore, ObserversWriteOnlyTheirKeyAndPersistNeverWritesThem) {
    VPNModel& model = launch();
    model.persist();
    writeSettings(storePath(), {{QStringLiteral("activeId"), QStringLiteral("outside")}});

    model.setLang(Lang::ru);
    model.setTheme(Theme::dark);
    EXPECT_EQ(uiLang(), Lang::ru);
    QCoreApplication::processEvents(); // the theme takes effect on a later turn
    EXPECT_EQ(themes_.theme(), Theme::dark);
    EXPECT_EQ(stored("lang").toString(), "ru");
    EXPECT_EQ(stored("theme").toString(), "dark");
    EXPECT_EQ(stored("activeId").toString(), "outside");

    writeSettings(storePath(), {{QStringLiteral("lang"), QStringLiteral("en")}, {QStringLiteral("theme"), QStringLiteral("light")}});
    model.persist();
    EXPECT_EQ(stored("lang").toString(), "en");
    EXPECT_EQ(stored("theme").toString(), "light");
    EXPECT_EQ(stored("activeId").toString(), "");
}

TEST_F(ModelStore, EveryPublishedFieldNotifiesOnEveryAssignment) {
    VPNModel& model = launch();
    const QMetaObject* meta = model.metaObject();
    int published = 0;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        SCOPED_TRACE(property.name());
        ASSERT_TRUE(property.hasNotifySignal());
        ASSERT_TRUE(property.isWritable());
        Counter counter;
        ASSERT_TRUE(QObject::connect(&model, property.notifySignal(), &counter,
                                     counter.metaObject()->method(counter.metaObject()->indexOfSlot("hit()"))));
        const QVariant value = property.read(&model);
        ASSERT_TRUE(property.write(&model, value));
        ASSERT_TRUE(property.write(&model, value));
        EXPECT_EQ(counter.hits, 2);
        EXPECT_EQ(property.read(&model), value);
        ++published;
    }
    EXPECT_EQ(published, 34);
}

TEST_F(ModelStore, LoadReadsTheActivePasswordOnceAndCachesAnEmptyAnswer) {
    const Profile a = makeProfile("A");
    const Profile b = makeProfile("B");
    struct Case {
        const char* what;
        QString keychainValue;
    };
    for (const Case& c : {Case{"stored password", QStringLiteral("pw-b")}, Case{"no password", QString()}}) {
        SCOPED_TRACE(c.what);
        keychain_.items.clear();
        keychain_.reads.clear();
        if (!c.keychainValue.isEmpty())
            keychain_.items[b.id] = c.keychainValue;
        writeSettings(storePath(), {{QStringLiteral("profiles"), encodeProfiles({a, b})}, {QStringLiteral("activeId"), b.id}});

        VPNModel& model = launch();
        EXPECT_EQ(model.password(), c.keychainValue);
        EXPECT_EQ(keychain_.reads, QStringList({b.id}));

        // Cached, also when empty: the keychain is not asked again, even
        // when it changes underneath.
        keychain_.items[b.id] = QStringLiteral("changed");
        EXPECT_EQ(model.cachedPassword(b.id), c.keychainValue);
        EXPECT_EQ(keychain_.reads, QStringList({b.id}));
        // Another profile is read once, then cached.
        EXPECT_EQ(model.cachedPassword(a.id), "");
        EXPECT_EQ(model.cachedPassword(a.id), "");
        EXPECT_EQ(keychain_.reads, QStringList({b.id, a.id}));
        quit();
    }
}

// ---- migration from the sandboxed build

class ModelMigration : public ModelStore {
protected:
    void SetUp() override {
        ModelStore::SetUp();
        oldProfiles_ = {makeProfile("Старый \"профиль\""), makeProfile("Old B")};
        oldValues_ = {
            {QStringLiteral("profiles"), encodeProfiles(oldProfiles_)},
            {QStringLiteral("activeId"), oldProfiles_[1].id},
            {QStringLiteral("auto"), false},
            {QStringLiteral("lang"), QStringLiteral("ru")},
            {QStringLiteral("theme"), QStringLiteral("dark")},
        };
        StoreValues withExtras = oldValues_;
        withExtras[QStringLiteral("geometry")] = QByteArray("\x01\x02", 2);
        withExtras[QStringLiteral("window/size")] = QStringLiteral("800x600");
        writeSettings(sandboxPath(), withExtras);
    }

    QList<Profile> oldProfiles_;
    StoreValues oldValues_;
};

TEST_F(ModelMigration, FirstLaunchCopiesExactlyTheFiveKeysAndLeavesTheOldFile) {
    const auto before = snapshot(home());
    ASSERT_EQ(before.size(), 1u);

    VPNModel& model = launch();
    EXPECT_EQ(model.profiles(), oldProfiles_);
    EXPECT_EQ(model.activeId(), oldProfiles_[1].id);
    EXPECT_FALSE(model.autoReconnect());
    EXPECT_EQ(model.lang(), Lang::ru);
    EXPECT_EQ(model.theme(), Theme::dark);
    quit();

    EXPECT_EQ(storedKeys(), QStringList({"activeId", "auto", "lang", "profiles", "theme"}));
    EXPECT_EQ(stored("profiles").toByteArray(), oldValues_[QStringLiteral("profiles")]->toByteArray());
    EXPECT_EQ(stored("activeId").toString(), oldProfiles_[1].id);
    EXPECT_EQ(stored("auto").toString(), "false");
    EXPECT_EQ(snapshot(home()), before);

    // The old build's file changes; this store already holds profiles, so
    // nothing comes over again.
    writeSettings(sandboxPath(), {{QStringLiteral("profiles"), QByteArray("[]")},
                                  {QStringLiteral("activeId"), oldProfiles_[0].id},
                                  {QStringLiteral("lang"), QStringLiteral("en")}});
    VPNModel& again = launch();
    EXPECT_EQ(again.profiles(), oldProfiles_);
    EXPECT_EQ(again.activeId(), oldProfiles_[1].id);
    EXPECT_EQ(again.lang(), Lang::ru);
}

TEST_F(ModelMigration, CopiesNothingWithoutBundleIdSourceOrWhenProfilesExist) {
    const Profile mine = makeProfile("Mine");
    struct Case {
        const char* what;
        QString bundleId;
        bool removeSource;
        bool storeHasProfiles;
    };
    const std::vector<Case> cases{
        {"no bundle id", QString(), false, false},
        {"no old file", kBundle, true, false},
        {"other bundle id", QStringLiteral("io.example.Other"), false, false},
        {"store holds profiles", kBundle, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(storePath());
        if (c.storeHasProfiles)
            writeSettings(storePath(), {{QStringLiteral("profiles"), encodeProfiles({mine})}});
        if (c.removeSource)
            QFile::remove(sandboxPath());
        else
            writeSettings(sandboxPath(), oldValues_);

        const VPNModel& model = launch(c.bundleId);
        EXPECT_EQ(model.profiles(), c.storeHasProfiles ? QList<Profile>{mine} : QList<Profile>{});
        EXPECT_TRUE(model.autoReconnect());
        EXPECT_EQ(model.lang(), Lang::en);
        quit();
        EXPECT_FALSE(QSettings(storePath(), QSettings::IniFormat).contains(QStringLiteral("auto")));
    }
}

TEST_F(ModelMigration, UnreadableSourceIsSkippedSilently) {
    // A directory where the file should be, then a file that is not INI.
    QFile::remove(sandboxPath());
    ASSERT_TRUE(QDir().mkpath(sandboxPath()));
    EXPECT_TRUE(launch().profiles().isEmpty());
    quit();
    ASSERT_TRUE(QDir(sandboxPath()).removeRecursively());

    QFile garbage(sandboxPath());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray("\x00\xff[[[=\n\x01", 9));
    garbage.close();
    VPNModel& model = launch();
    EXPECT_TRUE(model.profiles().isEmpty());
    EXPECT_TRUE(model.autoReconnect());
}

TEST(SettingsStoreLocation, IsTheIniFileUnderXdgConfigHome) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const bool hadSaved = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", dir.path().toUtf8());
    {
        const auto store = openSettingsStore();
        store->setValue(QStringLiteral("probe"), true);
        store->sync();
        EXPECT_EQ(store->fileName(), dir.path() + QStringLiteral("/Tavro/SSTP Tavro.ini"));
    }
    EXPECT_TRUE(QFileInfo::exists(dir.path() + QStringLiteral("/Tavro/SSTP Tavro.ini")));
    if (hadSaved)
        qputenv("XDG_CONFIG_HOME", saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
}

#include "VPNModelTest.moc"

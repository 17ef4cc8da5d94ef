// Profile editing, the settings form's bindings, the certificate choice,
// the log panel's commands and the import of a configuration file, on the
// model over a scripted tunnel manager, an in-memory keychain and file
// dialogs the test answers; files are real, in a temporary directory.

#include "App/Certificates.h"
#include "App/Strings.h"
#include "App/VPNModel.h"

#include "ModelFakes.h"
#include "TestPKI.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavro;
using namespace tavro::app;
using namespace tavro::app::fakes;

namespace {

using Calls = std::vector<std::string>;

// Puts the interface back into English however the test ends.
struct EnglishAfterwards {
    ~EnglishAfterwards() { setUiLang(Lang::en); }
};

QByteArray derOf(const test::TestIdentity& cert) {
    const Bytes der = cert.der();
    return QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
}

class ModelEditing : public ModelFixture {
protected:
    // The model over `profiles` (the first one active), launched, with its
    // launch's calls forgotten.
    VPNModel& start(const QList<Profile>& profiles) {
        launch(profiles);
        tunnels_.calls.clear();
        tunnels_.saves.clear();
        return *model_;
    }

    // The profiles and active id as the store holds them now.
    QList<Profile> storedProfiles() const {
        const QSettings store(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
        Result<QList<Profile>> decoded = decodeProfiles(store.value(QStringLiteral("profiles")).toByteArray());
        return decoded ? *decoded : QList<Profile>{};
    }
    QString storedActiveId() const {
        const QSettings store(dir_.path() + QStringLiteral("/store.ini"), QSettings::IniFormat);
        return store.value(QStringLiteral("activeId")).toString();
    }

    // Writes `bytes` to a new file of the test's directory.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = dir_.path() + QLatin1Char('/') + name;
        QFile out(path);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(out.write(bytes), bytes.size());
        return path;
    }

    const Profile a_ = makeProfile("A");
    const Profile b_ = makeProfile("B");
};

QByteArray readAll(const QString& path) {
    QFile in(path);
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray("<unreadable>");
}

} // namespace

// ---- choosing, adding, saving, deleting

TEST_F(ModelEditing, SelectProfileTakesItsPasswordAndLogAndClearsTheLiveDisplay) {
    keychain_.items.insert(b_.id, QStringLiteral("b-secret"));
    VPNModel& model = start({a_, b_});
    model.note(b_.id, QStringLiteral("b's line"));
    model.setIp(QStringLiteral("10.0.0.2"));
    model.setSent(QStringLiteral("1 KB"));
    model.setDownRate(5);

    model.selectProfile(b_.id);
    EXPECT_EQ(model.activeId(), b_.id);
    EXPECT_EQ(model.password(), "b-secret");
    EXPECT_TRUE(model.log().endsWith(QStringLiteral(" b's line")));
    const QString dash = QStringLiteral("\u2014");
    EXPECT_EQ(model.ip(), dash);
    EXPECT_EQ(model.sent(), dash);
    EXPECT_EQ(model.downRate(), 0);
    EXPECT_EQ(storedActiveId(), b_.id);

    // The keychain's answer is cached: a later change there is not seen.
    keychain_.items.insert(b_.id, QStringLiteral("changed"));
    model.selectProfile(a_.id);
    EXPECT_EQ(model.password(), "");
    EXPECT_EQ(model.log(), "");
    model.selectProfile(b_.id);
    EXPECT_EQ(model.password(), "b-secret");
}

TEST_F(ModelEditing, SelectProfileRefillsTheDisplayFromItsLastRecord) {
    const std::string configId = tunnels_.add(savedConfiguration(b_), kTunnelConnected);
    TunnelStatus record;
    record.state = "connected";
    record.profile = b_.id.toStdString();
    record.ip = "10.0.0.9";
    record.ifname = "tavro7";
    const std::string json = encodeStatus(record);
    tunnels_.replies[configId] = Bytes(json.begin(), json.end());
    VPNModel& model = start({a_, b_});
    timers_.tick();
    settle();
    ASSERT_TRUE(model.statusCache().contains(b_.id));
    EXPECT_EQ(model.ip(), QStringLiteral("\u2014"));

    model.selectProfile(b_.id);
    EXPECT_EQ(model.ip(), "10.0.0.9");
    EXPECT_EQ(model.ifname(), "tavro7");
    EXPECT_EQ(model.state(), "connected");
}

TEST_F(ModelEditing, NewProfileIsNumberedInTheInterfaceLanguage) {
    struct Case {
        const char* name;
        Lang lang;
        int existing;
        QString expected;
    };
    const Case cases[] = {
        {"first, English", Lang::en, 0, QStringLiteral("Profile 1")},
        {"third, English", Lang::en, 2, QStringLiteral("Profile 3")},
        {"first, Russian", Lang::ru, 0, QStringLiteral("Профиль 1")},
        {"third, Russian", Lang::ru, 2, QStringLiteral("Профиль 3")},
    };
    const EnglishAfterwards english;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QList<Profile> before;
        for (int i = 0; i < c.existing; ++i)
            before.append(makeProfile("old"));
        VPNModel& model = start(before);
        model.setLang(c.lang);
        model.setPassword(QStringLiteral("typed for the old one"));

        model.newProfile();
        ASSERT_EQ(model.profiles().size(), c.existing + 1);
        const Profile& added = model.profiles().last();
        EXPECT_EQ(added.name, c.expected);
        Profile defaults;
        defaults.id = added.id;
        defaults.name = added.name;
        EXPECT_EQ(added, defaults);
        EXPECT_EQ(model.activeId(), added.id);
        EXPECT_EQ(model.password(), "");
        EXPECT_EQ(model.tab(), "settings");
        EXPECT_EQ(storedProfiles(), model.profiles());
        EXPECT_EQ(storedActiveId(), added.id);
        // Nothing outside the store until it is saved or connected.
        EXPECT_FALSE(keychain_.items.contains(added.id));
        settle();
        EXPECT_TRUE(tunnels_.calls.empty());
        model.setLang(Lang::en);
    }
}

TEST_F(ModelEditing, SaveActiveKeepsTheKeychainItemWhenThePasswordIsEmpty) {
    struct Case {
        const char* name;
        QString typed;
        QString keychainAfter;
    };
    const Case cases[] = {
        {"empty password field", QString(), QStringLiteral("old")},
        {"new password", QStringLiteral("new"), QStringLiteral("new")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_.items = {{a_.id, QStringLiteral("old")}};
        tunnels_.reset();
        VPNModel& model = start({a_});
        model.setPassword(c.typed);
        model.setField(&Profile::server, QStringLiteral("edited.example.com"));

        model.saveActive();
        EXPECT_EQ(keychain_.items.value(a_.id), c.keychainAfter);
        EXPECT_EQ(model.cachedPassword(a_.id), c.keychainAfter);
        EXPECT_EQ(model.toast(), "Profile saved");
        EXPECT_EQ(storedProfiles().value(0).server, "edited.example.com");
        // The configuration follows on a later turn, with the profile as it
        // was at the call and the password field as typed.
        EXPECT_TRUE(tunnels_.calls.empty());
        model.setField(&Profile::server, QStringLiteral("too-late.example.com"));
        settle();
        ASSERT_EQ(tunnels_.saves.size(), 1u);
        EXPECT_EQ(tunnels_.saves[0].serverAddress, "edited.example.com");
        EXPECT_EQ(passwordOf(dictOf(tunnels_.saves[0])), c.typed);
        ASSERT_TRUE(model.managers().contains(a_.id));
    }
}

TEST_F(ModelEditing, DeleteProfileRemovesItsTracesAndPicksTheNextActiveOne) {
    struct Case {
        const char* name;
        QList<Profile> profiles; // the first is active
        Profile deleted;
        int platform;      // status of the deleted profile's saved configuration; -1: none
        Calls calls;       // to the tunnel manager, by kind
        QString activeAfter;
        QString passwordAfter;
    };
    const Profile& a = a_;
    const Profile& b = b_;
    const Case cases[] = {
        {"the active one, another remains", {a, b}, a, -1, {}, b.id, QStringLiteral("b-pw")},
        {"the only one", {a}, a, -1, {}, QString(), QString()},
        {"another one", {a, b}, b, -1, {}, a.id, QStringLiteral("typed")},
        {"with a configuration that is down", {a, b}, b, kTunnelDisconnected, {"remove"}, a.id,
         QStringLiteral("typed")},
        {"with a live tunnel", {a, b}, b, kTunnelConnected, {"stop", "remove"}, a.id, QStringLiteral("typed")},
        {"with a tunnel still connecting", {a, b}, a, kTunnelConnecting, {"stop", "remove"}, b.id,
         QStringLiteral("b-pw")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels_.reset();
        keychain_.items = {{a.id, QStringLiteral("a-pw")},
                           {b.id, QStringLiteral("b-pw")},
                           {proxyAccount(a.id), QStringLiteral("a-proxy")},
                           {proxyAccount(b.id), QStringLiteral("b-proxy")}};
        std::string configId;
        if (c.platform >= 0) {
            TunnelConfiguration saved = savedConfiguration(c.deleted);
            saved.onDemandEnabled = true;
            configId = tunnels_.add(saved, c.platform);
        }
        VPNModel& model = start(c.profiles);
        model.setPassword(QStringLiteral("typed"));
        model.setProfStatus({{c.deleted.id, QStringLiteral("connected")}});
        std::shared_ptr<TunnelConfig> config = model.managers().value(c.deleted.id);

        // As the views pass it: the id as it lies in the model's own list,
        // which the deletion replaces.
        const qsizetype at = model.profiles().indexOf(c.deleted);
        ASSERT_GE(at, 0);
        model.deleteProfile(model.profiles()[at].id);
        EXPECT_EQ(model.activeId(), c.activeAfter);
        EXPECT_EQ(model.password(), c.passwordAfter);
        EXPECT_FALSE(keychain_.items.contains(c.deleted.id));
        EXPECT_FALSE(keychain_.items.contains(proxyAccount(c.deleted.id)));
        // The other profile's two items stay.
        EXPECT_EQ(keychain_.items.size(), 4 - 2);
        EXPECT_FALSE(model.profStatus().contains(c.deleted.id));
        EXPECT_FALSE(model.managers().contains(c.deleted.id));
        EXPECT_EQ(model.toast(), "Profile deleted");
        QList<Profile> left = c.profiles;
        left.removeAll(c.deleted);
        EXPECT_EQ(model.profiles(), left);
        EXPECT_EQ(storedProfiles(), left);
        EXPECT_EQ(storedActiveId(), c.activeAfter);
        if (config) {
            EXPECT_FALSE(config->configuration.onDemandEnabled); // never saved so: it is removed
        }

        settle();
        Calls expected;
        for (const std::string& kind : c.calls)
            expected.push_back(kind + " " + configId);
        EXPECT_EQ(tunnels_.calls, expected);
        EXPECT_TRUE(tunnels_.saves.empty());
        EXPECT_TRUE(tunnels_.stored.empty());
    }
}

TEST_F(ModelEditing, AFailedRemovalIsIgnored) {
    const std::string configId = tunnels_.add(savedConfiguration(b_), kTunnelDisconnected);
    tunnels_.failing["remove"] = "refused";
    VPNModel& model = start({a_, b_});
    model.deleteProfile(b_.id);
    settle();
    EXPECT_EQ(tunnels_.calls, Calls({"remove " + configId}));
    EXPECT_EQ(model.toast(), "Profile deleted");
    EXPECT_EQ(model.profiles(), QList<Profile>({a_}));
}

TEST_F(ModelEditing, SaveStoresTheProxyPasswordAsItsOwnItemAndRefusesABadProxy) {
    struct Case {
        const char* name;
        QString host, port, user, typed;
        QString stored;       // the proxy item before
        QString toast;
        std::optional<QString> itemAfter; // nothing: no proxy item
    };
    const Case cases[] = {
        {"user and password", "proxy.lan", "3128", "bob", "typed:proxy-secret", {}, "Profile saved",
         QStringLiteral("typed:proxy-secret")},
        {"the stored one shown and kept", "proxy.lan", "3128", "bob", {}, "stored-proxy-secret",
         "Profile saved", QStringLiteral("stored-proxy-secret")},
        {"no user deletes the stored one", "proxy.lan", "3128", {}, {}, "stored-proxy-secret", "Profile saved",
         std::nullopt},
        {"no proxy stores nothing", {}, {}, {}, {}, {}, "Profile saved", std::nullopt},
        {"port out of range", "proxy.lan", "65536", "bob", "pw", {}, "The proxy port is a number from 1 to 65535",
         std::nullopt},
        {"password without user", "proxy.lan", "3128", {}, "pw", {}, "A proxy password needs a proxy user",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile a = a_;
        // As stored: with the user the stored item belongs to.
        if (!c.stored.isEmpty())
            a.proxyUser = QStringLiteral("bob");
        keychain_.items = {{a.id, QStringLiteral("vpn-secret")}};
        if (!c.stored.isEmpty())
            keychain_.items[proxyAccount(a.id)] = c.stored;
        tunnels_.reset();
        VPNModel& model = start({a});
        EXPECT_EQ(model.proxyPassword(), c.stored);
        model.setField(&Profile::proxyHost, c.host);
        model.setField(&Profile::proxyPort, c.port);
        model.setField(&Profile::proxyUser, c.user);
        // Without a user the password box is emptied too, as a user must.
        if (!c.typed.isEmpty() || c.user.isEmpty())
            model.setProxyPassword(c.typed);
        model.saveActive();
        EXPECT_EQ(model.toast(), c.toast);
        EXPECT_EQ(keychain_.items.value(a.id), "vpn-secret") << "the VPN password's item is untouched";
        EXPECT_EQ(keychain_.items.contains(proxyAccount(a.id)), c.itemAfter.has_value());
        if (c.itemAfter) {
            EXPECT_EQ(keychain_.items.value(proxyAccount(a.id)), *c.itemAfter);
        }
        settle();
        if (c.toast != "Profile saved") {
            EXPECT_TRUE(tunnels_.saves.empty()) << "a bad proxy is not saved";
            continue;
        }
        // The password is never in the settings file, the profile's fields are.
        const QByteArray file = readAll(dir_.path() + QStringLiteral("/store.ini"));
        for (const QString& secret : {QStringLiteral("vpn-secret"), c.typed, c.stored})
            if (!secret.isEmpty()) {
                EXPECT_FALSE(file.contains(secret.toUtf8())) << secret.toStdString();
            }
        EXPECT_EQ(storedProfiles().value(0).proxyHost, c.host);
        ASSERT_EQ(tunnels_.saves.size(), 1u);
        const nlohmann::json d = dictOf(tunnels_.saves[0]);
        EXPECT_EQ(d.contains("proxyHost"), !c.host.isEmpty());
        if (!c.host.isEmpty()) {
            EXPECT_EQ(d.at("proxyPassword"), c.itemAfter.value_or(QString()).toStdString());
        }
    }
}

// ---- the settings form's bindings

TEST_F(ModelEditing, FieldBindingsEditTheActiveProfileInMemoryOnly) {
    VPNModel& model = start({a_, b_});
    model.selectProfile(b_.id);
    model.setField(&Profile::server, QStringLiteral("other.example.com"));
    model.setField(&Profile::routes, QStringLiteral("10.0.0.0/8"));
    EXPECT_EQ(model.field(&Profile::server), "other.example.com");
    EXPECT_EQ(model.profiles()[1].routes, "10.0.0.0/8");
    EXPECT_EQ(model.profiles()[0], a_);
    EXPECT_EQ(storedProfiles()[1].server, b_.server);
    model.persist();
    EXPECT_EQ(storedProfiles()[1].server, "other.example.com");

    // Without profiles there is nothing to write to.
    VPNModel& empty = start({});
    empty.setField(&Profile::server, QStringLiteral("x"));
    empty.setLogin(QStringLiteral("CORP\\alice"));
    empty.setCertMode(2);
    EXPECT_TRUE(empty.profiles().isEmpty());
    EXPECT_TRUE(dialogs_.openMessages.empty());
}

TEST_F(ModelEditing, TheLoginBindingSplitsAtTheFirstSeparator) {
    struct Case {
        const char* typed;
        const char* domain;
        const char* user;
        const char* shown;
        const char* wire; // the user name the tunnel sends
    };
    const Case cases[] = {
        {"CORP\\dept\\alice", "CORP", "dept\\alice", "CORP\\dept\\alice", "CORP\\alice"},
        {"CORP/alice", "CORP", "alice", "CORP\\alice", "CORP\\alice"},
        {"CORP/dept/alice", "CORP", "dept\\alice", "CORP\\dept\\alice", "CORP\\alice"},
        {"alice", "", "alice", "alice", "alice"},
        {"\\alice", "", "alice", "alice", "alice"},
        {"CORP\\", "CORP", "", "CORP\\", "CORP\\"},
        {"", "", "", "", ""},
    };
    VPNModel& model = start({a_});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        model.setLogin(QString::fromUtf8(c.typed));
        const Profile& p = model.profiles()[0];
        EXPECT_EQ(p.domain.toStdString(), c.domain);
        EXPECT_EQ(p.user.toStdString(), c.user);
        EXPECT_EQ(model.login().toStdString(), c.shown);
        EXPECT_EQ(p.wireUsername().toStdString(), c.wire);
        // The pending import's login field reads and writes the same way.
        model.setImpLogin(QString::fromUtf8(c.typed));
        EXPECT_EQ(model.impDomain().toStdString(), c.domain);
        EXPECT_EQ(model.impUser().toStdString(), c.user);
        EXPECT_EQ(model.impLogin().toStdString(), c.shown);
    }
}

// ---- the server certificate

TEST_F(ModelEditing, CertModeFollowsTheProfileAndSettingItClearsTheCA) {
    struct Case {
        const char* name;
        bool insecure;
        bool withCA;
        int modeBefore;
        int set;
        bool insecureAfter;
    };
    const Case cases[] = {
        {"off drops the CA", false, true, 1, 2, true},
        {"system drops the CA", false, true, 1, 0, false},
        {"system turns checking back on", true, true, 2, 0, false},
        {"system from system", false, false, 0, 0, false},
    };
    const QString pem = QString::fromStdString(test::TestPKI::makeCA("Mode CA").pem());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p = a_;
        p.insecureTLS = c.insecure;
        p.caCert = c.withCA ? pem : QString();
        VPNModel& model = start({p});
        EXPECT_EQ(model.certMode(), c.modeBefore);
        model.setCertMode(c.set);
        EXPECT_EQ(model.profiles()[0].insecureTLS, c.insecureAfter);
        EXPECT_EQ(model.profiles()[0].caCert, "");
        EXPECT_EQ(model.certMode(), c.set);
        EXPECT_TRUE(dialogs_.openMessages.empty());
        EXPECT_EQ(storedProfiles()[0], p); // not saved
    }
}

TEST_F(ModelEditing, PickingACAFileLoadsEveryCertificateInIt) {
    const test::TestIdentity root = test::TestPKI::makeCA("Tavro Root CA");
    const test::TestIdentity second = test::TestPKI::makeCA("Tavro Second CA");
    const test::TestIdentity leaf = test::TestPKI::issue(&root, "vpn.example", {"vpn.example"});
    const QList<QByteArray> three = {derOf(root), derOf(second), derOf(leaf)};
    const QString bundle = file(QStringLiteral("bundle.pem"),
                                QByteArray::fromStdString(root.pem() + second.pem() + leaf.pem()));
    const QString text = file(QStringLiteral("notes.txt"), "no certificate here\n");
    const QString missing = dir_.path() + QStringLiteral("/missing.pem");
    const QString loaded = QStringLiteral("CA loaded: ") + certSummary(three[0]);
    const QString none = QStringLiteral("No certificate in this file");

    struct Case {
        const char* name;
        bool throughMode;           // setCertMode(1) rather than pickCA
        std::optional<QString> chosen; // nothing: cancelled
        QList<QByteArray> caAfter;  // none: unchanged
        QString toast;
    };
    const Case cases[] = {
        {"a PEM with three certificates", false, bundle, three, loaded},
        {"through the mode", true, bundle, three, loaded},
        {"a file without a certificate", false, text, {}, none},
        {"a file that cannot be read", true, missing, {}, none},
        {"the directory itself", false, dir_.path(), {}, none},
        {"cancelled", true, std::nullopt, {}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p = a_;
        p.insecureTLS = true;
        VPNModel& model = start({b_, p});
        model.selectProfile(p.id);
        dialogs_.openMessages.clear();
        dialogs_.opens = {c.chosen};

        if (c.throughMode)
            model.setCertMode(1);
        else
            model.pickCA(1);
        EXPECT_EQ(dialogs_.openMessages, std::vector<QString>({"Choose the CA certificate (.pem, .crt, .cer)"}));
        EXPECT_EQ(model.toast(), c.toast);
        const Profile& after = model.profiles()[1];
        if (c.caAfter.isEmpty()) {
            EXPECT_EQ(after, p);
            EXPECT_EQ(model.certMode(), 2);
        } else {
            EXPECT_EQ(after.caCertList(), c.caAfter);
            EXPECT_FALSE(after.insecureTLS);
            EXPECT_EQ(model.certMode(), 1);
        }
        EXPECT_EQ(model.profiles()[0], b_);
        EXPECT_EQ(storedProfiles()[1], p); // not saved
    }
}

// ---- the log panel

TEST_F(ModelEditing, ClearLogEmptiesTheLogHereAndInARunningTunnel) {
    struct Case {
        const char* name;
        int platform; // -1: no configuration
        bool sent;
    };
    const Case cases[] = {
        {"no configuration", -1, false},
        {"tunnel up", kTunnelConnected, true},
        // The send fails: nothing runs to clear; the tunnel's log comes back
        // with its next record.
        {"tunnel down", kTunnelDisconnected, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnels_.reset();
        std::string configId;
        if (c.platform >= 0)
            configId = tunnels_.add(savedConfiguration(a_), c.platform);
        VPNModel& model = start({a_, b_});
        model.note(a_.id, QStringLiteral("a's line"));
        model.note(b_.id, QStringLiteral("b's line"));

        model.clearLog();
        EXPECT_EQ(model.log(), "");
        EXPECT_FALSE(model.logs().contains(a_.id));
        EXPECT_TRUE(model.logs().contains(b_.id));
        settle();
        EXPECT_EQ(tunnels_.callsStarting("message"),
                  c.sent ? Calls({"message " + configId + " clearlog"}) : Calls());
        EXPECT_EQ(model.toast(), "");
    }
}

TEST_F(ModelEditing, ExportLogWritesTheLogAsItWasAtomicallyOrSaysWhyNot) {
    const QString existing = file(QStringLiteral("existing.log"), QByteArray(4096, 'x'));
    const QString plain = file(QStringLiteral("plain.txt"), "keep");
    const QString folder = dir_.path() + QStringLiteral("/folder");
    ASSERT_TRUE(QDir().mkpath(folder));

    struct Case {
        const char* name;
        std::optional<QString> chosen;
        bool written;
    };
    const Case cases[] = {
        {"a new file", dir_.path() + QStringLiteral("/new.log"), true},
        {"over an existing, longer file", existing, true},
        {"cancelled", std::nullopt, false},
        {"in a folder that does not exist", dir_.path() + QStringLiteral("/nowhere/x.log"), false},
        {"below a plain file", plain + QStringLiteral("/x.log"), false},
        {"onto a folder", folder, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VPNModel& model = start({a_});
        model.note(a_.id, QStringLiteral("Подключение установлено"));
        const QString atCall = model.log();

        model.exportLog();
        ASSERT_EQ(dialogs_.saves.size(), 1u);
        EXPECT_EQ(dialogs_.suggestedNames.back(), "sstp-tavro-2026-06-15-1200.log");
        // Lines written while the dialog is open are not exported.
        model.note(a_.id, QStringLiteral("later"));
        dialogs_.answerSave(c.chosen);

        if (c.written) {
            EXPECT_EQ(readAll(*c.chosen), atCall.toUtf8());
            EXPECT_EQ(model.toast(), "Log saved");
        } else if (c.chosen) {
            EXPECT_FALSE(model.toast().isEmpty());
            EXPECT_NE(model.toast(), "Log saved");
        } else {
            EXPECT_EQ(model.toast(), "");
        }
        // No stray temporary files, and what was there is untouched.
        EXPECT_EQ(readAll(plain), "keep");
        EXPECT_TRUE(QFileInfo(folder).isDir());
        EXPECT_TRUE(QDir(folder).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(dir_.path() + QStringLiteral("/nowhere")));
    }
    const QStringList left = QDir(dir_.path()).entryList(QDir::Files);
    EXPECT_EQ(left, QStringList({"existing.log", "new.log", "plain.txt", "store.ini"}));
}

TEST_F(ModelEditing, ExportLogOfAModelGoneMeanwhileWritesNothing) {
    start({a_});
    model_->note(a_.id, QStringLiteral("line"));
    model_->exportLog();
    model_.reset();
    const QString path = dir_.path() + QStringLiteral("/late.log");
    dialogs_.answerSave(path);
    EXPECT_FALSE(QFileInfo::exists(path));
}

// ---- import

TEST_F(ModelEditing, ImportFileFillsThePendingImportOrSaysWhyNot) {
    const QString good = file(QStringLiteral("office.vpn"),
                              "{\"profiles\": [{\"name\": \"Office\", \"server\": \"vpn.example.com\", "
                              "\"port\": 4433, \"tlsCheck\": false, \"dnsDomains\": \"corp.example\", "
                              "\"holdtime\": 20, \"mtu\": 1350}]}");
    const QString text = file(QStringLiteral("client.ovpn"), "client\r\nremote vpn1 443\r\n");
    const QString unknown = file(QStringLiteral("notes.txt"), "hello\n");
    const QString missing = dir_.path() + QStringLiteral("/missing.vpn");

    struct Case {
        const char* name;
        std::optional<QString> chosen;
        bool shown;
        QString toast;
        QString impFile;   // after
        QString impName;   // after
        QString impServer; // after
    };
    const Case cases[] = {
        {"JSON", good, true, QString(), QStringLiteral("office.vpn"), QStringLiteral("Office"),
         QStringLiteral("vpn.example.com")},
        {"text", text, true, QString(), QStringLiteral("client.ovpn"), QString(), QStringLiteral("vpn1")},
        {"neither form: reset, file named", unknown, false, QStringLiteral("Unrecognized file format"),
         QStringLiteral("notes.txt"), QString(), QString()},
        {"unreadable: left as it was", missing, false, QStringLiteral("Couldn't read the file"),
         QStringLiteral("earlier.vpn"), QStringLiteral("earlier"), QStringLiteral("earlier.example.com")},
        {"cancelled: left as it was", std::nullopt, false, QString(), QStringLiteral("earlier.vpn"),
         QStringLiteral("earlier"), QStringLiteral("earlier.example.com")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VPNModel& model = start({a_});
        model.setImpFile(QStringLiteral("earlier.vpn"));
        model.setImpName(QStringLiteral("earlier"));
        model.setImpServer(QStringLiteral("earlier.example.com"));
        model.setImpPass(QStringLiteral("typed earlier"));
        dialogs_.openMessages.clear();
        dialogs_.opens = {c.chosen};

        model.importFile();
        // The chooser is titled, in the interface language.
        EXPECT_EQ(dialogs_.openMessages, std::vector<QString>({QStringLiteral("Import")}));
        EXPECT_EQ(model.showImport(), c.shown);
        EXPECT_EQ(model.toast(), c.toast);
        EXPECT_EQ(model.impFile(), c.impFile);
        EXPECT_EQ(model.impName(), c.impName);
        EXPECT_EQ(model.impServer(), c.impServer);
        const bool untouched = c.impFile == QStringLiteral("earlier.vpn");
        EXPECT_EQ(model.impPass(), untouched ? QStringLiteral("typed earlier") : QString());
        EXPECT_EQ(model.profiles(), QList<Profile>({a_})); // nothing created yet
    }

    // The hidden fields come along.
    VPNModel& model = start({a_});
    model.parseImport(good);
    EXPECT_EQ(model.impPort(), "4433");
    EXPECT_TRUE(model.impInsecure());
    EXPECT_EQ(model.impDns(), "corp.example");
    EXPECT_EQ(model.impHoldtime(), "20");
    EXPECT_EQ(model.impMtu(), "1350");
}

TEST_F(ModelEditing, ConfirmImportCreatesTheReviewedProfile) {
    struct Case {
        const char* name;
        Lang lang;
        QString impName;
        QString impLogin;  // typed into the sheet's login field; null: impUser set directly
        QString impUser;
        QString impRoutes;
        QString impPass;
        QString holdtime, mtu;
        // The profile's fields after.
        QString nameAfter, domainAfter, userAfter, routesAfter, holdtimeAfter, mtuAfter;
        QString toast;
    };
    const Case cases[] = {
        {"everything given", Lang::en, "Office", "CORP\\dept\\alice", {}, "10.0.0.0/8", "secret", "20", "1350",
         "Office", "CORP", "alice", "10.0.0.0/8", "20", "1350", "Profile \"Office\" created"},
        {"empty name, routes and password", Lang::en, {}, "alice", {}, {}, {}, {}, {},
         "Profile", "", "alice", "0.0.0.0/0", "", "1400", "Profile \"Profile\" created"},
        {"empty name in Russian", Lang::ru, {}, "alice", {}, {}, {}, {}, {},
         "Профиль", "", "alice", "0.0.0.0/0", "", "1400", "Профиль «Профиль» создан"},
        {"a domain typed into the user part is dropped", Lang::en, "X", {}, "CORP/alice", {}, {}, {}, {},
         "X", "", "alice", "0.0.0.0/0", "", "1400", "Profile \"X\" created"},
    };
    const EnglishAfterwards english;
    const QString pem = QString::fromStdString(test::TestPKI::makeCA("Import CA").pem());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_.items.clear();
        tunnels_.reset();
        VPNModel& model = start({a_});
        model.setLang(c.lang);
        model.setPassword(QStringLiteral("a's password"));
        // The hidden fields as a parsed file leaves them; the shown ones as
        // the user corrected them in the sheet.
        const QString json = QStringLiteral(R"({"profiles": [{"dnsDomains": "corp.example", "holdtime": "%1", "mtu": "%2"}]})")
                                 .arg(c.holdtime, c.mtu);
        const QString hidden = file(QStringLiteral("hidden.vpn"), json.toUtf8());
        model.parseImport(hidden);
        ASSERT_TRUE(model.showImport());
        model.setImpName(c.impName);
        model.setImpServer(QStringLiteral("vpn.example.com"));
        model.setImpPort(QStringLiteral("4433"));
        if (c.impLogin.isNull()) {
            model.setImpDomain(QString());
            model.setImpUser(c.impUser);
        } else {
            model.setImpLogin(c.impLogin);
        }
        model.setImpRoutes(c.impRoutes);
        model.setImpPass(c.impPass);
        model.setImpInsecure(true);
        model.setImpCA(pem);

        model.confirmImport();
        ASSERT_EQ(model.profiles().size(), 2);
        const Profile& made = model.profiles()[1];
        EXPECT_EQ(made.name, c.nameAfter);
        EXPECT_EQ(made.server, "vpn.example.com");
        EXPECT_EQ(made.port, "4433");
        EXPECT_EQ(made.domain, c.domainAfter);
        EXPECT_EQ(made.user, c.userAfter);
        EXPECT_EQ(made.routes, c.routesAfter);
        EXPECT_TRUE(made.insecureTLS);
        EXPECT_EQ(made.caCert, pem);
        EXPECT_EQ(made.dnsDomains, "corp.example");
        EXPECT_EQ(made.holdtime, c.holdtimeAfter);
        EXPECT_EQ(made.mtu, c.mtuAfter);
        EXPECT_NE(made.id, a_.id);

        EXPECT_EQ(model.activeId(), made.id);
        EXPECT_EQ(model.password(), c.impPass);
        if (c.impPass.isEmpty())
            EXPECT_FALSE(keychain_.items.contains(made.id));
        else
            EXPECT_EQ(keychain_.items.value(made.id), c.impPass);
        EXPECT_FALSE(model.showImport());
        EXPECT_EQ(model.tab(), "settings");
        EXPECT_EQ(model.toast(), c.toast);
        EXPECT_EQ(storedProfiles(), model.profiles());
        EXPECT_EQ(storedActiveId(), made.id);
        // No configuration until it is saved or connected.
        settle();
        EXPECT_TRUE(tunnels_.calls.empty());
        model.setLang(Lang::en);
    }
}

// The keychain against a real gnome-keyring-daemon on a private session bus,
// and against sessions where the Secret Service is missing or never answers.

#include "platform/app/LibsecretKeychain.h"

#include "App/Keychain.h"

#include "CaseName.h"
#include "KeyringSession.h"

#include <QLoggingCategory>
#include <QScopeGuard>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace tavro::app {
namespace {

using namespace std::chrono_literals;
using test::KeyringSession;

// A call that takes longer than this hangs; no call should come near it.
constexpr auto hangGuard = 5s;

QString newAccount() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

// sameSecret compares passwords without printing them: test output shows
// no password, not even a made-up one.
template <class Text>
testing::AssertionResult sameSecret(const Text& actual, const Text& expected) {
    if (actual == expected)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the password differs (" << actual.size() << " units read, "
                                       << expected.size() << " expected)";
}

// ScopedEnv sets and unsets environment variables of this process and puts
// them back as they were when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
    void set(const char* name, const QByteArray& value) {
        save(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        save(name);
        qunsetenv(name);
    }

private:
    void save(const char* name) {
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// LogCapture records every message logged, debug included, while it lives.
class LogCapture {
public:
    LogCapture() {
        lines_ = &lines;
        QLoggingCategory::setFilterRules(QStringLiteral("tavro.keychain.debug=true"));
        previous_ = qInstallMessageHandler(&record);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules({});
        lines_ = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool mentions(const QString& text) const {
        for (const QString& line : lines)
            if (line.contains(text))
                return true;
        return false;
    }

    QStringList lines;

private:
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        if (lines_)
            lines_->append(message);
    }
    static inline QStringList* lines_ = nullptr;
    QtMessageHandler previous_ = nullptr;
};

// The keyring runs for the suite, and this process talks to its bus only.
class KeychainTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        missing_ = KeyringSession::missingTools(KeyringSession::Provider::GnomeKeyring);
        if (!missing_.isEmpty())
            return;
        failure_ = session().serve(KeyringSession::Provider::GnomeKeyring);
        env_ = new ScopedEnv;
        env_->set("DBUS_SESSION_BUS_ADDRESS", session().address());
        env_->unset("DISPLAY");
        env_->unset("WAYLAND_DISPLAY");
    }

    static void TearDownTestSuite() {
        delete env_;
        env_ = nullptr;
        if (missing_.isEmpty())
            session().serve(KeyringSession::Provider::Nobody);
    }

    void SetUp() override {
        if (!missing_.isEmpty())
            GTEST_SKIP() << "the keychain tests need " << missing_.toStdString() << " installed";
        ASSERT_TRUE(failure_.isEmpty()) << "private keyring session: " << failure_.toStdString();
    }

    static KeyringSession& session() { return KeyringSession::shared(); }

    // items counts the items of `account` as secret-tool sees them.
    static int items(const QString& account, const QString& service = QStringLiteral("SSTP Tavro")) {
        const auto run = session().secretTool(
            {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("service"), service,
             QStringLiteral("account"), account});
        EXPECT_NE(run.exitCode, -1) << "secret-tool search did not finish";
        int count = 0;
        for (const QByteArray& line : run.out.split('\n'))
            count += line.startsWith('[') ? 1 : 0;
        return count;
    }

    // toolLookup is the secret of `account` as secret-tool reads it.
    static QByteArray toolLookup(const QString& account, const QString& service = QStringLiteral("SSTP Tavro")) {
        const auto run = session().secretTool(
            {QStringLiteral("lookup"), QStringLiteral("service"), service, QStringLiteral("account"), account});
        EXPECT_NE(run.exitCode, -1) << "secret-tool lookup did not finish";
        return run.out;
    }

    static void toolStore(const QString& account, const QByteArray& secret,
                          const QString& service = QStringLiteral("SSTP Tavro")) {
        const auto run = session().secretTool({QStringLiteral("store"), QStringLiteral("--label=stored by hand"),
                                               QStringLiteral("service"), service, QStringLiteral("account"), account},
                                              secret);
        ASSERT_EQ(run.exitCode, 0) << "secret-tool store failed";
    }

    LibsecretKeychain keychain_;

    static inline ScopedEnv* env_ = nullptr;
    static inline QString missing_;
    static inline QString failure_;
};

TEST_F(KeychainTest, AccountNeverWrittenReadsEmpty) {
    EXPECT_TRUE(sameSecret(keychain_.kcGet(newAccount()), QString()));
    EXPECT_TRUE(keychain_.remembers());
}

TEST_F(KeychainTest, SetTwiceKeepsOneItemHoldingTheSecondValue) {
    const QString account = newAccount();
    keychain_.kcSet(account, QStringLiteral("first"));
    keychain_.kcSet(account, QStringLiteral("second"));
    EXPECT_EQ(items(account), 1);
    EXPECT_TRUE(sameSecret(toolLookup(account), QByteArray("second")));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(account), QStringLiteral("second")));
}

TEST_F(KeychainTest, DelRemovesThatAccountsItemOnly) {
    const QString gone = newAccount();
    const QString kept = newAccount();
    const QString otherService = QStringLiteral("Another program");
    keychain_.kcSet(gone, QStringLiteral("gone"));
    keychain_.kcSet(kept, QStringLiteral("kept"));
    ASSERT_NO_FATAL_FAILURE(toolStore(gone, "another program's", otherService));

    keychain_.kcDel(gone);
    keychain_.kcDel(newAccount()); // nothing to delete: no effect

    EXPECT_EQ(items(gone), 0);
    EXPECT_TRUE(sameSecret(keychain_.kcGet(gone), QString()));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(kept), QStringLiteral("kept")));
    EXPECT_TRUE(sameSecret(toolLookup(gone, otherService), QByteArray("another program's")));
}

TEST_F(KeychainTest, ItemStoredByAnotherToolIsReadReplacedAndDeleted) {
    const QString account = newAccount();
    ASSERT_NO_FATAL_FAILURE(toolStore(account, "from secret-tool"));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(account), QStringLiteral("from secret-tool")));

    keychain_.kcSet(account, QStringLiteral("ours"));
    EXPECT_EQ(items(account), 1);
    EXPECT_TRUE(sameSecret(keychain_.kcGet(account), QStringLiteral("ours")));

    keychain_.kcDel(account);
    EXPECT_EQ(items(account), 0);
}

TEST_F(KeychainTest, AProxyPasswordIsAnItemBesideTheVpnPasswordOfAnEarlierBuild) {
    const QString id = newAccount();
    // The VPN password as builds without proxies stored it.
    ASSERT_NO_FATAL_FAILURE(toolStore(id, "vpn secret"));
    keychain_.kcSet(proxyAccount(id), QStringLiteral("proxy secret"));

    EXPECT_EQ(items(id), 1);
    EXPECT_EQ(items(proxyAccount(id)), 1);
    EXPECT_TRUE(sameSecret(toolLookup(proxyAccount(id)), QByteArray("proxy secret")));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(id), QStringLiteral("vpn secret")));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(proxyAccount(id)), QStringLiteral("proxy secret")));

    // Replacing one leaves the other.
    keychain_.kcSet(id, QStringLiteral("vpn 2"));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(proxyAccount(id)), QStringLiteral("proxy secret")));
    keychain_.kcDel(proxyAccount(id));
    EXPECT_EQ(items(proxyAccount(id)), 0);
    EXPECT_TRUE(sameSecret(keychain_.kcGet(id), QStringLiteral("vpn 2")));
    keychain_.kcDel(id);
    EXPECT_EQ(items(id), 0);
}

TEST_F(KeychainTest, StoredBytesThatAreNotUtf8ReadEmpty) {
    const QString account = newAccount();
    ASSERT_NO_FATAL_FAILURE(toolStore(account, QByteArray("\xff\xfe\x80", 3)));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(account), QString()));
}

struct ValueCase {
    std::string name;
    QString value;
};

void PrintTo(const ValueCase& row, std::ostream* out) { *out << row.name; }

class KeychainValueTest : public KeychainTest, public testing::WithParamInterface<ValueCase> {};

// Each value is stored as exactly its UTF-8 bytes, as one item, and read
// back unchanged; the empty value is an item too.
TEST_P(KeychainValueTest, RoundTripsAsUtf8) {
    const QString account = newAccount();
    keychain_.kcSet(account, GetParam().value);
    EXPECT_EQ(items(account), 1);
    EXPECT_TRUE(sameSecret(toolLookup(account), GetParam().value.toUtf8()));
    EXPECT_TRUE(sameSecret(keychain_.kcGet(account), GetParam().value));
}

INSTANTIATE_TEST_SUITE_P(
    Values, KeychainValueTest,
    testing::Values(ValueCase{"Empty", QString()},
                    ValueCase{"Cyrillic", QStringLiteral(u"пароль Ёлка-2024")},
                    ValueCase{"QuotesAndBackslashes", QStringLiteral(u" a \"b\" 'c' \\d ")},
                    ValueCase{"OutsideTheBasicPlane", QStringLiteral(u"ключ \U0001F511 key")},
                    ValueCase{"LeadingByteOrderMark", QStringLiteral(u"\uFEFFpass")},
                    ValueCase{"Long", QStringLiteral(u"Zz9-ё").repeated(1000)}),
    test::CaseName{});

// Sessions without a usable Secret Service: every call gives up in bounded
// time, reads as empty and logs nothing of the password.
struct OutageCase {
    std::string name;
    std::optional<KeyringSession::Provider> provider; // none: no bus at all
};

void PrintTo(const OutageCase& row, std::ostream* out) { *out << row.name; }

class KeychainOutageTest : public testing::TestWithParam<OutageCase> {};

TEST_P(KeychainOutageTest, CallsReturnInBoundedTimeAndReadEmpty) {
    const auto& row = GetParam();
    ScopedEnv env;
    env.unset("WAYLAND_DISPLAY");
    if (row.provider) {
        const QString missing = KeyringSession::missingTools(*row.provider);
        if (!missing.isEmpty())
            GTEST_SKIP() << "needs " << missing.toStdString() << " installed";
        KeyringSession& session = KeyringSession::shared();
        const QString failure = session.serve(*row.provider);
        ASSERT_TRUE(failure.isEmpty()) << "private session: " << failure.toStdString();
        env.set("DBUS_SESSION_BUS_ADDRESS", session.address());
        env.unset("DISPLAY");
    } else {
        // With a display, GIO would launch a bus of its own if asked to.
        env.unset("DBUS_SESSION_BUS_ADDRESS");
        env.set("DISPLAY", ":4711");
    }
    // The next case starts from a bus without a provider.
    const auto quiet = qScopeGuard([&] {
        if (row.provider)
            KeyringSession::shared().serve(KeyringSession::Provider::Nobody);
    });

    const QString account = newAccount();
    const QString password = QStringLiteral(u"hunter2-пароль");
    LogCapture logs;
    LibsecretKeychain keychain(300ms);
    auto bounded = [](auto&& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start < hangGuard;
    };
    EXPECT_TRUE(bounded([&] { EXPECT_FALSE(keychain.remembers()); }));
    EXPECT_TRUE(bounded([&] { keychain.kcSet(account, password); }));
    EXPECT_FALSE(keychain.remembers());
    QString read = QStringLiteral("unset");
    EXPECT_TRUE(bounded([&] { read = keychain.kcGet(account); }));
    EXPECT_TRUE(sameSecret(read, QString()));
    EXPECT_TRUE(bounded([&] { keychain.kcDel(account); }));
    // A call after a given-up one is bounded as well.
    EXPECT_TRUE(bounded([&] { read = keychain.kcGet(account); }));
    EXPECT_TRUE(sameSecret(read, QString()));

    EXPECT_FALSE(logs.lines.isEmpty()) << "the failures were not logged";
    EXPECT_FALSE(logs.mentions(password)) << "a log line holds the password";
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, KeychainOutageTest,
    testing::Values(OutageCase{"NoSessionBus", std::nullopt},
                    OutageCase{"NoSecretServiceOnTheBus", KeyringSession::Provider::Nobody},
                    OutageCase{"SecretServiceNeverAnswers", KeyringSession::Provider::NeverAnswers}),
    test::CaseName{});

} // namespace
} // namespace tavro::app

#include "platform/app/PortalAppearance.h"

#include "CaseName.h"
#include "PrivateBus.h"
#include "WaitUntil.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <unistd.h>

namespace tavro::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Every wait below is bounded by this; a healthy run needs milliseconds.
constexpr int kWaitBoundMs = 20000;

// Gives false when the bound passes, so callers check the result instead of hanging.
bool waitUntil(const std::function<bool()>& done) {
    return test::waitUntil(done, std::chrono::milliseconds(kWaitBoundMs));
}

// With depth 2 the number 1 becomes a variant holding a variant holding 1; with depth 0 the value
// comes back bare.
QVariant wrapped(QVariant value, int depth) {
    for (int i = 0; i < depth; ++i)
        value = QVariant::fromValue(QDBusVariant(value));
    return value;
}

// The desktop portal's settings object, as far as the colour scheme goes:
// Read answers with `value` wrapped `depth` times (a real portal: twice),
// or with the portal's "not found" error when there is no value.
class StandInPortal : public QDBusVirtualObject {
public:
    // Invalid until a test sets it, which means the setting is not found.
    QVariant value;
    int depth = 2;

    QString introspect(const QString&) const override {
        return QStringLiteral(R"(<interface name="org.freedesktop.portal.Settings">
  <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
</interface>)");
    }

    // Returning false tells Qt the call was not handled here; true means a reply has been sent.
    // Every Read gets one, a value or an error, so the reader is not left waiting for its timeout.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != kInterface || message.member() != QLatin1String("Read"))
            return false;
        const QVariantList args = message.arguments();
        if (args.size() == 2 && args[0].toString() == kGroup && args[1].toString() == kKey && value.isValid())
            connection.send(message.createReply(wrapped(value, depth)));
        else
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
        return true;
    }
};

// A connection of its own to `address`, closed when it goes.
class Connection {
public:
    // connectToBus hands back the existing connection when a name is reused, so each object needs
    // a fresh name for the portal and the client to be separate peers on the bus.
    explicit Connection(const QString& address) : name_(nextName()) {
        connection_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, name_));
    }
    ~Connection() {
        // The handle goes first because Qt keeps a connection open while any QDBusConnection still
        // refers to it.
        connection_.reset();
        QDBusConnection::disconnectFromBus(name_);
    }
    QDBusConnection& operator*() { return *connection_; }
    QDBusConnection* operator->() { return connection_.get(); }

private:
    // Process id and a rising count, for example appearance-test-4242-1 and then
    // appearance-test-4242-2.
    static QString nextName() {
        static int count = 0;
        return QStringLiteral("appearance-test-%1-%2").arg(::getpid()).arg(++count);
    }
    QString name_;
    std::unique_ptr<QDBusConnection> connection_;
};

class Portal : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(busDir.isValid());
        // start returns the reason for a failure, and an empty string on success. The address is
        // read only after that.
        const QString failure = bus.start(busDir.path());
        ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
        portalSide = std::make_unique<Connection>(QString::fromUtf8(bus.address()));
        client = std::make_unique<Connection>(QString::fromUtf8(bus.address()));
        ASSERT_TRUE((*portalSide)->isConnected());
        ASSERT_TRUE((*client)->isConnected());
    }

    // The watcher goes before the client connection it was built on, and the portal's
    // registrations are withdrawn while their connection is still open. GoogleTest runs this even
    // after a failed SetUp, hence the check for a portal side that was never made.
    void TearDown() override {
        appearance.reset();
        if (portalSide && published) {
            (*portalSide)->unregisterObject(kPath);
            (*portalSide)->unregisterService(kService);
        }
        client.reset();
        portalSide.reset();
    }

    void publishPortal() {
        // The object is registered before the service name, so whoever finds the name also finds
        // the object behind it.
        ASSERT_TRUE((*portalSide)->registerVirtualObject(kPath, &portal, QDBusConnection::SingleNode));
        ASSERT_TRUE((*portalSide)->registerService(kService));
        published = true;
    }

    // Starts watching through the client connection and waits for the
    // portal's first answer.
    void watch(const QString& gtkTheme = {}) {
        appearance = std::make_unique<PortalAppearance>(**client, gtkTheme);
        // No events have been processed since construction, so this is the value held before any
        // answer. The connection to `changed` below is made in time for the same reason, and the
        // first answer cannot slip past it.
        beforeAnswer = appearance->prefersDark();
        QObject::connect(appearance.get(), &SystemAppearance::changed, appearance.get(), [this] {
            seen.push_back(appearance->prefersDark());
        });
        ASSERT_TRUE(waitUntil([this] { return appearance->ready(); })) << "no answer from the bus";
    }

    void announce(const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE((*portalSide)->send(signal));
    }

    QTemporaryDir busDir;
    test::PrivateBus bus; // after busDir: it goes first
    std::unique_ptr<Connection> portalSide;
    std::unique_ptr<Connection> client;
    StandInPortal portal;
    bool published = false;
    std::unique_ptr<PortalAppearance> appearance;
    std::optional<bool> beforeAnswer;      // prefersDark while the portal had not answered
    std::vector<std::optional<bool>> seen; // prefersDark at each `changed`
};

struct ReadCase {
    std::string name;
    // Makes GoogleTest print the case's name in place of the raw bytes of the struct.
    friend void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
    bool portalPresent;
    QVariant value; // invalid: the portal has no such setting
    int depth;
    QString gtkTheme;
    std::optional<bool> expected;
};

class FirstRead : public Portal, public testing::WithParamInterface<ReadCase> {};

TEST_P(FirstRead, GivesThePreference) {
    const ReadCase& c = GetParam();
    // Without a portal nobody owns the service name, and watch still expects the object to become
    // ready.
    if (c.portalPresent) {
        portal.value = c.value;
        portal.depth = c.depth;
        publishPortal();
    }
    watch(c.gtkTheme);
    EXPECT_EQ(appearance->prefersDark(), c.expected);
    // Until the answer the GTK theme stands in; `changed` only when the
    // answer differs from it.
    const bool gtkDark = c.gtkTheme.endsWith(QLatin1String(":dark")) || c.gtkTheme.endsWith(QLatin1String("-dark"));
    // A theme not marked dark gives no preference, never a preference for light.
    EXPECT_EQ(beforeAnswer, gtkDark ? std::optional<bool>(true) : std::nullopt);
    // For example, a light answer over Adwaita:dark goes from true to false and counts one change,
    // while no preference over the same theme stays true and counts none.
    EXPECT_EQ(seen.size(), c.expected == beforeAnswer ? 0u : 1u);
}

// The numbers are unsigned on purpose; the SignedNumber row sends a plain int 1 to show that it is
// read the same way.
const QVariant dark = QVariant::fromValue(1u);
const QVariant light = QVariant::fromValue(2u);
const QVariant none = QVariant::fromValue(0u);

// Values that are not understood must fall back like "no preference". The Boolean row guards
// against a loose conversion, since true turned into a number would be 1 and read as dark.
INSTANTIATE_TEST_SUITE_P(
    Answers, FirstRead,
    testing::Values(ReadCase{"Dark", true, dark, 2, {}, true},
                    ReadCase{"Light", true, light, 2, {}, false},
                    ReadCase{"NoPreference", true, none, 2, {}, std::nullopt},
                    ReadCase{"NoPreferenceDarkGtkTheme", true, none, 2, QStringLiteral("Adwaita:dark"), true},
                    ReadCase{"LightOverridesDarkGtkTheme", true, light, 2, QStringLiteral("Adwaita:dark"), false},
                    ReadCase{"NotFoundDarkGtkThemeName", true, QVariant(), 2, QStringLiteral("Adwaita-dark"), true},
                    ReadCase{"NotFound", true, QVariant(), 2, {}, std::nullopt},
                    ReadCase{"LightGtkThemeIsNoPreference", true, none, 2, QStringLiteral("Adwaita"), std::nullopt},
                    ReadCase{"SingleWrap", true, dark, 1, {}, true},
                    ReadCase{"TripleWrap", true, light, 3, {}, false},
                    ReadCase{"SignedNumber", true, QVariant::fromValue(1), 2, {}, true},
                    ReadCase{"UnknownNumber", true, QVariant::fromValue(7u), 2, {}, std::nullopt},
                    ReadCase{"Text", true, QVariant(QStringLiteral("prefer-dark")), 2, {}, std::nullopt},
                    ReadCase{"Boolean", true, QVariant(true), 2, {}, std::nullopt},
                    ReadCase{"NoPortal", false, QVariant(), 0, {}, std::nullopt},
                    ReadCase{"NoPortalDarkGtkTheme", false, QVariant(), 0, QStringLiteral("Adwaita:dark"), true}),
    test::CaseName{});

TEST_F(Portal, FollowsLiveChanges) {
    portal.value = dark;
    publishPortal();
    watch();
    ASSERT_EQ(appearance->prefersDark(), std::optional<bool>(true));

    announce(kGroup, kKey, light);
    // The first answer already put one entry in `seen`, so the first signal makes it two.
    ASSERT_TRUE(waitUntil([this] { return seen.size() == 2; }));
    EXPECT_EQ(seen.back(), std::optional<bool>(false));

    // Other settings and other groups are not the colour scheme: had either
    // counted, `changed` would come twice before the last one lands.
    announce(kGroup, QStringLiteral("accent-color"), dark);
    announce(QStringLiteral("org.gnome.desktop.interface"), kKey, dark);
    // Signals from one sender arrive in order, so once this one has landed the two before it have
    // been dealt with.
    announce(kGroup, kKey, none);
    ASSERT_TRUE(waitUntil([this] { return seen.size() >= 3; }));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(appearance->prefersDark(), std::nullopt);

    // The same value again is no change; a malformed one is no preference.
    announce(kGroup, kKey, none);
    // Text counts as no preference, which is already the current state, so this adds no entry
    // either. The dark value after it marks the point where both have been handled.
    announce(kGroup, kKey, QVariant(QStringLiteral("dark")));
    announce(kGroup, kKey, dark);
    ASSERT_TRUE(waitUntil([this] { return seen.size() >= 4; }));
    EXPECT_EQ(seen, (std::vector<std::optional<bool>>{true, false, std::nullopt, true}));
}

TEST_F(Portal, GoingAwayBeforeTheAnswerIsSafe) {
    portal.value = dark;
    publishPortal();
    appearance = std::make_unique<PortalAppearance>(**client, QString());
    // Destroyed before any events are processed, so the answer to its read arrives with the object
    // already gone.
    appearance.reset();
    // A later read through the same connection is answered after the
    // abandoned one, so once it is in, the abandoned answer has been handled.
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    // The portal side lives in this same thread, so a blocking call would hold up the very answer
    // it waits for.
    QDBusPendingCall later = (*client)->asyncCall(read, kWaitBoundMs);
    ASSERT_TRUE(waitUntil([&] { return later.isFinished(); }));
    EXPECT_FALSE(later.isError());
    // Delivers whatever is still queued. The test passes by getting through this without touching
    // the destroyed object.
    QCoreApplication::processEvents();
}

TEST(PortalWithoutBus, NoPreferenceAndNoWait) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The path lies in a fresh, empty directory, so nothing can be listening there.
    const QString address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus"));
    struct Row {
        const char* name;
        QString gtkTheme;
        std::optional<bool> expected;
    };
    for (const Row& row : {Row{"plain", QString(), std::nullopt},
                           Row{"dark GTK theme", QStringLiteral("Adwaita:dark"), true}}) {
        SCOPED_TRACE(row.name);
        Connection nowhere(address);
        ASSERT_FALSE(nowhere->isConnected());
        PortalAppearance appearance(*nowhere, row.gtkTheme);
        // With no bus to ask, the theme's answer has to be there straight after construction and
        // must stay the same once ready() turns true.
        EXPECT_EQ(appearance.prefersDark(), row.expected);
        EXPECT_TRUE(waitUntil([&] { return appearance.ready(); }));
        EXPECT_EQ(appearance.prefersDark(), row.expected);
    }
}

} // namespace
} // namespace tavro::app

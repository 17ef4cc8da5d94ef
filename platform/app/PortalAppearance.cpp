#include "platform/app/PortalAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QMetaType>

namespace tavro::app {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// A portal that is slow to start must not hold the preference back forever;
// until it answers the GTK theme stands in.
constexpr int kReadTimeoutMs = 5000;
// Deeper than any portal wraps its answer; bounds a hostile one.
constexpr int kMaxVariantDepth = 16;

bool isDarkThemeName(const QString& name) {
    return name.contains(QLatin1String(":dark"), Qt::CaseInsensitive) ||
           name.contains(QLatin1String("-dark"), Qt::CaseInsensitive);
}

// The preference a colour-scheme value states: 1 dark, 2 light, nothing for
// 0 ("no preference") and for anything that is not such a number. Read
// answers with the value inside two variants, SettingChanged inside one.
std::optional<bool> schemePreference(QVariant value) {
    for (int depth = 0; depth < kMaxVariantDepth && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        value = qvariant_cast<QDBusVariant>(value).variant();
    const int type = value.metaType().id();
    if (type != QMetaType::UInt && type != QMetaType::Int)
        return std::nullopt;
    switch (value.toLongLong()) {
    case 1:
        return true;
    case 2:
        return false;
    default:
        return std::nullopt;
    }
}

} // namespace

PortalAppearance::PortalAppearance(QObject* parent)
    : PortalAppearance(QDBusConnection::sessionBus(), qEnvironmentVariable("GTK_THEME"), parent) {}

PortalAppearance::PortalAppearance(const QDBusConnection& bus, const QString& gtkTheme, QObject* parent)
    : SystemAppearance(parent), bus_(bus), gtkDark_(isDarkThemeName(gtkTheme)) {
    readPortal();
}

PortalAppearance::~PortalAppearance() {
    if (bus_.isConnected())
        bus_.disconnect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                        SLOT(onSettingChanged(QString,QString,QDBusVariant)));
}

std::optional<bool> PortalAppearance::prefersDark() const {
    if (portal_)
        return portal_;
    if (gtkDark_)
        return true;
    return std::nullopt;
}

void PortalAppearance::readPortal() {
    if (!bus_.isConnected()) {
        // Reported on a later turn, as an answer from the bus would be.
        QMetaObject::invokeMethod(this, &PortalAppearance::finishRead, Qt::QueuedConnection);
        return;
    }
    // Listen before asking, so that no change falls between the two.
    // The slot's parameter types are looked up by name, which only works
    // once QDBusVariant is registered.
    qRegisterMetaType<QDBusVariant>();
    bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(onSettingChanged(QString,QString,QDBusVariant)));
    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kGroup << kKey;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(read, kReadTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        const QDBusMessage reply = call->reply();
        // An error (no portal, no such key, timeout) leaves the fallback.
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            take(reply.arguments().constFirst());
        finishRead();
    });
}

void PortalAppearance::onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
    if (group == kGroup && key == kKey)
        take(value.variant());
}

void PortalAppearance::take(const QVariant& value) {
    const std::optional<bool> before = prefersDark();
    portal_ = schemePreference(value);
    if (prefersDark() != before)
        emit changed();
}

void PortalAppearance::finishRead() {
    if (ready_)
        return;
    ready_ = true;
    emit answered();
}

} // namespace tavro::app

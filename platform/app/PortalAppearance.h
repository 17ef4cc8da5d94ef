#pragma once

// PortalAppearance reads the desktop's dark/light preference from the
// desktop portal's settings ("org.freedesktop.appearance" "color-scheme":
// 1 dark, 2 light, 0 none) and follows its changes. When the portal has no
// preference, is absent or answers with something else, a dark GTK theme
// name (":dark" or "-dark") counts as dark; otherwise no preference is known.
// The first read is asynchronous: nothing here waits for the bus. Main
// thread only.

#include "App/SystemAppearance.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>

#include <optional>

namespace tavro::app {

class PortalAppearance : public SystemAppearance {
    Q_OBJECT
public:
    // On the session bus, with the GTK_THEME of the environment.
    explicit PortalAppearance(QObject* parent = nullptr);
    // On `bus` (which may be unconnected: then only `gtkTheme` counts).
    PortalAppearance(const QDBusConnection& bus, const QString& gtkTheme, QObject* parent = nullptr);
    ~PortalAppearance() override;

    std::optional<bool> prefersDark() const override;

    // True once the portal's first answer, or the lack of one, is in.
    bool ready() const { return ready_; }

signals:
    // The portal's first answer, or its failure, arrived (once; after
    // `changed` when the preference changed with it).
    void answered();

private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    void readPortal();
    // takes the portal's colour-scheme value, however deeply wrapped
    void take(const QVariant& value);
    void finishRead();

    QDBusConnection bus_;
    bool gtkDark_ = false;
    std::optional<bool> portal_; // the portal's own preference, when it gave one
    bool ready_ = false;
};

} // namespace tavro::app

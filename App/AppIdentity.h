#pragma once

// Names that identify this build of the application: its application id
// (a build setting, TAVRO_APP_ID), the release build's id and the organisation and application
// names of its settings store.

#include <QString>

#include <memory>

class QSettings;

namespace tavro::app {

// The application id this build was made with; empty when the build names
// none.
QString appId();

// The application id that stands in when appId() is empty: the release
// build's (a build setting, TAVRO_FALLBACK_APP_ID). It names the tunnel
// slot.
QString fallbackAppId();

// The settings store is QSettings' INI file of these two names:
// $XDG_CONFIG_HOME/Tavro/SSTP Tavro.ini.
inline constexpr char kSettingsOrganisation[] = "Tavro";
inline constexpr char kSettingsApplication[] = "SSTP Tavro";

// openSettingsStore opens the user's settings store of this application.
std::unique_ptr<QSettings> openSettingsStore();

// The settings file the sandboxed (Flatpak) build of application `id`
// keeps under `home`.
QString sandboxSettingsPath(const QString& home, const QString& id);

} // namespace tavro::app

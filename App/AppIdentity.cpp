#include "App/AppIdentity.h"

#include <QSettings>

#ifndef TAVRO_APP_ID
#error "TAVRO_APP_ID names the application id; the build defines it"
#endif
#ifndef TAVRO_FALLBACK_APP_ID
#error "TAVRO_FALLBACK_APP_ID names the release build's application id; the build defines it"
#endif

namespace tavro::app {

QString appId() { return QStringLiteral(TAVRO_APP_ID); }

QString fallbackAppId() { return QStringLiteral(TAVRO_FALLBACK_APP_ID); }

std::unique_ptr<QSettings> openSettingsStore() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                       QLatin1String(kSettingsOrganisation), QLatin1String(kSettingsApplication));
}

QString sandboxSettingsPath(const QString& home, const QString& id) {
    return home + QStringLiteral("/.var/app/") + id + QStringLiteral("/config/") +
           QLatin1String(kSettingsOrganisation) + u'/' + QLatin1String(kSettingsApplication) +
           QStringLiteral(".ini");
}

} // namespace tavro::app

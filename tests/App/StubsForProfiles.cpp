// Temporary stand-ins for the strings, theme and certificate functions this
// worktree's tests and seed replay link against, until their own
// implementations arrive. Behaviour follows their headers, minimally.

#include "App/Certificates.h"
#include "App/Strings.h"
#include "App/Theme.h"

namespace tavro::app {

namespace {
Lang currentLang = Lang::en;
ThemeController* controller = nullptr;
} // namespace

QString rawValue(Lang lang) { return lang == Lang::ru ? QStringLiteral("ru") : QStringLiteral("en"); }

std::optional<Lang> langFromRaw(const QString& raw) {
    if (raw == u"en")
        return Lang::en;
    if (raw == u"ru")
        return Lang::ru;
    return std::nullopt;
}

Lang uiLang() { return currentLang; }
void setUiLang(Lang lang) { currentLang = lang; }
QString tr(const QString& english) { return english; }

QString rawValue(Theme theme) {
    switch (theme) {
    case Theme::light: return QStringLiteral("light");
    case Theme::dark: return QStringLiteral("dark");
    case Theme::automatic: break;
    }
    return QStringLiteral("auto");
}

std::optional<Theme> themeFromRaw(const QString& raw) {
    for (Theme theme : allThemes)
        if (rawValue(theme) == raw)
            return theme;
    return std::nullopt;
}

ThemeController::ThemeController(SystemAppearance* system, QObject* parent) : QObject(parent), system_(system) {
    controller = this;
}
ThemeController::~ThemeController() {
    if (controller == this)
        controller = nullptr;
}
ThemeController* ThemeController::instance() { return controller; }
void ThemeController::apply(Theme theme) { theme_ = theme; }
void ThemeController::settle() {}

void applyTheme(Theme theme) {
    if (controller)
        controller->apply(theme);
}

QList<QByteArray> certsDER(const QByteArray&) { return {}; }

} // namespace tavro::app

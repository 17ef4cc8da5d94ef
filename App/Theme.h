#pragma once

// The interface's own palette: sixteen colour tokens, each with a light and
// a dark value, two font functions, and the three-way theme setting that
// chooses which value every token draws with.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>

#include <array>
#include <optional>

namespace tavro::app {

class SystemAppearance;

enum class Theme { automatic, light, dark };

// Every theme, in the order the theme switch shows them.
inline constexpr std::array<Theme, 3> allThemes{Theme::automatic, Theme::light, Theme::dark};

// The stored form: "auto", "light", "dark".
QString rawValue(Theme theme);
// The theme whose stored form is `raw`; nothing for any other text.
std::optional<Theme> themeFromRaw(const QString& raw);
// "Auto", "Light", "Dark", through `tr`.
QString title(Theme theme);
// The symbol name of its icon: "circle.lefthalf.filled", "sun.max.fill", "moon.fill".
QString iconName(Theme theme);

// The appearance the tokens are drawn in.
enum class Appearance { light, dark };

// The appearance the application draws in now: the ThemeController's, light
// without one. Main thread only.
Appearance currentAppearance();

// DynamicColor picks its light or dark value each time it is resolved.
struct DynamicColor {
    unsigned light = 0; // 0xRRGGBB
    unsigned dark = 0;  // 0xRRGGBB
    // The sRGB colour, alpha 1, of the value for `appearance`; bits above
    // the low 24 are ignored.
    QColor resolve(Appearance appearance) const;
    // resolved in the application's current appearance
    QColor current() const;
    operator QColor() const { return current(); }
};

// T holds the design tokens.
namespace T {
constexpr DynamicColor dyn(unsigned light, unsigned dark) { return DynamicColor{light, dark}; }
extern const DynamicColor window, bg, card, raised, line, line2, ink, ink2, ink3, ink4, accent, accentFill,
    onAccent, coral, ok, warn;
// The monospaced and the display font whose size is `pixels` logical
// pixels (the interface's "points"; a size not above zero leaves the
// default size). The size is set in typographic points converted with the
// primary screen's logical dots per inch, so 12 gives a 12-pixel font at
// any scale factor and fractional sizes stay exact. The families come from
// the system's font packages, with fallbacks that every desktop has.
QFont mono(qreal pixels, QFont::Weight weight = QFont::Normal);
QFont disp(qreal pixels, QFont::Weight weight = QFont::Medium);
} // namespace T

// The application palette built from the tokens, so that stock widgets
// (dialogs, menus, scroll bars) draw in the same appearance.
QPalette palette(Appearance appearance);

// ThemeController owns the application's appearance: the chosen theme, and
// in `automatic` the system's preference. Main thread only; one per process
// (the latest one constructed serves `instance` and `applyTheme`).
class ThemeController : public QObject {
    Q_OBJECT
public:
    // `system` (not owned, may be null or go away first: then `automatic`
    // draws light) reports the desktop's dark/light preference and its
    // changes. Sets the application palette for the starting appearance.
    explicit ThemeController(SystemAppearance* system, QObject* parent = nullptr);
    ~ThemeController() override;

    static ThemeController* instance();

    // The theme last put in force (an `apply` still queued is not counted).
    Theme theme() const { return theme_; }
    Appearance appearance() const { return appearance_; }

    // apply chooses `theme`; the choice takes effect on a later turn of the
    // event loop, even on the main thread, and appearanceChanged is emitted
    // then if the appearance changes.
    void apply(Theme theme);

signals:
    void appearanceChanged(tavro::app::Appearance appearance);

private:
    Appearance wanted() const;
    void settle();
    void show(Appearance appearance);
    // puts this controller's appearance into the tokens and the palette
    void publish();

    QPointer<SystemAppearance> system_;
    Theme theme_ = Theme::automatic;
    Appearance appearance_ = Appearance::light;
};

// Theme.apply: through the process's ThemeController; nothing without one.
void applyTheme(Theme theme);

} // namespace tavro::app

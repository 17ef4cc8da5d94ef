#pragma once

// The interface's own palette: sixteen colour tokens, each with a light and
// a dark value, two font functions, and the three-way theme setting that
// chooses which value every token draws with.

#include <QColor>
#include <QFont>
#include <QObject>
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

// DynamicColor picks its light or dark value each time it is resolved.
struct DynamicColor {
    unsigned light = 0; // 0xRRGGBB
    unsigned dark = 0;  // 0xRRGGBB
    QColor resolve(Appearance appearance) const;
    // resolved in the application's current appearance
    QColor current() const;
    operator QColor() const { return current(); }
};

// T holds the design tokens.
namespace T {
DynamicColor dyn(unsigned light, unsigned dark);
extern const DynamicColor window, bg, card, raised, line, line2, ink, ink2, ink3, ink4, accent, accentFill,
    onAccent, coral, ok, warn;
// The monospaced and the display font of `points` size.
QFont mono(qreal points, QFont::Weight weight = QFont::Normal);
QFont disp(qreal points, QFont::Weight weight = QFont::Medium);
} // namespace T

// ThemeController owns the application's appearance: the chosen theme, and
// in `automatic` the system's preference. Main thread only; one per process.
class ThemeController : public QObject {
    Q_OBJECT
public:
    // `system` (not owned, may be null: then `automatic` draws light) reports
    // the desktop's dark/light preference and its changes.
    explicit ThemeController(SystemAppearance* system, QObject* parent = nullptr);
    ~ThemeController() override;

    static ThemeController* instance();

    Theme theme() const { return theme_; }
    Appearance appearance() const { return appearance_; }

    // apply chooses `theme`; the appearance changes on a later turn of the
    // event loop, and appearanceChanged is emitted when it does.
    void apply(Theme theme);

signals:
    void appearanceChanged(tavro::app::Appearance appearance);

private:
    void settle();

    SystemAppearance* system_;
    Theme theme_ = Theme::automatic;
    Appearance appearance_ = Appearance::light;
};

// Theme.apply: through the process's ThemeController; nothing without one.
void applyTheme(Theme theme);

} // namespace tavro::app

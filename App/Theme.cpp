#include "App/Theme.h"

#include "App/Strings.h"
#include "App/SystemAppearance.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>

namespace tavro::app {
namespace {

Appearance processAppearance = Appearance::light;
ThemeController* controller = nullptr;

QColor rgb(unsigned value) {
    return QColor::fromRgb(static_cast<int>((value >> 16) & 0xFFu), static_cast<int>((value >> 8) & 0xFFu),
                           static_cast<int>(value & 0xFFu));
}

// Typographic points per logical pixel on the primary screen (0.75 at 96
// dots per inch); 96 is assumed without a screen.
qreal pointsPerPixel() {
    const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                                ? QGuiApplication::primaryScreen()
                                : nullptr;
    const qreal dpi = screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
    return 72.0 / dpi;
}

QFont font(const QStringList& families, QFont::StyleHint hint, qreal pixels, QFont::Weight weight) {
    QFont f;
    f.setFamilies(families);
    f.setStyleHint(hint);
    // Sizes are in logical pixels; a point size keeps fractional sizes
    // (10.5, 12.5) exact where a pixel size would round them.
    if (pixels > 0)
        f.setPointSizeF(pixels * pointsPerPixel());
    f.setWeight(weight);
    return f;
}

} // namespace

QString rawValue(Theme theme) {
    switch (theme) {
    case Theme::automatic:
        return QStringLiteral("auto");
    case Theme::light:
        return QStringLiteral("light");
    case Theme::dark:
        return QStringLiteral("dark");
    }
    return QStringLiteral("auto");
}

std::optional<Theme> themeFromRaw(const QString& raw) {
    for (Theme theme : allThemes)
        if (raw == rawValue(theme))
            return theme;
    return std::nullopt;
}

QString title(Theme theme) {
    switch (theme) {
    case Theme::automatic:
        return tr(QStringLiteral("Auto"));
    case Theme::light:
        return tr(QStringLiteral("Light"));
    case Theme::dark:
        return tr(QStringLiteral("Dark"));
    }
    return tr(QStringLiteral("Auto"));
}

QString iconName(Theme theme) {
    switch (theme) {
    case Theme::automatic:
        return QStringLiteral("circle.lefthalf.filled");
    case Theme::light:
        return QStringLiteral("sun.max.fill");
    case Theme::dark:
        return QStringLiteral("moon.fill");
    }
    return QStringLiteral("circle.lefthalf.filled");
}

Appearance currentAppearance() { return processAppearance; }

QColor DynamicColor::resolve(Appearance appearance) const {
    return rgb(appearance == Appearance::dark ? dark : light);
}

QColor DynamicColor::current() const { return resolve(processAppearance); }

namespace T {

// Constant-initialised, so a token is usable from any other static
// initialiser.
constinit const DynamicColor window = dyn(0xF4F5F7, 0x101214);
constinit const DynamicColor bg = dyn(0xF9FAFB, 0x0C0D0F);
constinit const DynamicColor card = dyn(0xFFFFFF, 0x101214);
constinit const DynamicColor raised = dyn(0xE9EBEE, 0x16191B);
constinit const DynamicColor line = dyn(0xCED1D4, 0x2B2E32);
// Lifted from the first palette to WCAG AA on the surfaces they are drawn
// on (text 4.5:1, control borders and marks 3:1), the hues kept: line2
// B4B8BB/393E42, ink3 dark 787B7E, ink4 83868A/4B4D50, accent light
// 618B00, coral light DA4433, warn light D29A00.
constinit const DynamicColor line2 = dyn(0x8B8E91, 0x5D6164);
constinit const DynamicColor ink = dyn(0x101214, 0xF0F2F4);
constinit const DynamicColor ink2 = dyn(0x383B3E, 0xB5B8BA);
constinit const DynamicColor ink3 = dyn(0x5B5E61, 0x898C8E);
constinit const DynamicColor ink4 = dyn(0x6E7174, 0x7B7D7F);
constinit const DynamicColor accent = dyn(0x567B00, 0xB7EF09);
constinit const DynamicColor accentFill = dyn(0x87B900, 0xB7EF09);
constinit const DynamicColor onAccent = dyn(0x102100, 0x0A1600);
constinit const DynamicColor coral = dyn(0xBE3B2D, 0xFA6A57);
constinit const DynamicColor ok = dyn(0x20A04E, 0x66DA85);
constinit const DynamicColor warn = dyn(0xB68600, 0xF3BA25);

QFont mono(qreal pixels, QFont::Weight weight) {
    QFont f = font({QStringLiteral("JetBrains Mono"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")},
                   QFont::Monospace, pixels, weight);
    f.setFixedPitch(true);
    return f;
}

QFont disp(qreal pixels, QFont::Weight weight) {
    return font({QStringLiteral("Inter"), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")},
                QFont::SansSerif, pixels, weight);
}

} // namespace T

QPalette palette(Appearance appearance) {
    const auto c = [appearance](const DynamicColor& token) { return token.resolve(appearance); };
    QPalette p;
    p.setColor(QPalette::Window, c(T::window));
    p.setColor(QPalette::WindowText, c(T::ink));
    p.setColor(QPalette::Base, c(T::card));
    p.setColor(QPalette::AlternateBase, c(T::bg));
    p.setColor(QPalette::ToolTipBase, c(T::card));
    p.setColor(QPalette::ToolTipText, c(T::ink));
    p.setColor(QPalette::PlaceholderText, c(T::ink4));
    p.setColor(QPalette::Text, c(T::ink));
    p.setColor(QPalette::Button, c(T::raised));
    p.setColor(QPalette::ButtonText, c(T::ink));
    // Drawn where ink would not read, as the toast draws window on ink.
    p.setColor(QPalette::BrightText, c(T::window));
    p.setColor(QPalette::Light, c(T::card));
    p.setColor(QPalette::Midlight, c(T::raised));
    p.setColor(QPalette::Mid, c(T::line));
    p.setColor(QPalette::Dark, c(T::line2));
    p.setColor(QPalette::Shadow, c(T::ink4));
    p.setColor(QPalette::Highlight, c(T::accentFill));
    p.setColor(QPalette::HighlightedText, c(T::onAccent));
    p.setColor(QPalette::Link, c(T::accent));
    p.setColor(QPalette::LinkVisited, c(T::accent));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(T::ink4));
    return p;
}

ThemeController::ThemeController(SystemAppearance* system, QObject* parent)
    : QObject(parent), system_(system) {
    controller = this;
    if (system)
        connect(system, &SystemAppearance::changed, this, &ThemeController::settle);
    appearance_ = wanted();
    publish();
}

ThemeController::~ThemeController() {
    if (controller == this) {
        controller = nullptr;
        processAppearance = Appearance::light;
    }
}

ThemeController* ThemeController::instance() { return controller; }

void ThemeController::apply(Theme theme) {
    QMetaObject::invokeMethod(
        this,
        [this, theme] {
            theme_ = theme;
            settle();
        },
        Qt::QueuedConnection);
}

Appearance ThemeController::wanted() const {
    switch (theme_) {
    case Theme::light:
        return Appearance::light;
    case Theme::dark:
        return Appearance::dark;
    case Theme::automatic:
        break;
    }
    // No preference known draws light, as does a system that went away.
    return system_ && system_->prefersDark().value_or(false) ? Appearance::dark : Appearance::light;
}

void ThemeController::settle() {
    const Appearance next = wanted();
    if (next != appearance_)
        show(next);
}

void ThemeController::show(Appearance appearance) {
    appearance_ = appearance;
    publish();
    emit appearanceChanged(appearance);
}

void ThemeController::publish() {
    if (controller != this)
        return;
    processAppearance = appearance_;
    // Stock widgets (dialogs, menus) follow through the application palette.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QGuiApplication::setPalette(palette(appearance_));
}

void applyTheme(Theme theme) {
    if (controller)
        controller->apply(theme);
}

} // namespace tavro::app

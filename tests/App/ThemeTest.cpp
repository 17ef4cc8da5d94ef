#include "App/Strings.h"
#include "App/SystemAppearance.h"
#include "App/Theme.h"

#include "CaseName.h"

#include <QApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <memory>
#include <vector>

// Prints colours readably in failure messages.
void PrintTo(const QColor& color, std::ostream* os) { *os << color.name(QColor::HexArgb).toStdString(); }

namespace tavro::app {
namespace {

std::string show(const QString& s) { return s.toStdString(); }

// Stand-in for the desktop: a preference the test sets, announced at once.
class StandInSystem : public SystemAppearance {
public:
    explicit StandInSystem(std::optional<bool> dark = std::nullopt) : dark_(dark) {}
    std::optional<bool> prefersDark() const override { return dark_; }
    void set(std::optional<bool> dark) {
        dark_ = dark;
        emit changed();
    }

private:
    std::optional<bool> dark_;
};

// Runs what apply() queued for a later turn of the event loop.
void turnEventLoop() { QCoreApplication::processEvents(); }

struct TokenCase {
    std::string name;
    friend void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }
    const DynamicColor* token;
    QRgb light;
    QRgb dark;
};

class Token : public testing::TestWithParam<TokenCase> {};

TEST_P(Token, HasItsLightAndDarkValue) {
    const TokenCase& c = GetParam();
    for (auto [appearance, rgb] : {std::pair{Appearance::light, c.light}, std::pair{Appearance::dark, c.dark}}) {
        const QColor color = c.token->resolve(appearance);
        EXPECT_EQ(color.spec(), QColor::Rgb);
        EXPECT_EQ(color.rgba(), qRgba(qRed(rgb), qGreen(rgb), qBlue(rgb), 255));
        EXPECT_EQ(color.alphaF(), 1.0f);
    }
}

// The palette's values, lifted where the first table set text or borders
// below WCAG AA (see the contrast test below).
INSTANTIATE_TEST_SUITE_P(
    Palette, Token,
    testing::Values(TokenCase{"window", &T::window, 0xF4F5F7, 0x101214},
                    TokenCase{"bg", &T::bg, 0xF9FAFB, 0x0C0D0F},
                    TokenCase{"card", &T::card, 0xFFFFFF, 0x101214},
                    TokenCase{"raised", &T::raised, 0xE9EBEE, 0x16191B},
                    TokenCase{"line", &T::line, 0xCED1D4, 0x2B2E32},
                    TokenCase{"line2", &T::line2, 0x8B8E91, 0x5D6164},
                    TokenCase{"ink", &T::ink, 0x101214, 0xF0F2F4},
                    TokenCase{"ink2", &T::ink2, 0x383B3E, 0xB5B8BA},
                    TokenCase{"ink3", &T::ink3, 0x5B5E61, 0x898C8E},
                    TokenCase{"ink4", &T::ink4, 0x6E7174, 0x7B7D7F},
                    TokenCase{"accent", &T::accent, 0x567B00, 0xB7EF09},
                    TokenCase{"accentFill", &T::accentFill, 0x87B900, 0xB7EF09},
                    TokenCase{"onAccent", &T::onAccent, 0x102100, 0x0A1600},
                    TokenCase{"coral", &T::coral, 0xBE3B2D, 0xFA6A57},
                    TokenCase{"ok", &T::ok, 0x20A04E, 0x66DA85},
                    TokenCase{"warn", &T::warn, 0xB68600, 0xF3BA25}),
    test::CaseName{});

// WCAG 2 contrast of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `top` at `opacity` over `base`.
QColor over(const QColor& base, const QColor& top, double opacity) {
    const auto mixed = [&](double b, double t) { return b * (1 - opacity) + t * opacity; };
    return QColor::fromRgbF(static_cast<float>(mixed(base.redF(), top.redF())),
                            static_cast<float>(mixed(base.greenF(), top.greenF())),
                            static_cast<float>(mixed(base.blueF(), top.blueF())));
}

// Text at 4.5:1 on every surface it is drawn on, control borders and status
// marks at 3:1, in both appearances.
TEST(Palette, TextBordersAndMarksMeetWcagAaOnTheirSurfaces) {
    struct Pair {
        const char* what;
        const DynamicColor* fore;
        const DynamicColor* back;
        double minimum;
        double fillOpacity = 1; // the back is `fore` at this opacity over `back` when below 1
    };
    const std::vector<Pair> pairs = {
        {"ink3 captions on card", &T::ink3, &T::card, 4.5},
        {"ink3 captions on bg", &T::ink3, &T::bg, 4.5},
        {"ink3 captions on window", &T::ink3, &T::window, 4.5},
        {"ink4 placeholders on card", &T::ink4, &T::card, 4.5},
        {"ink4 faint text on bg", &T::ink4, &T::bg, 4.5},
        {"ink4 faint text on window", &T::ink4, &T::window, 4.5},
        {"ink2 on card", &T::ink2, &T::card, 4.5},
        {"accent text on bg", &T::accent, &T::bg, 4.5},
        {"accent text on card", &T::accent, &T::card, 4.5},
        {"onAccent on accentFill", &T::onAccent, &T::accentFill, 4.5},
        {"coral on bg", &T::coral, &T::bg, 4.5},
        {"coral label on its fill", &T::coral, &T::bg, 4.5, 0.10},
        {"coral label on its fill over card", &T::coral, &T::card, 4.5, 0.10},
        {"line2 borders on card", &T::line2, &T::card, 3},
        {"line2 borders on bg", &T::line2, &T::bg, 3},
        {"line2 borders on window", &T::line2, &T::window, 3},
        {"ok mark on bg", &T::ok, &T::bg, 3},
        {"warn mark on bg", &T::warn, &T::bg, 3},
        {"accent focus ring on bg", &T::accent, &T::bg, 3},
        {"accent focus ring on card", &T::accent, &T::card, 3},
    };
    for (Appearance a : {Appearance::light, Appearance::dark})
        for (const Pair& p : pairs) {
            const QColor fore = p.fore->resolve(a);
            QColor back = p.back->resolve(a);
            if (p.fillOpacity < 1)
                back = over(back, fore, p.fillOpacity);
            EXPECT_GE(contrast(fore, back), p.minimum)
                << p.what << (a == Appearance::dark ? " (dark)" : " (light)") << ": " << contrast(fore, back);
        }
}

TEST(DynamicColor, SplitsBytesIntoChannels) {
    const DynamicColor c = T::dyn(0x12AB01, 0xFE0080);
    const QColor light = c.resolve(Appearance::light);
    EXPECT_FLOAT_EQ(light.redF(), 0x12 / 255.0f);
    EXPECT_FLOAT_EQ(light.greenF(), 0xAB / 255.0f);
    EXPECT_FLOAT_EQ(light.blueF(), 0x01 / 255.0f);
    const QColor dark = c.resolve(Appearance::dark);
    EXPECT_EQ(dark.rgb(), qRgb(0xFE, 0x00, 0x80));
    EXPECT_EQ(T::dyn(0xFF12AB01u, 0).resolve(Appearance::light), light) << "bits above 24 are not a colour";
}

struct ThemeCase {
    std::string name;
    friend void PrintTo(const ThemeCase& c, std::ostream* os) { *os << c.name; }
    Theme theme;
    const char* raw;
    const char* icon;
    QString english;
    QString russian;
};

class ThemeValue : public testing::TestWithParam<ThemeCase> {
protected:
    void TearDown() override { setUiLang(Lang::en); }
};

TEST_P(ThemeValue, HasItsStoredFormTitlesAndIcon) {
    const ThemeCase& c = GetParam();
    EXPECT_EQ(show(rawValue(c.theme)), c.raw);
    EXPECT_EQ(themeFromRaw(QString::fromLatin1(c.raw)), c.theme);
    setUiLang(Lang::en);
    EXPECT_EQ(show(title(c.theme)), show(c.english));
    EXPECT_EQ(show(iconName(c.theme)), c.icon);
    setUiLang(Lang::ru);
    EXPECT_EQ(show(title(c.theme)), show(c.russian)) << "titles follow the language";
    EXPECT_EQ(show(iconName(c.theme)), c.icon) << "icons do not";
}

INSTANTIATE_TEST_SUITE_P(Themes, ThemeValue,
                         testing::Values(ThemeCase{"automatic", Theme::automatic, "auto", "circle.lefthalf.filled",
                                                   QStringLiteral("Auto"), QStringLiteral("Авто")},
                                         ThemeCase{"light", Theme::light, "light", "sun.max.fill",
                                                   QStringLiteral("Light"), QStringLiteral("Светлая")},
                                         ThemeCase{"dark", Theme::dark, "dark", "moon.fill", QStringLiteral("Dark"),
                                                   QStringLiteral("Тёмная")}),
                         test::CaseName{});

TEST(ThemeStoredForm, SwitchOrderAndUnknownValues) {
    EXPECT_EQ(allThemes, (std::array{Theme::automatic, Theme::light, Theme::dark}));
    for (const char* raw : {"", "Auto", "automatic", "system", "DARK", " light", "2"}) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(themeFromRaw(QString::fromLatin1(raw)), std::nullopt);
    }
}

struct FontCase {
    std::string name;
    friend void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }
    QFont font;
    QStringList families;
    qreal pixels;
    QFont::Weight weight;
    bool fixedPitch;
};

class Font : public testing::TestWithParam<FontCase> {};

TEST_P(Font, AsksForItsFamiliesSizeAndWeight) {
    const FontCase& c = GetParam();
    EXPECT_EQ(c.font.families(), c.families);
    // Sizes are logical pixels: points at the screen's logical dots per inch.
    const qreal dpi = QGuiApplication::primaryScreen()->logicalDotsPerInchY();
    EXPECT_DOUBLE_EQ(c.font.pointSizeF() * dpi / 72.0, c.pixels);
    EXPECT_EQ(c.font.weight(), c.weight);
    EXPECT_EQ(c.font.fixedPitch(), c.fixedPitch);
    // The system's font packages are part of the setup, so the first family
    // is the one drawn.
    const QFontInfo drawn(c.font);
    EXPECT_EQ(show(drawn.family()), show(c.families.first()));
    EXPECT_EQ(drawn.fixedPitch(), c.fixedPitch);
    EXPECT_EQ(drawn.pixelSize(), qRound(c.pixels));
}

const QStringList monoFamilies{QStringLiteral("JetBrains Mono"), QStringLiteral("DejaVu Sans Mono"),
                               QStringLiteral("monospace")};
const QStringList dispFamilies{QStringLiteral("Inter"), QStringLiteral("DejaVu Sans"), QStringLiteral("sans-serif")};

INSTANTIATE_TEST_SUITE_P(
    Fonts, Font,
    testing::Values(FontCase{"monoDefault", T::mono(12), monoFamilies, 12, QFont::Normal, true},
                    FontCase{"monoBold", T::mono(10.5, QFont::Bold), monoFamilies, 10.5, QFont::Bold, true},
                    FontCase{"dispDefault", T::disp(15), dispFamilies, 15, QFont::Medium, false},
                    FontCase{"dispSemiBold", T::disp(22, QFont::DemiBold), dispFamilies, 22, QFont::DemiBold,
                             false}),
    test::CaseName{});

// Each test gets a fresh controller on a stand-in desktop.
class Controller : public testing::Test {
protected:
    void make(std::optional<bool> systemDark) {
        system = std::make_unique<StandInSystem>(systemDark);
        controller = std::make_unique<ThemeController>(system.get());
        signalled.clear();
        QObject::connect(controller.get(), &ThemeController::appearanceChanged, controller.get(),
                         [this](Appearance a) { signalled.push_back(a); });
    }
    void TearDown() override {
        controller.reset();
        system.reset();
    }
    // The appearance every token draws in now, checked on two of them.
    static Appearance drawn() {
        const Appearance a = currentAppearance();
        EXPECT_EQ(T::ink.current(), T::ink.resolve(a));
        EXPECT_EQ(QColor(T::window), T::window.resolve(a));
        return a;
    }

    std::unique_ptr<StandInSystem> system;
    std::unique_ptr<ThemeController> controller;
    std::vector<Appearance> signalled; // appearanceChanged, in order
};

TEST_F(Controller, StartsInTheSystemsAppearance) {
    struct Row {
        const char* name;
        std::optional<bool> systemDark;
        Appearance expected;
    };
    for (const Row& row : {Row{"dark", true, Appearance::dark}, Row{"light", false, Appearance::light},
                           Row{"no preference", std::nullopt, Appearance::light}}) {
        SCOPED_TRACE(row.name);
        make(row.systemDark);
        EXPECT_EQ(ThemeController::instance(), controller.get());
        EXPECT_EQ(controller->theme(), Theme::automatic);
        EXPECT_EQ(controller->appearance(), row.expected);
        EXPECT_EQ(drawn(), row.expected);
        TearDown();
    }
}

TEST_F(Controller, WithoutASystemAutomaticDrawsLight) {
    controller = std::make_unique<ThemeController>(nullptr);
    EXPECT_EQ(controller->appearance(), Appearance::light);
    controller->apply(Theme::dark);
    turnEventLoop();
    EXPECT_EQ(drawn(), Appearance::dark);
    controller->apply(Theme::automatic);
    turnEventLoop();
    EXPECT_EQ(drawn(), Appearance::light);
}

TEST_F(Controller, ApplyTakesEffectOnALaterTurn) {
    make(false);
    controller->apply(Theme::dark);
    EXPECT_EQ(drawn(), Appearance::light) << "not while the caller's turn runs";
    EXPECT_EQ(signalled.size(), 0u);
    turnEventLoop();
    EXPECT_EQ(controller->theme(), Theme::dark);
    EXPECT_EQ(drawn(), Appearance::dark);
    ASSERT_EQ(signalled.size(), 1u);
    EXPECT_EQ(signalled.back(), Appearance::dark);

    controller->apply(Theme::automatic);
    EXPECT_EQ(drawn(), Appearance::dark);
    turnEventLoop();
    EXPECT_EQ(drawn(), Appearance::light) << "automatic returns to the system's appearance";
    ASSERT_EQ(signalled.size(), 2u);
    EXPECT_EQ(signalled.back(), Appearance::light);
}

TEST_F(Controller, LastApplyOfATurnWins) {
    make(false);
    controller->apply(Theme::dark);
    controller->apply(Theme::light);
    turnEventLoop();
    EXPECT_EQ(controller->theme(), Theme::light);
    EXPECT_EQ(drawn(), Appearance::light);
}

TEST_F(Controller, ApplyThemeGoesThroughTheProcesssController) {
    applyTheme(Theme::dark); // no controller yet: nothing happens
    turnEventLoop();
    make(false);
    applyTheme(Theme::dark);
    turnEventLoop();
    EXPECT_EQ(drawn(), Appearance::dark);
    TearDown();
    EXPECT_EQ(ThemeController::instance(), nullptr);
    EXPECT_EQ(currentAppearance(), Appearance::light);
    applyTheme(Theme::light);
    turnEventLoop();
}

TEST_F(Controller, AutomaticFollowsTheSystemWhileRunning) {
    make(std::nullopt);
    system->set(true);
    EXPECT_EQ(drawn(), Appearance::dark);
    ASSERT_EQ(signalled.size(), 1u);
    EXPECT_EQ(signalled.back(), Appearance::dark);
    system->set(true); // an announcement without a change
    EXPECT_EQ(signalled.size(), 1u);
    system->set(std::nullopt);
    EXPECT_EQ(drawn(), Appearance::light);
    system->set(false);
    EXPECT_EQ(drawn(), Appearance::light);
    EXPECT_EQ(signalled.size(), 2u);
}

TEST_F(Controller, FixedThemesIgnoreTheSystem) {
    struct Row {
        Theme theme;
        Appearance expected;
    };
    for (const Row& row : {Row{Theme::light, Appearance::light}, Row{Theme::dark, Appearance::dark}}) {
        SCOPED_TRACE(show(rawValue(row.theme)));
        make(row.expected == Appearance::light);
        controller->apply(row.theme);
        turnEventLoop();
        signalled.clear();
        for (std::optional<bool> dark : {std::optional<bool>{true}, std::optional<bool>{false}, std::optional<bool>{}})
            system->set(dark);
        EXPECT_EQ(drawn(), row.expected);
        EXPECT_EQ(signalled.size(), 0u);
        TearDown();
    }
}

TEST_F(Controller, ASystemThatGoesAwayCountsAsLight) {
    make(true);
    EXPECT_EQ(drawn(), Appearance::dark);
    system.reset();
    controller->apply(Theme::automatic);
    turnEventLoop();
    EXPECT_EQ(drawn(), Appearance::light);
}

TEST_F(Controller, PaletteFollowsTheAppearance) {
    make(false);
    QWidget stock; // a widget that knows nothing of the tokens
    for (Appearance a : {Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(a == Appearance::dark ? "dark" : "light");
        controller->apply(a == Appearance::dark ? Theme::dark : Theme::light);
        turnEventLoop();
        const QPalette app = QApplication::palette();
        EXPECT_EQ(app.color(QPalette::Window), T::window.resolve(a));
        EXPECT_EQ(app.color(QPalette::WindowText), T::ink.resolve(a));
        EXPECT_EQ(app.color(QPalette::Base), T::card.resolve(a));
        EXPECT_EQ(app.color(QPalette::Text), T::ink.resolve(a));
        EXPECT_EQ(app.color(QPalette::Button), T::raised.resolve(a));
        EXPECT_EQ(app.color(QPalette::Highlight), T::accentFill.resolve(a));
        EXPECT_EQ(app.color(QPalette::HighlightedText), T::onAccent.resolve(a));
        EXPECT_EQ(app.color(QPalette::Disabled, QPalette::Text), T::ink4.resolve(a));
        // Widgets learn of the application palette from an event of their own.
        turnEventLoop();
        EXPECT_EQ(stock.palette().color(QPalette::Window), T::window.resolve(a));
        EXPECT_EQ(stock.palette().color(QPalette::ButtonText), T::ink.resolve(a));
    }
}

} // namespace
} // namespace tavro::app

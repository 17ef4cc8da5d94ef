// The small controls and the symbols, drawn on the offscreen platform and
// driven with real input.

#include "App/Theme.h"
#include "App/Views/Controls.h"
#include "App/Views/Icons.h"

#include "CaseName.h"

#include <QApplication>
#include <QImage>
#include <QSignalSpy>
#include <QPainter>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

using namespace tavro::app;

namespace {

// ---- symbols

struct SymbolCase {
    std::string name;
    QString symbol;
};

class Symbol : public testing::TestWithParam<SymbolCase> {};

// Every symbol the panels name renders in exactly the colour asked for, at
// the size and pixel ratio asked for.
TEST_P(Symbol, RendersTintedAtItsSizeAndRatio) {
    const QString name = GetParam().symbol;
    ASSERT_TRUE(hasSymbol(name));
    const QColor tint(0x12, 0xA0, 0xE6);
    const QPixmap pixmap = symbolPixmap(name, tint, 16, 2);
    ASSERT_FALSE(pixmap.isNull());
    EXPECT_EQ(pixmap.size(), QSize(32, 32));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2);
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() == 255) {
                ++opaque;
                EXPECT_EQ(c.rgb(), tint.rgb()) << "at " << x << "," << y;
            }
        }
    EXPECT_GT(opaque, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, Symbol,
    testing::Values(SymbolCase{"plus", "plus"}, SymbolCase{"arrowDown", "arrow.down"},
                    SymbolCase{"arrowUp", "arrow.up"}, SymbolCase{"clock", "clock"},
                    SymbolCase{"boltFill", "bolt.fill"}, SymbolCase{"stopFill", "stop.fill"},
                    SymbolCase{"globe", "globe"}, SymbolCase{"checkmark", "checkmark"}, SymbolCase{"xmark", "xmark"},
                    SymbolCase{"sunMaxFill", "sun.max.fill"}, SymbolCase{"moonFill", "moon.fill"},
                    SymbolCase{"circleLefthalfFilled", "circle.lefthalf.filled"},
                    SymbolCase{"squareAndArrowDown", "square.and.arrow.down"},
                    SymbolCase{"exclamationmarkShield", "exclamationmark.shield"},
                    SymbolCase{"arrowDownCircle", "arrow.down.circle"},
                    SymbolCase{"arrowDownCircleFill", "arrow.down.circle.fill"}),
    tavro::test::CaseName{});

TEST(Symbols, UnknownNamesAndBadSizesDrawNothing) {
    EXPECT_EQ(symbolNames().size(), 16);
    EXPECT_FALSE(hasSymbol(QStringLiteral("bolt")));
    EXPECT_TRUE(symbolPixmap(QStringLiteral("bolt"), Qt::red, 16, 1).isNull());
    EXPECT_TRUE(symbolPixmap(QStringLiteral("../icons/plus"), Qt::red, 16, 1).isNull());
    for (qreal size : {0.0, -4.0, qQNaN(), 1e9})
        EXPECT_TRUE(symbolPixmap(QStringLiteral("plus"), Qt::red, size, 1).isNull()) << size;
}

// A small symbol at a fractional size and place is drawn at its device
// size on whole pixels, exactly its pixmap, in both pixel ratios: scaled by
// a fraction, the plus lost its upright stroke.
TEST(Symbols, SmallSymbolsAreDrawnAtTheirDeviceSizeOnWholePixels) {
    for (const auto& [dpr, side, offset] : std::vector<std::tuple<qreal, qreal, qreal>>{
             {1.0, 10.5, 0.3}, {1.0, 13.6, 0.5}, {1.0, 9.2, 0.7}, {2.0, 10.5, 0.3}, {2.0, 13.6, 0.55}}) {
        SCOPED_TRACE(testing::Message() << dpr << " " << side << " " << offset);
        const QPixmap pixmap = symbolPixmap(QStringLiteral("plus"), Qt::black, side, dpr);
        ASSERT_FALSE(pixmap.isNull());
        QImage canvas(static_cast<int>(40 * dpr), static_cast<int>(40 * dpr), QImage::Format_ARGB32_Premultiplied);
        canvas.setDevicePixelRatio(dpr);
        canvas.fill(Qt::transparent);
        {
            QPainter p(&canvas);
            p.translate(3 + offset, 0);
            paintSymbol(p, QStringLiteral("plus"), QRectF(2 + offset, 5 + offset, side, side), Qt::black);
        }
        const QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Where it landed: the first inked device pixel row and column.
        int left = canvas.width();
        int top = canvas.height();
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                if (qAlpha(canvas.pixel(x, y)) != 0) {
                    left = std::min(left, x);
                    top = std::min(top, y);
                }
        int dl = drawn.width();
        int dt = drawn.height();
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x)
                if (qAlpha(drawn.pixel(x, y)) != 0) {
                    dl = std::min(dl, x);
                    dt = std::min(dt, y);
                }
        int differing = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const int cx = left - dl + x;
                const int cy = top - dt + y;
                if (cx < 0 || cy < 0 || cx >= canvas.width() || cy >= canvas.height() ||
                    canvas.pixel(cx, cy) != drawn.pixel(x, y))
                    ++differing;
            }
        EXPECT_EQ(differing, 0);
    }
}

// ---- controls, in a light and a dark appearance

class Controls : public testing::Test {
protected:
    void SetUp() override { themes_ = std::make_unique<ThemeController>(nullptr); }

    void setAppearance(Theme theme) {
        themes_->apply(theme);
        QCoreApplication::processEvents();
    }

    static QColor pixel(QWidget& widget, QPoint at) { return widget.grab().toImage().pixelColor(at); }

    std::unique_ptr<ThemeController> themes_;
};

// The accent button's fill is the accentFill token of the appearance it is
// drawn in, and it follows a switch at once.
TEST_F(Controls, ButtonFillFollowsTheAppearance) {
    StyledButton button(ButtonStyle::accent, QStringLiteral("Connect"), QStringLiteral("bolt.fill"));
    button.resize(button.sizeHint());
    const QPoint inPadding(4, button.height() / 2);
    EXPECT_EQ(pixel(button, inPadding), T::accentFill.resolve(Appearance::light));
    setAppearance(Theme::dark);
    EXPECT_EQ(pixel(button, inPadding), T::accentFill.resolve(Appearance::dark));
    setAppearance(Theme::light);
    EXPECT_EQ(pixel(button, inPadding), T::accentFill.resolve(Appearance::light));
}

// Typing writes every edit through; refresh shows the bound value again and
// leaves the cursor alone while the value is what the box shows.
TEST_F(Controls, InputBoxWritesThroughAndRefreshKeepsTheCursor) {
    QString bound = QStringLiteral("ab");
    int writes = 0;
    InputBox box(TextBinding{[&] { return bound; },
                             [&](const QString& text) {
                                 bound = text;
                                 ++writes;
                             }});
    box.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
    EXPECT_EQ(box.text(), "ab");
    EXPECT_EQ(writes, 0);

    box.setFocus();
    box.end(false);
    QTest::keyClicks(&box, QStringLiteral("cd"));
    EXPECT_EQ(bound, "abcd");
    EXPECT_EQ(writes, 2);

    box.setCursorPosition(1);
    box.refresh();
    EXPECT_EQ(box.cursorPosition(), 1);
    EXPECT_EQ(writes, 2);

    bound = QStringLiteral("other");
    box.refresh();
    EXPECT_EQ(box.text(), "other");
    EXPECT_EQ(writes, 2);
}

TEST_F(Controls, SecureInputBoxHidesItsText) {
    QString bound = QStringLiteral("secret");
    InputBox box(TextBinding{[&] { return bound; }, [&](const QString& t) { bound = t; }}, true);
    EXPECT_EQ(box.echoMode(), QLineEdit::Password);
    EXPECT_NE(box.displayText(), "secret");
}

// A click on the switch writes the flipped flag; the switch shows the
// bound flag, not its own guess.
TEST_F(Controls, Toggle2WritesTheFlippedFlag) {
    bool on = false;
    std::vector<bool> written;
    Toggle2 toggle(QStringLiteral("Auto-reconnect"), QStringLiteral("sub"),
                   FlagBinding{[&] { return on; }, [&](bool v) { written.push_back(v); }});
    toggle.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&toggle));
    QTest::mouseClick(toggle.toggle(), Qt::LeftButton);
    EXPECT_EQ(written, std::vector<bool>{true});
    EXPECT_FALSE(toggle.toggle()->isChecked()); // the owner did not take it
    on = true;
    toggle.refresh();
    EXPECT_TRUE(toggle.toggle()->isChecked());
}

// Segments report every click, the current one included, and leave the
// choice to their owner; clicks between segments do nothing.
TEST_F(Controls, SegmentsReportEachClick) {
    Segments segments({{QStringLiteral("System"), {}, {}}, {QStringLiteral("Profile CA"), {}, {}},
                       {QStringLiteral("Off"), {}, {}}},
                      Segments::Look{QSizeF(0, 20), 8, 6, 4, T::mono(10.5, QFont::Medium), 10.5});
    segments.setCurrent(1);
    segments.resize(segments.sizeHint());
    segments.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&segments));
    QSignalSpy picked(&segments, &Segments::picked);
    for (int i : {2, 1, 0})
        QTest::mouseClick(&segments, Qt::LeftButton, {}, segments.segmentRect(i).center().toPoint());
    // On the group's rim, outside every segment (a null point would mean the centre).
    QTest::mouseClick(&segments, Qt::LeftButton, {}, QPoint(1, 1));
    ASSERT_EQ(picked.size(), 3);
    EXPECT_EQ(picked[0][0].toInt(), 2);
    EXPECT_EQ(picked[1][0].toInt(), 1);
    EXPECT_EQ(picked[2][0].toInt(), 0);
    EXPECT_EQ(segments.current(), 1);
    // A double click picks once (the certificate segment asks for a file
    // on each pick).
    picked.clear();
    QTest::mouseDClick(segments.windowHandle(), Qt::LeftButton, {}, segments.segmentRect(2).center().toPoint());
    EXPECT_EQ(picked.size(), 1);
    // Wider texts get wider segments, side by side.
    EXPECT_GT(segments.segmentRect(1).width(), segments.segmentRect(2).width());
    EXPECT_EQ(segments.segmentRect(1).left(), segments.segmentRect(0).right());
    EXPECT_TRUE(segments.segmentRect(3).isEmpty());
}

// The hover flag of each piece that keeps one follows the pointer moved
// over it and away through the window, and clears when the piece hides
// under the pointer.
TEST_F(Controls, HoverFlagFollowsThePointer) {
    struct Subject {
        QWidget* widget;
        std::function<bool()> hovering;
    };
    auto subject = [](auto* widget) { return Subject{widget, [widget] { return widget->hovering(); }}; };
    const std::vector<std::pair<std::string, std::function<Subject(QWidget*)>>> cases{
        {"StyledButton",
         [subject](QWidget* host) {
             return subject(new StyledButton(ButtonStyle::quiet, QStringLiteral("Import"), {}, false, host));
         }},
        {"InputBox", [subject](QWidget* host) { return subject(new InputBox(TextBinding{}, false, {}, host)); }},
        {"LangPicker", [subject](QWidget* host) { return subject(new LangPicker([] { return Lang::en; }, {}, host)); }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        QWidget host;
        host.resize(300, 100);
        const Subject s = make(&host);
        s.widget->setGeometry(QRect(QPoint(40, 30), s.widget->sizeHint()));
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        QWindow* window = host.windowHandle();
        const QPoint over = s.widget->geometry().center();
        const QPoint away(5, 5);
        EXPECT_FALSE(s.hovering());
        QTest::mouseMove(window, away);
        EXPECT_FALSE(s.hovering());
        QTest::mouseMove(window, over);
        EXPECT_TRUE(s.hovering());
        QTest::mouseMove(window, over + QPoint(1, 0));
        EXPECT_TRUE(s.hovering()) << "a move within keeps it";
        QTest::mouseMove(window, away);
        EXPECT_FALSE(s.hovering());
        QTest::mouseMove(window, over);
        EXPECT_TRUE(s.hovering());
        s.widget->hide();
        EXPECT_FALSE(s.hovering()) << "hidden under the pointer";
    }
}

TEST_F(Controls, TileShowsTheUnitOnlyWhenThereIsOne) {
    Tile tile(QStringLiteral("clock"), QStringLiteral("Uptime"));
    tile.show();
    tile.setValue(QStringLiteral("12"), QStringLiteral("KB/s"));
    auto* unit = tile.findChildren<QLabel*>().back();
    EXPECT_EQ(tile.value(), "12");
    EXPECT_EQ(tile.unit(), "KB/s");
    EXPECT_TRUE(unit->isVisible());
    tile.setValue(QStringLiteral("—"), QString());
    EXPECT_FALSE(unit->isVisible());
}

} // namespace

#include "App/Strings.h"
#include "App/Theme.h"
#include "App/Views/GraphGeometry.h"
#include "App/Views/Graphs.h"
#include "App/Views/PanelFormat.h"

#include "CaseName.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

void PrintTo(const QColor& color, std::ostream* os) { *os << color.name(QColor::HexArgb).toStdString(); }
void PrintTo(const QRectF& r, std::ostream* os) {
    *os << "(" << r.x() << ", " << r.y() << " " << r.width() << "×" << r.height() << ")";
}

namespace tavro::app {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr Appearance kBoth[] = {Appearance::light, Appearance::dark};

std::string show(const QString& s) { return s.toStdString(); }
// A font's size in logical pixels, the unit the tokens' fonts take.
qreal pixelsOf(const QFont& f) {
    return f.pointSizeF() * QGuiApplication::primaryScreen()->logicalDotsPerInchY() / 72.0;
}
const char* name(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

Sample sample(double down, double up) {
    Sample s;
    s.down = down;
    s.up = up;
    return s;
}

int dotCount(const std::vector<DotRun>& runs) {
    int n = 0;
    for (const DotRun& r : runs)
        n += static_cast<int>(r.dots.size());
    return n;
}

// The last run (the one drawn on top) holding a dot with this bounding
// square, if any.
const DotRun* runHolding(const std::vector<DotRun>& runs, const QRectF& dot) {
    const DotRun* top = nullptr;
    for (const DotRun& r : runs)
        for (const QRectF& d : r.dots)
            if (std::abs(d.x() - dot.x()) < 1e-9 && std::abs(d.y() - dot.y()) < 1e-9 &&
                std::abs(d.width() - dot.width()) < 1e-9)
                top = &r;
    return top;
}

// Each colour and opacity is one run, so it is drawn as one path.
void expectOneRunPerColourAndOpacity(const std::vector<DotRun>& runs) {
    std::set<std::pair<QRgb, double>> seen;
    for (const DotRun& r : runs)
        EXPECT_TRUE(seen.insert({r.color.rgba(), r.opacity}).second)
            << "two runs of " << r.color.name().toStdString() << " at " << r.opacity;
}

// ---- SparkMatrix

struct DotCountCase {
    std::string name;
    double value;
    double maxV;
    int rows;
    int expected;
};

TEST(SparkDotCount, RoundsCapsAndRaises) {
    for (const DotCountCase& c : {
             DotCountCase{"zero", 0, 100, 20, 0},
             DotCountCase{"negative", -5, 100, 20, 0},
             DotCountCase{"nan", kNaN, 100, 20, 0},
             DotCountCase{"infinite", kInf, 100, 20, 0},
             DotCountCase{"tinyIsRaisedToOne", 1e-9, 1, 20, 1},
             DotCountCase{"halfRoundsAwayFromZero", 5, 38, 20, 3}, // 2.5
             DotCountCase{"belowHalfRoundsDown", 4.9, 38, 20, 2},
             DotCountCase{"fullHeight", 38, 38, 20, 19},
             DotCountCase{"cappedAboveMaxV", 1e12, 38, 20, 19},
             DotCountCase{"maxVZeroIsFull", 1, 0, 20, 19},
             DotCountCase{"maxVNaN", 1, kNaN, 20, 0},
             DotCountCase{"maxVInfiniteStillOneDot", 1, kInf, 20, 1},
             DotCountCase{"threeRows", 1, 2, 3, 1}, // 1.0
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sparkDotCount(c.value, c.maxV, c.rows), c.expected);
    }
}

struct MatrixCase {
    std::string name;
    friend void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }
    QList<Sample> samples;
    double maxV;
    QSizeF size;
    // expected
    int cols;
    int rows;
    double cell;
    std::vector<SparkBar> bars;
};

std::vector<SparkBar> fullHistoryBars() {
    // 50 samples, 40 fit; sample m has down m × 1000 and up 0; maxV 49000,
    // 20 rows: down m gives round(m × 19 / 49).
    std::vector<SparkBar> bars;
    for (int k = 0; k < 40; ++k) {
        const int m = k + 10;
        const double a = (k + 1) * 0.5 / 40 + 0.5;
        bars.push_back({3 * k, SparkSeries::down, std::max(1, static_cast<int>(std::lround(m * 19.0 / 49))), a});
        bars.push_back({3 * k + 1, SparkSeries::up, 0, a});
    }
    return bars;
}

QList<Sample> history(int n) {
    QList<Sample> out;
    for (int m = 0; m < n; ++m)
        out.push_back(sample(m * 1000.0, 0));
    return out;
}

class Matrix : public testing::TestWithParam<MatrixCase> {};

TEST_P(Matrix, CountsColumnsRowsAndBars) {
    const MatrixCase& c = GetParam();
    for (Appearance a : kBoth) {
        SCOPED_TRACE(name(a));
        const SparkMatrixLayout l = sparkMatrixLayout(c.samples, c.maxV, c.size, a);
        EXPECT_EQ(l.cols, c.cols);
        EXPECT_EQ(l.rows, c.rows);
        if (l.empty()) {
            EXPECT_TRUE(l.runs.empty()) << "a canvas too small draws nothing";
            EXPECT_TRUE(l.bars.empty());
            continue;
        }
        EXPECT_DOUBLE_EQ(l.cell, c.cell);
        EXPECT_DOUBLE_EQ(l.dot, 0.55 * c.cell);
        ASSERT_EQ(l.bars.size(), c.bars.size());
        int sampleDots = 0;
        for (std::size_t b = 0; b < c.bars.size(); ++b) {
            SCOPED_TRACE(b);
            EXPECT_EQ(l.bars[b].column, c.bars[b].column);
            EXPECT_EQ(l.bars[b].series, c.bars[b].series);
            EXPECT_EQ(l.bars[b].dots, c.bars[b].dots);
            EXPECT_DOUBLE_EQ(l.bars[b].strength, c.bars[b].strength);
            sampleDots += c.bars[b].dots;
        }
        // Two columns of every three, rows 1 and up, then the samples.
        const int background = (c.cols - c.cols / 3) * (c.rows - 1);
        EXPECT_EQ(dotCount(l.runs), background + sampleDots);
        expectOneRunPerColourAndOpacity(l.runs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Samples, Matrix,
    testing::Values(
        MatrixCase{"allZero", {sample(0, 0), sample(0, 0), sample(0, 0)}, 1, {360, 60}, 120, 20, 3,
                   {{111, SparkSeries::down, 0, 4.0 / 6}, {112, SparkSeries::up, 0, 4.0 / 6},
                    {114, SparkSeries::down, 0, 5.0 / 6}, {115, SparkSeries::up, 0, 5.0 / 6},
                    {117, SparkSeries::down, 0, 1}, {118, SparkSeries::up, 0, 1}}},
        MatrixCase{"oneTinyRate", {sample(1, 0)}, 1e6, {360, 60}, 120, 20, 3,
                   {{117, SparkSeries::down, 1, 1}, {118, SparkSeries::up, 0, 1}}},
        MatrixCase{"fullHistory", history(50), 49000, {360, 60}, 120, 20, 3, fullHistoryBars()},
        MatrixCase{"wideCanvasGrowsTheCell", {sample(10, 5)}, 10, {600, 100}, 120, 20, 5,
                   {{117, SparkSeries::down, 19, 1}, {118, SparkSeries::up, 10, 1}}}, // 9.5 rounds up
        MatrixCase{"fewColumnsDrawFewerSamples", history(5), 4000, {27, 30}, 9, 10, 3,
                   {{0, SparkSeries::down, 5, 2.0 / 3}, {1, SparkSeries::up, 0, 2.0 / 3},
                    {3, SparkSeries::down, 7, 5.0 / 6}, {4, SparkSeries::up, 0, 5.0 / 6},
                    {6, SparkSeries::down, 9, 1}, {7, SparkSeries::up, 0, 1}}}, // 4.5, 6.75 and 9 rounded
        MatrixCase{"smallestThatDraws", {sample(1, 1)}, 1, {9, 9}, 3, 3, 3,
                   {{0, SparkSeries::down, 2, 1}, {1, SparkSeries::up, 2, 1}}},
        MatrixCase{"twoColumns", {sample(1, 1)}, 1, {8.9, 60}, 2, 20, 3, {}},
        MatrixCase{"twoRows", {sample(1, 1)}, 1, {360, 8.9}, 120, 2, 3, {}},
        MatrixCase{"zeroSize", {sample(1, 1)}, 1, {0, 0}, 0, 0, 0, {}},
        MatrixCase{"negativeSize", {sample(1, 1)}, 1, {-50, 60}, 0, 0, 0, {}},
        MatrixCase{"notANumberSize", {sample(1, 1)}, 1, {kNaN, 60}, 0, 0, 0, {}},
        MatrixCase{"noSamples", {}, 1, {360, 60}, 120, 20, 3, {}}),
    test::CaseName{});

TEST(SparkMatrixDots, PositionsColoursAndOpacities) {
    // cell 5, dot 2.75, inset 1.125, 20 rows.
    for (Appearance a : kBoth) {
        SCOPED_TRACE(name(a));
        const SparkMatrixLayout l = sparkMatrixLayout({sample(0, 0), sample(3, 10)}, 10, {600, 100}, a);
        const QColor line2 = T::line2.resolve(a);
        const QColor accent = T::accent.resolve(a);
        const QColor ink3 = T::ink3.resolve(a);
        const double backdrop = a == Appearance::dark ? 0.35 : 0.16;
        struct Dot {
            const char* what;
            QRectF rect;
            QColor color;
            double opacity;
        };
        for (const Dot& d : {
                 Dot{"background, column 0 row 1", {1.125, 91.125, 2.75, 2.75}, line2, backdrop},
                 Dot{"background, column 1 top row", {6.125, 1.125, 2.75, 2.75}, line2, backdrop},
                 Dot{"background in the zero sample's up column", {576.125, 46.125, 2.75, 2.75}, line2, backdrop},
                 Dot{"background above the down head", {586.125, 61.125, 2.75, 2.75}, line2, backdrop},
                 Dot{"background under the zero sample", {571.125, 91.125, 2.75, 2.75}, line2, backdrop},
                 // newest sample: down 3 of 10 → 6 dots in column 117
                 // (x 585), up 10 → 19 dots in column 118 (x 590)
                 Dot{"newest down, body", {586.125, 91.125, 2.75, 2.75}, accent, 0.7},
                 Dot{"newest down, head", {586.125, 66.125, 2.75, 2.75}, accent, 1},
                 Dot{"newest up, head at the top", {591.125, 1.125, 2.75, 2.75}, ink3, 1},
                 Dot{"newest up, body", {591.125, 6.125, 2.75, 2.75}, ink3, 0.7},
             }) {
            SCOPED_TRACE(d.what);
            const DotRun* run = runHolding(l.runs, d.rect);
            ASSERT_NE(run, nullptr);
            EXPECT_EQ(run->color, d.color);
            EXPECT_DOUBLE_EQ(run->opacity, d.opacity);
        }
        for (const QRectF& absent : {QRectF(11.125, 91.125, 2.75, 2.75),  // every third column is empty
                                     QRectF(596.125, 1.125, 2.75, 2.75),  // the last column too
                                     QRectF(1.125, 96.125, 2.75, 2.75),   // row 0 stays empty
                                     QRectF(586.125, 96.125, 2.75, 2.75)}) // even under a sample
            EXPECT_EQ(runHolding(l.runs, absent), nullptr) << absent.x() << "," << absent.y();
    }
}

TEST(SparkMatrixDots, OlderSamplesAreFainter) {
    const SparkMatrixLayout l = sparkMatrixLayout(history(4), 3000, {360, 60}, Appearance::light);
    // Strengths 0.625, 0.75, 0.875, 1 for the four samples; the first is
    // zero and draws nothing, so its strength appears in no run.
    std::set<double> opacities;
    for (const DotRun& r : l.runs)
        if (r.color == T::accent.resolve(Appearance::light))
            opacities.insert(r.opacity);
    EXPECT_EQ(opacities, (std::set<double>{0.7 * 0.75, 0.75, 0.7 * 0.875, 0.875, 0.7, 1.0}));
}

// ---- Spark

TEST(SparkScale, MaxVOfTheSamples) {
    struct Row {
        const char* name;
        QList<Sample> samples;
        double expected;
    };
    for (const Row& r : {Row{"none", {}, 1}, Row{"allZero", {sample(0, 0), sample(0, 0)}, 1},
                         Row{"belowOne", {sample(0.25, 0.5)}, 1},
                         Row{"upIsLargest", {sample(10, 700), sample(600, 3)}, 700},
                         Row{"notFiniteSkipped", {sample(kNaN, kInf), sample(-kInf, 42)}, 42}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sparkMaxV(r.samples), r.expected);
    }
}

TEST(SparkScale, LabelPatterns) {
    struct Row {
        double maxV;
        const char* expected;
    };
    for (const Row& r : {Row{1, "1 B/s"}, Row{1023, "1023 B/s"}, Row{1024, "1 KB/s"}, Row{1536, "2 KB/s"},
                         Row{1048575, "1024 KB/s"}, Row{1048576, "1.0 MB/s"}, Row{5.5 * 1048576, "5.5 MB/s"},
                         Row{1536.0 * 1048576, "1536.0 MB/s"}}) {
        SCOPED_TRACE(r.maxV);
        EXPECT_EQ(show(sparkScaleLabel(r.maxV)), r.expected);
    }
}

TEST(SparkScale, AllZeroSamplesDrawOnlyTheBackgroundAndAByteLabel) {
    const SparkLayout l = sparkLayout({sample(0, 0), sample(0, 0)}, {360, 60}, Appearance::dark);
    EXPECT_EQ(l.maxV, 1);
    EXPECT_EQ(show(l.label), "1 B/s");
    ASSERT_EQ(l.matrix.runs.size(), 1u);
    EXPECT_EQ(l.matrix.runs[0].color, T::line2.resolve(Appearance::dark));
}

TEST(SparkScale, LabelSitsPaddedInTheTopTrailingCorner) {
    for (QSizeF size : {QSizeF(360, 60), QSizeF(900, 200)}) {
        const SparkLayout l = sparkLayout({sample(3 * 1048576.0, 10)}, size, Appearance::light);
        EXPECT_EQ(show(l.label), "3.0 MB/s");
        EXPECT_EQ(l.labelColor, T::ink4.resolve(Appearance::light));
        EXPECT_DOUBLE_EQ(l.labelBox.right(), size.width());
        EXPECT_DOUBLE_EQ(l.labelBox.top(), 0);
        EXPECT_DOUBLE_EQ(l.labelText.left() - l.labelBox.left(), 6);
        EXPECT_DOUBLE_EQ(l.labelBox.right() - l.labelText.right(), 6);
        EXPECT_DOUBLE_EQ(l.labelText.top() - l.labelBox.top(), 2);
        EXPECT_DOUBLE_EQ(l.labelBox.bottom() - l.labelText.bottom(), 2);
        EXPECT_GT(l.labelText.width(), 0);
    }
    const QFont f = sparkScaleFont();
    EXPECT_DOUBLE_EQ(pixelsOf(f), 9.5);
    EXPECT_TRUE(f.fixedPitch());
}

// ---- ConnectingAnim

ConnectPhase phase(int done, bool waiting = false, int waitLeft = 0, double waitFrac = 0) {
    ConnectPhase p;
    p.label = QStringLiteral("NEGOTIATING PPP");
    p.done = done;
    p.waiting = waiting;
    p.waitLeft = waitLeft;
    p.waitFrac = waitFrac;
    return p;
}

constexpr double kPi = 3.14159265358979323846;

struct Bar {
    enum Colour { accent, line2 } colour;
    double opacity;
};

struct FooterCase {
    std::string name;
    friend void PrintTo(const FooterCase& c, std::ostream* os) { *os << c.name; }
    ConnectPhase phase;
    double t;
    std::array<Bar, 5> bars;
    std::array<bool, 5> faint;
    bool cursorVisible;
    const char* countdown;
};

constexpr Bar lit{Bar::accent, 1};
constexpr Bar unlit{Bar::line2, 1};
Bar pulsing(double opacity) { return {Bar::accent, opacity}; }

class Footer : public testing::TestWithParam<FooterCase> {
protected:
    void TearDown() override { setUiLang(Lang::en); }
};

TEST_P(Footer, StepsCursorAndCountdown) {
    const FooterCase& c = GetParam();
    for (Appearance a : kBoth) {
        SCOPED_TRACE(name(a));
        const ConnectingFrame f = connectingFrame(c.phase, {480, 160}, c.t, a);
        EXPECT_EQ(show(f.label), show(c.phase.label));
        EXPECT_EQ(f.labelColor, T::ink2.resolve(a));
        EXPECT_EQ(f.cursorVisible, c.cursorVisible);
        EXPECT_EQ(f.cursorColor, T::accent.resolve(a));
        EXPECT_EQ(show(f.countdown), c.countdown);
        if (!f.countdown.isEmpty()) {
            EXPECT_EQ(f.countdownColor, T::accent.resolve(a));
        }
        for (std::size_t s = 0; s < 5; ++s) {
            SCOPED_TRACE(s);
            const ConnectStep& step = f.steps[s];
            EXPECT_EQ(show(step.label), kConnectSteps[s]);
            EXPECT_EQ(step.barColor, (c.bars[s].colour == Bar::accent ? T::accent : T::line2).resolve(a));
            EXPECT_NEAR(step.barOpacity, c.bars[s].opacity, 1e-9);
            EXPECT_EQ(step.labelColor, (c.faint[s] ? T::ink4 : T::ink2).resolve(a));
        }
    }
}

// Pulse |sin(3.2 t)| × 0.65 + 0.35; cursor while frac(1.6 t) < 0.55.
INSTANTIATE_TEST_SUITE_P(
    Phases, Footer,
    testing::Values(
        FooterCase{"firstStepAtRest", phase(0), 0, {pulsing(0.35), unlit, unlit, unlit, unlit},
                   {false, true, true, true, true}, true, ""},
        FooterCase{"thirdStepAtPeak", phase(2), kPi / 6.4, {lit, lit, pulsing(1), unlit, unlit},
                   {false, false, false, true, true}, false, ""}, // frac(0.785)
        FooterCase{"lastStepHalfway", phase(4), 1.0 / 3.2 * std::asin(0.5), {lit, lit, lit, lit, pulsing(0.675)},
                   {false, false, false, false, false}, true, ""}, // frac(0.262)
        FooterCase{"cursorHidden", phase(1), 0.35,
                   {lit, pulsing(std::abs(std::sin(1.12)) * 0.65 + 0.35), unlit, unlit, unlit},
                   {false, false, true, true, true}, false, ""}, // frac(0.56)
        FooterCase{"waitingWithCountdown", phase(2, true, 7, 0.4), 0, {lit, lit, unlit, unlit, unlit},
                   {true, true, true, true, true}, true, "7 S"},
        FooterCase{"waitingWithoutSecondsLeft", phase(2, true, 0, 0.4), 0, {lit, lit, unlit, unlit, unlit},
                   {true, true, true, true, true}, true, ""},
        FooterCase{"countdownOnlyWhileWaiting", phase(3, false, 9, 0.4), 0, {lit, lit, lit, pulsing(0.35), unlit},
                   {false, false, false, false, true}, true, ""}),
    test::CaseName{});

class RussianFooter : public testing::Test {
protected:
    void TearDown() override { setUiLang(Lang::en); }
};

TEST_F(RussianFooter, CountdownUnitFollowsTheLanguage) {
    setUiLang(Lang::ru);
    const ConnectingFrame f = connectingFrame(phase(1, true, 12, 0.9), {480, 160}, 0, Appearance::light);
    EXPECT_EQ(show(f.countdown), "12 С");
}

TEST(FooterLayout, StepsAndLineSitAtTheBottom) {
    const ConnectingFrame f = connectingFrame(phase(2, true, 5, 0.5), {480, 160}, 0, Appearance::light);
    for (std::size_t s = 0; s < 5; ++s) {
        SCOPED_TRACE(s);
        const ConnectStep& step = f.steps[s];
        EXPECT_EQ(step.bar.size(), QSizeF(24, 3));
        EXPECT_DOUBLE_EQ(step.labelRect.top() - step.bar.bottom(), 3) << "bar 3 above its label";
        EXPECT_LE(step.labelRect.bottom(), 160);
        if (s > 0) {
            EXPECT_DOUBLE_EQ(step.bar.left(), f.steps[s - 1].bar.left() +
                                                  std::max(24.0, f.steps[s - 1].labelRect.width()) + 5);
        }
    }
    EXPECT_EQ(f.cursor.size(), QSizeF(6, 11));
    EXPECT_GT(f.cursor.left(), f.labelRect.right());
    EXPECT_GT(f.countdownRect.left(), f.cursor.right());
    EXPECT_LE(std::max(f.labelRect.bottom(), f.cursor.bottom()) + 8, f.steps[0].bar.top() + 1e-9)
        << "steps 8 under the line";
    EXPECT_DOUBLE_EQ(pixelsOf(f.labelFont), 10.5);
    EXPECT_EQ(f.labelFont.weight(), QFont::DemiBold);
    EXPECT_NEAR(f.labelFont.letterSpacing(), 1.1, 1.0 / 64) << "kept in 1/64 steps";
    EXPECT_DOUBLE_EQ(pixelsOf(f.stepFont), 8.5);
    EXPECT_EQ(f.stepFont.weight(), QFont::Medium);
}

// The dot at (x, y) in a frame, as its centre, radius and opacity.
struct FieldDot {
    QPointF centre;
    double radius;
    double opacity;
};

std::vector<FieldDot> fieldDots(const ConnectingFrame& f) {
    std::vector<FieldDot> out;
    for (const DotRun& r : f.field)
        for (const QRectF& d : r.dots)
            out.push_back({d.center(), d.width() / 2, r.opacity});
    return out;
}

const FieldDot* dotAt(const std::vector<FieldDot>& dots, double x, double y) {
    for (const FieldDot& d : dots)
        if (std::abs(d.centre.x() - x) < 1e-9 && std::abs(d.centre.y() - y) < 1e-9)
            return &d;
    return nullptr;
}

TEST(DotField, PulsesAtKnownTimes) {
    // Width 320, row 0 (y 8). Intensities worked out by hand.
    struct Row {
        const char* name;
        double t;
        double x;
        double intensity;
    };
    for (const Row& r : {
             // t 0: the left-to-right pulse is off the leading edge; the
             // right-to-left one (at most 0.45) is at the middle.
             Row{"returningPulseMidway", 0, 168, 0.45 * std::exp(-3 * 0.125 * 0.125)},
             // t 1.3: the left-to-right pulse is at the middle, shifted by
             // the wobble 12 sin(1.82).
             Row{"leadingPulseMidway", 1.3, 168, 0.9923118},
             Row{"farFromBoth", 1.3, 8, -1},
         }) {
        SCOPED_TRACE(r.name);
        const double i = connectingIntensity(phase(1), r.x, 0, 320, r.t);
        const std::vector<FieldDot> dots = fieldDots(connectingFrame(phase(1), {320, 200}, r.t, Appearance::dark));
        const FieldDot* d = dotAt(dots, r.x, 8);
        if (r.intensity < 0) {
            EXPECT_LT(i, 0.03);
            EXPECT_EQ(d, nullptr) << "a faint dot is not drawn";
            continue;
        }
        EXPECT_NEAR(i, r.intensity, 1e-5);
        ASSERT_NE(d, nullptr);
        EXPECT_NEAR(d->radius, 0.7 + 1.7 * r.intensity, 1e-5);
        EXPECT_NEAR(d->opacity, 0.18 + 0.82 * r.intensity, 0.5 / 255 + 1e-9);
    }
}

// The top of the footer: its phase line (the cursor may stand higher).
double footerTop(const ConnectingFrame& f) { return std::min(f.labelRect.top(), f.cursor.top()); }

TEST(DotField, WaitingCoversOnlyTheShareStillToRun) {
    // 320 × 160: columns x 8 … 152 left of 160 (ten), every row above the
    // footer.
    for (double t : {0.0, 0.7, 12345.6}) {
        SCOPED_TRACE(t);
        const ConnectingFrame f = connectingFrame(phase(1, true, 4, 0.5), {320, 160}, t, Appearance::light);
        const std::vector<FieldDot> dots = fieldDots(f);
        std::set<double> rows;
        for (const FieldDot& d : dots)
            rows.insert(d.centre.y());
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(dots.size(), 10 * rows.size());
        EXPECT_EQ(f.fieldDots, static_cast<int>(dots.size()));
        for (const FieldDot& d : dots) {
            EXPECT_LT(d.centre.x(), 160);
            EXPECT_LT(d.centre.y() + d.radius, footerTop(f));
            const double i = 0.32 + 0.08 * std::sin(d.centre.x() / 40 + 2.4 * t);
            EXPECT_NEAR(d.radius, 0.7 + 1.7 * i, 1e-9);
            EXPECT_NEAR(d.opacity, 0.18 + 0.82 * i, 0.5 / 255 + 1e-9);
        }
        for (const DotRun& r : f.field)
            EXPECT_EQ(r.color, T::accent.resolve(Appearance::light));
        expectOneRunPerColourAndOpacity(f.field);
    }
    EXPECT_EQ(connectingFrame(phase(1, true, 4, 0), {320, 120}, 0, Appearance::light).fieldDots, 0)
        << "a pause that has run out leaves no dots";
}

TEST(DotField, StopsAboveTheFooterAndFillsDownToIt) {
    // The footer (phase line, steps, labels) is about 50 high: the dots
    // leave it clear, their lowest row within a row's pitch of it.
    for (double height : {0.0, 30.0, 60.0, 100.0, 130.0, 160.0, 233.0}) {
        SCOPED_TRACE(height);
        for (bool waiting : {true, false}) {
            const ConnectingFrame f = connectingFrame(phase(0, waiting, 1, 1), {640, height}, 0.4, Appearance::dark);
            double lowest = -1;
            for (const FieldDot& d : fieldDots(f)) {
                EXPECT_LT(d.centre.y() + d.radius + 2, footerTop(f)) << "a dot runs into the footer";
                lowest = std::max(lowest, d.centre.y());
            }
            if (height >= 100 && waiting) {
                EXPECT_GT(lowest + 16 + 2.4 + 4, footerTop(f) - 1) << "a row is left empty above the footer";
            }
        }
    }
    EXPECT_EQ(connectingFrame(phase(0, true, 1, 1), {64, 30}, 0, Appearance::dark).fieldDots, 0);
}

TEST(DotField, AFrameIsAFewPathsNotOnePerDot) {
    const ConnectingFrame f = connectingFrame(phase(2), {960, 400}, 3.3, Appearance::dark);
    // Opacities run from 0.18 to 1 in the painter's 1/255 steps: at most
    // 210 paths however many dots.
    EXPECT_GT(f.fieldDots, 200);
    EXPECT_LE(f.field.size(), 210u);
    EXPECT_LT(static_cast<int>(f.field.size()), f.fieldDots);
    expectOneRunPerColourAndOpacity(f.field);
}

// ---- DotGrid and GMark

TEST(DotGridLayout, EverySixteenPointsFromEight) {
    struct Row {
        QSizeF size;
        std::size_t dots;
    };
    for (const Row& r : {Row{{0, 0}, 0}, Row{{8, 100}, 0}, Row{{9, 9}, 1}, Row{{40, 20}, 2}, Row{{41, 25}, 6},
                         Row{{-5, 40}, 0}, Row{{kInf, 40}, 0}}) {
        SCOPED_TRACE(r.size.width());
        for (Appearance a : kBoth) {
            const DotRun run = dotGridLayout(r.size, a);
            EXPECT_EQ(run.dots.size(), r.dots);
            EXPECT_EQ(run.color, T::line2.resolve(a));
            EXPECT_EQ(run.opacity, 0.45);
        }
    }
    const DotRun run = dotGridLayout({41, 25}, Appearance::light);
    EXPECT_EQ(run.dots.back(), QRectF(40 - 0.65, 24 - 0.65, 1.3, 1.3));
}

TEST(GMarkShapes, FixedColoursInsideItsSquare) {
    for (double size : {26.0, 44.0, 3.0}) {
        SCOPED_TRACE(size);
        const std::vector<GMarkShape> shapes = gmarkShapes(size);
        ASSERT_FALSE(shapes.empty());
        std::set<QRgb> colours;
        for (const GMarkShape& s : shapes) {
            colours.insert(s.color.rgb());
            EXPECT_TRUE(QRectF(0, 0, size, size).adjusted(-1e-9, -1e-9, 1e-9, 1e-9).contains(s.path.boundingRect()));
        }
        EXPECT_EQ(colours, (std::set<QRgb>{qRgb(140, 61, 237), qRgb(248, 92, 107), qRgb(46, 51, 191)}));
        EXPECT_DOUBLE_EQ(shapes.front().path.boundingRect().width(), size) << "the back shape fills the square";
    }
    for (double size : {0.0, -26.0, kNaN})
        EXPECT_TRUE(gmarkShapes(size).empty());
}

// ---- Panel texts

TEST(PanelFormat, RateValueAndUnit) {
    struct Row {
        double rate;
        const char* value;
        const char* unit;
    };
    for (const Row& r : {Row{0, "0", "KB/s"}, Row{511, "0", "KB/s"}, Row{513, "1", "KB/s"}, Row{1536, "2", "KB/s"},
                         Row{1048575, "1024", "KB/s"}, Row{1048576, "1.0", "MB/s"}, Row{1572864, "1.5", "MB/s"},
                         Row{1073741824, "1024.0", "MB/s"}, Row{kNaN, "0", "KB/s"}, Row{kInf, "0", "KB/s"}}) {
        SCOPED_TRACE(r.rate);
        EXPECT_EQ(show(rateVal(r.rate)), r.value);
        EXPECT_EQ(show(rateUnit(r.rate)), r.unit);
    }
}

TEST(PanelFormat, AppVersionOfABundleDescription) {
    struct Row {
        const char* name;
        BundleInfo info;
        const char* expected;
    };
    const QString v = QStringLiteral("1.4.2");
    const QString b = QStringLiteral("318");
    for (const Row& r : {
             Row{"versionAndBuild", {std::nullopt, v, b}, "1.4.2.318"},
             Row{"versionOnly", {std::nullopt, v, std::nullopt}, "1.4.2"},
             Row{"emptyBuild", {std::nullopt, v, QString()}, "1.4.2"},
             Row{"buildOnly", {std::nullopt, std::nullopt, b}, "dev"},
             Row{"nothing", {}, "dev"},
             Row{"emptyVersion", {std::nullopt, QString(), b}, "dev"},
         }) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(show(appVersionText(r.info)), r.expected);
    }
}

TEST(PanelFormat, AppVersionIsReadAtTheBundlesTopOrBesideTheProgramAsTheBuildWritesIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString bundle = dir.path();
    const QString program = dir.filePath(QStringLiteral("App"));
    ASSERT_TRUE(QDir().mkpath(program));
    const auto write = [](const QString& folder, const char* json) {
        QFile file(QDir(folder).filePath(QStringLiteral("Info.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
    };
    EXPECT_EQ(show(appVersionOf(bundle, program)), "dev");
    write(program, R"({"version": "1.2.0", "build": "7"})");
    EXPECT_EQ(show(appVersionOf(bundle, program)), "1.2.0.7") << "run from the build tree";
    write(bundle, R"({"version": "1.3.0", "build": "9"})");
    EXPECT_EQ(show(appVersionOf(bundle, program)), "1.3.0.9") << "the installed bundle's comes first";
}

TEST(PanelFormat, AppVersionWithoutABundleIsDev) {
    const QString info = QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(QStringLiteral("../Info.json"));
    if (QFileInfo::exists(info))
        GTEST_SKIP() << "a bundle description lies next to the test: " << show(info);
    EXPECT_EQ(show(appVersion()), "dev");
    EXPECT_EQ(show(appVersion()), "dev");
}

// ---- The views drawn

// Puts the whole process in one appearance for the test's duration.
class Drawn : public testing::Test {
protected:
    void SetUp() override { controller = std::make_unique<ThemeController>(nullptr); }
    void TearDown() override { controller.reset(); }
    void use(Appearance a) {
        controller->apply(a == Appearance::dark ? Theme::dark : Theme::light);
        QCoreApplication::processEvents();
        ASSERT_EQ(currentAppearance(), a);
    }
    static QImage render(QWidget& view, QSize size, QColor backdrop = Qt::black) {
        view.resize(size);
        QImage image(size.expandedTo({1, 1}), QImage::Format_ARGB32_Premultiplied);
        image.fill(backdrop);
        view.render(&image, {}, {}, QWidget::RenderFlags{});
        return image;
    }
    std::unique_ptr<ThemeController> controller;
};

TEST_F(Drawn, SparkHeadDotsInTheirTokens) {
    // 1200 wide: cell 10, dots 5.5 across, 12 rows at 120 high, maxV 200.
    // The newest sample's heads: down 100 in column 117 at row 6 (cell at
    // x 1170, y 50), up 50 in column 118 at row 3 (x 1180, y 80); column
    // 119 stays empty. All clear of the scale label.
    Spark spark;
    spark.setSamples({sample(200, 0), sample(100, 50)});
    for (Appearance a : {Appearance::light, Appearance::dark, Appearance::light}) {
        SCOPED_TRACE(name(a));
        use(a);
        const QImage image = render(spark, {1200, 120});
        EXPECT_EQ(QColor(image.pixel(1175, 55)), T::accent.resolve(a));
        EXPECT_EQ(QColor(image.pixel(1185, 85)), T::ink3.resolve(a));
        EXPECT_EQ(QColor(image.pixel(1195, 55)), QColor(Qt::black));
    }
}

TEST_F(Drawn, ConnectingCursorBlinksInTheAccent) {
    double now = 0;
    ConnectingAnim anim(nullptr, [&now] { return now; });
    anim.setPhase(phase(2));
    for (Appearance a : kBoth) {
        SCOPED_TRACE(name(a));
        use(a);
        anim.resize(480, 160);
        for (auto [t, visible] : {std::pair{0.0, true}, std::pair{0.5, false}}) {
            now = t;
            const ConnectingFrame f = anim.frame();
            ASSERT_EQ(f.cursorVisible, visible);
            const QPoint centre = f.cursor.center().toPoint();
            const QImage image = render(anim, {480, 160});
            EXPECT_EQ(QColor(image.pixel(centre)) == T::accent.resolve(a), visible) << t;
        }
    }
}

TEST_F(Drawn, ConnectingAnimatesOnlyWhileShown) {
    QWidget parent;
    auto* anim = new ConnectingAnim(&parent);
    EXPECT_FALSE(anim->animating());
    parent.show();
    EXPECT_TRUE(anim->animating());
    anim->hide();
    EXPECT_FALSE(anim->animating());
    anim->show();
    EXPECT_TRUE(anim->animating());
    parent.hide();
    EXPECT_FALSE(anim->animating()) << "hidden with its parent";
    anim->hide();
    parent.show();
    EXPECT_FALSE(anim->animating()) << "a hidden view stays still when its parent shows";
}

// Counts the paint events a view receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* view) { view->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Turns the event loop until `counter` has seen another paint, at most a
// few turns; whether it did.
bool repainted(PaintCounter& counter) {
    const int before = counter.paints;
    for (int turn = 0; turn < 5 && counter.paints == before; ++turn)
        QCoreApplication::processEvents();
    return counter.paints > before;
}

TEST_F(Drawn, GraphsRepaintWhenTheirInputsChange) {
    // Side by side, so that no view is repainted for a neighbour's sake.
    QWidget window;
    window.resize(400, 220);
    auto* spark = new Spark(&window);
    auto* matrix = new SparkMatrix(&window);
    spark->setGeometry(0, 0, 400, 100);
    matrix->setGeometry(0, 110, 400, 100);
    window.show();
    PaintCounter sparkPaints(spark), matrixPaints(matrix);
    repainted(sparkPaints); // the first exposure
    repainted(matrixPaints);

    spark->setSamples({sample(5, 5)});
    EXPECT_TRUE(repainted(sparkPaints)) << "Spark samples";
    EXPECT_FALSE(repainted(matrixPaints)) << "nothing else repaints";
    matrix->setSamples({sample(5, 5)});
    EXPECT_TRUE(repainted(matrixPaints)) << "SparkMatrix samples";
    matrix->setMaxV(50);
    EXPECT_TRUE(repainted(matrixPaints)) << "SparkMatrix maxV";
}

TEST_F(Drawn, EveryViewPaintsAtAnySize) {
    double now = 1000;
    std::vector<std::pair<const char*, std::function<std::unique_ptr<QWidget>()>>> views{
        {"Spark",
         [] {
             auto v = std::make_unique<Spark>();
             v->setSamples({sample(0, 0), sample(5e6, 1e3), sample(kNaN, -1), sample(kInf, 3)});
             return v;
         }},
        {"SparkMatrix",
         [] {
             auto v = std::make_unique<SparkMatrix>();
             v->setSamples(history(300));
             v->setMaxV(0);
             return v;
         }},
        {"ConnectingAnim",
         [&now] {
             auto v = std::make_unique<ConnectingAnim>(nullptr, [&now] { return now; });
             v->setPhase(phase(9, true, 3, 2));
             return v;
         }},
        {"ConnectingAnimProgressing",
         [&now] {
             auto v = std::make_unique<ConnectingAnim>(nullptr, [&now] { return now; });
             v->setPhase(phase(-1));
             return v;
         }},
        {"DotGrid", [] { return std::make_unique<DotGrid>(); }},
        {"GMark", [] { return std::make_unique<GMark>(); }},
        {"GMarkZero", [] { return std::make_unique<GMark>(0); }},
    };
    for (Appearance a : kBoth) {
        use(a);
        for (auto& [viewName, make] : views) {
            std::unique_ptr<QWidget> view = make();
            for (QSize size : {QSize(0, 0), QSize(1, 1), QSize(2, 3), QSize(9, 9), QSize(30, 31), QSize(120, 40),
                               QSize(640, 200), QSize(3, 600)}) {
                SCOPED_TRACE(std::string(viewName) + " " + name(a) + " " + std::to_string(size.width()) + "x" +
                             std::to_string(size.height()));
                const QImage image = render(*view, size);
                EXPECT_FALSE(image.isNull());
            }
        }
    }
}

TEST_F(Drawn, GMarkUsesItsOwnColoursInEitherAppearance) {
    GMark mark(44);
    EXPECT_EQ(mark.sizeHint(), QSize(44, 44));
    QImage images[2];
    for (Appearance a : kBoth) {
        use(a);
        images[a == Appearance::dark] = render(mark, {44, 44});
    }
    EXPECT_EQ(images[0], images[1]);
    EXPECT_EQ(images[0].pixel(4, 22), gmarkViolet().rgb()) << "the tile's leading edge";
}

} // namespace
} // namespace tavro::app

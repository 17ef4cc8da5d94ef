#include "App/Views/GraphGeometry.h"

#include "App/Strings.h"

#include <QFontMetricsF>
#include <QPainterPathStroker>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

namespace tavro::app {
namespace {

double frac(double v) { return v - std::floor(v); }

// A size the geometry can work with: finite and above zero both ways.
bool usable(QSizeF size) {
    return std::isfinite(size.width()) && std::isfinite(size.height()) && size.width() > 0 && size.height() > 0;
}

// Collects dots into runs of one colour and opacity, in first-use order.
class RunSet {
public:
    std::vector<QRectF>& run(const QColor& color, double opacity) {
        for (DotRun& r : runs_)
            if (r.color == color && r.opacity == opacity)
                return r.dots;
        runs_.push_back(DotRun{color, opacity, {}});
        return runs_.back().dots;
    }
    std::vector<DotRun> take() { return std::move(runs_); }

private:
    std::vector<DotRun> runs_;
};

QRectF circle(QPointF centre, double radius) {
    return {centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius};
}

} // namespace

// ---- SparkMatrix

QRectF sparkDotRect(double cell, int rows, int i, int j) {
    const double dot = 0.55 * cell;
    const double m = (cell - dot) / 2;
    return {i * cell + m, (rows - 1) * cell - j * cell + m, dot, dot};
}

int sparkDotCount(double value, double maxV, int rows) {
    if (!std::isfinite(value) || value <= 0 || rows < 2)
        return 0;
    const int top = rows - 1;
    const double exact = value * top / maxV;
    if (std::isnan(exact))
        return 0;
    // Capped before the conversion, so an infinite quotient (maxV 0) is a
    // full column rather than an overflow.
    const double rounded = std::round(std::min(exact, static_cast<double>(top)));
    return std::max(1, static_cast<int>(rounded));
}

SparkMatrixLayout sparkMatrixLayout(const QList<Sample>& samples, double maxV, QSizeF size,
                                    Appearance appearance) {
    SparkMatrixLayout out;
    if (!usable(size))
        return out;
    const double w = size.width();
    const double h = size.height();
    out.cell = std::max(3.0, w / 120);
    out.dot = 0.55 * out.cell;
    // At most 120 columns; the rows kept within int.
    out.cols = static_cast<int>(w / out.cell);
    out.rows = static_cast<int>(std::min(h / out.cell, static_cast<double>(std::numeric_limits<int>::max())));
    if (out.empty())
        return out;

    RunSet runs;
    const double backdrop = appearance == Appearance::dark ? 0.35 : 0.16;
    std::vector<QRectF>& background = runs.run(T::line2.resolve(appearance), backdrop);
    for (int i = 0; i < out.cols; ++i) {
        if (i % 3 == 2)
            continue;
        for (int j = 1; j < out.rows; ++j)
            background.push_back(sparkDotRect(out.cell, out.rows, i, j));
    }

    const qsizetype n = std::min<qsizetype>(out.cols / 3, samples.size());
    const QColor down = T::accent.resolve(appearance);
    const QColor up = T::ink3.resolve(appearance);
    for (qsizetype k = 0; k < n; ++k) {
        const Sample& s = samples[samples.size() - n + k];
        const int p = out.cols - 3 * static_cast<int>(n - k);
        const double a = static_cast<double>(k + 1) * 0.5 / static_cast<double>(n) + 0.5;
        for (auto [column, series, value, color] :
             {std::tuple{p, SparkSeries::down, s.down, down}, std::tuple{p + 1, SparkSeries::up, s.up, up}}) {
            const int c = sparkDotCount(value, maxV, out.rows);
            out.bars.push_back(SparkBar{column, series, c, a});
            if (c == 0)
                continue;
            std::vector<QRectF>& body = runs.run(color, 0.7 * a);
            for (int j = 1; j < c; ++j)
                body.push_back(sparkDotRect(out.cell, out.rows, column, j));
            runs.run(color, a).push_back(sparkDotRect(out.cell, out.rows, column, c));
        }
    }
    out.runs = runs.take();
    return out;
}

// ---- Spark

double sparkMaxV(const QList<Sample>& samples) {
    double maxV = 1;
    for (const Sample& s : samples)
        for (double v : {s.down, s.up})
            if (std::isfinite(v) && v > maxV)
                maxV = v;
    return maxV;
}

QString sparkScaleLabel(double maxV) {
    if (maxV >= 1048576)
        return QString::asprintf("%.1f MB/s", maxV / 1048576);
    if (maxV >= 1024)
        return QString::asprintf("%.0f KB/s", maxV / 1024);
    return QString::asprintf("%.0f B/s", maxV);
}

QFont sparkScaleFont() { return T::mono(9.5); }

SparkLayout sparkLayout(const QList<Sample>& samples, QSizeF size, Appearance appearance) {
    SparkLayout out;
    out.maxV = sparkMaxV(samples);
    out.matrix = sparkMatrixLayout(samples, out.maxV, size, appearance);
    out.label = sparkScaleLabel(out.maxV);
    out.labelColor = T::ink4.resolve(appearance);
    const QFontMetricsF metrics(sparkScaleFont());
    const QSizeF text(metrics.horizontalAdvance(out.label), metrics.height());
    const double width = usable(size) ? size.width() : 0;
    out.labelBox = QRectF(width - text.width() - 12, 0, text.width() + 12, text.height() + 4);
    out.labelText = QRectF(out.labelBox.left() + 6, 2, text.width(), text.height());
    return out;
}

// ---- ConnectingAnim

namespace {

constexpr double kFooterFree = 22; // left free of dots at the bottom
constexpr double kFooterInset = 16; // footer from the leading edge
constexpr double kFooterBottom = 12; // step labels from the bottom edge
constexpr double kCursorGap = 4;
constexpr double kCountdownGap = 8;
constexpr double kFieldGap = 2.4 + 4; // the largest dot's radius, then a gap

QFont phaseFont() {
    QFont f = T::mono(10.5, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    return f;
}

} // namespace

double connectingIntensity(const ConnectPhase& phase, double x, int g, double width, double t) {
    if (phase.waiting) {
        if (!(x / width < phase.waitFrac))
            return -1;
        return 0.32 + 0.08 * std::sin(x / 40 + 2.4 * t);
    }
    const double f = frac(t / 2.6);
    const double x1 = f * (128 + width) - 64;
    const double x2 = frac(0.5 + f) * (128 + width) - (64 + width);
    const double w = 12 * std::sin(0.8 * g + 1.4 * t);
    const double a = (x - x1 - w) / 64;
    const double b = (x2 + x + w) / 64;
    return std::max(std::exp(-2.4 * a * a), 0.45 * std::exp(-3 * b * b));
}

ConnectingFrame connectingFrame(const ConnectPhase& phase, QSizeF size, double t, Appearance appearance) {
    ConnectingFrame out;
    const bool fits = usable(size);
    const double w = fits ? size.width() : 0;
    const double h = fits ? size.height() : 0;
    const QColor accent = T::accent.resolve(appearance);

    // Footer, bottom up: the step labels, their bars, then the phase line.
    out.stepFont = T::mono(8.5, QFont::Medium);
    const QFontMetricsF stepMetrics(out.stepFont);
    const double stepLabelTop = h - kFooterBottom - stepMetrics.height();
    const double barTop = stepLabelTop - 3 - 3;
    double x = kFooterInset;
    const double pulse = std::abs(std::sin(3.2 * t)) * 0.65 + 0.35;
    for (std::size_t s = 0; s < kConnectSteps.size(); ++s) {
        ConnectStep& step = out.steps[s];
        const int index = static_cast<int>(s);
        step.label = QString::fromLatin1(kConnectSteps[s]);
        const double labelWidth = stepMetrics.horizontalAdvance(step.label);
        step.bar = QRectF(x, barTop, 24, 3);
        step.labelRect = QRectF(x, stepLabelTop, labelWidth, stepMetrics.height());
        if (index < phase.done) {
            step.barColor = accent;
        } else if (index == phase.done && !phase.waiting) {
            step.barColor = accent;
            step.barOpacity = pulse;
        } else {
            step.barColor = T::line2.resolve(appearance);
        }
        // Steps not yet reached, and all of them while nothing progresses,
        // are faint.
        const bool reached = index <= phase.done && !phase.waiting;
        step.labelColor = (reached ? T::ink2 : T::ink4).resolve(appearance);
        x += std::max(24.0, labelWidth) + 5;
    }

    out.labelFont = phaseFont();
    const QFontMetricsF lineMetrics(out.labelFont);
    const double lineHeight = std::max(11.0, lineMetrics.height());
    const double lineTop = barTop - 8 - lineHeight;
    out.label = phase.label;
    out.labelColor = T::ink2.resolve(appearance);
    out.labelRect = QRectF(kFooterInset, lineTop + (lineHeight - lineMetrics.height()) / 2,
                           lineMetrics.horizontalAdvance(phase.label), lineMetrics.height());
    out.cursor = QRectF(out.labelRect.right() + kCursorGap, lineTop + (lineHeight - 11) / 2, 6, 11);
    out.cursorColor = accent;
    out.cursorVisible = frac(1.6 * t) < 0.55;
    if (phase.waiting && phase.waitLeft > 0) {
        out.countdown = QString::number(phase.waitLeft) + QLatin1Char(' ') + tr(QStringLiteral("S"));
        out.countdownColor = accent;
        out.countdownRect = QRectF(out.cursor.right() + kCountdownGap, out.labelRect.top(),
                                   lineMetrics.horizontalAdvance(out.countdown), lineMetrics.height());
    }
    // Dot field, grouped by the opacity as the painter stores it (1/255
    // steps), so that a frame is a few dozen paths, not one per dot.
    // The dots stop above the footer (its phase line, countdown and
    // steps), the largest dot's radius and a gap clear of its top.
    const double footerTop = std::min(out.labelRect.top(), out.cursor.top());
    const double usableHeight = std::min(h - kFooterFree, footerTop - kFieldGap);
    if (usableHeight > 8) {
        std::array<int, 256> runOf;
        runOf.fill(-1);
        int g = 0;
        for (double y = 8; y < usableHeight; y += 16, ++g) {
            for (double dotX = 8; dotX < w; dotX += 16) {
                const double i = connectingIntensity(phase, dotX, g, w, t);
                if (!(i > 0.03))
                    continue;
                const double opacity = std::min(1.0, 0.18 + 0.82 * i);
                const auto level = static_cast<std::size_t>(std::lround(opacity * 255));
                if (runOf[level] < 0) {
                    runOf[level] = static_cast<int>(out.field.size());
                    out.field.push_back(DotRun{accent, static_cast<double>(level) / 255, {}});
                }
                out.field[static_cast<std::size_t>(runOf[level])].dots.push_back(
                    circle({dotX, y}, 0.7 + 1.7 * i));
                ++out.fieldDots;
            }
        }
    }

    return out;
}

// ---- DotGrid

DotRun dotGridLayout(QSizeF size, Appearance appearance) {
    DotRun out{T::line2.resolve(appearance), 0.45, {}};
    if (!usable(size))
        return out;
    for (double y = 8; y < size.height(); y += 16)
        for (double x = 8; x < size.width(); x += 16)
            out.dots.push_back(circle({x, y}, 0.65));
    return out;
}

// ---- GMark

QColor gmarkViolet() { return QColor::fromRgbF(0.55f, 0.24f, 0.93f); }
QColor gmarkCoral() { return QColor::fromRgbF(0.973f, 0.36f, 0.42f); }
QColor gmarkBlue() { return QColor::fromRgbF(0.18f, 0.20f, 0.75f); }

std::vector<GMarkShape> gmarkShapes(double size) {
    if (!std::isfinite(size) || size <= 0)
        return {};
    const double s = size;
    // A violet tile; on it a coral ring open to the right, the "G", whose
    // bar is a blue tongue reaching in from the opening.
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, s, s), 0.26 * s, 0.26 * s);

    const QRectF ring(0.22 * s, 0.22 * s, 0.56 * s, 0.56 * s);
    QPainterPath arc;
    arc.arcMoveTo(ring, 30);
    arc.arcTo(ring, 30, 300);
    QPainterPathStroker stroker;
    stroker.setWidth(0.13 * s);
    stroker.setCapStyle(Qt::RoundCap);
    const QPainterPath g = stroker.createStroke(arc);

    QPainterPath bar;
    const double thick = 0.13 * s;
    bar.addRoundedRect(QRectF(0.5 * s, 0.5 * s - thick / 2, 0.28 * s + thick / 2, thick), thick / 2, thick / 2);

    return {GMarkShape{tile, gmarkViolet()}, GMarkShape{g, gmarkCoral()}, GMarkShape{bar, gmarkBlue()}};
}

} // namespace tavro::app

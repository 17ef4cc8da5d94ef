#pragma once

// Geometry of the traffic graph, the connecting animation, the dot grid and
// the logo mark, computed apart from painting: plain values for given
// inputs, a size in points and an appearance, so that they can be checked
// without a paint device. The views in Graphs.h draw exactly these.
//
// Every function is pure and never fails: a size that is empty, negative
// or not finite, and samples that are not positive finite numbers, give
// fewer dots (or none) rather than an error. Fonts are measured, so a
// QGuiApplication must exist (main thread only).

#include "App/Theme.h"
#include "App/VPNModel.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <vector>

namespace tavro::app {

// DotRun is a set of round dots of one colour and opacity: one path when
// drawn. Each dot is given by its bounding square.
struct DotRun {
    QColor color; // alpha 1
    double opacity = 1;
    std::vector<QRectF> dots;
};

// ---- SparkMatrix

// Which of a sample's two series a column shows.
enum class SparkSeries { down, up };

// SparkBar is one series of one drawn sample: its column and dot count.
struct SparkBar {
    int column = 0;
    SparkSeries series = SparkSeries::down;
    int dots = 0;          // 0 to rows − 1
    double strength = 1;   // the sample's age weight, 0.5 (oldest) to 1
};

struct SparkMatrixLayout {
    double cell = 0;
    double dot = 0; // dot diameter
    int cols = 0;
    int rows = 0;
    // Nothing is drawn at all (canvas too small).
    bool empty() const { return cols <= 2 || rows < 3; }
    // One bar per series of each drawn sample, oldest sample first, down
    // before up.
    std::vector<SparkBar> bars;
    // Background first, then the samples' dots; runs of equal colour and
    // opacity are merged.
    std::vector<DotRun> runs;
};

// The bounding square of the dot of column `i` and row `j` (rows counted
// upward from the bottom) in a matrix of `rows` rows of `cell` points.
QRectF sparkDotRect(double cell, int rows, int i, int j);

// How many dots a series value gets in a matrix of `rows` rows when `maxV`
// is drawn at full height: 0 for a value that is not a positive finite
// number, else value × (rows − 1) / maxV rounded half away from zero,
// capped at rows − 1 and at least 1.
int sparkDotCount(double value, double maxV, int rows);

// The matrix for `samples` (oldest first) on a canvas of `size`.
SparkMatrixLayout sparkMatrixLayout(const QList<Sample>& samples, double maxV, QSizeF size,
                                    Appearance appearance);

// ---- Spark

// The largest finite down or up value of the samples, at least 1.
double sparkMaxV(const QList<Sample>& samples);
// "%.1f MB/s", "%.0f KB/s" or "%.0f B/s" of `maxV`.
QString sparkScaleLabel(double maxV);
// The scale label's font: mono 9.5.
QFont sparkScaleFont();

struct SparkLayout {
    double maxV = 1;
    SparkMatrixLayout matrix;
    QString label;
    QRectF labelBox;  // padded box in the top-trailing corner
    QRectF labelText; // the text inside it
    QColor labelColor;
};

SparkLayout sparkLayout(const QList<Sample>& samples, QSizeF size, Appearance appearance);

// ---- ConnectingAnim

using ConnectPhase = VPNModel::ConnectPhase;

// The five steps of the indicator, in order.
inline constexpr std::array<const char*, 5> kConnectSteps{"TLS", "SSTP", "PPP", "AUTH", "IP"};

struct ConnectStep {
    QString label;
    QRectF bar; // 24 × 3
    QColor barColor;
    double barOpacity = 1;
    QRectF labelRect;
    QColor labelColor;
};

struct ConnectingFrame {
    // The dot field: runs of equal opacity (dots of one colour, `accent`).
    std::vector<DotRun> field;
    int fieldDots = 0; // dots in all runs

    QFont labelFont;
    QString label;
    QRectF labelRect;
    QColor labelColor;
    QRectF cursor; // 6 × 11
    QColor cursorColor;
    bool cursorVisible = false;
    QString countdown; // empty unless waiting with seconds left
    QRectF countdownRect;
    QColor countdownColor;

    QFont stepFont;
    std::array<ConnectStep, 5> steps;
};

// The dot field's intensity for the dot at (x, row g) on a canvas `width`
// wide at time `t`; negative means the dot is not drawn at all.
double connectingIntensity(const ConnectPhase& phase, double x, int g, double width, double t);

// The frame at `t` seconds since a fixed reference date.
ConnectingFrame connectingFrame(const ConnectPhase& phase, QSizeF size, double t, Appearance appearance);

// ---- DotGrid

// One run of dots, diameter 1.3, every 16 points from 8, in `line2` at 0.45.
DotRun dotGridLayout(QSizeF size, Appearance appearance);

// ---- GMark

struct GMarkShape {
    QPainterPath path;
    QColor color;
};

// The fixed colours of the logo mark.
QColor gmarkViolet(); // sRGB (0.55, 0.24, 0.93)
QColor gmarkCoral();  // sRGB (0.973, 0.36, 0.42)
QColor gmarkBlue();   // sRGB (0.18, 0.20, 0.75)

// The mark of `size` points, centred in a square of that side at the
// origin, back to front. Nothing for a size not above zero.
std::vector<GMarkShape> gmarkShapes(double size);

} // namespace tavro::app

#include "App/Views/Graphs.h"

#include <QDateTime>
#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavro::app {
namespace {

// The antialiasing rasteriser's cost grows faster than the dot count once
// a path holds a few hundred dots (a full matrix background of 2880 dots
// in one path took over ten times as long as in paths of 64), so a long
// run is filled in pieces of this many dots.
constexpr std::size_t kDotsPerPath = 64;

// About one frame of a 60 Hz display.
constexpr int kFrameMs = 16;

// Seconds from the Unix epoch to 2001-01-01T00:00:00Z, the reference date
// of the animation's clock.
constexpr double kReferenceEpoch = 978307200;

void repaintOnAppearanceChange(QWidget* view) {
    if (ThemeController* theme = ThemeController::instance())
        QObject::connect(theme, &ThemeController::appearanceChanged, view, qOverload<>(&QWidget::update));
}

QSizeF sizeOf(const QWidget& view) { return QSizeF(view.size()); }

void drawText(QPainter& painter, const QRectF& rect, const QFont& font, const QColor& color, const QString& text) {
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text);
}

void fillWithOpacity(QPainter& painter, const QRectF& rect, QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    painter.fillRect(rect, color);
}

} // namespace

void paintDotRuns(QPainter& painter, const std::vector<DotRun>& runs) {
    for (const DotRun& run : runs) {
        QColor color = run.color;
        color.setAlphaF(static_cast<float>(run.opacity));
        for (std::size_t first = 0; first < run.dots.size(); first += kDotsPerPath) {
            const std::size_t end = std::min(run.dots.size(), first + kDotsPerPath);
            QPainterPath path;
            for (std::size_t k = first; k < end; ++k)
                path.addEllipse(run.dots[k]);
            painter.fillPath(path, color);
        }
    }
}

// ---- SparkMatrix

SparkMatrix::SparkMatrix(QWidget* parent) : QWidget(parent) { repaintOnAppearanceChange(this); }

namespace {

// The same rates, whatever the samples' ids: nothing new to draw.
bool sameRates(const QList<Sample>& a, const QList<Sample>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Sample& x, const Sample& y) { return x.down == y.down && x.up == y.up; });
}

} // namespace

void SparkMatrix::setSamples(QList<Sample> samples) {
    if (sameRates(samples, samples_))
        return;
    samples_ = std::move(samples);
    update();
}

void SparkMatrix::setMaxV(double maxV) {
    if (maxV == maxV_)
        return;
    maxV_ = maxV;
    update();
}

SparkMatrixLayout SparkMatrix::layout() const {
    return sparkMatrixLayout(samples_, maxV_, sizeOf(*this), currentAppearance());
}

void SparkMatrix::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintDotRuns(painter, layout().runs);
}

// ---- Spark

Spark::Spark(QWidget* parent) : QWidget(parent) { repaintOnAppearanceChange(this); }

void Spark::setSamples(QList<Sample> samples) {
    if (sameRates(samples, samples_))
        return;
    samples_ = std::move(samples);
    update();
}

SparkLayout Spark::layout() const { return sparkLayout(samples_, sizeOf(*this), currentAppearance()); }

void Spark::paintEvent(QPaintEvent*) {
    const SparkLayout l = layout();
    const QColor backdropColor = T::line2.resolve(currentAppearance());
    std::vector<DotRun> backdrop;
    std::vector<DotRun> samples;
    for (const DotRun& run : l.matrix.runs)
        (run.color == backdropColor ? backdrop : samples).push_back(run);
    const qreal dpr = devicePixelRatioF();
    const QSize device = (QSizeF(size()) * dpr).toSize();
    if (backdrop_.size() != device || backdrop_.devicePixelRatio() != dpr || backdropColor_ != backdropColor) {
        backdrop_ = QPixmap(device);
        backdrop_.setDevicePixelRatio(dpr);
        backdrop_.fill(Qt::transparent);
        QPainter cache(&backdrop_);
        cache.setRenderHint(QPainter::Antialiasing);
        paintDotRuns(cache, backdrop);
        backdropColor_ = backdropColor;
    }
    QPainter painter(this);
    painter.drawPixmap(0, 0, backdrop_);
    painter.setRenderHint(QPainter::Antialiasing);
    paintDotRuns(painter, samples);
    drawText(painter, l.labelText, sparkScaleFont(), l.labelColor, l.label);
}

// ---- FrameTimer

FrameTimer::FrameTimer(QWidget* widget, int intervalMs, std::function<void()> frame)
    : widget_(widget), intervalMs_(intervalMs), frame_(std::move(frame)) {
    widget_->installEventFilter(this);
    if (widget_->isVisible())
        timer_.start(intervalMs_, this);
}

FrameTimer::~FrameTimer() { widget_->removeEventFilter(this); }

bool FrameTimer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget_) {
        if (event->type() == QEvent::Show)
            timer_.start(intervalMs_, this);
        else if (event->type() == QEvent::Hide)
            timer_.stop();
    }
    return false;
}

void FrameTimer::timerEvent(QTimerEvent* event) {
    if (event->timerId() == timer_.timerId())
        frame_();
    else
        QObject::timerEvent(event);
}

// ---- ConnectingAnim

double ConnectingAnim::systemTime() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000 - kReferenceEpoch;
}

ConnectingAnim::ConnectingAnim(QWidget* parent, Clock clock)
    : QWidget(parent), clock_(clock ? std::move(clock) : Clock(&ConnectingAnim::systemTime)),
      frames_(this, kFrameMs, [this] { update(); }) {
    repaintOnAppearanceChange(this);
}

void ConnectingAnim::setPhase(const ConnectPhase& phase) {
    if (phase == phase_)
        return;
    phase_ = phase;
    update();
}

ConnectingFrame ConnectingAnim::frame() const {
    return connectingFrame(phase_, sizeOf(*this), clock_(), currentAppearance());
}

void ConnectingAnim::paintEvent(QPaintEvent*) {
    const ConnectingFrame f = frame();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintDotRuns(painter, f.field);

    drawText(painter, f.labelRect, f.labelFont, f.labelColor, f.label);
    if (f.cursorVisible)
        painter.fillRect(f.cursor, f.cursorColor);
    if (!f.countdown.isEmpty())
        drawText(painter, f.countdownRect, f.labelFont, f.countdownColor, f.countdown);
    for (const ConnectStep& step : f.steps) {
        fillWithOpacity(painter, step.bar, step.barColor, step.barOpacity);
        drawText(painter, step.labelRect, f.stepFont, step.labelColor, step.label);
    }
}

// ---- DotGrid

DotGrid::DotGrid(QWidget* parent) : QWidget(parent) { repaintOnAppearanceChange(this); }

void DotGrid::paintEvent(QPaintEvent*) {
    const qreal dpr = devicePixelRatioF();
    const Appearance appearance = currentAppearance();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (picture_.size() != pixels || picture_.devicePixelRatio() != dpr || pictured_ != appearance) {
        picture_ = QPixmap(pixels);
        picture_.setDevicePixelRatio(dpr);
        picture_.fill(Qt::transparent);
        QPainter painter(&picture_);
        painter.setRenderHint(QPainter::Antialiasing);
        paintDotRuns(painter, {dotGridLayout(sizeOf(*this), appearance)});
        pictured_ = appearance;
    }
    QPainter(this).drawPixmap(0, 0, picture_);
}

// ---- GMark

GMark::GMark(double size, QWidget* parent) : QWidget(parent), size_(size) {}

void GMark::setMarkSize(double size) {
    size_ = size;
    updateGeometry();
    update();
}

QSize GMark::sizeHint() const {
    const int side = std::isfinite(size_) && size_ > 0 ? static_cast<int>(std::ceil(size_)) : 0;
    return {side, side};
}

void GMark::paintEvent(QPaintEvent*) {
    const std::vector<GMarkShape> shapes = gmarkShapes(size_);
    if (shapes.empty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate((width() - size_) / 2, (height() - size_) / 2);
    for (const GMarkShape& shape : shapes)
        painter.fillPath(shape.path, shape.color);
}

} // namespace tavro::app

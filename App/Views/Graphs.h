#pragma once

// The overview's graph views and the logo mark: Spark (the scaled traffic
// graph with its scale label), SparkMatrix (the dot matrix alone),
// ConnectingAnim (the dot field and step indicator while a connection is
// set up), DotGrid (the plain dot background) and GMark (the logo mark);
// FrameTimer steps an animated view only while it is shown.
//
// Each draws what GraphGeometry.h computes for its current size, in the
// application's current appearance, and repaints when its inputs or the
// appearance change. The views keep only the inputs given to their
// setters. Main thread only.

#include "App/Theme.h"
#include "App/Views/GraphGeometry.h"

#include <QBasicTimer>
#include <QList>
#include <QPixmap>
#include <QWidget>

#include <functional>

class QPainter;

namespace tavro::app {

// Fills every run in its colour at its opacity: one path for up to 64
// dots, a long run in pieces of 64.
void paintDotRuns(QPainter& painter, const std::vector<DotRun>& runs);

class SparkMatrix : public QWidget {
    Q_OBJECT
public:
    explicit SparkMatrix(QWidget* parent = nullptr);
    void setSamples(QList<Sample> samples);
    // The value drawn at full height, bytes per second.
    void setMaxV(double maxV);
    SparkMatrixLayout layout() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<Sample> samples_;
    double maxV_ = 1;
};

class Spark : public QWidget {
    Q_OBJECT
public:
    explicit Spark(QWidget* parent = nullptr);
    // The recent samples, oldest first.
    void setSamples(QList<Sample> samples);
    SparkLayout layout() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<Sample> samples_;
    // The background dots (thousands, the same each second) drawn once per
    // size, pixel ratio and appearance; the samples' dots go over them.
    QPixmap backdrop_;
    QColor backdropColor_;
};

// FrameTimer calls `frame` every `intervalMs` while `widget` is shown and
// stops while it is hidden, itself or with an ancestor. A member of the
// widget it watches.
class FrameTimer : public QObject {
    Q_OBJECT
public:
    FrameTimer(QWidget* widget, int intervalMs, std::function<void()> frame);
    ~FrameTimer() override;
    bool running() const { return timer_.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    QWidget* widget_;
    int intervalMs_;
    std::function<void()> frame_;
    QBasicTimer timer_;
};

// ConnectingAnim redraws about sixty times a second while it is shown and
// not at all while hidden.
class ConnectingAnim : public QWidget {
    Q_OBJECT
public:
    // Seconds since a fixed reference date.
    using Clock = std::function<double()>;
    // The system clock.
    static double systemTime();

    // `clock` replaces the system clock (tests set the time with it).
    explicit ConnectingAnim(QWidget* parent = nullptr, Clock clock = {});
    void setPhase(const ConnectPhase& phase);
    const ConnectPhase& phase() const { return phase_; }
    // Whether the frame timer runs.
    bool animating() const { return frames_.running(); }
    // The frame for the clock's current time at the current size.
    ConnectingFrame frame() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Clock clock_;
    ConnectPhase phase_;
    FrameTimer frames_;
};

// DotGrid keeps its dots as a picture, drawn again only when its size,
// pixel ratio or appearance changes: it lies behind the connecting
// animation, which repaints it with every frame.
class DotGrid : public QWidget {
    Q_OBJECT
public:
    explicit DotGrid(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap picture_;
    Appearance pictured_ = Appearance::light;
};

class GMark : public QWidget {
    Q_OBJECT
public:
    explicit GMark(double size = 26, QWidget* parent = nullptr);
    void setMarkSize(double size);
    double markSize() const { return size_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double size_;
};

} // namespace tavro::app

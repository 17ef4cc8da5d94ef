// Cost of the overview's animated and graph views: one ConnectingAnim frame
// (its geometry alone, and geometry plus painting into an image), and one
// Spark with a full history, at the graph area's usual size. Runs on the
// offscreen platform.

#include "App/Theme.h"
#include "App/Views/GraphGeometry.h"
#include "App/Views/Graphs.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace tavro::app {
namespace {

// The overview's graph area in the 980-point window.
const QSize kArea(700, 220);

ConnectPhase progressing() {
    ConnectPhase p;
    p.label = QStringLiteral("NEGOTIATING PPP");
    p.done = 2;
    return p;
}

void BM_ConnectingFrameGeometry(benchmark::State& state) {
    const ConnectPhase phase = progressing();
    double t = 1000;
    for (auto _ : state) {
        t += 1.0 / 60;
        benchmark::DoNotOptimize(connectingFrame(phase, QSizeF(kArea), t, Appearance::dark));
    }
}
BENCHMARK(BM_ConnectingFrameGeometry);

void BM_ConnectingFramePainted(benchmark::State& state) {
    double t = 1000;
    ConnectingAnim anim(nullptr, [&t] { return t; });
    anim.setPhase(progressing());
    anim.resize(kArea);
    QImage image(kArea, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        t += 1.0 / 60;
        image.fill(Qt::black);
        anim.render(&image, {}, {}, QWidget::RenderFlags{});
    }
}
BENCHMARK(BM_ConnectingFramePainted);

void BM_SparkPainted(benchmark::State& state) {
    Spark spark;
    QList<Sample> samples;
    for (int i = 0; i < 60; ++i) {
        Sample s;
        s.down = 400000 + 300000 * std::sin(i / 5.0);
        s.up = 50000 + 40000 * std::cos(i / 3.0);
        samples.push_back(s);
    }
    spark.setSamples(samples);
    spark.resize(kArea);
    QImage image(kArea, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        image.fill(Qt::black);
        spark.render(&image, {}, {}, QWidget::RenderFlags{});
    }
}
BENCHMARK(BM_SparkPainted);

} // namespace
} // namespace tavro::app

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

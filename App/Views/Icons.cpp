#include "App/Views/Icons.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

// Resources of a static library are registered by hand, from the global
// namespace.
static void registerIconResources() { Q_INIT_RESOURCE(icons); }

namespace tavro::app {
namespace {

const QStringList& names() {
    static const QStringList all{
        QStringLiteral("plus"),
        QStringLiteral("arrow.down"),
        QStringLiteral("arrow.up"),
        QStringLiteral("clock"),
        QStringLiteral("bolt.fill"),
        QStringLiteral("stop.fill"),
        QStringLiteral("globe"),
        QStringLiteral("checkmark"),
        QStringLiteral("xmark"),
        QStringLiteral("sun.max.fill"),
        QStringLiteral("moon.fill"),
        QStringLiteral("circle.lefthalf.filled"),
        QStringLiteral("square.and.arrow.down"),
        QStringLiteral("exclamationmark.shield"),
        QStringLiteral("arrow.down.circle"),
        QStringLiteral("arrow.down.circle.fill"),
    };
    return all;
}

// The SVG text of a symbol, read once; empty for an unknown or unreadable one.
const QByteArray& svgSource(const QString& name) {
    static QHash<QString, QByteArray> sources;
    static const bool registered = (registerIconResources(), true);
    Q_UNUSED(registered);
    auto it = sources.find(name);
    if (it == sources.end()) {
        QByteArray text;
        if (names().contains(name)) {
            QFile file(QStringLiteral(":/tavro/icons/%1.svg").arg(name));
            if (file.open(QIODevice::ReadOnly))
                text = file.readAll();
        }
        it = sources.insert(name, text);
    }
    return *it;
}

struct Key {
    QString name;
    QRgb rgba;
    int size;   // device pixels
    int dpr100; // pixel ratio in hundredths
    bool operator==(const Key&) const = default;
};

size_t qHash(const Key& key, size_t seed = 0) {
    return qHashMulti(seed, key.name, key.rgba, key.size, key.dpr100);
}

} // namespace

QStringList symbolNames() { return names(); }

bool hasSymbol(const QString& name) { return names().contains(name); }

QPixmap symbolPixmap(const QString& name, const QColor& color, qreal size, qreal dpr) {
    if (!hasSymbol(name) || !(size > 0) || !(dpr > 0) || !std::isfinite(size * dpr))
        return {};
    const int device = std::max(1, static_cast<int>(std::ceil(size * dpr)));
    if (device > 4096)
        return {};
    static QHash<Key, QPixmap> cache;
    const Key key{name, color.rgba(), device, static_cast<int>(std::lround(dpr * 100))};
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;

    const QByteArray& source = svgSource(name);
    if (source.isEmpty())
        return {};
    // The symbols paint in "currentColor"; the colour is put in its place
    // before parsing, and its alpha becomes the drawing's opacity.
    QByteArray tinted = source;
    tinted.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    QSvgRenderer renderer(tinted);
    if (!renderer.isValid())
        return {};
    QPixmap pixmap(device, device);
    pixmap.fill(Qt::transparent);
    {
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(color.alphaF());
        renderer.render(&p, QRectF(0, 0, device, device));
    }
    pixmap.setDevicePixelRatio(dpr);
    cache.insert(key, pixmap);
    return pixmap;
}

void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
    const qreal side = std::min(rect.width(), rect.height());
    if (!(side > 0))
        return;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = symbolPixmap(name, color, side, dpr);
    if (pixmap.isNull())
        return;
    // Drawn at its own device size on whole device pixels: scaled by a
    // fraction of a pixel, thin strokes fell between the samples (the plus
    // read as a bar).
    const qreal logical = pixmap.width() / dpr;
    const QPointF centre = painter.transform().map(rect.center());
    const QPointF corner(std::round((centre.x() - logical / 2) * dpr) / dpr,
                         std::round((centre.y() - logical / 2) * dpr) / dpr);
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QTransform transform = painter.transform();
    if (transform.isAffine() && transform.m11() == 1 && transform.m22() == 1 && transform.m12() == 0 &&
        transform.m21() == 0) {
        painter.resetTransform();
        painter.drawPixmap(corner, pixmap);
    } else {
        const QRectF target(rect.center().x() - logical / 2, rect.center().y() - logical / 2, logical, logical);
        painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    }
    painter.restore();
}

} // namespace tavro::app

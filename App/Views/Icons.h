#pragma once

// The interface's symbols: each symbol name the panels use ("plus",
// "arrow.down", "bolt.fill", …) maps to a vendored SVG (Phosphor, MIT; the
// licence sits beside them in App/Views/icons), drawn tinted in one colour.
// Rendered pixmaps are cached per name, colour, size and pixel ratio. Main
// thread only.

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace tavro::app {

// Every symbol name the interface knows.
QStringList symbolNames();
bool hasSymbol(const QString& name);

// The symbol drawn in `color` into a square of `size` logical pixels at
// `dpr`; a null pixmap for an unknown name.
QPixmap symbolPixmap(const QString& name, const QColor& color, qreal size, qreal dpr);

// Draws the symbol centred in `rect`, as large as its smaller side.
void paintSymbol(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

} // namespace tavro::app

#include "App/Views/PanelParts.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>

namespace tavro::app {

Surface cardSurface() { return Surface{&T::card, 1, &T::line, 1, 6}; }

void paneMargins(QBoxLayout* layout) {
    layout->setContentsMargins(24, 18, 24, 20);
    layout->setSpacing(12);
}

void repaintOnAppearance(QWidget* view) {
    if (ThemeController* theme = ThemeController::instance())
        QObject::connect(theme, &ThemeController::appearanceChanged, view, qOverload<>(&QWidget::update));
}

QScrollArea* verticalScroll(QWidget* content, QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No Tab stop of its own: the keyboard reaches what it holds.
    area->setFocusPolicy(Qt::NoFocus);
    // The panel's own background shows through.
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->setWidget(content);
    // setWidget turns the content's own fill on.
    content->setAutoFillBackground(false);
    return area;
}

Rule::Rule(const DynamicColor& color, Qt::Orientation orientation, qreal thickness, QWidget* parent)
    : QWidget(parent), color_(&color), orientation_(orientation) {
    const int across = qMax(1, qRound(thickness));
    if (orientation == Qt::Horizontal)
        setFixedHeight(across);
    else
        setFixedWidth(across);
    repaintOnAppearance(this);
}

void Rule::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), color_->current());
}

Swatch::Swatch(const DynamicColor& color, QSizeF size, qreal radius, QWidget* parent)
    : QWidget(parent), color_(&color), size_(size), radius_(radius) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

QSize Swatch::sizeHint() const { return size_.toSize().expandedTo({1, 1}); }

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF bar(QPointF(0, 0), size_);
    bar.moveCenter(QRectF(rect()).center());
    QPainterPath path;
    const qreal r = qMin(radius_, qMin(bar.width(), bar.height()) / 2);
    path.addRoundedRect(bar, r, r);
    painter.fillPath(path, color_->current());
}

Caption::Caption(const QFont& font, const DynamicColor& color, QWidget* parent) : Text({}, font, color, parent) {
    // Its natural width when there is room, down to nothing when there is not.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
}

void Caption::setFullText(const QString& text) {
    full_ = text;
    elide();
}

QSize Caption::minimumSizeHint() const { return {0, QFontMetrics(font()).height()}; }

QSize Caption::sizeHint() const {
    return {qCeil(QFontMetricsF(font()).horizontalAdvance(full_)), QFontMetrics(font()).height()};
}

void Caption::resizeEvent(QResizeEvent* event) {
    Text::resizeEvent(event);
    elide();
}

void Caption::elide() {
    const QString shown = QFontMetricsF(font()).elidedText(full_, Qt::ElideRight, contentsRect().width());
    if (shown != text())
        setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
}

} // namespace tavro::app

#pragma once

// Small pieces the profile panel's panes share: a repaint on every change
// of appearance, a transparent vertical scroll area, a 1-point rule, a
// colour swatch and a one-line caption cut to its width. Main thread only.

#include "App/Views/Controls.h"

#include <QBoxLayout>
#include <QScrollArea>
#include <QString>
#include <QWidget>

namespace tavro::app {

// The surface of the panes' cards: `card`, radius 6, a `line` outline.
Surface cardSurface();

// The margins around a pane's content and the spacing between its parts.
void paneMargins(QBoxLayout* layout);

// Repaints `view` whenever the application's appearance changes.
void repaintOnAppearance(QWidget* view);

// A vertical scroll area without frame or background around `content`,
// which it owns and stretches to its width.
QScrollArea* verticalScroll(QWidget* content, QWidget* parent = nullptr);

// A line filled with a token, `thickness` points across: horizontal (the
// full width) or vertical (the full height).
class Rule : public QWidget {
    Q_OBJECT
public:
    Rule(const DynamicColor& color, Qt::Orientation orientation = Qt::Horizontal, qreal thickness = 1,
         QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const DynamicColor* color_;
    Qt::Orientation orientation_;
};

// A small rounded bar in one token, as the traffic legend shows it.
class Swatch : public QWidget {
    Q_OBJECT
public:
    Swatch(const DynamicColor& color, QSizeF size, qreal radius, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const DynamicColor* color_;
    QSizeF size_;
    qreal radius_;
};

// Caption shows its text on one line, cut with "…" when it is wider than
// the room it is given; it asks for no width of its own.
class Caption : public Text {
    Q_OBJECT
public:
    Caption(const QFont& font, const DynamicColor& color, QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

} // namespace tavro::app

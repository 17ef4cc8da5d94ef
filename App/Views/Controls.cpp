#include "App/Views/Controls.h"

#include "App/Views/Icons.h"

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::app {
namespace {

// Runs `refresh` on `widget` whenever the application's appearance changes,
// for as long as both exist.
template <typename F>
void onAppearance(QWidget* widget, F refresh) {
    if (ThemeController* themes = ThemeController::instance())
        QObject::connect(themes, &ThemeController::appearanceChanged, widget, [refresh] { refresh(); });
}

void repaintOnAppearance(QWidget* widget) {
    onAppearance(widget, [widget] { widget->update(); });
}

QColor withAlpha(QColor color, qreal alpha) {
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

// The pressed look: the same colour a little darker in the light
// appearance, a little dimmer in the dark one.
QColor pressedShade(const QColor& color) {
    return currentAppearance() == Appearance::dark ? color.darker(118) : color.darker(110);
}

QHBoxLayout* bareRow(QWidget* owner, int spacing) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

} // namespace

void paintSurface(QPainter& painter, const QRectF& rect, const Surface& surface) {
    if (rect.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (surface.fill && surface.fillOpacity > 0) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(surface.fill->current(), surface.fillOpacity));
        painter.drawRoundedRect(rect, surface.radius, surface.radius);
    }
    if (surface.outline && surface.outlineOpacity > 0) {
        // A 1-point line centred half a point inside the edge.
        const QRectF inner = rect.adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal radius = std::max<qreal>(0, surface.radius - 0.5);
        painter.setPen(QPen(withAlpha(surface.outline->current(), surface.outlineOpacity), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(inner, radius, radius);
    }
    painter.restore();
}

void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius) {
    if (rect.isEmpty())
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(T::accent.current(), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1), std::max<qreal>(0, radius - 1));
    painter.restore();
}

// ---- Card

Card::Card(Surface surface, QWidget* parent) : QWidget(parent), surface_(surface) { repaintOnAppearance(this); }

void Card::setSurface(Surface surface) {
    surface_ = surface;
    update();
}

void Card::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSurface(p, QRectF(rect()), surface_);
}

// ---- Text and labels

Text::Text(const QString& text, const QFont& font, const DynamicColor& color, QWidget* parent)
    : QLabel(text, parent), color_(&color) {
    setFont(font);
    setTextFormat(Qt::PlainText);
    recolor();
    onAppearance(this, [this] { recolor(); });
}

void Text::setColor(const DynamicColor& color) {
    color_ = &color;
    recolor();
}

void Text::setTracking(qreal points) {
    QFont f = font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, points);
    setFont(f);
}

void Text::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // An application palette change would otherwise bring back the stock
    // text colour; recolor sets the palette only when the colour differs.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        recolor();
}

void Text::recolor() {
    const QColor c = color_->current();
    if (palette().color(QPalette::WindowText) == c && palette().color(QPalette::Text) == c)
        return;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    setPalette(p);
}

SectionLabel::SectionLabel(const QString& text, QWidget* parent)
    : Text(text.toUpper(), T::mono(10.5, QFont::Medium), T::ink3, parent) {
    setTracking(1.3);
}

void SectionLabel::setLabel(const QString& text) { setText(text.toUpper()); }

FieldLabel::FieldLabel(const QString& text, int width, QWidget* parent)
    : Text(text, T::mono(11), T::ink3, parent) {
    if (width > 0)
        setFixedWidth(width);
}

// ---- SymbolView

SymbolView::SymbolView(const QString& symbol, qreal points, const DynamicColor& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), points_(points), color_(&color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

void SymbolView::setSymbol(const QString& symbol) {
    symbol_ = symbol;
    update();
}

void SymbolView::setColor(const DynamicColor& color) {
    color_ = &color;
    update();
}

QSize SymbolView::sizeHint() const {
    const int side = static_cast<int>(std::ceil(std::max<qreal>(points_, 0)));
    return {side, side};
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintSymbol(p, symbol_, QRectF(rect()), color_->current());
}

// ---- Buttons

namespace {

constexpr qreal kButtonRadius = 4;
constexpr qreal kButtonSymbolGap = 6;

QFont buttonFont(ButtonStyle style) {
    return style == ButtonStyle::quiet ? T::mono(11.5, QFont::Medium) : T::mono(12.5, QFont::DemiBold);
}

QMarginsF buttonPadding(ButtonStyle style) {
    return style == ButtonStyle::quiet ? QMarginsF(10, 5, 10, 5) : QMarginsF(14, 7, 14, 7);
}

struct ButtonLook {
    QColor fill;
    QColor outline; // invalid: none
    QColor label;
};

ButtonLook buttonLook(ButtonStyle style, bool hovered, bool pressed) {
    ButtonLook look;
    switch (style) {
    case ButtonStyle::accent:
        look.fill = T::accentFill.current();
        look.label = T::onAccent.current();
        if (hovered && !pressed)
            look.fill = look.fill.lighter(104);
        break;
    case ButtonStyle::coral:
        look.fill = withAlpha(T::coral.current(), hovered || pressed ? 0.16 : 0.10);
        look.outline = withAlpha(T::coral.current(), 0.55);
        look.label = T::coral.current();
        break;
    case ButtonStyle::quiet:
        look.fill = T::raised.current();
        look.outline = (hovered ? T::ink4 : T::line2).current();
        look.label = T::ink.current();
        break;
    }
    if (pressed) {
        look.fill = pressedShade(look.fill);
        if (look.outline.isValid())
            look.outline = pressedShade(look.outline);
        look.label = withAlpha(look.label, 0.85);
    }
    return look;
}

} // namespace

StyledButton::StyledButton(ButtonStyle style, const QString& label, const QString& symbol, bool wide,
                           QWidget* parent)
    : Hovering(parent), style_(style), symbol_(symbol) {
    setText(label);
    setFont(buttonFont(style));
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(wide ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

void StyledButton::setStyle(ButtonStyle style) {
    if (style == style_)
        return;
    style_ = style;
    setFont(buttonFont(style));
    updateGeometry();
    update();
}

void StyledButton::setSymbol(const QString& symbol) {
    if (symbol == symbol_)
        return;
    symbol_ = symbol;
    updateGeometry();
    update();
}

QSize StyledButton::sizeHint() const {
    const QFontMetricsF fm(font());
    const QMarginsF pad = buttonPadding(style_);
    qreal w = fm.horizontalAdvance(text());
    if (!symbol_.isEmpty())
        w += fm.height() * 0.8 + (text().isEmpty() ? 0 : kButtonSymbolGap);
    return QSizeF(w + pad.left() + pad.right(), fm.height() + pad.top() + pad.bottom()).toSize() + QSize(1, 0);
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.45);
    const ButtonLook look = buttonLook(style_, hovering() && isEnabled(), isDown());
    const QRectF r(rect());
    p.setPen(Qt::NoPen);
    p.setBrush(look.fill);
    p.drawRoundedRect(r, kButtonRadius, kButtonRadius);
    if (look.outline.isValid()) {
        p.setPen(QPen(look.outline, 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kButtonRadius - 0.5, kButtonRadius - 0.5);
    }
    // The symbol and the label, centred together.
    const QFontMetricsF fm(font());
    const qreal symbolSide = symbol_.isEmpty() ? 0 : fm.height() * 0.8;
    const qreal gap = symbol_.isEmpty() || text().isEmpty() ? 0 : kButtonSymbolGap;
    const qreal textW = fm.horizontalAdvance(text());
    qreal x = r.center().x() - (symbolSide + gap + textW) / 2;
    if (!symbol_.isEmpty()) {
        paintSymbol(p, symbol_, QRectF(x, r.center().y() - symbolSide / 2, symbolSide, symbolSide), look.label);
        x += symbolSide + gap;
    }
    p.setPen(look.label);
    p.setFont(font());
    p.drawText(QRectF(x, r.top(), textW + 1, r.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) {
        paintFocusRing(p, r, kButtonRadius);
        // On the accent fill (the dark theme's accent itself) a line in the
        // label's colour inside the ring keeps it visible.
        if (style_ == ButtonStyle::accent) {
            p.setPen(QPen(look.label, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(2.5, 2.5, -2.5, -2.5), kButtonRadius - 2, kButtonRadius - 2);
        }
    }
}

IconBtn::IconBtn(const QString& symbol, QWidget* parent) : QAbstractButton(parent), symbol_(symbol) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    repaintOnAppearance(this);
}

QSize IconBtn::sizeHint() const { return {24, 24}; }

bool IconBtn::event(QEvent* event) {
    // A symbol alone: its tooltip is its name.
    if (event->type() == QEvent::ToolTipChange)
        setAccessibleName(toolTip());
    return QAbstractButton::event(event);
}

void IconBtn::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF square(QRectF(rect()).center() - QPointF(12, 12), QSizeF(24, 24));
    if (isDown()) {
        p.setPen(Qt::NoPen);
        p.setBrush(T::raised.current());
        p.drawRoundedRect(square, kButtonRadius, kButtonRadius);
    }
    const QColor ink = (isDown() ? T::ink : T::ink3).current();
    paintSymbol(p, symbol_, square.adjusted(6, 6, -6, -6), ink);
    if (hasFocus())
        paintFocusRing(p, square, kButtonRadius);
}

// ---- Input fields

InputBox::InputBox(TextBinding binding, bool secure, const QString& placeholder, QWidget* parent)
    : Hovering(parent), binding_(std::move(binding)) {
    setFont(T::mono(12.5));
    setFrame(false);
    // Vertically the box centres the text in its height (sizeHint).
    setTextMargins(10, 0, 10, 0);
    setPlaceholderText(placeholder);
    if (secure)
        setEchoMode(QLineEdit::Password);
    setAttribute(Qt::WA_Hover);
    recolor();
    refresh();
    // Only the user's edits are written through; refresh's own setText is not.
    QObject::connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (binding_.set)
            binding_.set(text);
    });
    onAppearance(this, [this] { recolor(); });
}

QSize InputBox::sizeHint() const {
    // The text's line and the 7-point padding above and below: Qt's own
    // hint adds its frame margins on top, 6 more than the design's.
    const int height = static_cast<int>(std::ceil(QFontMetricsF(font()).height())) + 2 * 7;
    return {QLineEdit::sizeHint().width(), height};
}

QSize InputBox::minimumSizeHint() const { return {QLineEdit::minimumSizeHint().width(), sizeHint().height()}; }

void InputBox::refresh() {
    if (!binding_.get)
        return;
    const QString value = binding_.get();
    if (value != text())
        setText(value);
}

void InputBox::paintEvent(QPaintEvent* event) {
    {
        QPainter p(this);
        paintSurface(p, QRectF(rect()), Surface{&T::card, 1, hovering() ? &T::ink4 : &T::line2, 1, 4});
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 4);
    }
    QLineEdit::paintEvent(event);
}

void InputBox::changeEvent(QEvent* event) {
    QLineEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        recolor();
}

void InputBox::recolor() {
    // The box draws its own surface; the line edit only draws the text.
    QPalette p = palette();
    const auto set = [&p](QPalette::ColorRole role, const QColor& c) {
        if (p.color(role) == c)
            return false;
        p.setColor(role, c);
        return true;
    };
    bool changed = false;
    changed |= set(QPalette::Base, Qt::transparent);
    changed |= set(QPalette::Text, T::ink.current());
    changed |= set(QPalette::PlaceholderText, T::ink4.current());
    changed |= set(QPalette::Highlight, withAlpha(T::accentFill.current(), 0.45));
    changed |= set(QPalette::HighlightedText, T::ink.current());
    if (changed)
        setPalette(p);
}

int defaultLabelWidth() { return uiLang() == Lang::ru ? 176 : 116; }

FieldRow::FieldRow(const QString& label, TextBinding binding, bool secure, const QString& placeholder, int labelWidth,
                   QWidget* parent)
    : QWidget(parent) {
    QHBoxLayout* row = bareRow(this, 10);
    auto* name = new FieldLabel(label, labelWidth, this);
    row->addWidget(name);
    input_ = new InputBox(std::move(binding), secure, placeholder, this);
    // The label names the box for screen readers.
    name->setBuddy(input_);
    row->addWidget(input_, 1);
}

ServerPortRow::ServerPortRow(TextBinding server, TextBinding port, int labelWidth, QWidget* parent)
    : QWidget(parent) {
    QHBoxLayout* row = bareRow(this, 10);
    auto* serverName = new FieldLabel(app::tr(QStringLiteral("Server")), labelWidth, this);
    row->addWidget(serverName);
    server_ = new InputBox(std::move(server), false, QString::fromLatin1(kExampleServer), this);
    serverName->setBuddy(server_);
    row->addWidget(server_, 1);
    auto* portName = new FieldLabel(app::tr(QStringLiteral("Port")), 0, this);
    row->addWidget(portName);
    port_ = new InputBox(std::move(port), false, QStringLiteral("443"), this);
    portName->setBuddy(port_);
    port_->setFixedWidth(80);
    row->addWidget(port_);
}

void ServerPortRow::refresh() {
    server_->refresh();
    port_->refresh();
}

// ---- Switch and Toggle2

Switch::Switch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

// The track is 32 × 18; the focus ring takes 3 more on each side.
QSize Switch::sizeHint() const { return {38, 24}; }

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(0.45);
    const QRectF track = QRectF(3, (height() - 18) / 2.0, 32, 18);
    QColor fill = (isChecked() ? T::accentFill : T::line2).current();
    if (isDown())
        fill = pressedShade(fill);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal knob = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    p.setBrush((isChecked() ? T::onAccent : T::card).current());
    p.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (hasFocus())
        paintFocusRing(p, track.adjusted(-3, -3, 3, 3), track.height() / 2 + 3);
}

Toggle2::Toggle2(const QString& title, const QString& sub, FlagBinding on, QWidget* parent)
    : QWidget(parent), on_(std::move(on)) {
    QHBoxLayout* row = bareRow(this, 12);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(new Text(title, T::disp(13, QFont::Medium), T::ink, this));
    texts->addWidget(new Text(sub, T::mono(10.5), T::ink3, this));
    row->addLayout(texts);
    row->addStretch(1);
    switch_ = new Switch(this);
    switch_->setAccessibleName(title);
    row->addWidget(switch_, 0, Qt::AlignVCenter);
    refresh();
    QObject::connect(switch_, &QAbstractButton::clicked, this, [this] {
        if (on_.get && on_.set)
            on_.set(!on_.get());
        refresh();
    });
}

void Toggle2::refresh() {
    if (on_.get)
        switch_->setChecked(on_.get());
}

// ---- Tile and KVRow

Tile::Tile(const QString& symbol, const QString& title, bool lime, QWidget* parent)
    : Card(Surface{&T::card, 1, &T::line, 1, 6}, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 12, 14, 12);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView(symbol, 11, lime ? T::accent : T::ink3, this));
    header->addWidget(new SectionLabel(title, this));
    header->addStretch(1);
    column->addLayout(header);
    auto* figures = new QHBoxLayout;
    figures->setSpacing(5);
    value_ = new Text(QString(), T::mono(21, QFont::Medium), T::ink, this);
    unit_ = new Text(QString(), T::mono(11), T::ink3, this);
    unit_->hide();
    figures->addWidget(value_, 0, Qt::AlignBaseline);
    figures->addWidget(unit_, 0, Qt::AlignBaseline);
    figures->addStretch(1);
    column->addLayout(figures);
}

void Tile::setValue(const QString& value, const QString& unit) {
    value_->setText(value);
    unit_->setText(unit);
    unit_->setVisible(!unit.isEmpty());
}

QString Tile::value() const { return value_->text(); }
QString Tile::unit() const { return unit_->text(); }

KVRow::KVRow(const QString& key, QWidget* parent) : QWidget(parent) {
    QHBoxLayout* row = bareRow(this, 12);
    row->setContentsMargins(14, 11, 14, 11);
    row->addWidget(new Text(key, T::mono(11), T::ink3, this), 0, Qt::AlignVCenter);
    row->addStretch(1);
    value_ = new Text(QString(), T::mono(13), T::ink, this);
    value_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(value_, 0, Qt::AlignVCenter);
}

void KVRow::setValue(const QString& value) { value_->setText(value); }
QString KVRow::value() const { return value_->text(); }

// ---- Segments

namespace {
constexpr qreal kSegmentsInset = 2; // between the group's edge and its segments
}

Segments::Segments(std::vector<Item> items, Look look, QWidget* parent)
    : QWidget(parent), items_(std::move(items)), look_(std::move(look)) {
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    repaintOnAppearance(this);
}

void Segments::setItems(std::vector<Item> items) {
    items_ = std::move(items);
    if (current_ >= static_cast<int>(items_.size()))
        current_ = -1;
    if (hovered_ >= static_cast<int>(items_.size()))
        hovered_ = -1;
    updateGeometry();
    update();
}

void Segments::setCurrent(int index) {
    if (index < 0 || index >= static_cast<int>(items_.size()))
        index = -1;
    if (index == current_)
        return;
    current_ = index;
    update();
}

QRectF Segments::segmentRect(int index) const {
    if (index < 0 || index >= static_cast<int>(items_.size()))
        return {};
    const QFontMetricsF fm(look_.font);
    const auto widthOf = [&](const Item& item) {
        if (look_.segment.width() > 0)
            return look_.segment.width();
        const qreal content = item.symbol.isEmpty() ? fm.horizontalAdvance(item.text) : look_.symbolPoints;
        return std::ceil(content + 2 * look_.padding);
    };
    qreal x = kSegmentsInset;
    for (int i = 0; i < index; ++i)
        x += widthOf(items_[static_cast<size_t>(i)]);
    return {x, kSegmentsInset, widthOf(items_[static_cast<size_t>(index)]), look_.segment.height()};
}

QSize Segments::sizeHint() const {
    if (items_.empty())
        return {static_cast<int>(2 * kSegmentsInset), static_cast<int>(look_.segment.height() + 2 * kSegmentsInset)};
    const QRectF last = segmentRect(static_cast<int>(items_.size()) - 1);
    return QSizeF(last.right() + kSegmentsInset, last.bottom() + kSegmentsInset).toSize();
}

bool Segments::event(QEvent* event) {
    // A double click picks once: its second press arrives as this event
    // and is dropped (the certificate control asks for a file per pick).
    if (event->type() == QEvent::MouseButtonDblClick) {
        event->accept();
        return true;
    }
    if (event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(event);
        for (int i = 0; i < static_cast<int>(items_.size()); ++i)
            if (segmentRect(i).contains(help->pos()) && !items_[static_cast<size_t>(i)].toolTip.isEmpty()) {
                QToolTip::showText(help->globalPos(), items_[static_cast<size_t>(i)].toolTip, this,
                                   segmentRect(i).toAlignedRect());
                return true;
            }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QWidget::event(event);
}

void Segments::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintSurface(p, QRectF(QPointF(0, 0), QSizeF(sizeHint())), Surface{&T::window, 1, &T::line, 1, look_.groupRadius});
    p.setFont(look_.font);
    for (int i = 0; i < static_cast<int>(items_.size()); ++i) {
        const Item& item = items_[static_cast<size_t>(i)];
        const QRectF r = segmentRect(i);
        const bool current = i == current_;
        if (current)
            paintSurface(p, r, Surface{&T::card, 1, &T::line2, 1, look_.segmentRadius});
        else if (i == hovered_)
            paintSurface(p, r, Surface{&T::raised, 1, nullptr, 0, look_.segmentRadius});
        const QColor ink = (current ? T::ink : T::ink3).current();
        if (!item.symbol.isEmpty()) {
            const qreal side = look_.symbolPoints;
            paintSymbol(p, item.symbol, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), ink);
        } else {
            p.setPen(ink);
            p.drawText(r, Qt::AlignCenter, item.text);
        }
    }
    if (focused() >= 0)
        paintFocusRing(p, segmentRect(focused_), look_.segmentRadius);
}

void Segments::keyPressEvent(QKeyEvent* event) {
    const int n = count();
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        setFocused(std::max(0, focused_ - 1));
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        setFocused(std::min(n - 1, focused_ + 1));
        break;
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (focused_ >= 0 && focused_ < n)
            emit picked(focused_);
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    event->accept();
}

void Segments::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    setFocused(current_ >= 0 ? current_ : 0);
}

void Segments::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void Segments::setFocused(int index) {
    focused_ = index;
    update();
    if (QAccessible::isActive() && hasFocus()) {
        QAccessibleEvent moved(this, QAccessible::Focus);
        moved.setChild(index);
        QAccessible::updateAccessibility(&moved);
    }
}

void Segments::mouseMoveEvent(QMouseEvent* event) {
    int over = -1;
    for (int i = 0; i < static_cast<int>(items_.size()); ++i)
        if (segmentRect(i).contains(event->position()))
            over = i;
    if (over != hovered_) {
        hovered_ = over;
        update();
    }
    QWidget::mouseMoveEvent(event);
}

void Segments::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    for (int i = 0; i < static_cast<int>(items_.size()); ++i)
        if (segmentRect(i).contains(event->position())) {
            emit picked(i);
            return;
        }
}

void Segments::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (hovered_ != -1) {
        hovered_ = -1;
        update();
    }
}

// ---- LangPicker

namespace {

constexpr QSize kPickerSize{82, 20};

// LangRow is one language of the open list: its raw value in a box, its
// title, and a checkmark when it is the current one; a click, Space or
// Enter picks it, the arrows move among the rows, Escape closes the list.
class LangRow : public Hovering<QWidget> {
public:
    LangRow(Lang lang, bool on, std::function<void()> pick, std::function<void()> cancel, QWidget* parent)
        : Hovering(parent), pick_(std::move(pick)), cancel_(std::move(cancel)) {
        setObjectName(QStringLiteral("lang.") + rawValue(lang));
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(title(lang));
        QHBoxLayout* row = bareRow(this, 8);
        row->setContentsMargins(10, 10, 10, 10);
        auto* raw = new Text(rawValue(lang), T::mono(9.5), T::ink3, this);
        raw->setFixedWidth(18);
        row->addWidget(raw);
        row->addWidget(new Text(title(lang), T::mono(11.5), T::ink, this));
        row->addStretch(1);
        auto* check = new SymbolView(QStringLiteral("checkmark"), 11, T::ink, this);
        check->setVisible(on);
        row->addWidget(check);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        if (hovering())
            paintSurface(p, QRectF(rect()), Surface{&T::card, 1, nullptr, 0, 4});
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 4);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && pick_)
            pick_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down: {
            // Among the list's rows only, without wrapping.
            const QList<LangRow*> rows = parentWidget()->findChildren<LangRow*>(Qt::FindDirectChildrenOnly);
            const qsizetype at = rows.indexOf(this) + (event->key() == Qt::Key_Up ? -1 : 1);
            if (at >= 0 && at < rows.size())
                rows[at]->setFocus(Qt::OtherFocusReason);
            break;
        }
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (pick_)
                pick_();
            break;
        case Qt::Key_Escape:
            if (cancel_)
                cancel_();
            break;
        default:
            return QWidget::keyPressEvent(event);
        }
        event->accept();
    }

private:
    std::function<void()> pick_;
    std::function<void()> cancel_;
};

// The open list: a layer inside the window, on `window` with a `line`
// outline, so that it never leaves the screen and needs no compositor.
class LangList : public QWidget {
public:
    explicit LangList(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("langList"));
        setAttribute(Qt::WA_DeleteOnClose);
        setAttribute(Qt::WA_NoMousePropagation);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        paintSurface(p, QRectF(rect()), Surface{&T::window, 1, &T::line, 1, 6});
    }
};

} // namespace

QRect langListGeometry(const QRect& picker, const QSize& list, const QSize& window) {
    constexpr int gap = 4;
    // Right edges aligned; below the picker when it fits, else above.
    int x = std::clamp(picker.right() + 1 - list.width(), 0, std::max(0, window.width() - list.width()));
    int y = picker.bottom() + 1 + gap;
    if (y + list.height() > window.height())
        y = std::max(0, picker.top() - gap - list.height());
    return {QPoint(x, y), list};
}

LangPicker::LangPicker(std::function<Lang()> get, std::function<void(Lang)> set, QWidget* parent)
    : Hovering(parent), get_(std::move(get)), set_(std::move(set)) {
    setObjectName(QStringLiteral("langPicker"));
    setFixedSize(kPickerSize);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    repaintOnAppearance(this);
    refresh();
}

LangPicker::~LangPicker() {
    // Gone before the base destructor deletes children, so the list's
    // destroyed signal never reaches a half-destroyed picker.
    if (list_) {
        list_->disconnect(this);
        delete list_;
    }
}

bool LangPicker::isOpen() const { return list_ && list_->isVisible(); }

QWidget* LangPicker::list() const { return isOpen() ? list_ : nullptr; }

void LangPicker::refresh() {
    setAccessibleName(app::tr(QStringLiteral("Language")) + QStringLiteral(": ") + title(get_()));
    update();
}

QSize LangPicker::sizeHint() const { return kPickerSize; }

void LangPicker::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    paintSurface(p, r, Surface{&T::card, 1, hovering() ? &T::ink3 : &T::line2, 1, 4});
    paintSymbol(p, QStringLiteral("globe"), QRectF(6, (r.height() - 11) / 2, 11, 11), T::ink3.current());
    p.setFont(T::mono(11));
    p.setPen(T::ink.current());
    const QRectF textRect = r.adjusted(21, 0, -5, 0);
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetricsF(p.font()).elidedText(title(get_()), Qt::ElideRight, textRect.width()));
    if (hasFocus())
        paintFocusRing(p, r, 4);
}

void LangPicker::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    if (isOpen())
        close();
    else
        open();
}

void LangPicker::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Down:
    case Qt::Key_Up:
        if (!isOpen())
            open();
        event->accept();
        return;
    default:
        return QWidget::keyPressEvent(event);
    }
}

bool LangPicker::eventFilter(QObject* watched, QEvent* event) {
    // A press anywhere but on the list or the picker (which toggles it)
    // closes the list.
    if (list_ && event->type() == QEvent::MouseButtonPress) {
        auto* w = qobject_cast<QWidget*>(watched);
        if (w != nullptr && w != this && w != list_ && !list_->isAncestorOf(w))
            close();
    }
    return false;
}

void LangPicker::open() {
    close();
    QWidget* host = window();
    auto* popup = new LangList(host);
    auto* column = new QVBoxLayout(popup);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(0);
    const Lang current = get_();
    LangRow* currentRow = nullptr;
    for (Lang lang : allLangs) {
        auto* row = new LangRow(
            lang, lang == current,
            [this, lang] {
                // The list goes first: the new language may rebuild the
                // views around the picker.
                close();
                setFocus(Qt::OtherFocusReason);
                set_(lang);
            },
            [this] {
                close();
                setFocus(Qt::OtherFocusReason);
            },
            popup);
        column->addWidget(row);
        if (lang == current)
            currentRow = row;
    }
    list_ = popup;
    QObject::connect(popup, &QObject::destroyed, this, [this, popup] {
        if (list_ == popup)
            list_ = nullptr;
    });
    popup->adjustSize();
    const QSize size(std::max(popup->sizeHint().width(), 150), popup->sizeHint().height());
    popup->setGeometry(langListGeometry(QRect(mapTo(host, QPoint(0, 0)), this->size()), size, host->size()));
    popup->show();
    popup->raise();
    qApp->installEventFilter(this);
    // Tab or a click elsewhere takes the focus away: the list closes.
    QObject::connect(qApp, &QApplication::focusChanged, popup, [this, popup](QWidget*, QWidget* now) {
        if (list_ == popup && now != nullptr && now != this && !popup->isAncestorOf(now))
            close();
    });
    if (currentRow != nullptr && hasFocus())
        currentRow->setFocus(Qt::OtherFocusReason);
}

void LangPicker::close() {
    if (!list_)
        return;
    qApp->removeEventFilter(this);
    QWidget* popup = list_;
    list_ = nullptr;
    popup->disconnect(this);
    popup->hide();
    popup->deleteLater();
}

// ---- ThemeToggle

namespace {

std::vector<Segments::Item> themeItems() {
    std::vector<Segments::Item> items;
    for (Theme theme : allThemes)
        items.push_back({QString(), iconName(theme), title(theme)});
    return items;
}

Segments::Look themeLook() {
    return Segments::Look{QSizeF(26, 20), 0, 6, 4, T::mono(10.5), 10.5};
}

int themeIndex(Theme theme) {
    const auto it = std::find(allThemes.begin(), allThemes.end(), theme);
    return it == allThemes.end() ? -1 : static_cast<int>(it - allThemes.begin());
}

} // namespace

ThemeToggle::ThemeToggle(std::function<Theme()> get, std::function<void(Theme)> set, QWidget* parent)
    : Segments(themeItems(), themeLook(), parent), get_(std::move(get)) {
    setObjectName(QStringLiteral("themeToggle"));
    refresh();
    QObject::connect(this, &Segments::picked, this, [set = std::move(set)](int index) {
        if (index >= 0 && index < static_cast<int>(allThemes.size()) && set)
            set(allThemes[static_cast<size_t>(index)]);
    });
}

void ThemeToggle::refresh() {
    // The titles follow the interface language.
    setItems(themeItems());
    setCurrent(themeIndex(get_()));
}

} // namespace tavro::app

#pragma once

// The small pieces every panel is built from: texts and symbols in a token
// colour, card surfaces, the four button styles, input fields and their
// rows, the switch row, tiles, key/value rows, segmented controls, and the
// language and theme pickers.
//
// Each piece draws with the theme's tokens and fonts in the application's
// current appearance and repaints when the appearance changes. Pieces that
// show a value owned elsewhere read it through a binding and show a new
// value when `refresh` is called (the panels call it on the model's change
// signals); they keep no copy of it beyond what is on screen. Main thread
// only.

#include "App/Strings.h"
#include "App/Theme.h"

#include <QAbstractButton>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <vector>

class QPainter;

namespace tavro::app {

// A two-way reference to a text owned elsewhere (a field of the selected
// profile, a pending import's field, the model's password).
struct TextBinding {
    std::function<QString()> get;
    std::function<void(const QString&)> set;
};

// A two-way reference to a flag owned elsewhere.
struct FlagBinding {
    std::function<bool()> get;
    std::function<void(bool)> set;
};

// How a surface is drawn: an optional fill and an optional 1-point outline,
// each a token at an opacity, with rounded corners.
struct Surface {
    const DynamicColor* fill = nullptr;
    qreal fillOpacity = 1;
    const DynamicColor* outline = nullptr;
    qreal outlineOpacity = 1;
    qreal radius = 0;
};

// Draws `surface` over `rect`, the outline inside the rectangle.
void paintSurface(QPainter& painter, const QRectF& rect, const Surface& surface);

// The keyboard focus ring: a 2-point line in `accent` just inside `rect`.
// Every focusable piece draws it while it has the focus.
void paintFocusRing(QPainter& painter, const QRectF& rect, qreal radius);

// Hovering keeps a hover flag, set while the pointer is over the widget,
// and repaints the widget when the flag changes.
template <class Base>
class Hovering : public Base {
public:
    using Base::Base;
    bool hovering() const { return hovering_; }

protected:
    void enterEvent(QEnterEvent* event) override {
        Base::enterEvent(event);
        setHovering(true);
    }
    void leaveEvent(QEvent* event) override {
        Base::leaveEvent(event);
        setHovering(false);
    }

private:
    void setHovering(bool on) {
        if (on == hovering_)
            return;
        hovering_ = on;
        this->update();
    }
    bool hovering_ = false;
};

// Card is a plain container that draws a surface behind its children; the
// caller gives it a layout.
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(Surface surface, QWidget* parent = nullptr);
    void setSurface(Surface surface);
    const Surface& surface() const { return surface_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Surface surface_;
};

// Text is one label in a font and a token colour. Tracking is extra
// spacing between letters, in points.
class Text : public QLabel {
    Q_OBJECT
public:
    Text(const QString& text, const QFont& font, const DynamicColor& color, QWidget* parent = nullptr);
    void setColor(const DynamicColor& color);
    const DynamicColor& color() const { return *color_; }
    void setTracking(qreal points);

protected:
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    const DynamicColor* color_;
};

// SectionLabel shows its text in upper case, mono 10.5 medium, tracking
// 1.3, `ink3`.
class SectionLabel : public Text {
    Q_OBJECT
public:
    explicit SectionLabel(const QString& text, QWidget* parent = nullptr);
    void setLabel(const QString& text);
};

// FieldLabel: mono 11, `ink3`, `width` points wide when above zero.
class FieldLabel : public Text {
    Q_OBJECT
public:
    explicit FieldLabel(const QString& text, int width = 0, QWidget* parent = nullptr);
};

// SymbolView draws one symbol of the interface (Icons.h) in a token colour.
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& symbol, qreal points, const DynamicColor& color, QWidget* parent = nullptr);
    void setSymbol(const QString& symbol);
    void setColor(const DynamicColor& color);
    const QString& symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
    qreal points_;
    const DynamicColor* color_;
};

enum class ButtonStyle { accent, coral, quiet };

// StyledButton is a label, with an optional leading symbol, in one of the
// accent, coral and quiet styles; `wide` takes the full available width.
// clicked() is its action.
class StyledButton : public Hovering<QAbstractButton> {
    Q_OBJECT
public:
    StyledButton(ButtonStyle style, const QString& label, const QString& symbol = {}, bool wide = false,
                 QWidget* parent = nullptr);
    ButtonStyle style() const { return style_; }
    void setStyle(ButtonStyle style);
    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ButtonStyle style_;
    QString symbol_;
};

// IconBtn: a symbol alone in a 24 × 24 square.
class IconBtn : public QAbstractButton {
    Q_OBJECT
public:
    explicit IconBtn(const QString& symbol, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol_;
};

// InputBox edits the bound text; every edit is written through at once.
// refresh() shows the bound value again without moving the cursor when it
// is what the box already shows.
class InputBox : public Hovering<QLineEdit> {
    Q_OBJECT
public:
    InputBox(TextBinding binding, bool secure = false, const QString& placeholder = {}, QWidget* parent = nullptr);
    void refresh();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void recolor();
    TextBinding binding_;
};

// The label column's width for the interface language: 176 in Russian,
// 116 otherwise.
int defaultLabelWidth();

// FieldRow: FieldLabel(label, labelWidth) then an InputBox.
class FieldRow : public QWidget {
    Q_OBJECT
public:
    FieldRow(const QString& label, TextBinding binding, bool secure = false, const QString& placeholder = {},
             int labelWidth = defaultLabelWidth(), QWidget* parent = nullptr);
    InputBox* input() const { return input_; }
    void refresh() { input_->refresh(); }

private:
    InputBox* input_;
};

// The settings pane's example server, shown as a placeholder.
inline constexpr const char* kExampleServer = "vpn.example.com";

// ServerPortRow: "Server", its box, "Port", and a box 80 points wide.
class ServerPortRow : public QWidget {
    Q_OBJECT
public:
    ServerPortRow(TextBinding server, TextBinding port, int labelWidth = defaultLabelWidth(),
                  QWidget* parent = nullptr);
    InputBox* server() const { return server_; }
    InputBox* port() const { return port_; }
    void refresh();

private:
    InputBox* server_;
    InputBox* port_;
};

// Switch is an on/off switch tinted `accentFill` when on; checkable, and
// toggled() reports a click.
class Switch : public QAbstractButton {
    Q_OBJECT
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Toggle2: a title above a caption, a spacer and a Switch showing the bound
// flag; a click writes the flipped flag through the binding.
class Toggle2 : public QWidget {
    Q_OBJECT
public:
    Toggle2(const QString& title, const QString& sub, FlagBinding on, QWidget* parent = nullptr);
    Switch* toggle() const { return switch_; }
    void refresh();

private:
    FlagBinding on_;
    Switch* switch_;
};

// Tile: a card with a symbol and a section label over a large value and its
// unit; `lime` draws the symbol in `accent`.
class Tile : public Card {
    Q_OBJECT
public:
    Tile(const QString& symbol, const QString& title, bool lime = false, QWidget* parent = nullptr);
    void setValue(const QString& value, const QString& unit);
    QString value() const;
    QString unit() const;

private:
    Text* value_;
    Text* unit_;
};

// KVRow: a key in mono 11 `ink3` and its value in mono 13 `ink`.
class KVRow : public QWidget {
    Q_OBJECT
public:
    explicit KVRow(const QString& key, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString value() const;

private:
    Text* value_;
};

// Segments is a row of segments, each a text or a symbol, with one current
// segment. A click on segment i emits picked(i), also for the current one;
// the owner decides what becomes current. From the keyboard the arrows move
// a focused segment (the current one when the focus comes in) and Space or
// Enter picks it.
class Segments : public QWidget {
    Q_OBJECT
public:
    struct Item {
        QString text;    // shown when `symbol` is empty
        QString symbol;
        QString toolTip;
    };
    struct Look {
        QSizeF segment;  // fixed size, or 0 × height to fit each text
        qreal padding;   // left and right of a text
        qreal groupRadius;
        qreal segmentRadius;
        QFont font;
        qreal symbolPoints;
    };
    Segments(std::vector<Item> items, Look look, QWidget* parent = nullptr);
    void setItems(std::vector<Item> items);
    void setCurrent(int index);
    int current() const { return current_; }
    int hovered() const { return hovered_; }
    // The segment the keyboard is on; -1 while the group has no focus.
    int focused() const { return hasFocus() ? focused_ : -1; }
    int count() const { return static_cast<int>(items_.size()); }
    const Item& item(int index) const { return items_[static_cast<size_t>(index)]; }
    // The segment's rectangle in this widget; empty for an index out of range.
    QRectF segmentRect(int index) const;
    QSize sizeHint() const override;

signals:
    void picked(int index);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setFocused(int index);
    std::vector<Item> items_;
    Look look_;
    int current_ = -1;
    int hovered_ = -1;
    int focused_ = 0;
};

// LangPicker: a button 82 × 20 with the globe and the current language; a
// click (or Space, Enter, an arrow) opens a list of every language inside
// the window, below the picker or above it where there is no room below,
// and picking one writes it through `set` and closes the list.
class LangPicker : public Hovering<QWidget> {
    Q_OBJECT
public:
    LangPicker(std::function<Lang()> get, std::function<void(Lang)> set, QWidget* parent = nullptr);
    ~LangPicker() override;
    bool isOpen() const;
    // The open list (a layer of the picker's window), null while closed.
    QWidget* list() const;
    void refresh();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void open();
    void close();
    std::function<Lang()> get_;
    std::function<void(Lang)> set_;
    QWidget* list_ = nullptr;
};

// Where the language list of `list` size goes in a window of `window`
// size, for a picker at `picker` in it: right edges aligned, 4 below the
// picker, or 4 above it when it would pass the window's bottom.
QRect langListGeometry(const QRect& picker, const QSize& list, const QSize& window);

// ThemeToggle: a segment per theme (auto, light, dark) with its icon and
// its title as tooltip; a click writes the theme through `set`.
class ThemeToggle : public Segments {
    Q_OBJECT
public:
    ThemeToggle(std::function<Theme()> get, std::function<void(Theme)> set, QWidget* parent = nullptr);
    void refresh();

private:
    std::function<Theme()> get_;
};

} // namespace tavro::app

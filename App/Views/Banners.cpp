#include "App/Views/Banners.h"

#include "App/Strings.h"
#include "App/Theme.h"
#include "App/Updater.h"
#include "App/VPNModel.h"
#include "App/Views/Controls.h"

#include <QBoxLayout>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>

namespace tavro::app {
namespace {

// Insets of a banner's bar from the window's edges, and its padding.
constexpr int kInsetSide = 16;
constexpr int kInsetTop = 12;
constexpr int kPadSide = 14;
constexpr int kPadTop = 10;
constexpr qreal kBarSymbol = 16;
constexpr int kSpinnerSize = 12;
constexpr int kSpinnerStepMs = 60;

constexpr int kColumnWidth = 420;
constexpr int kColumnMargin = 24;
constexpr qreal kCoverSymbol = 40;

// setShown shows or hides `w`; a widget without a parent is never opened
// as a window of its own (it shows once it is placed).
void setShown(QWidget& w, bool shown) {
    if (shown && w.isWindow())
        return;
    w.setVisible(shown);
}

// BarMask keeps a banner's mask on its bar, so the insets around the bar
// let clicks through.
class BarMask : public QObject {
public:
    BarMask(QWidget& banner, QWidget& bar) : QObject(&banner), banner_(banner), bar_(bar) {
        bar.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &bar_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
            banner_.setMask(QRegion(bar_.geometry()));
        return false;
    }

private:
    QWidget& banner_;
    QWidget& bar_;
};

// The bar of a banner: a card outlined in `outline` at 60 %, inset from the
// window's edges, with the symbol leading its row. Answers the row, which
// the caller fills.
QHBoxLayout* buildBar(QWidget& banner, Card*& bar, const QString& symbol, const DynamicColor& outline) {
    auto* outer = new QVBoxLayout(&banner);
    // Below the bar the same inset as above it: the sidebar and the panel
    // start under it.
    outer->setContentsMargins(kInsetSide, kInsetTop, kInsetSide, kInsetTop / 2);
    bar = new Card(Surface{&T::card, 1, &outline, 0.6, 6}, &banner);
    outer->addWidget(bar);
    new BarMask(banner, *bar);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(kPadSide, kPadTop, kPadSide, kPadTop);
    row->setSpacing(12);
    row->addWidget(new SymbolView(symbol, kBarSymbol, outline, bar), 0, Qt::AlignVCenter);
    return row;
}

Text* wrappingText(const QFont& font, const DynamicColor& color, QWidget* parent, const char* name,
                   Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
    auto* text = new Text({}, font, color, parent);
    text->setWordWrap(true);
    text->setAlignment(alignment);
    text->setObjectName(QString::fromLatin1(name));
    return text;
}

StyledButton* button(ButtonStyle style, QWidget* parent, const char* name) {
    auto* b = new StyledButton(style, {}, {}, false, parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QString offeredVersion(const Updater& u) { return u.feed() ? u.feed()->version : QStringLiteral("?"); }

QString failureText(const Updater& u) { return app::tr(QStringLiteral("Update failed")) + QStringLiteral(": ") + u.state().reason; }

QString installingText(const Updater& u) {
    return app::tr(QStringLiteral("Installing version %@, the app will restart"), offeredVersion(u));
}

} // namespace

// ---- Spinner

Spinner::Spinner(QWidget* parent) : QWidget(parent), frames_(this, kSpinnerStepMs, [this] {
    step_ = (step_ + 1) % 12;
    update();
}) {
    setFixedSize(kSpinnerSize, kSpinnerSize);
    setObjectName(QStringLiteral("spinner"));
}

QSize Spinner::sizeHint() const { return {kSpinnerSize, kSpinnerSize}; }

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(T::accent.current(), 1.6);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = pen.widthF() / 2 + 0.5;
    const QRectF circle = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Qt counts angles in sixteenths of a degree, anticlockwise: a
    // three-quarter arc turning clockwise by 30 degrees a step.
    painter.drawArc(circle, -step_ * 30 * 16, 270 * 16);
}

// ---- ExtBanner

ExtBanner::ExtBanner(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("extBanner"));
    QHBoxLayout* row = buildBar(*this, bar_, QStringLiteral("exclamationmark.shield"), T::coral);
    text_ = wrappingText(T::mono(12), T::ink, bar_, "ext.text");
    row->addWidget(text_, 1);
    open_ = button(ButtonStyle::accent, bar_, "ext.openSettings");
    row->addWidget(open_, 0, Qt::AlignVCenter);
    connect(open_, &QAbstractButton::clicked, this, [this] {
        const SysExtActivator::State& state = m_.extState();
        if (state.kind == SysExtActivator::State::Kind::failed && !state.retryable)
            m_.setTab(QStringLiteral("log"));
        else
            m_.activator().openSettings();
    });
    connect(&m_, &VPNModel::extStateChanged, this, &ExtBanner::refresh);
    connect(&m_, &VPNModel::langChanged, this, &ExtBanner::refresh);
    connect(&m_, &VPNModel::profilesChanged, this, &ExtBanner::refresh);
    refresh();
}

void ExtBanner::refresh() {
    using Kind = SysExtActivator::State::Kind;
    const SysExtActivator::State& state = m_.extState();
    // What happened and what the one button does next; the activator's own
    // reason is developer detail and goes to the log (the model notes it).
    QString text;
    QString action;
    if (state.kind == Kind::needsApproval && state.joinGroup) {
        text = app::tr(QStringLiteral("Letting you use the tunnel service: confirm in the administrator's prompt"));
    } else if (state.kind == Kind::needsApproval) {
        text = app::tr(QStringLiteral("Setting up the tunnel service: confirm in the administrator's prompt"));
    } else if (state.kind == Kind::failed && state.retryable && state.joinGroup) {
        text = app::tr(QStringLiteral("Your account may not use the tunnel service yet"));
        action = app::tr(QStringLiteral("Allow access"));
    } else if (state.kind == Kind::failed && state.retryable) {
        text = app::tr(QStringLiteral("The tunnel service is not installed, so no connection can start"));
        action = app::tr(QStringLiteral("Install"));
    } else if (state.kind == Kind::failed) {
        text = app::tr(QStringLiteral(
            "This copy of SSTP Tavro cannot install the tunnel service: install SSTP Tavro from its package"));
        // The log tab belongs to a profile.
        if (!m_.profiles().isEmpty())
            action = app::tr(QStringLiteral("Show log"));
    }
    text_->setText(text);
    open_->setText(action);
    open_->setAccessibleName(action);
    open_->setVisible(!action.isEmpty());
    setAccessibleName(text);
    setShown(*this, !text.isEmpty());
}

// ---- UpdateBanner

UpdateBanner::UpdateBanner(Updater& u, QWidget* parent) : QWidget(parent), u_(u) {
    setObjectName(QStringLiteral("updateBanner"));
    QHBoxLayout* row = buildBar(*this, bar_, QStringLiteral("arrow.down.circle"), T::accent);
    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    spinner_ = new Spinner(bar_);
    spinner_->setObjectName(QStringLiteral("update.spinner"));
    line->addWidget(spinner_, 0, Qt::AlignVCenter);
    text_ = wrappingText(T::mono(12), T::ink, bar_, "update.text");
    line->addWidget(text_, 1);
    column->addLayout(line);
    notes_ = wrappingText(T::mono(11), T::ink3, bar_, "update.notes");
    column->addWidget(notes_);
    row->addLayout(column, 1);
    install_ = button(ButtonStyle::accent, bar_, "update.install");
    later_ = button(ButtonStyle::quiet, bar_, "update.later");
    row->addWidget(install_, 0, Qt::AlignVCenter);
    row->addWidget(later_, 0, Qt::AlignVCenter);
    connect(install_, &QAbstractButton::clicked, this, [this] { u_.install(); });
    connect(later_, &QAbstractButton::clicked, this, [this] { u_.later(); });
    for (auto changed : {&Updater::stateChanged, &Updater::feedChanged, &Updater::requiredChanged,
                         &Updater::hiddenChanged})
        connect(&u_, changed, this, &UpdateBanner::refresh);
    refresh();
}

void UpdateBanner::refresh() {
    using Kind = Updater::State::Kind;
    const Kind kind = u_.state().kind;
    const QString version = offeredVersion(u_);
    const QString notes = u_.notes();
    switch (kind) {
    case Kind::available:
    case Kind::idle:
        text_->setText(app::tr(QStringLiteral("Version %@ is available"), version));
        break;
    case Kind::downloading:
        text_->setText(installingText(u_));
        break;
    case Kind::failed:
        text_->setText(failureText(u_));
        break;
    }
    notes_->setText(notes);
    notes_->setVisible(kind == Kind::available && !notes.isEmpty());
    spinner_->setVisible(kind == Kind::downloading);
    install_->setText(app::tr(kind == Kind::failed ? QStringLiteral("Retry") : QStringLiteral("Update")));
    later_->setText(app::tr(QStringLiteral("Later")));
    const bool offered = kind == Kind::available || kind == Kind::failed;
    install_->setVisible(offered);
    later_->setVisible(offered);
    setShown(*this, u_.showBanner() && !u_.required() && u_.feed().has_value());
}

// ---- RequiredUpdateCover

RequiredUpdateCover::RequiredUpdateCover(Updater& u, QWidget* parent) : QWidget(parent), u_(u) {
    setObjectName(QStringLiteral("requiredUpdate"));
    // Clicks and wheel turns over the cover end here, never beneath it.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);

    column_ = new QWidget(this);
    auto* layout = new QVBoxLayout(column_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new SymbolView(QStringLiteral("arrow.down.circle.fill"), kCoverSymbol, T::accent, column_), 0,
                      Qt::AlignHCenter);
    title_ = wrappingText(T::mono(16, QFont::Medium), T::ink, column_, "required.title", Qt::AlignHCenter);
    body_ = wrappingText(T::mono(12.5), T::ink2, column_, "required.body", Qt::AlignHCenter);
    notes_ = wrappingText(T::mono(11), T::ink3, column_, "required.notes", Qt::AlignHCenter);
    keep_ = wrappingText(T::mono(11), T::ink3, column_, "required.keep", Qt::AlignHCenter);
    for (Text* text : {title_, body_, notes_, keep_})
        layout->addWidget(text);
    layout->addSpacing(6);

    installing_ = new QWidget(column_);
    installing_->setObjectName(QStringLiteral("required.installing"));
    auto* line = new QHBoxLayout(installing_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    spinner_ = new Spinner(installing_);
    spinner_->setObjectName(QStringLiteral("required.spinner"));
    installingText_ = new Text({}, T::mono(11), T::ink2, installing_);
    installingText_->setObjectName(QStringLiteral("required.installingText"));
    line->addWidget(spinner_, 0, Qt::AlignVCenter);
    line->addWidget(installingText_, 0, Qt::AlignVCenter);
    layout->addWidget(installing_, 0, Qt::AlignHCenter);

    failure_ = wrappingText(T::mono(11), T::coral, column_, "required.failure", Qt::AlignHCenter);
    layout->addWidget(failure_);
    install_ = button(ButtonStyle::accent, column_, "required.install");
    layout->addWidget(install_, 0, Qt::AlignHCenter);
    connect(install_, &QAbstractButton::clicked, this, [this] { u_.install(); });
    column_->installEventFilter(this);

    for (auto changed : {&Updater::stateChanged, &Updater::feedChanged, &Updater::requiredChanged})
        connect(&u_, changed, this, &RequiredUpdateCover::refresh);
    if (ThemeController* theme = ThemeController::instance())
        connect(theme, &ThemeController::appearanceChanged, this, qOverload<>(&QWidget::update));
    if (parent != nullptr) {
        parent->installEventFilter(this);
        setGeometry(parent->rect());
    }
    refresh();
}

QSize RequiredUpdateCover::sizeHint() const {
    const int width = kColumnWidth + 2 * kColumnMargin;
    return {width, column_->heightForWidth(kColumnWidth) + 2 * kColumnMargin};
}

QRect RequiredUpdateCover::columnRect(QSize area, int columnHeight) {
    const int width = std::max(0, std::min(kColumnWidth, area.width() - 2 * kColumnMargin));
    return {(area.width() - width) / 2, (area.height() - columnHeight) / 2, width, columnHeight};
}

void RequiredUpdateCover::refresh() {
    using Kind = Updater::State::Kind;
    const Kind kind = u_.state().kind;
    const QString notes = u_.notes();
    title_->setText(app::tr(QStringLiteral("Update required")));
    body_->setText(app::tr(
        QStringLiteral("This version of SSTP Tavro can no longer connect. Install version %@ to continue."),
        offeredVersion(u_)));
    notes_->setText(notes);
    notes_->setVisible(!notes.isEmpty());
    keep_->setText(app::tr(QStringLiteral("Connections that are already up keep working until you disconnect them.")));
    installing_->setVisible(kind == Kind::downloading);
    installingText_->setText(installingText(u_));
    failure_->setVisible(kind == Kind::failed);
    failure_->setText(failureText(u_));
    install_->setVisible(kind != Kind::downloading);
    install_->setText(app::tr(kind == Kind::failed ? QStringLiteral("Retry") : QStringLiteral("Update")));
    install_->setEnabled(u_.feed().has_value());
    setShown(*this, u_.required());
    placeColumn();
}

void RequiredUpdateCover::placeColumn() {
    const int width = columnRect(size(), 0).width();
    const int height = column_->hasHeightForWidth() ? column_->heightForWidth(width) : column_->sizeHint().height();
    column_->setGeometry(columnRect(size(), height));
}

bool RequiredUpdateCover::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange && parentWidget() != nullptr) {
        parentWidget()->installEventFilter(this);
        setGeometry(parentWidget()->rect());
    }
    return QWidget::event(event);
}

bool RequiredUpdateCover::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    else if (watched == column_ && event->type() == QEvent::LayoutRequest)
        placeColumn();
    return false;
}

void RequiredUpdateCover::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), T::window.current());
}

void RequiredUpdateCover::resizeEvent(QResizeEvent*) { placeColumn(); }

void RequiredUpdateCover::showEvent(QShowEvent*) {
    // The keyboard leaves whatever lies beneath.
    QWidget* focus = window()->focusWidget();
    if (focus == nullptr || !isAncestorOf(focus))
        setFocus(Qt::OtherFocusReason);
}

bool RequiredUpdateCover::focusNextPrevChild(bool next) {
    // Tab moves among the cover's own controls only.
    QList<QWidget*> chain{this};
    for (QWidget* w : findChildren<QWidget*>())
        if (w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) != 0)
            chain.append(w);
    const qsizetype at = std::max<qsizetype>(0, chain.indexOf(window()->focusWidget()));
    const qsizetype n = chain.size();
    chain[(at + (next ? 1 : n - 1)) % n]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace tavro::app

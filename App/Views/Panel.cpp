#include "App/Views/Panel.h"

#include "App/VPNModel.h"
#include "App/Views/PanelPanes.h"
#include "App/Views/PanelParts.h"
#include "App/Views/Settings.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::app {
namespace {

constexpr qreal kCapsulePadX = 10;
constexpr qreal kCapsulePadY = 3;
constexpr qreal kCapsuleDot = 6;
constexpr qreal kCapsuleGap = 6;

constexpr qreal kTabPadX = 13;
constexpr qreal kTabPadY = 9;
constexpr qreal kTabBarInset = 11;
constexpr qreal kTabBarHeight = 2;

// The panel's left and right margin; the tabs' own padding is taken from it
// so that their titles line up with the header.
constexpr int kSide = 24;

} // namespace

// ---- the header

QFont capsuleFont() { return T::mono(11, QFont::Medium); }

CapsuleGeometry capsuleGeometry(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.horizontalAdvance(text);
    const qreal lineHeight = std::max(metrics.height(), kCapsuleDot);
    CapsuleGeometry g;
    g.size = {kCapsulePadX + kCapsuleDot + kCapsuleGap + textWidth + kCapsulePadX, kCapsulePadY + lineHeight + kCapsulePadY};
    g.dot = {kCapsulePadX, (g.size.height() - kCapsuleDot) / 2, kCapsuleDot, kCapsuleDot};
    g.text = {kCapsulePadX + kCapsuleDot + kCapsuleGap, kCapsulePadY, textWidth, lineHeight};
    return g;
}

StatusCapsule::StatusCapsule(QWidget* parent) : QWidget(parent), color_(T::ink4) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(capsuleFont());
    repaintOnAppearance(this);
}

void StatusCapsule::setStatus(const QString& text, const DynamicColor& color) {
    if (text == text_ && color.resolve(Appearance::light) == color_.resolve(Appearance::light) &&
        color.resolve(Appearance::dark) == color_.resolve(Appearance::dark))
        return;
    // Screen readers read the status from the capsule's name.
    setAccessibleName(app::tr(QStringLiteral("Status")) + QStringLiteral(": ") + text);
    const bool resized = text != text_;
    text_ = text;
    color_ = color;
    if (resized)
        updateGeometry();
    update();
}

QSize StatusCapsule::sizeHint() const { return capsuleGeometry(text_, font()).size.toSize() + QSize(1, 0); }

void StatusCapsule::paintEvent(QPaintEvent*) {
    const CapsuleGeometry g = capsuleGeometry(text_, font());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF outline(QPointF(0, 0), g.size);
    outline.moveCenter(QRectF(rect()).center());
    const QPointF origin = outline.topLeft();
    const qreal radius = outline.height() / 2;
    paintSurface(painter, outline, Surface{nullptr, 1, &T::line2, 1, radius});
    painter.setPen(Qt::NoPen);
    painter.setBrush(color_.current());
    painter.drawEllipse(g.dot.translated(origin));
    painter.setFont(font());
    painter.setPen(T::ink2.current());
    painter.drawText(g.text.translated(origin), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text_);
}

QString endpointText(const QString& server, const QString& port) {
    return server + QLatin1Char(':') + (port.isEmpty() ? QStringLiteral("443") : port);
}

PanelHeader::PanelHeader(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    name_ = new Caption(T::disp(20, QFont::DemiBold), T::ink, this);
    name_->setTracking(-0.4);
    name_->setObjectName(QStringLiteral("header.name"));
    capsule_ = new StatusCapsule(this);
    capsule_->setObjectName(QStringLiteral("header.status"));
    endpoint_ = new Caption(T::mono(11.5), T::ink3, this);
    endpoint_->setObjectName(QStringLiteral("header.endpoint"));
    action_ = new StyledButton(ButtonStyle::accent, app::tr(QStringLiteral("Connect")), QStringLiteral("bolt.fill"),
                               false, this);
    action_->setObjectName(QStringLiteral("connect"));

    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(10);
    titleRow->addWidget(name_);
    titleRow->addWidget(capsule_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    texts->addLayout(titleRow);
    texts->addWidget(endpoint_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kSide, 20, kSide, 14);
    row->setSpacing(16);
    row->addLayout(texts, 1);
    row->addWidget(action_, 0, Qt::AlignVCenter);

    // Stop when a stop applies at the moment of the click, else connect:
    // the button is redrawn from the same reading on every change.
    connect(action_, &QAbstractButton::clicked, this, [this] {
        if (m_.activeStoppable())
            m_.disconnect();
        else
            m_.connect();
    });
    for (auto changed : {&VPNModel::profilesChanged, &VPNModel::activeIdChanged, &VPNModel::profStatusChanged})
        connect(&m_, changed, this, &PanelHeader::refresh);
    refresh();
}

void PanelHeader::refresh() {
    const Profile p = m_.active();
    name_->setFullText(p.name);
    endpoint_->setFullText(endpointText(p.server, p.port));
    capsule_->setStatus(m_.activeStatusText(), m_.activeStatusColor());
    // Each piece changes only when it differs, so an unchanged status
    // relays and repaints nothing.
    if (m_.activeStoppable()) {
        action_->setStyle(ButtonStyle::coral);
        action_->setText(app::tr(m_.activeConnected() ? QStringLiteral("Disconnect") : QStringLiteral("Stop")));
        action_->setSymbol(QStringLiteral("stop.fill"));
    } else {
        action_->setStyle(ButtonStyle::accent);
        action_->setText(app::tr(QStringLiteral("Connect")));
        action_->setSymbol(QStringLiteral("bolt.fill"));
    }
}

// ---- the tab bar

QFont tabFont() {
    QFont font = T::mono(11, QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    return font;
}

TabGeometry tabGeometry(const QString& title, const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal textWidth = metrics.horizontalAdvance(title);
    TabGeometry g;
    g.size = {kTabPadX + textWidth + kTabPadX, kTabPadY + metrics.height() + kTabPadY};
    g.text = {kTabPadX, kTabPadY, textWidth, metrics.height()};
    g.bar = {kTabBarInset, g.size.height() - kTabBarHeight, std::max(0.0, g.size.width() - 2 * kTabBarInset),
             kTabBarHeight};
    return g;
}

std::vector<TabEntry> panelTabs() {
    return {{QStringLiteral("overview"), app::tr(QStringLiteral("Overview"))},
            {QStringLiteral("details"), app::tr(QStringLiteral("Details"))},
            {QStringLiteral("log"), app::tr(QStringLiteral("Log"))},
            {QStringLiteral("settings"), app::tr(QStringLiteral("Settings"))}};
}

TabButton::TabButton(const TabEntry& tab, QWidget* parent) : Hovering(parent), id_(tab.id) {
    setText(tab.title);
    setFont(tabFont());
    setObjectName(QStringLiteral("tab.") + tab.id);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    repaintOnAppearance(this);
}

void TabButton::setCurrent(bool current) {
    if (current == current_)
        return;
    current_ = current;
    update();
}

QSize TabButton::sizeHint() const {
    const QSizeF size = tabGeometry(text(), font()).size;
    return {qCeil(size.width()), qCeil(size.height())};
}

void TabButton::paintEvent(QPaintEvent*) {
    const TabGeometry g = tabGeometry(text(), font());
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setFont(font());
    painter.setPen((current_ ? T::ink : hovering() ? T::ink2 : T::ink3).current());
    painter.drawText(g.text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip, text());
    if (current_ || hovering())
        paintSurface(painter, g.bar, Surface{current_ ? &T::accent : &T::line2, 1, nullptr, 1, kTabBarHeight / 2});
    if (hasFocus())
        paintFocusRing(painter, QRectF(rect()).adjusted(2, 2, -2, -4), 4);
}

TabBar::TabBar(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("tabBar"));
    auto* row = new QHBoxLayout(this);
    // The bottom point is the hairline's.
    row->setContentsMargins(kSide - int(kTabPadX), 0, kSide, 1);
    row->setSpacing(0);
    for (const TabEntry& tab : panelTabs()) {
        auto* button = new TabButton(tab, this);
        connect(button, &QAbstractButton::clicked, this, [this, id = tab.id] { m_.setTab(id); });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    row->addStretch(1);
    repaintOnAppearance(this);
    connect(&m_, &VPNModel::tabChanged, this, &TabBar::refresh);
    refresh();
}

void TabBar::refresh() {
    for (TabButton* button : buttons_)
        button->setCurrent(button->id() == m_.tab());
}

void TabBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), T::line.current());
}

// ---- the panel

Panel::Panel(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("panel"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    repaintOnAppearance(this);
    build();
    connect(&m_, &VPNModel::tabChanged, this, &Panel::showTab);
    connect(&m_, &VPNModel::langChanged, this, &Panel::build);
}

void Panel::build() {
    if (content_) {
        // The old content may be the sender of this very turn; it goes once
        // the turn is over and stops answering the model at once.
        content_->hide();
        layout()->removeWidget(content_);
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new PanelHeader(m_, content_));
    column->addWidget(new TabBar(m_, content_));

    panes_ = new QStackedWidget(content_);
    auto* overview = new OverviewPane(m_);
    overview->setObjectName(QStringLiteral("pane.overview"));
    auto* details = new DetailsPane(m_);
    details->setObjectName(QStringLiteral("pane.details"));
    auto* log = new LogPane(m_);
    log->setObjectName(QStringLiteral("pane.log"));
    auto* settings = new SettingsPane(m_);
    settings->setObjectName(QStringLiteral("pane.settings"));
    panes_->addWidget(overview);
    QScrollArea* detailsScroll = verticalScroll(details);
    detailsScroll->setObjectName(QStringLiteral("scroll.details"));
    panes_->addWidget(detailsScroll);
    panes_->addWidget(log);
    QScrollArea* settingsScroll = verticalScroll(settings);
    settingsScroll->setObjectName(QStringLiteral("scroll.settings"));
    panes_->addWidget(settingsScroll);
    column->addWidget(panes_, 1);

    layout()->addWidget(content_);
    showTab();
}

void Panel::showTab() {
    static const QString order[] = {QStringLiteral("overview"), QStringLiteral("details"), QStringLiteral("log"),
                                    QStringLiteral("settings")};
    const auto found = std::find(std::begin(order), std::end(order), m_.tab());
    // A tab this panel does not know shows the overview.
    panes_->setCurrentIndex(found == std::end(order) ? 0 : int(found - std::begin(order)));
}

QWidget* Panel::currentPane() const { return panes_->currentWidget(); }

void Panel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), T::bg.current());
}

} // namespace tavro::app

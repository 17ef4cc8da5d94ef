#include "App/Views/PanelPanes.h"

#include "App/VPNModel.h"
#include "App/Views/PanelFormat.h"
#include "App/Views/PanelParts.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace tavro::app {
namespace {

const QString kDash = QStringLiteral("\u2014");

// While connecting, the countdown of a pause is read again this often.
constexpr int kPhaseMs = 1000;

template <class Refresh>
void refreshOn(VPNModel& m, QObject* receiver, std::initializer_list<void (VPNModel::*)()> changes, Refresh refresh) {
    for (auto changed : changes)
        QObject::connect(&m, changed, receiver, refresh);
}

QString whenConnected(const VPNModel& m, const QString& value) { return m.activeConnected() ? value : kDash; }

} // namespace

GraphShows graphShows(bool connecting, bool connected, bool hasSamples) {
    if (connecting)
        return GraphShows::connecting;
    if (connected)
        return hasSamples ? GraphShows::spark : GraphShows::collecting;
    return GraphShows::notConnected;
}

QString trafficStatus(const VPNModel& m) {
    if (m.activeConnected())
        return app::tr(QStringLiteral("down")) + QLatin1Char(' ') + VPNModel::rateStr(m.downRate()) +
               QStringLiteral(" \u00b7 ") + app::tr(QStringLiteral("up")) + QLatin1Char(' ') +
               VPNModel::rateStr(m.upRate());
    return app::tr(m.activeConnecting() ? QStringLiteral("connecting\u2026") : QStringLiteral("not connected"));
}

// ---- graph area

GraphArea::GraphArea(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("graph"));
    setMinimumHeight(130);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // One cell holds every layer; the one made first lies at the back.
    auto* stack = new QGridLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    grid_ = new DotGrid(this);
    anim_ = new ConnectingAnim(this);
    spark_ = new Spark(this);
    message_ = new Text({}, T::mono(11), T::ink3, this);
    message_->setObjectName(QStringLiteral("graph.message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setTextFormat(Qt::PlainText);
    stack->addWidget(grid_, 0, 0);
    stack->addWidget(anim_, 0, 0);
    stack->addWidget(spark_, 0, 0);
    stack->addWidget(message_, 0, 0);
    refresh();
}

void GraphArea::refresh() {
    const bool connected = m_.activeConnected();
    const bool hasSamples = !m_.samples().isEmpty();
    shows_ = graphShows(m_.activeConnecting(), connected, hasSamples);
    grid_->setVisible(!(connected && hasSamples));

    anim_->setVisible(shows_ == GraphShows::connecting);
    if (shows_ == GraphShows::connecting) {
        anim_->setPhase(m_.connectPhase());
        if (!phaseTimer_.isActive())
            phaseTimer_.start(kPhaseMs, this);
    } else {
        phaseTimer_.stop();
    }

    spark_->setVisible(shows_ == GraphShows::spark);
    if (shows_ == GraphShows::spark)
        spark_->setSamples(m_.samples());

    message_->setVisible(shows_ == GraphShows::collecting || shows_ == GraphShows::notConnected);
    message_->setText(app::tr(shows_ == GraphShows::collecting ? QStringLiteral("collecting data\u2026")
                                                               : QStringLiteral("not connected")));
}

void GraphArea::timerEvent(QTimerEvent* event) {
    if (event->timerId() == phaseTimer_.timerId())
        refresh();
    else
        QWidget::timerEvent(event);
}

// ---- overview

OverviewPane::OverviewPane(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    down_ = new Tile(QStringLiteral("arrow.down"), app::tr(QStringLiteral("Download")), true, this);
    down_->setObjectName(QStringLiteral("tile.download"));
    up_ = new Tile(QStringLiteral("arrow.up"), app::tr(QStringLiteral("Upload")), false, this);
    up_->setObjectName(QStringLiteral("tile.upload"));
    uptime_ = new Tile(QStringLiteral("clock"), app::tr(QStringLiteral("Uptime")), false, this);
    uptime_->setObjectName(QStringLiteral("tile.uptime"));
    auto* tiles = new QHBoxLayout;
    tiles->setContentsMargins(0, 0, 0, 0);
    tiles->setSpacing(12);
    for (Tile* tile : {down_, up_, uptime_})
        tiles->addWidget(tile, 1);

    auto* card = new Card(cardSurface(), this);
    card->setObjectName(QStringLiteral("traffic"));
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(6);
    head->addWidget(new SectionLabel(app::tr(QStringLiteral("Traffic")), card));
    head->addSpacing(10);
    const QFont legendFont = T::mono(10.5);
    head->addWidget(new Swatch(T::accent, {9, 2.5}, 2, card), 0, Qt::AlignVCenter);
    head->addWidget(new Text(app::tr(QStringLiteral("Download")), legendFont, T::ink3, card));
    head->addSpacing(8);
    head->addWidget(new Swatch(T::ink4, {9, 2.5}, 2, card), 0, Qt::AlignVCenter);
    head->addWidget(new Text(app::tr(QStringLiteral("Upload")), legendFont, T::ink3, card));
    head->addStretch(1);
    status_ = new Text({}, T::mono(11), T::ink2, card);
    status_->setObjectName(QStringLiteral("traffic.status"));
    head->addWidget(status_);
    graph_ = new GraphArea(m_, card);
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(14, 12, 14, 12);
    inside->setSpacing(10);
    inside->addLayout(head);
    inside->addWidget(graph_, 1);

    auto* column = new QVBoxLayout(this);
    paneMargins(column);
    column->addLayout(tiles);
    column->addWidget(card, 1);

    refreshOn(m_, this,
              {&VPNModel::downRateChanged, &VPNModel::upRateChanged, &VPNModel::uptimeChanged,
               &VPNModel::samplesChanged, &VPNModel::logChanged, &VPNModel::stateChanged,
               &VPNModel::profStatusChanged, &VPNModel::activeIdChanged},
              [this] { refresh(); });
    refresh();
}

void OverviewPane::refresh() {
    const bool connected = m_.activeConnected();
    // Not connected, the rates keep the unit of their last known value.
    down_->setValue(connected ? rateVal(m_.downRate()) : QStringLiteral("0"), rateUnit(m_.downRate()));
    up_->setValue(connected ? rateVal(m_.upRate()) : QStringLiteral("0"), rateUnit(m_.upRate()));
    uptime_->setValue(whenConnected(m_, m_.uptime()), {});
    status_->setText(trafficStatus(m_));
    graph_->refresh();
}

// ---- details

DetailsPane::DetailsPane(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    struct Spec {
        const char* name;
        QString key;
        QString (*value)(const VPNModel&);
        bool (*shown)(const VPNModel&) = nullptr;
    };
    const Spec specs[] = {
        {"kv.ip", app::tr(QStringLiteral("IP address")), [](const VPNModel& v) { return whenConnected(v, v.ip()); }},
        // Most tunnels carry no IPv6: the row is left out rather than dashed.
        {"kv.ipv6", app::tr(QStringLiteral("IPv6 address")), [](const VPNModel& v) { return v.ipv6(); },
         [](const VPNModel& v) { return v.activeConnected() && !v.ipv6().isEmpty(); }},
        {"kv.interface", app::tr(QStringLiteral("Interface")),
         [](const VPNModel& v) { return whenConnected(v, v.ifname()); }},
        {"kv.dns", QStringLiteral("DNS"), [](const VPNModel& v) { return whenConnected(v, v.dns()); }},
        {"kv.routes", app::tr(QStringLiteral("Routes")), [](const VPNModel& v) { return v.active().routes; }},
        {"kv.encryption", app::tr(QStringLiteral("Encryption")),
         [](const VPNModel& v) { return whenConnected(v, QStringLiteral("TLS \u00b7 MS-CHAPv2")); }},
        {"kv.sent", app::tr(QStringLiteral("Sent")), [](const VPNModel& v) { return whenConnected(v, v.sent()); }},
        {"kv.received", app::tr(QStringLiteral("Received")),
         [](const VPNModel& v) { return whenConnected(v, v.received()); }},
    };

    auto* card = new Card(cardSurface(), this);
    card->setObjectName(QStringLiteral("details"));
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (const Spec& spec : specs) {
        Rule* rule = nullptr;
        if (!rows_.empty()) {
            rule = new Rule(T::line, Qt::Horizontal, 1, card);
            rows->addWidget(rule);
        }
        auto* row = new KVRow(spec.key, card);
        row->setObjectName(QString::fromLatin1(spec.name));
        rows->addWidget(row);
        rows_.push_back({row, rule, spec.value, spec.shown});
    }

    auto* column = new QVBoxLayout(this);
    paneMargins(column);
    column->addWidget(card);
    column->addStretch(1);

    refreshOn(m_, this,
              {&VPNModel::ipChanged, &VPNModel::ipv6Changed, &VPNModel::ifnameChanged, &VPNModel::dnsChanged,
               &VPNModel::sentChanged, &VPNModel::receivedChanged, &VPNModel::profStatusChanged,
               &VPNModel::activeIdChanged, &VPNModel::profilesChanged},
              [this] { refresh(); });
    refresh();
}

void DetailsPane::refresh() {
    for (const Row& row : rows_) {
        row.view->setValue(row.value(m_));
        if (row.shown == nullptr)
            continue;
        // Only rows after the first come and go, so each has its rule.
        const bool shown = row.shown(m_);
        row.view->setVisible(shown);
        row.rule->setVisible(shown);
    }
}

// ---- log

LogPane::LogPane(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 0);
    head->setSpacing(8);
    head->addWidget(new Text(app::tr(QStringLiteral("Connection log")), T::disp(13, QFont::DemiBold), T::ink, this));
    head->addStretch(1);
    auto* save = new StyledButton(ButtonStyle::quiet, app::tr(QStringLiteral("Save to file")), {}, false, this);
    save->setObjectName(QStringLiteral("log.save"));
    auto* clear = new StyledButton(ButtonStyle::quiet, app::tr(QStringLiteral("Clear")), {}, false, this);
    clear->setObjectName(QStringLiteral("log.clear"));
    head->addWidget(save);
    head->addWidget(clear);
    connect(save, &QAbstractButton::clicked, this, [this] { m_.exportLog(); });
    connect(clear, &QAbstractButton::clicked, this, [this] { m_.clearLog(); });

    text_ = new LogView(this);
    text_->setObjectName(QStringLiteral("log.text"));

    auto* card = new Card(cardSurface(), this);
    auto* inside = new QVBoxLayout(card);
    // Inside the outline, so the scroll area never paints over it.
    inside->setContentsMargins(1, 1, 1, 1);
    inside->addWidget(text_);

    auto* column = new QVBoxLayout(this);
    paneMargins(column);
    column->addLayout(head);
    column->addWidget(card, 1);

    connect(&m_, &VPNModel::logChanged, this, &LogPane::refresh);
    refresh();
}

void LogPane::refresh() { text_->setLog(m_.log().isEmpty() ? QStringLiteral(" ") : m_.log()); }

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setFont(T::mono(11.5));
    document()->setDocumentMargin(12);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    recolor();
    if (ThemeController* theme = ThemeController::instance())
        connect(theme, &ThemeController::appearanceChanged, this, &LogView::recolor);
}

void LogView::setLog(const QString& text) {
    // The model reports the log on every status, mostly unchanged: compared
    // with what was shown last, without reading the document back.
    if (text == shown_)
        return;
    shown_ = text;
    const int top = verticalScrollBar()->value();
    setPlainText(text);
    verticalScrollBar()->setValue(top);
}

void LogView::recolor() {
    QPalette p = palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Text, T::ink2.current());
        p.setColor(group, QPalette::Base, Qt::transparent);
    }
    setPalette(p);
    viewport()->update();
}

} // namespace tavro::app

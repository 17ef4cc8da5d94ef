#include "App/Views/Sidebar.h"

#include "App/Views/PanelParts.h"

#include "App/Views/Controls.h"
#include "App/Views/Graphs.h"
#include "App/Views/PanelFormat.h"

#include <QEvent>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::app {
namespace {

constexpr int kRowHeight = 34;
constexpr int kRowPadLeft = 14;  // room for the accent bar before the dot
constexpr int kRowPadRight = 10;
constexpr qreal kDot = 7;

// The version pill: the text in a rounded outline.
class VersionPill : public Text {
public:
    VersionPill(const QString& text, QWidget* parent) : Text(text, T::mono(10, QFont::Medium), T::ink3, parent) {
        setContentsMargins(5, 1, 5, 1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter p(this);
            paintSurface(p, QRectF(rect()), Surface{nullptr, 0, &T::line2, 1, 4});
        }
        Text::paintEvent(event);
    }
};

// A one-line text that ends in "…" when it does not fit its width.
class ElidedText : public Text {
public:
    using Text::Text;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(font());
        p.setPen(color().current());
        const QRect r = contentsRect();
        p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, fontMetrics().elidedText(text(), Qt::ElideRight, r.width()));
    }
};

const Profile* findProfile(const VPNModel& m, const QString& id) {
    for (const Profile& p : m.profiles())
        if (p.id == id)
            return &p;
    return nullptr;
}

} // namespace

ConnRowGeometry connRowGeometry(const QSizeF& size) {
    ConnRowGeometry g;
    g.background = QRectF(QPointF(0, 0), size);
    g.accentBar = QRectF(0, 7, 2.5, std::max<qreal>(0, size.height() - 14));
    g.dot = QRectF(kRowPadLeft, (size.height() - kDot) / 2, kDot, kDot);
    return g;
}

const DynamicColor& connRowDotColor(const QString& status) {
    if (status == kConnected)
        return T::ok;
    if (status == kConnecting)
        return T::warn;
    return T::ink4;
}

QString connRowWord(const QString& status) {
    if (status == kConnected)
        return QStringLiteral("live");
    if (status == kConnecting)
        return QStringLiteral("…");
    return QStringLiteral("off");
}

AddProfileButtons addProfileButtons(VPNModel& m, ButtonStyle newStyle, bool wide, const QString& prefix,
                                    QWidget* parent) {
    AddProfileButtons buttons{
        new StyledButton(newStyle, QString(), QStringLiteral("plus"), wide, parent),
        new StyledButton(ButtonStyle::quiet, QString(), QStringLiteral("square.and.arrow.down"), wide, parent)};
    buttons.newProfile->setObjectName(prefix + QStringLiteral(".newProfile"));
    buttons.import->setObjectName(prefix + QStringLiteral(".import"));
    QObject::connect(buttons.newProfile, &QAbstractButton::clicked, &m, [&m] { m.newProfile(); });
    QObject::connect(buttons.import, &QAbstractButton::clicked, &m, [&m] { m.importFile(); });
    buttons.retranslate();
    return buttons;
}

void AddProfileButtons::retranslate() const {
    newProfile->setText(app::tr(QStringLiteral("Profile")));
    import->setText(app::tr(QStringLiteral("Import")));
}

// ---- ConnRow

ConnRow::ConnRow(VPNModel& m, const Profile& p, QWidget* parent) : Hovering(parent), m_(m), id_(p.id) {
    setObjectName(QStringLiteral("row.") + p.id);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kRowPadLeft + static_cast<int>(kDot) + 9, 0, kRowPadRight, 0);
    row->setSpacing(8);
    name_ = new ElidedText(QString(), T::disp(13.5, QFont::Medium), T::ink, this);
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(name_, 1);
    word_ = new Text(QString(), T::mono(10), T::ink3, this);
    row->addWidget(word_);
    refresh();
}

bool ConnRow::isSelected() const { return m_.activeId() == id_; }

void ConnRow::refresh() {
    const Profile* p = findProfile(m_, id_);
    const QString name = p ? p->name : QString();
    name_->setText(name);
    const QString status = m_.status(id_);
    word_->setText(connRowWord(status));
    setToolTip(app::tr(QStringLiteral("Double-click to connect or disconnect")));
    // The row's name and state for screen readers: the profile and its
    // status in words.
    if (accessibleName() != name)
        setAccessibleName(name);
    if (const QString words = m_.statusTextOf(id_); accessibleDescription() != words)
        setAccessibleDescription(words);
    // Repainted for what it draws itself: the dot and the selection.
    if (status != paintedStatus_ || isSelected() != paintedSelected_) {
        paintedStatus_ = status;
        paintedSelected_ = isSelected();
        update();
    }
}

QSize ConnRow::sizeHint() const { return {Sidebar::kWidth - 24, kRowHeight}; }

void ConnRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ConnRowGeometry g = connRowGeometry(QSizeF(size()));
    if (isSelected()) {
        paintSurface(p, g.background, Surface{&T::raised, 1, &T::line, 1, 6});
        p.setPen(Qt::NoPen);
        p.setBrush(T::accent.current());
        p.drawRoundedRect(g.accentBar, 2, 2);
    } else if (hovering()) {
        paintSurface(p, g.background, Surface{&T::raised, 0.55, nullptr, 0, 6});
    }
    p.setPen(Qt::NoPen);
    p.setBrush(connRowDotColor(m_.status(id_)).current());
    p.drawEllipse(g.dot);
    if (hasFocus())
        paintFocusRing(p, g.background, 6);
}

void ConnRow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Down: {
        // The neighbouring row is selected and takes the focus.
        const QList<ConnRow*> rows = parentWidget()->findChildren<ConnRow*>(Qt::FindDirectChildrenOnly);
        QList<ConnRow*> shown;
        for (ConnRow* r : rows)
            if (!r->isHidden())
                shown.push_back(r);
        std::sort(shown.begin(), shown.end(), [](ConnRow* a, ConnRow* b) { return a->y() < b->y(); });
        const qsizetype at = shown.indexOf(this) + (event->key() == Qt::Key_Up ? -1 : 1);
        if (at >= 0 && at < shown.size()) {
            ConnRow* next = shown[at];
            next->select();
            next->setFocus(Qt::OtherFocusReason);
        }
        break;
    }
    case Qt::Key_Space:
        select();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // As a double click.
        toggleTunnel();
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    event->accept();
}

void ConnRow::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void ConnRow::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

void ConnRow::toggleTunnel() {
    select();
    if (m_.activeStoppable())
        m_.disconnect();
    else
        m_.connect();
}

void ConnRow::select() {
    if (!isSelected())
        m_.selectProfile(id_);
}

void ConnRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    select();
}

void ConnRow::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseDoubleClickEvent(event);
    toggleTunnel();
}

// ---- Sidebar

Sidebar::Sidebar(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 16, 12, 14);
    column->setSpacing(10);

    brand_ = new QHBoxLayout;
    brand_->setSpacing(8);
    auto* mark = new GMark(26, this);
    mark->setFixedSize(mark->sizeHint());
    brand_->addWidget(mark);
    auto* name = new Text(QStringLiteral("SSTP Tavro"), T::disp(16.5, QFont::DemiBold), T::ink, this);
    name->setTracking(-0.3);
    brand_->addWidget(name);
    brand_->addWidget(new VersionPill(appVersion(), this));
    brand_->addStretch(1);
    column->addLayout(brand_);
    column->addSpacing(8);

    connections_ = new SectionLabel(QString(), this);
    column->addWidget(connections_);

    listContent_ = new QWidget(this);
    listContent_->setObjectName(QStringLiteral("profileRows"));
    rowsLayout_ = new QVBoxLayout(listContent_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(2);
    rowsLayout_->setAlignment(Qt::AlignTop);
    list_ = verticalScroll(listContent_, this);
    list_->setObjectName(QStringLiteral("profileList"));
    list_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    listContent_->installEventFilter(this);
    column->addWidget(list_, 1);

    adders_ = addProfileButtons(m, ButtonStyle::quiet, true, QStringLiteral("sidebar"), this);
    auto* adders = new QHBoxLayout;
    adders->setSpacing(8);
    adders->addWidget(adders_.newProfile);
    adders->addWidget(adders_.import);
    column->addLayout(adders);
    column->addStretch(1);

    system_ = new SectionLabel(QString(), this);
    column->addWidget(system_);
    const auto controlRow = [this, column](Text*& label, QWidget* control) {
        auto* row = new QHBoxLayout;
        label = new Text(QString(), T::mono(11.5), T::ink3, this);
        row->addWidget(label);
        row->addStretch(1);
        row->addWidget(control);
        column->addLayout(row);
    };
    langPicker_ = new LangPicker([&m] { return m.lang(); }, [&m](Lang lang) { m.setLang(lang); }, this);
    controlRow(langLabel_, langPicker_);
    themeToggle_ = new ThemeToggle([&m] { return m.theme(); }, [&m](Theme theme) { m.setTheme(theme); }, this);
    controlRow(themeLabel_, themeToggle_);

    QObject::connect(&m, &VPNModel::profilesChanged, this, &Sidebar::rebuildRows);
    QObject::connect(&m, &VPNModel::activeIdChanged, this, &Sidebar::refreshRows);
    QObject::connect(&m, &VPNModel::profStatusChanged, this, &Sidebar::refreshRows);
    QObject::connect(&m, &VPNModel::langChanged, this, &Sidebar::retranslate);
    QObject::connect(&m, &VPNModel::themeChanged, themeToggle_, &ThemeToggle::refresh);
    if (ThemeController* themes = ThemeController::instance())
        QObject::connect(themes, &ThemeController::appearanceChanged, this, [this] { update(); });

    rebuildRows();
    retranslate();
}

void Sidebar::setMenuButton(QWidget* button) {
    if (!button)
        return;
    button->setParent(this);
    brand_->addWidget(button, 0, Qt::AlignVCenter);
}

ConnRow* Sidebar::row(const QString& id) const {
    for (ConnRow* r : rows())
        if (r->profileId() == id)
            return r;
    return nullptr;
}

QList<ConnRow*> Sidebar::rows() const {
    QList<ConnRow*> out;
    for (int i = 0; i < rowsLayout_->count(); ++i)
        if (auto* r = qobject_cast<ConnRow*>(rowsLayout_->itemAt(i)->widget()))
            out.push_back(r);
    return out;
}

void Sidebar::rebuildRows() {
    // An edit of a profile keeps the list's ids: the rows only show it.
    const QList<ConnRow*> current = rows();
    if (current.size() == m_.profiles().size() &&
        std::equal(current.begin(), current.end(), m_.profiles().begin(),
                   [](const ConnRow* r, const Profile& p) { return r->profileId() == p.id; })) {
        refreshRows();
        return;
    }
    // A row may be handling the event that changed the list, so the old
    // rows go on a later turn.
    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const Profile& p : m_.profiles()) {
        auto* row = new ConnRow(m_, p, listContent_);
        rowsLayout_->addWidget(row);
        // Shown now rather than on a later turn, so the list is measured
        // with its rows.
        row->show();
    }
    measureList();
}

void Sidebar::refreshRows() {
    for (ConnRow* r : rows())
        r->refresh();
}

void Sidebar::retranslate() {
    connections_->setLabel(app::tr(QStringLiteral("Connections")));
    listContent_->setAccessibleName(app::tr(QStringLiteral("Connections")));
    themeToggle_->setAccessibleName(app::tr(QStringLiteral("Theme")));
    system_->setLabel(app::tr(QStringLiteral("System")));
    adders_.retranslate();
    langLabel_->setText(app::tr(QStringLiteral("Language")));
    themeLabel_->setText(app::tr(QStringLiteral("Theme")));
    langPicker_->refresh();
    themeToggle_->refresh();
    refreshRows();
}

void Sidebar::measureList() {
    const int height = rowsLayout_->sizeHint().height();
    if (height == listH_)
        return;
    listH_ = height;
    list_->setMaximumHeight(listH_ > 0 ? listH_ : QWIDGETSIZE_MAX);
}

bool Sidebar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == listContent_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        measureList();
    return QWidget::eventFilter(watched, event);
}

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), T::bg.current());
}

} // namespace tavro::app

#include "App/Views/MainWindow.h"

#include "App/Strings.h"
#include "App/Theme.h"
#include "App/VPNModel.h"
#include "App/Views/Accessibility.h"
#include "App/Views/Banners.h"
#include "App/Views/Controls.h"
#include "App/Views/EmptyPanel.h"
#include "App/Views/ImportSheet.h"
#include "App/Views/Panel.h"
#include "App/Views/PanelFormat.h"
#include "App/Views/Sidebar.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QTranslator>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QWidget>

namespace tavro::app {
namespace {

constexpr int kIdealWidth = 980;
constexpr int kMinimumWidth = 900;
constexpr int kHeight = 590;

// Toast shows the model's toast text, light on dark in the light theme and
// dark on light in the dark one. It takes no input.
class Toast : public QWidget {
public:
    explicit Toast(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("toast"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
    }

    void setText(const QString& text) {
        text_ = text;
        setVisible(!text.isEmpty());
        place();
        update();
    }
    const QString& text() const { return text_; }

    void place() {
        if (QWidget* area = parentWidget())
            setGeometry(toastGeometry(area->size(), QFontMetrics(T::mono(12)).size(Qt::TextSingleLine, text_)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(T::ink.current());
        p.drawRoundedRect(QRectF(rect()), 6, 6);
        p.setFont(T::mono(12));
        p.setPen(T::window.current());
        p.drawText(rect(), Qt::AlignCenter, text_);
    }

private:
    QString text_;
};

// The hairline along the sidebar's trailing edge, over the sidebar.
class Separator : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), T::line.current()); }
};

// The window's root view: the sidebar and the panel area in a row, then
// the overlays in their order: banners, cover, toast.
class ContentView : public QWidget {
public:
    ContentView(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
        setObjectName(QStringLiteral("content"));
        sidebar_ = new Sidebar(m, this);
        panels_ = new QStackedWidget(this);
        empty_ = new EmptyPanel(m, panels_);
        panel_ = new Panel(m, panels_);
        panels_->addWidget(empty_);
        panels_->addWidget(panel_);
        extBanner_ = new ExtBanner(m, this);
        updateBanner_ = new UpdateBanner(m.updater(), this);
        // The banners take their room above the sidebar and the panel, so
        // they never hide the panel's header or the menu button.
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        column->addWidget(extBanner_);
        column->addWidget(updateBanner_);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(sidebar_);
        row->addWidget(panels_, 1);
        column->addLayout(row, 1);
        separator_ = new Separator(this);
        sidebar_->installEventFilter(this);

        cover_ = new RequiredUpdateCover(m.updater(), this);
        toast_ = new Toast(this);

        connect(&m, &VPNModel::profilesChanged, this, &ContentView::choosePanel);
        connect(&m, &VPNModel::toastChanged, this, [this] { toast_->setText(m_.toast()); });
        // The updater's views hear of the language from here only.
        connect(&m, &VPNModel::langChanged, updateBanner_, &UpdateBanner::refresh);
        connect(&m, &VPNModel::langChanged, cover_, &RequiredUpdateCover::refresh);
        if (ThemeController* theme = ThemeController::instance())
            connect(theme, &ThemeController::appearanceChanged, this, qOverload<>(&QWidget::update));
        choosePanel();
        toast_->setText(m.toast());
        placeOverlays();
    }

protected:
    void paintEvent(QPaintEvent* event) override { QPainter(this).fillRect(event->rect(), T::window.current()); }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        placeOverlays();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
            QMetaObject::invokeMethod(this, &ContentView::placeOverlays, Qt::QueuedConnection);
        return QWidget::eventFilter(watched, event);
    }

private:
    void choosePanel() { panels_->setCurrentWidget(m_.profiles().isEmpty() ? static_cast<QWidget*>(empty_) : panel_); }

    void placeOverlays() {
        const QRect side = sidebar_->geometry();
        separator_->setGeometry(side.right(), side.top(), 1, side.height());
        separator_->raise();
        cover_->setGeometry(rect());
        cover_->raise();
        toast_->place();
        toast_->raise();
    }

    VPNModel& m_;
    Sidebar* sidebar_;
    QStackedWidget* panels_;
    EmptyPanel* empty_;
    Panel* panel_;
    Separator* separator_;
    ExtBanner* extBanner_;
    UpdateBanner* updateBanner_;
    RequiredUpdateCover* cover_;
    Toast* toast_;
};

// The button in the sidebar's brand row that opens the application menu.
class MenuButton : public Hovering<QAbstractButton> {
public:
    explicit MenuButton(QWidget* parent) : Hovering(parent) {
        setObjectName(QStringLiteral("appMenuButton"));
        setCursor(Qt::PointingHandCursor);
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isDown() || hovering())
            paintSurface(p, QRectF(rect()), Surface{&T::raised, 1, nullptr, 1, 4});
        p.setPen(Qt::NoPen);
        p.setBrush((isDown() ? T::ink : T::ink3).current());
        // Three dots across the middle.
        for (int i = -1; i <= 1; ++i)
            p.drawEllipse(QPointF(width() / 2.0 + i * 5.0, height() / 2.0), 1.5, 1.5);
        if (hasFocus())
            paintFocusRing(p, QRectF(rect()), 4);
    }
};

} // namespace

QRect toastGeometry(const QSize& area, const QSize& textSize) {
    const int w = textSize.width() + 2 * 14;
    const int h = textSize.height() + 2 * 9;
    return {(area.width() - w) / 2, area.height() - 16 - h, w, h};
}

MainWindow::MainWindow(VPNModel& m, QWidget* parent)
    : QMainWindow(parent), m_(m), appMenu_(new QMenu(this)), importDialog_(new QDialog(this)) {
    installAccessibility();
    // Shown untranslated in both languages.
    setWindowTitle(QStringLiteral("SSTP Tavro"));
    auto* content = new ContentView(m, this);
    setCentralWidget(content);
    setMinimumWidth(kMinimumWidth);
    setFixedHeight(kHeight);
    resize(kIdealWidth, kHeight);

    QAction* about = appMenu_->addAction(QString());
    about->setObjectName(QStringLiteral("about"));
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
    QAction* check = appMenu_->addAction(QString());
    check->setObjectName(QStringLiteral("checkForUpdates"));
    connect(check, &QAction::triggered, this, [this] { m_.updater().check(true); });
    auto* menuButton = new MenuButton(this);
    connect(menuButton, &QAbstractButton::clicked, this,
            [this, menuButton] { appMenu_->popup(menuButton->mapToGlobal(QPoint(0, menuButton->height()))); });
    content->findChild<Sidebar*>()->setMenuButton(menuButton);
    // Desktops with a global menu show it there; elsewhere the bar would
    // take room from the window's fixed height, so it is hidden in showEvent.
    menuBar()->addMenu(appMenu_);

    // The import sheet: modal over the window while showImport holds.
    importDialog_->setObjectName(QStringLiteral("importDialog"));
    // Frameless: the sheet has its own header and close button, and the
    // desktop's title bar would give it a second of each.
    importDialog_->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    importDialog_->setWindowModality(Qt::WindowModal);
    auto* sheetLayout = new QVBoxLayout(importDialog_);
    sheetLayout->setContentsMargins(0, 0, 0, 0);
    importSheet_ = new ImportSheet(m, importDialog_);
    sheetLayout->addWidget(importSheet_);
    // Closed by the desktop (Escape, the close button): the same as Cancel.
    connect(importDialog_, &QDialog::finished, this, [this] {
        if (m_.showImport())
            m_.setShowImport(false);
    });
    connect(&m, &VPNModel::showImportChanged, this, &MainWindow::followShowImport);
    connect(&m, &VPNModel::langChanged, this, &MainWindow::retranslate);
    retranslate();
    followShowImport();
}

MainWindow::~MainWindow() = default;

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (!menuBar()->isNativeMenuBar() || menuBar()->height() > 0)
        menuBar()->hide();
    if (!focusedOnce_) {
        focusedOnce_ = true;
        // The keyboard starts on the profile list (the selected row), or
        // on the empty panel's first button while there are no profiles.
        QMetaObject::invokeMethod(
            this,
            [this] {
                const QList<QWidget*> order = focusOrder();
                for (QWidget* w : order)
                    if (qobject_cast<ConnRow*>(w) != nullptr || w->objectName() == QLatin1String("empty.newProfile")) {
                        w->setFocus(Qt::OtherFocusReason);
                        return;
                    }
            },
            Qt::QueuedConnection);
    }
}

namespace {

// Tab stops of `root` in the window, in the order of `region`'s reading:
// a row above another comes first, and within a row (the two overlap by
// at least half the lower one's height) left before right.
void appendInReadingOrder(QList<QWidget*>& order, const QList<QWidget*>& stops, const QWidget& window) {
    QList<QWidget*> sorted;
    const auto placed = [&window](QWidget* w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };
    const auto before = [&](QWidget* a, QWidget* b) {
        const QRect ra = placed(a);
        const QRect rb = placed(b);
        const int overlap = std::min(ra.bottom(), rb.bottom()) - std::max(ra.top(), rb.top());
        if (overlap * 2 >= std::min(ra.height(), rb.height()))
            return ra.left() < rb.left();
        return ra.center().y() < rb.center().y();
    };
    // An insertion sort: the order above is not a strict weak order for
    // every layout, and the lists are short.
    for (QWidget* w : stops) {
        qsizetype at = sorted.size();
        while (at > 0 && before(w, sorted[at - 1]))
            --at;
        sorted.insert(at, w);
    }
    order.append(sorted);
}

bool tabStop(const QWidget& w) {
    if (!w.isVisible() || !w.isEnabled() || (w.focusPolicy() & Qt::TabFocus) == 0)
        return false;
    // Scroll areas are no stop of their own; text views are.
    if (const auto* area = qobject_cast<const QAbstractScrollArea*>(&w))
        return area->inherits("QPlainTextEdit") || area->inherits("QTextEdit");
    return true;
}

} // namespace

QList<QWidget*> MainWindow::focusOrder() const {
    QList<QWidget*> order;
    auto* menuButton = findChild<QWidget*>(QStringLiteral("appMenuButton"));
    if (menuButton != nullptr && tabStop(*menuButton))
        order.append(menuButton);
    QList<QWidget*> banners;
    QList<QWidget*> sidebar;
    QList<QWidget*> rest;
    auto* side = findChild<Sidebar*>();
    // One stop for the profile list: the selected row, else the first.
    ConnRow* rowStop = side != nullptr ? side->row(m_.activeId()) : nullptr;
    if (rowStop == nullptr && side != nullptr && !side->rows().isEmpty())
        rowStop = side->rows().first();
    for (QWidget* w : centralWidget()->findChildren<QWidget*>()) {
        if (w == menuButton || !tabStop(*w))
            continue;
        if (qobject_cast<ConnRow*>(w) != nullptr && w != rowStop)
            continue;
        QWidget* banner = nullptr;
        for (QWidget* up = w->parentWidget(); up != nullptr && banner == nullptr; up = up->parentWidget())
            if (qobject_cast<ExtBanner*>(up) != nullptr || qobject_cast<UpdateBanner*>(up) != nullptr)
                banner = up;
        if (banner != nullptr)
            banners.append(w);
        else if (side != nullptr && side->isAncestorOf(w))
            sidebar.append(w);
        else
            rest.append(w);
    }
    appendInReadingOrder(order, banners, *this);
    appendInReadingOrder(order, sidebar, *this);
    appendInReadingOrder(order, rest, *this);
    return order;
}

bool MainWindow::focusNextPrevChild(bool next) {
    const QList<QWidget*> order = focusOrder();
    if (order.isEmpty())
        return QMainWindow::focusNextPrevChild(next);
    QWidget* focus = focusWidget();
    qsizetype at = order.indexOf(focus);
    // Inside the profile list any row stands for the list's stop.
    if (at < 0 && qobject_cast<ConnRow*>(focus) != nullptr)
        for (qsizetype i = 0; i < order.size() && at < 0; ++i)
            if (qobject_cast<ConnRow*>(order[i]) != nullptr)
                at = i;
    const qsizetype n = order.size();
    const qsizetype to = at < 0 ? (next ? 0 : n - 1) : (at + (next ? 1 : n - 1)) % n;
    order[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

void MainWindow::followQtLanguage() {
    // Qt's own dialogs (the file chooser) speak the interface language too:
    // Qt's Russian texts while it is Russian, its English ones otherwise.
    if (uiLang() == Lang::ru) {
        if (!qtTranslator_) {
            qtTranslator_ = new QTranslator(this);
            if (!qtTranslator_->load(QStringLiteral("qtbase_ru"),
                                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
                delete qtTranslator_;
                qtTranslator_ = nullptr;
                return;
            }
            QCoreApplication::installTranslator(qtTranslator_);
        }
    } else if (qtTranslator_) {
        QCoreApplication::removeTranslator(qtTranslator_);
        delete qtTranslator_;
        qtTranslator_ = nullptr;
    }
}

void MainWindow::retranslate() {
    followQtLanguage();
    const QList<QAction*> actions = appMenu_->actions();
    actions[0]->setText(tavro::app::tr("About SSTP Tavro"));
    actions[1]->setText(tavro::app::tr("Check for Updates..."));
    appMenu_->setTitle(QStringLiteral("SSTP Tavro"));
    if (auto* button = findChild<QAbstractButton*>(QStringLiteral("appMenuButton"))) {
        button->setToolTip(tavro::app::tr("Application menu"));
        button->setAccessibleName(button->toolTip());
    }
    importDialog_->setWindowTitle(tavro::app::tr("Review profile"));
}

void MainWindow::showAbout() {
    QMessageBox::about(this, tavro::app::tr("About SSTP Tavro"),
                       QStringLiteral("<b>SSTP Tavro</b> %1").arg(appVersion().toHtmlEscaped()));
}

void MainWindow::followShowImport() {
    if (m_.showImport() == importDialog_->isVisible())
        return;
    if (!m_.showImport()) {
        importDialog_->hide();
        return;
    }
    importDialog_->open();
    importSheet_->present();
    // Sized for what the sheet shows now, measured once it is shown (a
    // hidden sheet's layout still counts rows it will not show) and before
    // it is first painted.
    QLayout* layout = importDialog_->layout();
    layout->invalidate();
    layout->activate();
    const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(ImportSheet::kWidth)
                                                   : layout->totalSizeHint().height();
    importDialog_->setFixedSize(ImportSheet::kWidth, height);
    // Sheet-like: centred under the window's top edge.
    const QRect frame = geometry();
    importDialog_->move(frame.x() + (frame.width() - importDialog_->width()) / 2, frame.y() + 24);
}

namespace {

bool transient(const QWidget& w) {
    switch (w.windowType()) {
    case Qt::Popup:
    case Qt::ToolTip:
    case Qt::SplashScreen:
    case Qt::Desktop:
        return true;
    default:
        return false;
    }
}

} // namespace

void bringMainToFront(const QString& activationToken) {
    // Qt's Wayland platform uses (and then forgets) this token at the next
    // activation request.
    if (!activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toLatin1());
    QWidget* main = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        const bool isMain = qobject_cast<MainWindow*>(w) != nullptr;
        if (transient(*w) || (!isMain && !w->isVisible() && !w->isMinimized()))
            continue;
        w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
        w->show();
        w->raise();
        if (isMain)
            main = w;
    }
    if (main != nullptr)
        main->activateWindow();
}

} // namespace tavro::app

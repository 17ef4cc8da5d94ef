#include "App/Views/ImportSheet.h"

#include "App/Certificates.h"
#include "App/Strings.h"
#include "App/Theme.h"
#include "App/VPNModel.h"
#include "App/Views/Controls.h"
#include "App/Views/Settings.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPaintEvent>
#include <QPainter>

namespace tavro::app {
namespace {

constexpr int kPadSide = 20;

// A text field of the pending import, read and written through the model.
TextBinding importField(VPNModel& m, const QString& (VPNModel::*get)() const, void (VPNModel::*set)(QString)) {
    return {[&m, get] { return (m.*get)(); }, [&m, set](const QString& text) { (m.*set)(text); }};
}

QWidget* hairline(QWidget* parent) {
    auto* line = new Card(Surface{&T::line, 1, nullptr, 1, 0}, parent);
    line->setFixedHeight(1);
    return line;
}

QWidget* badge(const QString& text, QWidget* parent) {
    auto* card = new Card(Surface{&T::accentFill, 1, nullptr, 1, 4}, parent);
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(7, 2, 7, 2);
    layout->addWidget(new Text(text, T::mono(10, QFont::DemiBold), T::onAccent, card));
    return card;
}

} // namespace

ImportSheet::ImportSheet(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("importSheet"));
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    build();
    for (auto changed : {&VPNModel::impNameChanged, &VPNModel::impServerChanged, &VPNModel::impPortChanged,
                         &VPNModel::impRoutesChanged, &VPNModel::impDomainChanged, &VPNModel::impUserChanged,
                         &VPNModel::impPassChanged, &VPNModel::impCAChanged, &VPNModel::impFileChanged})
        connect(&m_, changed, this, &ImportSheet::refresh);
    connect(&m_, &VPNModel::langChanged, this, &ImportSheet::build);
    if (ThemeController* theme = ThemeController::instance())
        connect(theme, &ThemeController::appearanceChanged, this, qOverload<>(&QWidget::update));
}

void ImportSheet::build() {
    delete content_;
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(kPadSide, 14, 14, 12);
    header->addWidget(new Text(app::tr(QStringLiteral("Review profile")), T::disp(15, QFont::DemiBold), T::ink, content_));
    header->addStretch(1);
    auto* close = new IconBtn(QStringLiteral("xmark"), content_);
    close->setObjectName(QStringLiteral("import.close"));
    close->setToolTip(app::tr(QStringLiteral("Close")));
    connect(close, &QAbstractButton::clicked, this, [this] { m_.setShowImport(false); });
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(hairline(content_));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(kPadSide, 16, kPadSide, 20);
    body->setSpacing(10);
    auto* detected = new QHBoxLayout;
    detected->setSpacing(8);
    QWidget* detectedBadge = badge(app::tr(QStringLiteral("DETECTED")), content_);
    detectedBadge->setObjectName(QStringLiteral("import.badge"));
    detectedBadge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    detected->addWidget(detectedBadge, 0, Qt::AlignVCenter);
    file_ = new Text({}, T::mono(11), T::ink3, content_);
    file_->setObjectName(QStringLiteral("import.file"));
    // A long file name is cut, never widening the sheet.
    file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detected->addWidget(file_, 1);
    body->addLayout(detected);
    body->addSpacing(4);

    name_ = new FieldRow(app::tr(QStringLiteral("Name")), importField(m_, &VPNModel::impName, &VPNModel::setImpName),
                         false, app::tr(QStringLiteral("e.g. Office")), defaultLabelWidth(), content_);
    serverPort_ = new ServerPortRow(importField(m_, &VPNModel::impServer, &VPNModel::setImpServer),
                                    importField(m_, &VPNModel::impPort, &VPNModel::setImpPort), defaultLabelWidth(),
                                    content_);
    routes_ = new FieldRow(app::tr(QStringLiteral("Routes")),
                           importField(m_, &VPNModel::impRoutes, &VPNModel::setImpRoutes), false,
                           app::tr(QStringLiteral("empty = all traffic")), defaultLabelWidth(), content_);
    login_ = new FieldRow(app::tr(QStringLiteral("Login")),
                          {[this] { return m_.impLogin(); }, [this](const QString& text) { m_.setImpLogin(text); }},
                          false, QStringLiteral("domain\\username"), defaultLabelWidth(), content_);
    password_ = new FieldRow(app::tr(QStringLiteral("Password")),
                             importField(m_, &VPNModel::impPass, &VPNModel::setImpPass), true,
                             app::tr(QStringLiteral("password")), defaultLabelWidth(), content_);
    // Everything else the profile takes from the file, shown and editable.
    dns_ = new FieldRow(app::tr(QStringLiteral("DNS domains")),
                        importField(m_, &VPNModel::impDns, &VPNModel::setImpDns), false,
                        QString::fromLatin1(kExampleDnsDomains), defaultLabelWidth(), content_);
    holdtime_ = new FieldRow(app::tr(QStringLiteral("Retry pause, s")),
                             importField(m_, &VPNModel::impHoldtime, &VPNModel::setImpHoldtime), false,
                             QStringLiteral("35"), defaultLabelWidth(), content_);
    // Fixed, like "DNS": a technical name.
    mtu_ = new FieldRow(QStringLiteral("MTU"), importField(m_, &VPNModel::impMtu, &VPNModel::setImpMtu), false,
                        QStringLiteral("1400"), defaultLabelWidth(), content_);
    name_->input()->setObjectName(QStringLiteral("import.name"));
    serverPort_->server()->setObjectName(QStringLiteral("import.server"));
    serverPort_->port()->setObjectName(QStringLiteral("import.port"));
    routes_->input()->setObjectName(QStringLiteral("import.routes"));
    login_->input()->setObjectName(QStringLiteral("import.login"));
    password_->input()->setObjectName(QStringLiteral("import.password"));
    dns_->input()->setObjectName(QStringLiteral("import.dnsDomains"));
    holdtime_->input()->setObjectName(QStringLiteral("import.holdtime"));
    mtu_->input()->setObjectName(QStringLiteral("import.mtu"));
    for (QWidget* row : {static_cast<QWidget*>(name_), static_cast<QWidget*>(serverPort_),
                         static_cast<QWidget*>(routes_), static_cast<QWidget*>(login_),
                         static_cast<QWidget*>(password_), static_cast<QWidget*>(dns_),
                         static_cast<QWidget*>(holdtime_), static_cast<QWidget*>(mtu_)})
        body->addWidget(row);

    proxy_ = new ProxyRows(
        {importField(m_, &VPNModel::impProxyHost, &VPNModel::setImpProxyHost),
         importField(m_, &VPNModel::impProxyPort, &VPNModel::setImpProxyPort),
         importField(m_, &VPNModel::impProxyUser, &VPNModel::setImpProxyUser),
         importField(m_, &VPNModel::impProxyPass, &VPNModel::setImpProxyPass), [this] { return m_.impProfile(); }},
        defaultLabelWidth(), QStringLiteral("import."), content_);
    body->addWidget(proxy_);

    ca_ = new Text({}, T::mono(11), T::ink3, content_);
    ca_->setObjectName(QStringLiteral("import.ca"));
    ca_->setWordWrap(true);
    body->addWidget(ca_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    proxyButton_ = new StyledButton(ButtonStyle::quiet, app::tr(QStringLiteral("HTTP proxy")), {}, false, content_);
    proxyButton_->setObjectName(QStringLiteral("import.proxy"));
    proxyButton_->setCheckable(true);
    connect(proxyButton_, &QAbstractButton::clicked, this, [this](bool on) {
        proxy_->setOpen(on);
        proxyButton_->setChecked(proxy_->isVisibleTo(content_));
        if (proxy_->isVisibleTo(content_))
            proxy_->host()->setFocus(Qt::OtherFocusReason);
    });
    buttons->addWidget(proxyButton_);
    buttons->addStretch(1);
    auto* cancel = new StyledButton(ButtonStyle::quiet, app::tr(QStringLiteral("Cancel")), {}, false, content_);
    cancel->setObjectName(QStringLiteral("import.cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_.setShowImport(false); });
    auto* create =
        new StyledButton(ButtonStyle::accent, app::tr(QStringLiteral("Create profile")), {}, false, content_);
    create->setObjectName(QStringLiteral("import.create"));
    connect(create, &QAbstractButton::clicked, this, [this] { m_.confirmImport(); });
    buttons->addWidget(cancel);
    buttons->addWidget(create);
    body->addSpacing(6);
    body->addLayout(buttons);
    column->addLayout(body);

    layout()->addWidget(content_);
    // A rebuilt content shows at once, not on the layout's later turn.
    content_->show();
    refresh();
}

void ImportSheet::refresh() {
    file_->setText(m_.impFile());
    file_->setToolTip(m_.impFile());
    name_->refresh();
    serverPort_->refresh();
    routes_->refresh();
    login_->refresh();
    password_->refresh();
    dns_->refresh();
    holdtime_->refresh();
    mtu_->refresh();
    proxy_->refresh();
    proxyButton_->setChecked(proxy_->isVisibleTo(content_));
    const QList<QByteArray> certs = certsDER(m_.impCA().toUtf8());
    if (!certs.isEmpty())
        ca_->setText(app::tr(QStringLiteral("Server certificate: only CA %@"), certSummary(certs.first())));
    ca_->setVisible(!certs.isEmpty());
}

QList<InputBox*> ImportSheet::inputs() const {
    return {name_->input(),  serverPort_->server(), serverPort_->port(), routes_->input(), login_->input(),
            password_->input(), dns_->input(), holdtime_->input(), mtu_->input()};
}

void ImportSheet::present() {
    proxy_->setOpen(false);
    refresh();
    // Long values show their beginning; the keyboard starts on the first
    // field still to fill (the name when all are filled).
    InputBox* first = nullptr;
    for (InputBox* box : inputs()) {
        box->setCursorPosition(0);
        box->deselect();
        if (first == nullptr && box->text().isEmpty() && box != serverPort_->port() && box != routes_->input() &&
            box != dns_->input() && box != holdtime_->input() && box != mtu_->input())
            first = box;
    }
    (first != nullptr ? first : name_->input())->setFocus(Qt::OtherFocusReason);
}

void ImportSheet::keyPressEvent(QKeyEvent* event) {
    // Enter anywhere in the sheet creates the profile, as its accent
    // button; the text boxes pass it on.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        m_.confirmImport();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ImportSheet::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.fillRect(event->rect(), T::bg.current());
    // Its own edge, as a frameless window.
    paintSurface(painter, QRectF(rect()), Surface{nullptr, 0, &T::line2, 1, 0});
}

} // namespace tavro::app

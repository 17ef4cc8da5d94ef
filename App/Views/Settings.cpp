#include "App/Views/Settings.h"

#include "App/Certificates.h"
#include "App/VPNModel.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <optional>
#include <tuple>

namespace tavro::app {
namespace {

// A binding to one text field of the selected profile.
TextBinding fieldBinding(VPNModel& m, QString Profile::*member) {
    return {[&m, member] { return m.field(member); }, [&m, member](const QString& v) { m.setField(member, v); }};
}

QString firstCaSummary(const Profile& profile) {
    const QList<QByteArray> certs = profile.caCertList();
    return certs.isEmpty() ? QString() : certSummary(certs.first());
}

} // namespace

QString certCaption(int mode, const QString& caSummary) {
    switch (mode) {
    case 1:
        return app::tr(QStringLiteral("only CA %@"), caSummary.isEmpty() ? QStringLiteral("?") : caSummary);
    case 2:
        return app::tr(QStringLiteral("not checked, for self-signed servers"));
    default:
        return app::tr(QStringLiteral("checked against the system's trusted roots"));
    }
}

// ---- certificate row

CertRow::CertRow(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    setObjectName(QStringLiteral("certRow"));
    auto* title = new Text(app::tr(QStringLiteral("Server certificate")), T::disp(13), T::ink, this);
    caption_ = new Caption(T::mono(10.5), T::ink3, this);
    caption_->setObjectName(QStringLiteral("certCaption"));
    auto* texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addWidget(title);
    texts->addWidget(caption_);

    segments_ = new Segments(
        {{app::tr(QStringLiteral("System")), {}, {}},
         {app::tr(QStringLiteral("Profile CA")), {},
          app::tr(QStringLiteral("Load the company CA certificate; click again to replace it"))},
         {app::tr(QStringLiteral("Off")), {}, {}}},
        Segments::Look{QSizeF(0, 20), 8, 4, 4, T::mono(10.5, QFont::Medium), 0}, this);
    segments_->setObjectName(QStringLiteral("certSegments"));
    segments_->setAccessibleName(app::tr(QStringLiteral("Server certificate")));
    // Every click asks the model, the current segment's too: a second click
    // on Profile CA replaces the loaded CA.
    connect(segments_, &Segments::picked, this, [this](int index) { m_.setCertMode(index); });

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    row->addLayout(texts, 1);
    row->addWidget(segments_, 0, Qt::AlignVCenter);

    for (auto changed : {&VPNModel::profilesChanged, &VPNModel::activeIdChanged})
        connect(&m_, changed, this, &CertRow::refresh);
    refresh();
}

void CertRow::refresh() {
    const int mode = m_.certMode();
    segments_->setCurrent(mode);
    caption_->setFullText(certCaption(mode, mode == 1 ? firstCaSummary(m_.active()) : QString()));
}

// ---- proxy rows

ProxyRows::Source ProxyRows::activeProfile(VPNModel& m) {
    return {fieldBinding(m, &Profile::proxyHost), fieldBinding(m, &Profile::proxyPort),
            fieldBinding(m, &Profile::proxyUser),
            TextBinding{[&m] { return m.proxyPassword(); }, [&m](const QString& v) { m.setProxyPassword(v); }},
            [&m] { return m.active(); }};
}

ProxyRows::ProxyRows(Source source, int labelWidth, const QString& prefix, QWidget* parent)
    : QWidget(parent), source_(std::move(source)) {
    setObjectName(prefix + QStringLiteral("proxyRows"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Every edit shows the check's answer at once.
    const auto checked = [this](const TextBinding& binding) {
        return TextBinding{binding.get, [this, set = binding.set](const QString& v) {
                               set(v);
                               refresh();
                           }};
    };
    const auto box = [&](const TextBinding& binding, bool secure, const QString& placeholder, const char* name,
                         QWidget* owner) {
        auto* input = new InputBox(checked(binding), secure, placeholder, owner);
        input->setObjectName(prefix + QLatin1String(name));
        return input;
    };
    // A label, its box, a second label and its box; each label names its
    // box for screen readers.
    const auto pair = [](QHBoxLayout* row, const QString& label, int width, InputBox* input, int stretch,
                         QWidget* owner) {
        auto* name = new FieldLabel(label, width, owner);
        name->setBuddy(input);
        row->addWidget(name);
        row->addWidget(input, stretch);
    };

    auto* first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    first->setSpacing(10);
    column->addLayout(first);
    host_ = box(source_.host, false, app::tr(QStringLiteral("empty = no proxy")), "proxyHost", this);
    port_ = box(source_.port, false, QStringLiteral("3128"), "proxyPort", this);
    port_->setFixedWidth(80);
    pair(first, app::tr(QStringLiteral("Proxy")), labelWidth, host_, 1, this);
    pair(first, app::tr(QStringLiteral("Port")), 0, port_, 0, this);
    // "Port" alone would not say whose port it is.
    port_->setAccessibleName(app::tr(QStringLiteral("Proxy port")));

    credentials_ = new QWidget(this);
    auto* second = new QHBoxLayout(credentials_);
    second->setContentsMargins(0, 0, 0, 0);
    second->setSpacing(10);
    user_ = box(source_.user, false, app::tr(QStringLiteral("optional")), "proxyUser", credentials_);
    password_ = box(source_.password, true, app::tr(QStringLiteral("password")), "proxyPassword", credentials_);
    pair(second, app::tr(QStringLiteral("Proxy user")), labelWidth, user_, 1, credentials_);
    pair(second, app::tr(QStringLiteral("Password")), 0, password_, 1, credentials_);
    password_->setAccessibleName(app::tr(QStringLiteral("Proxy password")));
    column->addWidget(credentials_);

    error_ = new Text(QString(), T::mono(10.5), T::coral, this);
    error_->setObjectName(prefix + QStringLiteral("proxyError"));
    error_->setWordWrap(true);
    // In the boxes' column, under them.
    auto* errorRow = new QHBoxLayout;
    errorRow->setContentsMargins(0, 0, 0, 0);
    errorRow->addSpacing(labelWidth + 10);
    errorRow->addWidget(error_, 1);
    column->addLayout(errorRow);
    refresh();
}

bool ProxyRows::inUse() const {
    return !source_.host.get().isEmpty() || !source_.port.get().isEmpty() || !source_.user.get().isEmpty();
}

void ProxyRows::setOpen(bool open) {
    open_ = open;
    refresh();
}

void ProxyRows::refresh() {
    // The rows cost the pane its fit in the window: shown only when wanted,
    // and then kept, so that clearing the last field does not take the box
    // from under the cursor.
    open_ = open_ || inUse();
    setVisible(open_);
    for (InputBox* input : {host_, port_, user_, password_})
        input->refresh();
    // The credentials only matter once there is a proxy; kept while the
    // user still has some typed in.
    credentials_->setVisible(!source_.host.get().isEmpty() || !source_.user.get().isEmpty());
    // Checked against the typed password only: showing it must not read the
    // keychain on every key press.
    const std::optional<QString> problem = proxyProblem(source_.profile(), source_.password.get());
    error_->setText(problem.value_or(QString()));
    error_->setVisible(problem.has_value());
}

// ---- settings pane

SettingsPane::SettingsPane(VPNModel& m, QWidget* parent) : QWidget(parent), m_(m) {
    auto* column = new QVBoxLayout(this);
    paneMargins(column);
    column->setSpacing(10);

    const auto addField = [&](const char* name, const QString& label, TextBinding binding, const QString& placeholder,
                              bool secure = false) {
        auto* row = new FieldRow(label, std::move(binding), secure, placeholder, defaultLabelWidth(), this);
        row->input()->setObjectName(QStringLiteral("field.") + QLatin1String(name));
        row->setObjectName(QStringLiteral("row.") + QLatin1String(name));
        column->addWidget(row);
        return row;
    };

    fields_.push_back(addField("name", app::tr(QStringLiteral("Name")), fieldBinding(m_, &Profile::name),
                               app::tr(QStringLiteral("e.g. Office"))));
    serverPort_ =
        new ServerPortRow(fieldBinding(m_, &Profile::server), fieldBinding(m_, &Profile::port), defaultLabelWidth(), this);
    serverPort_->setObjectName(QStringLiteral("row.serverPort"));
    serverPort_->server()->setObjectName(QStringLiteral("field.server"));
    serverPort_->port()->setObjectName(QStringLiteral("field.port"));
    column->addWidget(serverPort_);
    fields_.push_back(addField("login", app::tr(QStringLiteral("Login")),
                               TextBinding{[this] { return m_.login(); }, [this](const QString& v) { m_.setLogin(v); }},
                               QStringLiteral("domain\\username")));
    password_ = addField("password", app::tr(QStringLiteral("Password")),
                         TextBinding{[this] { return m_.password(); }, [this](const QString& v) { m_.setPassword(v); }},
                         app::tr(QStringLiteral("password")), true);
    // Under the password's box, in its column.
    passwordNote_ = new Text(app::tr(QStringLiteral(
                                 "No keyring answers: the password is used for this session only and will not be remembered")),
                             T::mono(10.5), T::ink3, this);
    passwordNote_->setObjectName(QStringLiteral("password.note"));
    passwordNote_->setWordWrap(true);
    passwordNote_->setContentsMargins(defaultLabelWidth() + 10, 0, 0, 0);
    column->addWidget(passwordNote_);
    proxy_ = new ProxyRows(ProxyRows::activeProfile(m_), defaultLabelWidth(), QStringLiteral("field."), this);
    proxy_->setObjectName(QStringLiteral("row.proxy"));
    // Another profile starts with the rows closed, unless it has a proxy.
    connect(&m_, &VPNModel::activeIdChanged, proxy_, [this] { proxy_->setOpen(false); });
    column->addWidget(proxy_);
    fields_.push_back(addField("routes", app::tr(QStringLiteral("Routes")), fieldBinding(m_, &Profile::routes),
                               app::tr(QStringLiteral("empty = all traffic, or 10.0.0.0/8, 192.168.1.0/24"))));
    fields_.push_back(addField("dnsDomains", app::tr(QStringLiteral("DNS domains")),
                               fieldBinding(m_, &Profile::dnsDomains), QString::fromLatin1(kExampleDnsDomains)));
    fields_.push_back(addField("holdtime", app::tr(QStringLiteral("Retry pause, s")),
                               fieldBinding(m_, &Profile::holdtime), QStringLiteral("35")));

    cert_ = new CertRow(m_, this);
    column->addWidget(cert_);

    auto_ = new Toggle2(app::tr(QStringLiteral("Auto-reconnect")),
                        app::tr(QStringLiteral("bring the tunnel back up after a drop")),
                        FlagBinding{[this] { return m_.autoReconnect(); }, [this](bool on) { m_.setAuto(on); }}, this);
    auto_->setObjectName(QStringLiteral("autoReconnect"));
    column->addWidget(auto_);

    const auto flagBinding = [this](bool Profile::*member) {
        return FlagBinding{[this, member] { return m_.flag(member); },
                           [this, member](bool on) { m_.setFlag(member, on); }};
    };
    blockOutside_ = new Toggle2(app::tr(QStringLiteral("Block traffic outside the tunnel")),
                                app::tr(QStringLiteral("nothing leaves beside it while it runs, reconnects included")),
                                flagBinding(&Profile::blockOutside), this);
    blockOutside_->setObjectName(QStringLiteral("blockOutside"));
    column->addWidget(blockOutside_);
    allowLocal_ = new Toggle2(app::tr(QStringLiteral("Allow local networks")),
                              app::tr(QStringLiteral("with the block on, printers and other local devices stay reachable")),
                              flagBinding(&Profile::allowLocalNetworks), this);
    allowLocal_->setObjectName(QStringLiteral("allowLocalNetworks"));
    column->addWidget(allowLocal_);

    auto* save = new StyledButton(ButtonStyle::accent, app::tr(QStringLiteral("Save profile")), {}, false, this);
    save->setObjectName(QStringLiteral("profile.save"));
    proxyButton_ = new StyledButton(ButtonStyle::quiet, app::tr(QStringLiteral("HTTP proxy")), {}, false, this);
    proxyButton_->setObjectName(QStringLiteral("profile.proxy"));
    proxyButton_->setCheckable(true);
    connect(proxyButton_, &QAbstractButton::clicked, this, [this](bool on) {
        proxy_->setOpen(on);
        proxyButton_->setChecked(proxy_->isVisibleTo(this));
        if (proxy_->isVisibleTo(this))
            proxy_->host()->setFocus(Qt::OtherFocusReason);
    });
    auto* remove = new StyledButton(ButtonStyle::coral, app::tr(QStringLiteral("Delete profile")), {}, false, this);
    remove->setObjectName(QStringLiteral("profile.delete"));
    connect(save, &QAbstractButton::clicked, this, [this] { m_.saveActive(); });
    // No confirmation: the profile goes at once.
    connect(remove, &QAbstractButton::clicked, this, [this] { m_.deleteProfile(m_.activeId()); });
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->addWidget(save);
    buttons->addWidget(proxyButton_);
    buttons->addStretch(1);
    buttons->addWidget(remove);
    column->addLayout(buttons);
    column->addStretch(1);

    for (auto changed : {&VPNModel::profilesChanged, &VPNModel::activeIdChanged, &VPNModel::passwordChanged,
                         &VPNModel::proxyPasswordChanged, &VPNModel::autoReconnectChanged})
        connect(&m_, changed, this, &SettingsPane::refresh);
    refresh();
}

void SettingsPane::refresh() {
    for (FieldRow* row : fields_)
        row->refresh();
    serverPort_->refresh();
    password_->refresh();
    passwordNote_->setVisible(!m_.passwordsRemembered());
    proxy_->refresh();
    proxyButton_->setChecked(proxy_->isVisibleTo(this));
    auto_->refresh();
    blockOutside_->refresh();
    allowLocal_->refresh();
}

} // namespace tavro::app

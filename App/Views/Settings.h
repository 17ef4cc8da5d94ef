#pragma once

// The settings pane of the selected profile: its fields, bound to the
// profile in the model (every edit changes it at once), the certificate
// policy row, the auto-reconnect switch and the Save and Delete buttons.
// Main thread only.

#include "App/Views/Controls.h"
#include "App/Views/PanelParts.h"

#include "App/Profile.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace tavro::app {

class VPNModel;

// The example pair of DNS search domains shown as a placeholder.
inline constexpr const char* kExampleDnsDomains = "corp.example.com, example.local";

// The certificate row's caption for `mode`: the system's roots (0), the
// profile's own CA named by `caSummary`, "?" without one (1), or not
// checked (2).
QString certCaption(int mode, const QString& caSummary);

// CertRow: "Server certificate" over the caption of the model's mode
// ("certCaption"), and the three segments System, Profile CA, Off
// ("certSegments"); a click on a segment calls setCertMode with its index,
// also when it is the current one.
class CertRow : public QWidget {
    Q_OBJECT
public:
    explicit CertRow(VPNModel& m, QWidget* parent = nullptr);
    void refresh();
    Segments* segments() const { return segments_; }
    Caption* caption() const { return caption_; }

private:
    VPNModel& m_;
    Caption* caption_;
    Segments* segments_;
};

// ProxyRows: "Proxy" with the host's box and "Port" with a box 80 points
// wide, and under them, once a host is typed, "Proxy user" with its box and
// "Password" with the proxy password's box; boxes "field.proxyHost",
// "field.proxyPort", "field.proxyUser", "field.proxyPassword". Under them,
// "field.proxyError": why the proxy cannot be used, hidden while it can. The
// rows show while the profile has a proxy field set or they are opened,
// and then stay until setOpen(false). `prefix` replaces "field." in the
// names.
class ProxyRows : public QWidget {
    Q_OBJECT
public:
    // Where the rows' values live: the four texts, and the profile they
    // belong to (with the proxy fields), for the checks.
    struct Source {
        TextBinding host, port, user, password;
        std::function<Profile()> profile;
    };
    ProxyRows(Source source, int labelWidth, const QString& prefix, QWidget* parent = nullptr);
    // The selected profile's proxy and the model's proxy password.
    static Source activeProfile(VPNModel& m);
    void refresh();
    void setOpen(bool open);
    // Whether a proxy field of the profile is set.
    bool inUse() const;
    InputBox* host() const { return host_; }

private:
    Source source_;
    InputBox* host_;
    InputBox* port_;
    QWidget* credentials_;
    InputBox* user_;
    InputBox* password_;
    Text* error_;
    bool open_ = false;
};

// SettingsPane: the rows in their order, each input box named "field.<key>"
// (name, server, port, login, password, the ProxyRows, routes, dnsDomains,
// holdtime), the CertRow, "autoReconnect", "profile.save", "profile.proxy"
// (opens and closes the proxy rows; pressed while they show),
// "profile.delete".
class SettingsPane : public QWidget {
    Q_OBJECT
public:
    explicit SettingsPane(VPNModel& m, QWidget* parent = nullptr);
    // Shows the profile's fields, the password and the switch again.
    void refresh();

private:
    VPNModel& m_;
    std::vector<FieldRow*> fields_;
    FieldRow* password_;
    Text* passwordNote_;
    ProxyRows* proxy_;
    StyledButton* proxyButton_;
    ServerPortRow* serverPort_;
    CertRow* cert_;
    Toggle2* auto_;
    Toggle2* blockOutside_;
    Toggle2* allowLocal_;
};

} // namespace tavro::app

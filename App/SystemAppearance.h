#pragma once

// SystemAppearance reports the desktop's dark/light preference and its
// changes. The Linux one reads the desktop portal's colour-scheme setting;
// tests drive a stand-in.

#include <QObject>

#include <optional>

namespace tavro::app {

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~SystemAppearance() override = default;

    // true: dark, false: light, nothing: no preference known.
    virtual std::optional<bool> prefersDark() const = 0;

signals:
    void changed();
};

} // namespace tavro::app

#pragma once

// The panel shown while there are no profiles: the logo mark, a short
// explanation and the two ways to add a profile. Main thread only.

#include "App/VPNModel.h"
#include "App/Views/Sidebar.h"

#include <QWidget>

namespace tavro::app {

class Text;

class EmptyPanel : public QWidget {
    Q_OBJECT
public:
    explicit EmptyPanel(VPNModel& m, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void retranslate();

    QWidget* content_;
    Text* title_;
    Text* explanation_;
    AddProfileButtons adders_;
};

} // namespace tavro::app

#include "App/Views/EmptyPanel.h"

#include "App/Views/Controls.h"
#include "App/Views/Graphs.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tavro::app {

EmptyPanel::EmptyPanel(VPNModel& m, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("emptyPanel"));
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);

    auto* content = content_ = new QWidget(this);
    // The panel area is always wider than the column's 380 points, and a
    // fixed width lets the wrapped explanation take its full height.
    content->setFixedWidth(380);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    auto* mark = new GMark(44, content);
    mark->setFixedSize(mark->sizeHint());
    column->addWidget(mark, 0, Qt::AlignHCenter);
    title_ = new Text(QString(), T::disp(18, QFont::DemiBold), T::ink, content);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    explanation_ = new Text(QString(), T::mono(11.5), T::ink3, content);
    explanation_->setAlignment(Qt::AlignHCenter);
    explanation_->setWordWrap(true);
    column->addWidget(explanation_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    adders_ = addProfileButtons(m, ButtonStyle::accent, false, QStringLiteral("empty"), content);
    buttons->addWidget(adders_.newProfile);
    buttons->addWidget(adders_.import);
    buttons->addStretch(1);
    column->addSpacing(4);
    column->addLayout(buttons);

    outer->addWidget(content, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    QObject::connect(&m, &VPNModel::langChanged, this, &EmptyPanel::retranslate);
    if (ThemeController* themes = ThemeController::instance())
        QObject::connect(themes, &ThemeController::appearanceChanged, this, [this] { update(); });
    retranslate();
}

void EmptyPanel::retranslate() {
    title_->setText(app::tr(QStringLiteral("No connections")));
    explanation_->setText(
        app::tr(QStringLiteral("Add a profile manually or import an SSTP configuration file (.vpn)")));
    adders_.retranslate();
    // Centred in the panel the column gets its size hint, which takes the
    // explanation for one line: its height is the one it needs for its
    // width, else the rows overlap (the logo ran into the title).
    content_->setFixedHeight(content_->layout()->heightForWidth(content_->width()));
}

void EmptyPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), T::bg.current());
}

} // namespace tavro::app

#pragma once

// The sidebar: the brand row, the profile list, the buttons that add a
// profile, and the language and theme controls. It shows the model's
// profiles, selection and statuses as they change and keeps nothing of the
// model's beyond hover flags and the list's measured height. Main thread
// only.

#include "App/VPNModel.h"
#include "App/Views/Controls.h"

#include <QRectF>
#include <QWidget>

class QHBoxLayout;
class QScrollArea;
class QVBoxLayout;

namespace tavro::app {

class LangPicker;

// The two ways to add a profile, as the sidebar and the empty panel show
// them: "Profile" with "plus" (newProfile) in `newStyle` and "Import" with
// "square.and.arrow.down" (importFile) in the quiet style, named
// "<prefix>.newProfile" and "<prefix>.import".
struct AddProfileButtons {
    StyledButton* newProfile;
    StyledButton* import;
    // Sets the labels in the interface language.
    void retranslate() const;
};
AddProfileButtons addProfileButtons(VPNModel& m, ButtonStyle newStyle, bool wide, const QString& prefix,
                                    QWidget* parent);

// Where a profile row draws its parts, for a row of `size`.
struct ConnRowGeometry {
    QRectF background; // the rounded rectangle, radius 6
    QRectF accentBar;  // the selected row's bar at the leading edge
    QRectF dot;        // the status dot, 7 × 7
};
ConnRowGeometry connRowGeometry(const QSizeF& size);

// The dot colour and the word a profile status shows in its row.
const DynamicColor& connRowDotColor(const QString& status);
QString connRowWord(const QString& status);

// ConnRow is one profile of the list: status dot, name and status word. A
// click (or Space) selects the profile; a double click (or Enter) selects
// it if needed, then stops its tunnel when that applies, else starts it.
// Up and Down select the neighbouring row and move the focus to it; Delete
// does nothing.
class ConnRow : public Hovering<QWidget> {
    Q_OBJECT
public:
    ConnRow(VPNModel& m, const Profile& p, QWidget* parent = nullptr);
    const QString& profileId() const { return id_; }
    // Shows the profile's current name, status and selection again.
    void refresh();
    bool isSelected() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void select();
    void toggleTunnel();
    VPNModel& m_;
    QString id_;
    Text* name_;
    Text* word_;
    QString paintedStatus_;
    bool paintedSelected_ = false;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 232;

    explicit Sidebar(VPNModel& m, QWidget* parent = nullptr);

    // Puts `button` (the application menu's) at the trailing end of the
    // brand row; the sidebar takes ownership.
    void setMenuButton(QWidget* button);
    QHBoxLayout* brandRow() const { return brand_; }

    // The measured height of the profile list's content; 0 until measured.
    int listH() const { return listH_; }
    QScrollArea* list() const { return list_; }
    // The row of profile `id`, null when the list has none.
    ConnRow* row(const QString& id) const;
    QList<ConnRow*> rows() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildRows();
    void refreshRows();
    void retranslate();
    void measureList();

    VPNModel& m_;
    QHBoxLayout* brand_;
    SectionLabel* connections_;
    QScrollArea* list_;
    QWidget* listContent_;
    QVBoxLayout* rowsLayout_;
    AddProfileButtons adders_;
    SectionLabel* system_;
    Text* langLabel_;
    Text* themeLabel_;
    LangPicker* langPicker_;
    ThemeToggle* themeToggle_;
    int listH_ = 0;
};

} // namespace tavro::app

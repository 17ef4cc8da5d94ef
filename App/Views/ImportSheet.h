#pragma once

// ImportSheet is the review of an imported configuration before it
// becomes a profile: the file's name, the pending import's fields, which
// every edit changes at once, its CA when it carries one, an HTTP proxy
// the user may add, and the choice to cancel or create the profile. 460 wide; the window presents it as a
// modal sheet while the model's showImport holds. Main thread only.

#include <QList>
#include <QWidget>

namespace tavro::app {

class VPNModel;
class FieldRow;
class InputBox;
class ProxyRows;
class ServerPortRow;
class StyledButton;
class Text;

class ImportSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 460;

    explicit ImportSheet(VPNModel& m, QWidget* parent = nullptr);

    // present readies the sheet as it opens: every box showing the
    // beginning of its text, the focus on the first required field still
    // empty (name, server, login, password), else the name.
    void present();
    // The text boxes, in their order.
    QList<InputBox*> inputs() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // build makes the content in the interface language, replacing any
    // earlier one (the label column's width follows the language too).
    void build();
    // refresh shows the pending import's values.
    void refresh();

    VPNModel& m_;
    QWidget* content_ = nullptr;
    Text* file_ = nullptr;
    FieldRow* name_ = nullptr;
    ServerPortRow* serverPort_ = nullptr;
    FieldRow* routes_ = nullptr;
    FieldRow* login_ = nullptr;
    FieldRow* password_ = nullptr;
    FieldRow* dns_ = nullptr;
    FieldRow* holdtime_ = nullptr;
    FieldRow* mtu_ = nullptr;
    Text* ca_ = nullptr;
    // Closed as the sheet opens: the file formats carry no proxy, the
    // user may add one ("import.proxy" opens the rows).
    ProxyRows* proxy_ = nullptr;
    StyledButton* proxyButton_ = nullptr;
};

} // namespace tavro::app

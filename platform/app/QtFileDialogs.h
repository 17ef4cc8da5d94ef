#pragma once

// QtFileDialogs asks through Qt's file dialogs (the desktop's own where the
// platform theme provides one): open shows one existing file at a time,
// never a folder, with the message as the dialog's title; save is a
// window-modal dialog opened without blocking, with the suggested name
// filled in, and overwriting asks first. Both raise the application's
// window, when one is set, and use it as their parent. Main thread only.

#include "App/FileDialogs.h"

#include <QPointer>
#include <QWidget>

namespace tavro::app {

class QtFileDialogs final : public FileDialogs {
public:
    explicit QtFileDialogs(QWidget* window = nullptr) : window_(window) {}

    // The window the dialogs belong to; it may go away at any time.
    void setWindow(QWidget* window) { window_ = window; }

    std::optional<QString> openFile(const QString& message) override;
    void saveFile(const QString& suggestedName, Chosen done) override;

private:
    void bringToFront();

    QPointer<QWidget> window_;
};

} // namespace tavro::app

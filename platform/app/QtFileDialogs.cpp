/*
 * Raises the application's window, then asks for one path in two different ways: openFile blocks
 * in the dialog's own event loop and returns the path, while saveFile returns at once and hands
 * the path to a callback. In both, no choice comes back as an empty optional.
 */
#include "platform/app/QtFileDialogs.h"

#include <QFileDialog>
#include <QStringList>

#include <memory>
#include <utility>

namespace tavro::app {

void QtFileDialogs::bringToFront() {
    if (!window_)
        return;
    // showNormal would also undo a maximized state, so it is kept for minimized windows, which
    // raise alone does not restore.
    if (window_->isMinimized())
        window_->showNormal();
    window_->raise();
    window_->activateWindow();
}

std::optional<QString> QtFileDialogs::openFile(const QString& message) {
    bringToFront();
    QFileDialog dialog(window_);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (!message.isEmpty())
        dialog.setWindowTitle(message);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return chosen.first();
}

void QtFileDialogs::saveFile(const QString& suggestedName, Chosen done) {
    bringToFront();
    // Allocated on the heap because open returns while the dialog is still showing.
    auto* dialog = new QFileDialog(window_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(suggestedName);
    // finished comes once, for accept, cancel and close alike; the dialog
    // deletes itself after it.
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
        const QStringList chosen = dialog->selectedFiles();
        if (result != QDialog::Accepted || chosen.isEmpty() || chosen.first().isEmpty())
            return done(std::nullopt);
        done(chosen.first());
    });
    dialog->open();
}

} // namespace tavro::app

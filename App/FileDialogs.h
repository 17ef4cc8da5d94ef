#pragma once

// FileDialogs is the model's way to ask the user for a file: one file to
// open (never a folder), or a place to save one. The model borrows it; it
// must outlive the model. Main thread only.
//
// Both bring the application to the front first. Cancelling, or closing
// the dialog without a choice, answers nothing.

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace tavro::app {

class FileDialogs {
public:
    using Chosen = std::function<void(std::optional<QString>)>;

    virtual ~FileDialogs() = default;

    // openFile asks, modally, for one existing file; `message` (empty: none)
    // tells the user what to choose. It answers the chosen file's path.
    virtual std::optional<QString> openFile(const QString& message) = 0;

    // saveFile asks, without blocking, where to save a file, offering
    // `suggestedName`. `done` runs exactly once on a later turn of the main
    // thread, with the path, or nothing when the user cancelled.
    virtual void saveFile(const QString& suggestedName, Chosen done) = 0;
};

// readChosenFile reads at most `limit` + 1 bytes of the file at `path`, so
// that a caller can tell a file over its limit from one at it; nothing when
// the file cannot be opened or read.
std::optional<QByteArray> readChosenFile(const QString& path, qsizetype limit);

} // namespace tavro::app

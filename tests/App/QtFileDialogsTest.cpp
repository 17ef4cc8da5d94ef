// Qt's file dialogs as the model asks through them, on the offscreen
// platform: the open dialog takes one existing file and never a folder and
// shows the message, the save dialog offers the suggested name and answers
// later, with the path or nothing.

#include "platform/app/QtFileDialogs.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace tavro::app {
namespace {

// The one file dialog on show, if any.
QFileDialog* shownDialog() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// What the dialog's Open or Save button does (QFileDialog hides accept).
void accept(QDialog& dialog) { dialog.accept(); }

class QtFileDialogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QFile file(path(QStringLiteral("ca.pem")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("sub")));
    }
    void TearDown() override {
        // A dialog a failed case left open must not reach the next one.
        while (QFileDialog* dialog = shownDialog())
            dialog->reject();
    }

    QString path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }

    // Opens a file through `dialogs`; `act` runs with the modal dialog on
    // show, as the user would.
    std::optional<QString> openWith(QtFileDialogs& dialogs, const QString& message,
                                    std::function<void(QFileDialog&)> act) {
        QTimer::singleShot(0, [act] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                ADD_FAILURE() << "no modal file dialog";
                return;
            }
            act(*dialog);
            // Whatever the case did, the dialog ends, or exec never returns.
            if (dialog->isVisible())
                dialog->reject();
        });
        return dialogs.openFile(message);
    }

    QTemporaryDir dir_;
    QWidget window_;
};

TEST_F(QtFileDialogsTest, OpenTakesOneExistingFileNeverAFolder) {
    QtFileDialogs dialogs(&window_);
    struct Case {
        const char* name;
        QString message;
        QString chosen; // selected, then accepted; empty: cancelled
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"a file", QStringLiteral("Choose the CA certificate (.pem, .crt, .cer)"), path(QStringLiteral("ca.pem")),
         path(QStringLiteral("ca.pem"))},
        {"no message", QString(), path(QStringLiteral("ca.pem")), path(QStringLiteral("ca.pem"))},
        // Accepting a folder opens it; the dialog stays until cancelled.
        {"a folder", QString(), path(QStringLiteral("sub")), std::nullopt},
        {"cancelled", QString(), QString(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool stayed = false;
        const std::optional<QString> answer = openWith(dialogs, c.message, [&](QFileDialog& dialog) {
            EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
            EXPECT_EQ(dialog.acceptMode(), QFileDialog::AcceptOpen);
            EXPECT_EQ(dialog.parentWidget(), &window_);
            if (!c.message.isEmpty()) {
                EXPECT_EQ(dialog.windowTitle(), c.message);
            }
            if (c.chosen.isEmpty())
                return dialog.reject();
            dialog.selectFile(c.chosen);
            accept(dialog);
            stayed = dialog.isVisible();
        });
        EXPECT_EQ(answer, c.expected);
        EXPECT_EQ(stayed, !c.chosen.isEmpty() && !c.expected);
    }
}

TEST_F(QtFileDialogsTest, SaveOffersTheNameAndAnswersWhenTheUserHasChosen) {
    QtFileDialogs dialogs(&window_);
    struct Case {
        const char* name;
        bool accept;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"saved", true, path(QStringLiteral("sstp-tavro-2026-06-15-1200.log"))},
        {"cancelled", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answers = 0;
        std::optional<QString> answer;
        dialogs.saveFile(QStringLiteral("sstp-tavro-2026-06-15-1200.log"), [&](std::optional<QString> chosen) {
            ++answers;
            answer = std::move(chosen);
        });
        // Not blocking: the call has returned with the dialog on show.
        QFileDialog* dialog = shownDialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(answers, 0);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(dialog->parentWidget(), &window_);
        ASSERT_FALSE(dialog->selectedFiles().isEmpty());
        EXPECT_TRUE(dialog->selectedFiles().first().endsWith(QStringLiteral("/sstp-tavro-2026-06-15-1200.log")));
        dialog->setDirectory(dir_.path());
        dialog->selectFile(QStringLiteral("sstp-tavro-2026-06-15-1200.log"));
        if (c.accept)
            accept(*dialog);
        else
            dialog->reject();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer, c.expected);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(shownDialog(), nullptr);
    }
}

} // namespace
} // namespace tavro::app

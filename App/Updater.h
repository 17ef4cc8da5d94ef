#pragma once

// Updater is the application's one updater, owned by the model. It says
// whether the running build may still connect (`required`) and tells its
// owner of every change of that flag and of messages for the user through
// two handlers, which do nothing until set.
//
// For now it holds the gate and its handlers only: the feed check that
// decides `required`, the six-hourly timer and the install come with the
// updater's own work, under the same names. Main thread only; handlers are
// called on the main thread.

#include <QObject>
#include <QString>

#include <functional>

namespace tavro::app {

class Updater : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool required READ required NOTIFY requiredChanged)
public:
    using QObject::QObject;

    // Told of every change of `required`, with the new value.
    std::function<void(bool)> onRequiredChange;
    // Shows a transient message (the model's toast).
    std::function<void(const QString&)> onToast;

    // False until a check knows better.
    bool required() const { return required_; }

    // start begins the automatic checks; the owner calls it once, after
    // setting the handlers.
    void start();
    bool started() const { return started_; }

    // applyRequired takes a check's verdict: a change sets `required` and
    // then calls onRequiredChange; the same verdict again does nothing.
    void applyRequired(bool required);

signals:
    void requiredChanged();

private:
    bool required_ = false;
    bool started_ = false;
};

} // namespace tavro::app

#include "App/Views/Accessibility.h"

#include "App/Views/Controls.h"
#include "App/Views/Panel.h"
#include "App/Views/Sidebar.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QPointer>

#include <vector>

namespace tavro::app {
namespace {

// A widget with a fixed role, its name and description from the widget's
// accessible name and description, and extra states.
class Described : public QAccessibleWidget {
public:
    using StateOf = QAccessible::State (*)(QWidget*);
    Described(QWidget* w, QAccessible::Role role, StateOf extra = nullptr)
        : QAccessibleWidget(w, role), extra_(extra) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && !widget()->accessibleName().isEmpty())
            return widget()->accessibleName();
        if (const auto* button = qobject_cast<const QAbstractButton*>(widget()); button && t == QAccessible::Name)
            return button->text();
        if (t == QAccessible::Description && !widget()->accessibleDescription().isEmpty())
            return widget()->accessibleDescription();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (extra_ != nullptr) {
            const QAccessible::State more = extra_(widget());
            s.selectable |= more.selectable;
            s.selected |= more.selected;
            s.checkable |= more.checkable;
            s.checked |= more.checked;
        }
        return s;
    }

private:
    StateOf extra_;
};

QAccessible::State rowState(QWidget* w) {
    QAccessible::State s;
    s.selectable = true;
    s.selected = static_cast<ConnRow*>(w)->isSelected();
    return s;
}

QAccessible::State tabState(QWidget* w) {
    QAccessible::State s;
    s.selectable = true;
    s.selected = static_cast<TabButton*>(w)->isCurrent();
    return s;
}

class SegmentsInterface;

// One segment: a radio button, checked when it is the current one. Owned
// by Qt's registry; its group deletes it.
class SegmentItem : public QAccessibleInterface {
public:
    SegmentItem(Segments* group, int index) : group_(group), index_(index) {}

    bool isValid() const override { return group_ && index_ < group_->count(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return group_ ? group_->window()->windowHandle() : nullptr; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(group_.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        if (!isValid())
            return {};
        const Segments::Item& item = group_->item(index_);
        if (t == QAccessible::Name)
            return item.text.isEmpty() ? item.toolTip : item.text;
        if (t == QAccessible::Description && !item.text.isEmpty())
            return item.toolTip;
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid())
            return {};
        const QRect local = group_->segmentRect(index_).toAlignedRect();
        return QRect(group_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::RadioButton; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.focusable = true;
        s.checkable = true;
        s.checked = group_->current() == index_;
        s.focused = group_->focused() == index_;
        s.invisible = !group_->isVisible();
        return s;
    }

private:
    QPointer<Segments> group_;
    int index_;
};

// The group of segments, a grouping named by the widget's accessible name,
// with a child per segment.
class SegmentsInterface : public Described {
public:
    explicit SegmentsInterface(Segments* w) : Described(w, QAccessible::Grouping) {}
    ~SegmentsInterface() override {
        for (QAccessible::Id id : items_)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return segments()->count(); }
    QAccessibleInterface* child(int index) const override {
        if (index < 0 || index >= childCount())
            return nullptr;
        while (static_cast<int>(items_.size()) <= index)
            items_.push_back(QAccessible::registerAccessibleInterface(
                new SegmentItem(segments(), static_cast<int>(items_.size()))));
        return QAccessible::accessibleInterface(items_[static_cast<size_t>(index)]);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < static_cast<int>(items_.size()); ++i)
            if (QAccessible::accessibleInterface(items_[static_cast<size_t>(i)]) == child)
                return i;
        return -1;
    }
    QAccessibleInterface* focusChild() const override {
        return segments()->focused() >= 0 ? child(segments()->focused()) : nullptr;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at = segments()->mapFromGlobal(QPoint(x, y));
        for (int i = 0; i < childCount(); ++i)
            if (segments()->segmentRect(i).contains(at))
                return child(i);
        return nullptr;
    }

private:
    Segments* segments() const { return static_cast<Segments*>(widget()); }
    mutable std::vector<QAccessible::Id> items_;
};

QAccessibleInterface* describe(const QString&, QObject* object) {
    auto* w = qobject_cast<QWidget*>(object);
    if (w == nullptr)
        return nullptr;
    if (auto* segments = qobject_cast<Segments*>(w))
        return new SegmentsInterface(segments);
    if (qobject_cast<ConnRow*>(w) != nullptr)
        return new Described(w, QAccessible::ListItem, &rowState);
    if (qobject_cast<TabButton*>(w) != nullptr)
        return new Described(w, QAccessible::PageTab, &tabState);
    if (qobject_cast<TabBar*>(w) != nullptr)
        return new Described(w, QAccessible::PageTabList);
    if (qobject_cast<StatusCapsule*>(w) != nullptr)
        return new Described(w, QAccessible::StaticText);
    if (qobject_cast<LangPicker*>(w) != nullptr)
        return new Described(w, QAccessible::ComboBox);
    const QString name = w->objectName();
    if (name == QLatin1String("profileRows") || name == QLatin1String("langList"))
        return new Described(w, QAccessible::List);
    if (name.startsWith(QLatin1String("lang.")) && qobject_cast<QAbstractButton*>(w) == nullptr)
        return new Described(w, QAccessible::ListItem);
    return nullptr;
}

} // namespace

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(&describe);
        return true;
    }();
    (void)installed;
}

} // namespace tavro::app

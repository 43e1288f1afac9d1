// SPDX-License-Identifier: GPL-3.0-or-later
#include "accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace parlo {
namespace {

// A child hidden on purpose stays out of the tree; one that is only waiting
// for its window to show stays in.
bool exposed(const QWidget* window, const QWidget* child) {
    return !child->isWindow() && child->isVisibleTo(window);
}

QList<QWidget*> exposedChildren(const QWidget* window) {
    QList<QWidget*> list;
    for (QObject* object : window->children())
        if (auto* child = qobject_cast<QWidget*>(object); child && exposed(window, child))
            list << child;
    return list;
}

// The main window: a frame with its title as its name, like any top-level
// window the desktop lists.
class FrameAccessible : public QAccessibleWidget {
public:
    explicit FrameAccessible(QWidget* window) : QAccessibleWidget(window, QAccessible::Window) {}

    int childCount() const override { return static_cast<int>(exposedChildren(widget()).size()); }
    QAccessibleInterface* child(int index) const override {
        const QList<QWidget*> children = exposedChildren(widget());
        if (index < 0 || index >= children.size())
            return nullptr;
        return QAccessible::queryAccessibleInterface(children.at(index));
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child)
            return -1;
        return static_cast<int>(exposedChildren(widget()).indexOf(child->object()));
    }
};

// A named editable box: Qt on Linux reads a combo box's text as its name,
// so the name a screen reader announces would change with every keystroke.
class NamedComboAccessible : public QAccessibleWidget {
public:
    explicit NamedComboAccessible(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text which) const override {
        const auto* box = static_cast<const QComboBox*>(widget());
        if (which == QAccessible::Name)
            return box->accessibleName();
        if (which == QAccessible::Value)
            return box->currentText();
        return QAccessibleWidget::text(which);
    }
};

constexpr char kFrameClass[] = "TForm1";
constexpr char kNameBoxClass[] = "parlo::NameBox";

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (className == QLatin1String(kFrameClass) && object && object->isWidgetType())
        return new FrameAccessible(static_cast<QWidget*>(object));
    // Asked before Qt's own interface for QComboBox, which the base class gets.
    if (className == QLatin1String(kNameBoxClass) && object &&
        !static_cast<QWidget*>(object)->accessibleName().isEmpty())
        return new NamedComboAccessible(static_cast<QComboBox*>(object));
    return nullptr;
}

} // namespace

void installAccessibility() {
    static const bool installed = [] {
        QAccessible::installFactory(factory);
        return true;
    }();
    (void)installed;
}

void nameControl(QWidget* control, const QString& name, QWidget* caption) {
    control->setAccessibleName(name);
    if (auto* label = qobject_cast<QLabel*>(caption))
        label->setBuddy(control);
    if (auto* box = qobject_cast<QComboBox*>(control)) {
        // Typing happens in the box's line, which a screen reader reads on its own.
        if (QLineEdit* line = box->lineEdit())
            line->setAccessibleName(name);
    }
}

} // namespace parlo

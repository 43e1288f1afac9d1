// SPDX-License-Identifier: GPL-3.0-or-later
#include "tooldialog.h"

#include "ui/accessibility.h"
#include "ui/errorbox.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionButton>
#include <algorithm>

namespace parlo {

ToolDialog::ToolDialog(const QString& title, QSize clientSize, QWidget* parent,
                       Qt::WindowFlags extraFlags)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | extraFlags) {
    setWindowTitle(title);
    setFixedSize(clientSize);
    setFont(sansSerif(8));
    installAccessibility();
}

void ToolDialog::FormActivate(QObject*) {}

void ToolDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Once per opening: coming back from another window (a font or colour
    // dialog, the desktop) is spontaneous and must not reload the controls.
    if (event->spontaneous())
        return;
    parlo::Guarded([this] { FormActivate(this); });
    // Each opening starts at the first control of the keyboard order.
    if (!keyboardOrder_.isEmpty())
        keyboardOrder_.constFirst()->setFocus(Qt::TabFocusReason);
}

void ToolDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject on Escape and press a default button on Enter.
    // Enter still presses the button that has the focus.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            return;
        }
        event->ignore();
        return;
    case Qt::Key_Escape:
        event->ignore();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void ToolDialog::SetKeyboardOrder(const QList<QWidget*>& order) {
    keyboardOrder_ = order;
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);
}

void ToolDialog::OnClick(QAbstractButton* button, std::function<void(QObject*)> handler) {
    connect(button, &QAbstractButton::clicked, this,
            [button, handler = std::move(handler)] { parlo::Guarded([&] { handler(button); }); });
}

void ToolDialog::Place(QWidget* control, const QRect& place, const char* caption, const char* hint,
                       Picture picture) {
    const QString text = QString::fromUtf8(caption);
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        button->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(control))
        label->setText(text);
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        edit->setText(text);
    else if (auto* box = qobject_cast<QGroupBox*>(control))
        box->setTitle(text);
    if (auto* button = qobject_cast<QPushButton*>(control)) {
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setIcon(parlo::picture(picture));
    }
    control->setToolTip(QString::fromUtf8(hint));
    // Captions are padded with spaces to sit beside their picture; a screen
    // reader needs only the words.
    if (!text.trimmed().isEmpty() && !qobject_cast<QLineEdit*>(control))
        control->setAccessibleName(text.trimmed());
    if (place.size().isEmpty()) {
        control->move(place.topLeft());
        control->adjustSize();
    } else {
        control->setGeometry(place);
    }
}

bool captionFits(const QWidget* control) {
    // A button's size hint has room to spare around its picture and text:
    // what counts is whether they fit where the style draws them.
    const auto* button = qobject_cast<const QAbstractButton*>(control);
    if (!button)
        return control->sizeHint().width() <= control->width();
    if (button->text().isEmpty())
        return true;
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const bool checkBox = qobject_cast<const QCheckBox*>(button);
    const QRect room = button->style()->subElementRect(
        checkBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
    int needed = button->fontMetrics().horizontalAdvance(button->text());
    if (!checkBox && !button->icon().isNull())
        needed += button->iconSize().width() + 4; // the style's gap after the picture
    return needed <= room.width();
}

int fitCaptions(const QList<QWidget*>& controls, int largest) {
    constexpr int kSmallest = 6;
    const auto fits = [&controls] {
        return std::all_of(controls.begin(), controls.end(), captionFits);
    };
    int size = largest;
    for (;; --size) {
        for (QWidget* control : controls) {
            QFont font = control->font();
            font.setPointSize(size);
            control->setFont(font);
        }
        if (size == kSmallest || fits())
            return size;
    }
}

} // namespace parlo

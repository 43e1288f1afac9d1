// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QComboBox>
#include <QList>
#include <functional>

class QComboBox;
class QObject;
class QWidget;

// The lists and texts of the editable boxes, as Windows-1251. A box's text
// is its own: changing its list never replaces it.
namespace parlo {

QList<QByteArray> listItems(const QComboBox* box);
void appendToList(QComboBox* box, const QByteArray& item);
// Replaces the whole list in one insertion.
void replaceList(QComboBox* box, const QList<QByteArray>& items);
// Removes the first `count` items.
void dropFirstItems(QComboBox* box, int count);
QByteArray boxText(const QComboBox* box);
void setBoxText(QComboBox* box, const QByteArray& text);

// An editable box of exact names whose list only its owner changes, at
// least 110 pixels wide. A class
// of its own so that a screen reader hears the box's name, not its text (see
// installAccessibility).
class NameBox : public QComboBox {
    Q_OBJECT
public:
    using QComboBox::QComboBox;
};
QComboBox* makeNameBox(QWidget* parent);

// Runs `handler` with the character each key press in `control` types, as a
// one-line edit's key handler sees it (Enter is 13), with `control` as the
// Sender; for a box, also the presses in its line edit. A failure goes to
// the error box. Enter goes no further; a handler stops any other key by
// setting it to 0.
void onKeyPress(QWidget* control, std::function<void(QObject* Sender, char& Key)> handler);

} // namespace parlo

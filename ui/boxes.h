// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>

class QComboBox;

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

} // namespace parlo

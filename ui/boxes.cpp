// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxes.h"

#include "base/codepage.h"

#include <QComboBox>
#include <algorithm>

namespace parlo {

QList<QByteArray> listItems(const QComboBox* box) {
    QList<QByteArray> items;
    for (int i = 0; i < box->count(); ++i)
        items << toCp1251(box->itemText(i));
    return items;
}

void appendToList(QComboBox* box, const QByteArray& item) {
    const QString current = box->currentText();
    box->addItem(fromCp1251(item));
    box->setEditText(current);
}

void replaceList(QComboBox* box, const QList<QByteArray>& items) {
    QStringList texts;
    texts.reserve(items.size());
    for (const QByteArray& item : items)
        texts << fromCp1251(item);
    const QString current = box->currentText();
    // One insertion for the whole list: a large address book would otherwise
    // take seconds item by item.
    box->clear();
    box->addItems(texts);
    box->setEditText(current);
}

void dropFirstItems(QComboBox* box, int count) {
    const QString current = box->currentText();
    box->model()->removeRows(0, std::min(count, box->count()));
    box->setEditText(current);
}

QByteArray boxText(const QComboBox* box) {
    return toCp1251(box->currentText());
}

void setBoxText(QComboBox* box, const QByteArray& text) {
    box->setEditText(fromCp1251(text));
}

} // namespace parlo

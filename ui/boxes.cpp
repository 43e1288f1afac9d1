// SPDX-License-Identifier: GPL-3.0-or-later
#include "boxes.h"

#include "base/codepage.h"
#include "ui/errorbox.h"

#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLineEdit>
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

QComboBox* makeNameBox(QWidget* parent) {
    auto* box = new NameBox(parent);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    // Names are exact: leaving the box must not swap "ann" for a listed "Ann".
    box->completer()->setCaseSensitivity(Qt::CaseSensitive);
    box->setMinimumWidth(110);
    return box;
}

namespace {

constexpr char kEnter = 13;

class KeyPressFilter : public QObject {
public:
    KeyPressFilter(QWidget* control, std::function<void(QObject*, char&)> handler)
        : QObject(control), control_(control), handler_(std::move(handler)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return QObject::eventFilter(watched, event);
        const auto* press = static_cast<const QKeyEvent*>(event);
        const QByteArray typed = toCp1251(press->text());
        char key = press->key() == Qt::Key_Return || press->key() == Qt::Key_Enter ? kEnter
                   : typed.isEmpty()                                               ? 0
                                                                                   : typed.front();
        if (key == 0)
            return false;
        const bool enter = key == kEnter;
        Guarded([&] { handler_(control_, key); });
        return key == 0 || enter;
    }

private:
    QWidget* control_;
    std::function<void(QObject*, char&)> handler_;
};

} // namespace

void onKeyPress(QWidget* control, std::function<void(QObject* Sender, char& Key)> handler) {
    auto* filter = new KeyPressFilter(control, std::move(handler));
    control->installEventFilter(filter);
    // A box has the focus and hands keys to its line edit directly, past any
    // filter there: Enter must be caught on the box, before it picks an item
    // that matches regardless of case.
    if (auto* box = qobject_cast<QComboBox*>(control); box && box->lineEdit())
        box->lineEdit()->installEventFilter(filter);
}

} // namespace parlo

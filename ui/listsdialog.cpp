// SPDX-License-Identifier: GPL-3.0-or-later
#include "listsdialog.h"

#include "base/codepage.h"
#include "core/messenger.h"
#include "ui/accessibility.h"
#include "ui/errorbox.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableWidget>

namespace {

// A cell holds what is typed into it while it is being edited, so a key
// handler sees the text without waiting for the editor to close. Escape
// takes the typing back; Tab leaves the grid, as it does outside a cell.
class CellDelegate : public QStyledItemDelegate {
public:
    explicit CellDelegate(QAbstractItemView* grid) : QStyledItemDelegate(grid), grid_(grid) {}

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        editing_ = index;
        before_ = index.data(Qt::EditRole);
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            connect(line, &QLineEdit::textEdited, this,
                    [this, line] { emit const_cast<CellDelegate*>(this)->commitData(line); });
        return editor;
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        auto* editor = qobject_cast<QWidget*>(object);
        if (!editor || event->type() != QEvent::KeyPress)
            return QStyledItemDelegate::eventFilter(object, event);
        const auto* press = static_cast<QKeyEvent*>(event);
        switch (press->key()) {
        case Qt::Key_Escape:
            if (editing_.isValid())
                grid_->model()->setData(editing_, before_);
            emit closeEditor(editor, RevertModelCache);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab: {
            emit commitData(editor);
            emit closeEditor(editor, NoHint);
            QKeyEvent again(press->type(), press->key(), press->modifiers());
            QCoreApplication::sendEvent(grid_, &again);
            return true;
        }
        default:
            return QStyledItemDelegate::eventFilter(object, event);
        }
    }

private:
    QAbstractItemView* grid_;
    // The cell being edited and its text before the editing.
    mutable QPersistentModelIndex editing_;
    mutable QVariant before_;
};

// The design's table: parent, place and size, caption, hint, picture, click
// handler.
using Row = parlo::ControlRow<TForm3>;
const Row kControls[] = {
    {&TForm3::GroupBox1, nullptr, {0, 0, 337, 105}, "Список имен отправителя", ""},
    {&TForm3::Memo2, &TForm3::GroupBox1, {8, 24, 321, 73}, "", ""},
    {&TForm3::GroupBox2, nullptr, {0, 112, 337, 137}, "Список адресатов", ""},
    {&TForm3::Label1, &TForm3::GroupBox2, {48, 16, 0, 0}, "Компьютер", ""},
    {&TForm3::Label2, &TForm3::GroupBox2, {200, 16, 0, 0}, "IP адрес", ""},
    {&TForm3::StringGrid1,
     &TForm3::GroupBox2,
     {8, 32, 321, 97},
     "",
     "Незаполненные поля сотрутся после нажатия OK"},
    {&TForm3::BitBtn1,
     nullptr,
     {33, 256, 120, 22},
     "   ОК",
     "",
     parlo::Picture::Ok,
     &TForm3::BitBtn1Click},
    {&TForm3::BitBtn2,
     nullptr,
     {184, 256, 121, 22},
     "   Отмена",
     "",
     parlo::Picture::Cancel,
     &TForm3::BitBtn2Click},
};

} // namespace

TForm3::TForm3(TMessenger& core, QWidget* parent)
    : ToolDialog(QStringLiteral("Настройка списков пользователей"), QSize(338, 280), parent),
      core_(core) {
    CreateControls();
}

void TForm3::CreateControls() {
    ToolDialog::CreateControls<TForm3>(*this, kControls);

    QFont bold = parlo::sansSerif(8);
    bold.setBold(true);
    GroupBox1->setFont(bold);
    GroupBox2->setFont(bold);
    for (QLabel* label : {Label1, Label2})
        label->adjustSize();
    parlo::nameControl(Memo2, GroupBox1->title());
    parlo::nameControl(StringGrid1, GroupBox2->title());
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab goes on to the next control, never into a sender name.
    Memo2->setTabChangesFocus(true);

    StringGrid1->setColumnCount(2);
    StringGrid1->setRowCount(1);
    // The headers are not shown (the labels above stand for them), but a
    // screen reader reads a column by its header's text.
    StringGrid1->setHorizontalHeaderLabels({Label1->text(), Label2->text()});
    StringGrid1->horizontalHeader()->hide();
    StringGrid1->verticalHeader()->hide();
    StringGrid1->verticalHeader()->setMinimumSectionSize(14);
    StringGrid1->verticalHeader()->setDefaultSectionSize(14);
    StringGrid1->setColumnWidth(0, 158);
    StringGrid1->setColumnWidth(1, 139);
    StringGrid1->setShowGrid(true);
    StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
    StringGrid1->setEditTriggers(
        QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
        QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed);
    // The arrow keys move from cell to cell; Tab leaves the grid.
    StringGrid1->setTabKeyNavigation(false);
    StringGrid1->setItemDelegate(new CellDelegate(StringGrid1));
    StringGrid1->installEventFilter(this);

    // Black captions on the light button face; a dark one keeps its own
    // light text, or the captions could not be read.
    for (QPushButton* button : {BitBtn1, BitBtn2}) {
        QPalette palette = button->palette();
        if (palette.color(QPalette::Button).lightness() >= 128)
            palette.setColor(QPalette::ButtonText, Qt::black);
        button->setPalette(palette);
    }
    parlo::fitCaptions({BitBtn1, BitBtn2}, 9);

    SetKeyboardOrder({BitBtn1, BitBtn2, Memo2, StringGrid1});
}

QByteArray TForm3::Cell(int column, int row) const {
    const QTableWidgetItem* item = StringGrid1->item(row, column);
    return item ? parlo::toCp1251(item->text()) : QByteArray();
}

void TForm3::SetCell(int column, int row, const QByteArray& value) {
    StringGrid1->setItem(row, column, new QTableWidgetItem(parlo::fromCp1251(value)));
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    // Keys typed into a cell editor reach the grid too, after the editor.
    if (watched == StringGrid1 && event->type() == QEvent::KeyPress) {
        const auto* press = static_cast<QKeyEvent*>(event);
        int key = press->key();
        parlo::Guarded([&] { StringGrid1KeyDown(StringGrid1, key, press->modifiers()); });
        if (key == 0)
            return true; // the handler swallowed it
    }
    return ToolDialog::eventFilter(watched, event);
}

void TForm3::FormActivate(QObject*) {
    Load(core_.StoredSettings());
}

void TForm3::Load(const TSettings& settings) {
    const std::vector<TAddressBook::Row>& book = settings.AddressBook;
    StringGrid1->clearContents();
    StringGrid1->setRowCount(static_cast<int>(book.size()));
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        SetCell(TAddressBook::ComputerColumn, row, book[static_cast<size_t>(row)].computer);
        SetCell(TAddressBook::IpColumn, row, book[static_cast<size_t>(row)].ip);
    }
    StringGrid1->setCurrentCell(0, 0);
    QStringList names;
    for (const QByteArray& name : settings.FromList)
        names << parlo::fromCp1251(name);
    Memo2->setPlainText(names.join(QLatin1Char('\n')));
}

void TForm3::Save(TSettings& settings) const {
    settings.AddressBook.clear();
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        TAddressBook::Row cells{Cell(0, row), Cell(1, row)};
        if (!cells.computer.isEmpty() || !cells.ip.isEmpty())
            settings.AddressBook.push_back(std::move(cells));
    }
    // Names up to the first empty line.
    settings.FromList.clear();
    const QStringList lines = Memo2->toPlainText().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.isEmpty())
            break;
        settings.FromList << parlo::toCp1251(line);
    }
}

void TForm3::StringGrid1KeyDown(QObject*, int& Key, Qt::KeyboardModifiers) {
    const int last = StringGrid1->rowCount() - 1;
    if (Key != Qt::Key_Down || StringGrid1->currentRow() != last)
        return;
    if (!Cell(0, last).isEmpty() || !Cell(1, last).isEmpty())
        StringGrid1->setRowCount(last + 2);
}

void TForm3::BitBtn1Click(QObject*) {
    TSettings edited;
    Save(edited);
    // No row kept leaves one empty row.
    core_.ReplaceLists(edited.FromList, std::move(edited.AddressBook));
    accept();
}

void TForm3::BitBtn2Click(QObject*) {
    reject();
}

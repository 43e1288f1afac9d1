/*
 * Lets the user edit the sender names in Memo2 and the address book in StringGrid1. FormActivate
 * copies both from the main window at each opening, and edits then stay in the widgets.
 * BitBtn1Click reads them back into the address book and the two combo boxes, while BitBtn2Click
 * closes without writing anything. Text is Windows-1251 on the main window's side and Unicode in
 * the widgets, so it is converted both ways.
 */
#include "listsdialog.h"

#include "app/mainwindow.h"
#include "platform/codepage.h"

#include <QComboBox>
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
// handler sees the text without waiting for the editor to close.
class LiveCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Commits the cell on each edit, so that Cell already returns the typed text when
    // StringGrid1KeyDown asks for it. textEdited reports the user's edits but not setText, so
    // refilling the editor from the model cannot start another commit. The const_cast is needed
    // because createEditor is const and the commitData signal is not.
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* line = qobject_cast<QLineEdit*>(editor))
            connect(line, &QLineEdit::textEdited, this,
                    [this, line] { emit const_cast<LiveCellDelegate*>(this)->commitData(line); });
        return editor;
    }
};

} // namespace

TForm3::TForm3(TForm1& form1, QWidget* parent)
    : ToolDialog(QStringLiteral("Настройка списков пользователей"), QSize(338, 280), parent),
      form1_(form1) {
    CreateControls();
}

void TForm3::CreateControls() {
    QFont bold = parlo::sansSerif(8);
    bold.setBold(true);

    GroupBox1 = new QGroupBox(QStringLiteral("Список имен отправителя"), this);
    GroupBox1->setGeometry(0, 0, 337, 105);
    GroupBox1->setFont(bold);
    Memo2 = new QPlainTextEdit(GroupBox1);
    Memo2->setGeometry(8, 24, 321, 73);
    Memo2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    GroupBox2 = new QGroupBox(QStringLiteral("Список адресатов"), this);
    GroupBox2->setGeometry(0, 112, 337, 137);
    // Set before the labels are made: they inherit the bold font, and adjustSize has to measure
    // with it.
    GroupBox2->setFont(bold);
    Label1 = new QLabel(QStringLiteral("Компьютер"), GroupBox2);
    Label1->move(48, 16);
    Label1->adjustSize();
    Label2 = new QLabel(QStringLiteral("IP адрес"), GroupBox2);
    Label2->move(200, 16);
    Label2->adjustSize();

    StringGrid1 = new QTableWidget(1, 2, GroupBox2);
    StringGrid1->setGeometry(8, 32, 321, 97);
    StringGrid1->setToolTip(QStringLiteral("Незаполненные поля сотрутся после нажатия OK"));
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
    StringGrid1->setItemDelegate(new LiveCellDelegate(StringGrid1));
    // Down has to be seen before the grid handles it, so that the new row exists when the grid
    // moves the cursor.
    StringGrid1->installEventFilter(this);

    QFont buttonFont = parlo::sansSerif(9);
    BitBtn1 = parlo::pictureButton(this, QStringLiteral("   ОК"), QStyle::SP_DialogOkButton,
                                   {33, 256, 120, 22});
    BitBtn2 = parlo::pictureButton(this, QStringLiteral("   Отмена"), QStyle::SP_DialogCancelButton,
                                   {184, 256, 121, 22});
    for (QPushButton* button : {BitBtn1, BitBtn2}) {
        button->setFont(buttonFont);
        QPalette palette = button->palette();
        palette.setColor(QPalette::ButtonText, Qt::black);
        button->setPalette(palette);
        parlo::fitCaption(button);
    }

    setTabOrder(BitBtn1, BitBtn2);
    setTabOrder(BitBtn2, Memo2);
    setTabOrder(Memo2, StringGrid1);

    connect(BitBtn1, &QPushButton::clicked, this,
            [this] { TForm1::Guarded([this] { BitBtn1Click(BitBtn1); }); });
    connect(BitBtn2, &QPushButton::clicked, this,
            [this] { TForm1::Guarded([this] { BitBtn2Click(BitBtn2); }); });
}

// Takes column before row, the reverse of QTableWidget::item. A cell never filled, such as one in
// a row just added by setRowCount, has no item and reads as empty.
QByteArray TForm3::Cell(int column, int row) const {
    const QTableWidgetItem* item = StringGrid1->item(row, column);
    return item ? parlo::toCp1251(item->text()) : QByteArray();
}

void TForm3::SetCell(int column, int row, const QByteArray& value) {
    StringGrid1->setItem(row, column, new QTableWidgetItem(parlo::fromCp1251(value)));
}

// A spontaneous show, such as the window system restoring the dialog, skips the reload, which
// would wipe unsaved edits.
void TForm3::showEvent(QShowEvent* event) {
    ToolDialog::showEvent(event);
    if (!event->spontaneous())
        TForm1::Guarded([this] { FormActivate(this); });
}

bool TForm3::eventFilter(QObject* watched, QEvent* event) {
    // Keys typed into a cell editor reach the grid too, after the editor.
    if (watched == StringGrid1 && event->type() == QEvent::KeyPress) {
        const auto* press = static_cast<QKeyEvent*>(event);
        // A copy passed by reference, so that a handler can set it to 0 and keep the event from
        // the grid. StringGrid1KeyDown leaves it unchanged, so Down still moves the cursor.
        int key = press->key();
        TForm1::Guarded([&] { StringGrid1KeyDown(StringGrid1, key, press->modifiers()); });
        if (key == 0)
            return true; // the handler swallowed it
    }
    return ToolDialog::eventFilter(watched, event);
}

void TForm3::FormActivate(QObject*) {
    const TAddressBook& book = *form1_.AddressBook;
    StringGrid1->clearContents();
    StringGrid1->setRowCount(book.RowCount());
    for (int row = 0; row < book.RowCount(); ++row) {
        SetCell(TAddressBook::ComputerColumn, row, book.At(row).computer);
        SetCell(TAddressBook::IpColumn, row, book.At(row).ip);
    }
    StringGrid1->setCurrentCell(0, 0);
    QStringList names;
    for (const QByteArray& name : form1_.FromList())
        names << parlo::fromCp1251(name);
    Memo2->setPlainText(names.join(QLatin1Char('\n')));
}

// Adds a row when Down is pressed on the last row and that row has text in either column. With 3
// rows, last is 2 and setRowCount(4) appends row 3. An empty last row adds nothing, so repeated
// presses do not pile up blank rows.
void TForm3::StringGrid1KeyDown(QObject*, int& Key, Qt::KeyboardModifiers) {
    const int last = StringGrid1->rowCount() - 1;
    if (Key != Qt::Key_Down || StringGrid1->currentRow() != last)
        return;
    if (!Cell(0, last).isEmpty() || !Cell(1, last).isEmpty())
        StringGrid1->setRowCount(last + 2);
}

void TForm3::BitBtn1Click(QObject*) {
    form1_.ClearList(form1_.ComboBox1);
    form1_.ClearList(form1_.ComboBox2);

    std::vector<TAddressBook::Row> kept;
    for (int row = 0; row < StringGrid1->rowCount(); ++row) {
        TAddressBook::Row cells{Cell(0, row), Cell(1, row)};
        // A row is dropped only when both cells are empty; one filled cell is enough to keep it.
        if (!cells.computer.isEmpty() || !cells.ip.isEmpty())
            kept.push_back(std::move(cells));
    }
    // No row kept leaves one empty row.
    form1_.AddressBook->Replace(std::move(kept));
    // Read back from the address book, because kept has been moved from. A row without a computer
    // name is listed by its IP cell.
    for (const TAddressBook::Row& row : form1_.AddressBook->Rows())
        form1_.AppendToList(form1_.ComboBox2, row.computer.isEmpty() ? row.ip : row.computer);

    // Names up to the first empty line.
    const QStringList lines = Memo2->toPlainText().split(QLatin1Char('\n'));
    // The lines A, blank, B store A alone. A line of spaces is not empty and does not end the
    // list.
    for (const QString& line : lines) {
        if (line.isEmpty())
            break;
        form1_.AppendToList(form1_.ComboBox1, parlo::toCp1251(line));
    }
    accept();
}

void TForm3::BitBtn2Click(QObject*) {
    reject();
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "formfixture.h"
#include "ui/listsdialog.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

using formtest::text;
using formtest::whenModal;
using Rows = std::vector<TAddressBook::Row>;

namespace {

// Replaces the whole grid content. The row count goes first because setItem has no effect on a row
// outside the table. The table owns the new items and deletes the ones they replace. An empty cell
// gets an item with empty text, not a null item.
void setGrid(QTableWidget* grid, const Rows& rows) {
    grid->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < grid->rowCount(); ++row) {
        const TAddressBook::Row& cells = rows[static_cast<size_t>(row)];
        grid->setItem(row, 0, new QTableWidgetItem(parlo::fromCp1251(cells.computer)));
        grid->setItem(row, 1, new QTableWidgetItem(parlo::fromCp1251(cells.ip)));
    }
}

// Reads the grid back as CP1251 rows, the reverse of setGrid. A cell that was never filled has no
// item, and it reads as an empty string.
Rows gridRows(const QTableWidget* grid) {
    Rows rows;
    for (int row = 0; row < grid->rowCount(); ++row) {
        const auto cell = [&](int column) {
            const QTableWidgetItem* item = grid->item(row, column);
            return item ? parlo::toCp1251(item->text()) : QByteArray();
        };
        rows.push_back({cell(0), cell(1)});
    }
    return rows;
}

// One dialog object serves all the openings within a test, so whatever an opening leaves in its
// widgets is still there when the next one starts.
class ListsDialogTest : public formtest::MainWindowTest {
protected:
    ListsDialogTest() {
        // The main window opens the dialog through this pointer. It is set in the constructor
        // body, when both the base's window and `form3` exist.
        form1.Form3 = &form3;
        // The To list shows each row's computer, or its address without one.
        form1.Core->ReplaceLists({"Ann", "\xC8\xE2\xE0\xED"},
                                 {{"PC1", "10.0.0.1"}, {"PC2", ""}, {"", "10.0.0.3"}});
        // Neither text is in the lists, so a test can tell a box whose text was kept from one
        // refilled out of a list.
        TForm1::SetBoxText(form1.ComboBox1, "Typed sender");
        TForm1::SetBoxText(form1.ComboBox2, "Typed recipient");
    }

    // The answer must be queued before the click: N6Click stays in the dialog's modal loop, and
    // the zero timer fires inside it. Open returns after the dialog has closed, so an answer may
    // capture locals of the test by reference, and the lines after Open see the final lists.
    void Open(std::function<void(TForm3&)> whileOpen) {
        whenModal<TForm3>(std::move(whileOpen));
        form1.N6Click(form1.N6);
    }

    void ExpectUnchanged() {
        EXPECT_EQ(form1.AddressBook->Rows(),
                  (Rows{{"PC1", "10.0.0.1"}, {"PC2", ""}, {"", "10.0.0.3"}}));
        EXPECT_EQ(form1.ToList(), (QList<QByteArray>{"PC1", "PC2", "10.0.0.3"}));
        EXPECT_EQ(form1.FromList(), (QList<QByteArray>{"Ann", "\xC8\xE2\xE0\xED"}));
    }

    // Declared in the derived class, so it is built after `form1`, whose Core it refers to, and
    // destroyed before it.
    TForm3 form3{*form1.Core};
};

TEST_F(ListsDialogTest, HasItsControlsWhereTheyBelong) {
    formtest::expectToolWindow(form3, "Настройка списков пользователей", {338, 280});

    struct Control {
        QWidget* widget;
        QWidget* parent;
        QRect place;
        const char* hint;
    };
    const Control controls[] = {
        {form3.GroupBox1, &form3, {0, 0, 337, 105}, ""},
        {form3.Memo2, form3.GroupBox1, {8, 24, 321, 73}, ""},
        {form3.GroupBox2, &form3, {0, 112, 337, 137}, ""},
        {form3.StringGrid1,
         form3.GroupBox2,
         {8, 32, 321, 97},
         "Незаполненные поля сотрутся после нажатия OK"},
        {form3.BitBtn1, &form3, {33, 256, 120, 22}, ""},
        {form3.BitBtn2, &form3, {184, 256, 121, 22}, ""},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.widget->metaObject()->className());
        EXPECT_EQ(c.widget->parentWidget(), c.parent);
        // Geometry counts from the parent's corner, not the dialog's. Memo2 at y 24 with height 73
        // ends at 97, inside the 105 pixels of its group.
        EXPECT_EQ(c.widget->geometry(), c.place);
        EXPECT_EQ(c.widget->toolTip(), text(c.hint));
    }
    EXPECT_EQ(form3.GroupBox1->title(), text("Список имен отправителя"));
    EXPECT_EQ(form3.GroupBox2->title(), text("Список адресатов"));
    for (const QGroupBox* box : {form3.GroupBox1, form3.GroupBox2}) {
        EXPECT_TRUE(box->font().bold());
        EXPECT_EQ(box->font().pointSize(), 8);
    }
    EXPECT_TRUE(form3.Memo2->font().bold());
    EXPECT_EQ(form3.Memo2->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(form3.Label1->text(), text("Компьютер"));
    EXPECT_EQ(form3.Label1->pos(), QPoint(48, 16));
    EXPECT_EQ(form3.Label2->text(), text("IP адрес"));
    EXPECT_EQ(form3.Label2->pos(), QPoint(200, 16));

    EXPECT_EQ(form3.StringGrid1->columnCount(), 2);
    EXPECT_EQ(form3.StringGrid1->columnWidth(0), 158);
    EXPECT_EQ(form3.StringGrid1->columnWidth(1), 139);
    EXPECT_EQ(form3.StringGrid1->verticalHeader()->defaultSectionSize(), 14);
    EXPECT_FALSE(form3.StringGrid1->horizontalHeader()->isVisible());
    EXPECT_FALSE(form3.StringGrid1->verticalHeader()->isVisible());
    EXPECT_TRUE(form3.StringGrid1->showGrid());
    EXPECT_NE(form3.StringGrid1->editTriggers(), QAbstractItemView::NoEditTriggers);

    // "ОК" in Cyrillic letters on the button.
    EXPECT_EQ(form3.BitBtn1->text(), QString::fromUtf8("   \u041E\u041A"));
    EXPECT_EQ(form3.BitBtn2->text(), text("   Отмена"));
    for (const QPushButton* button : {form3.BitBtn1, form3.BitBtn2}) {
        EXPECT_FALSE(button->icon().isNull());
        // QPushButton in a QDialog is auto-default unless told otherwise, and Enter in another
        // control could then press it. With the flag off, Enter does not close the dialog by
        // accident.
        EXPECT_FALSE(button->autoDefault());
        EXPECT_LE(button->font().pointSize(), 9);
        EXPECT_TRUE(parlo::captionFits(button));
        EXPECT_EQ(button->palette().color(QPalette::ButtonText), QColor(Qt::black));
    }
    // The four checks form a closed ring: the first button, the second, the memo, the grid, and
    // the first button again. A further stop anywhere in between would break one of them.
    EXPECT_EQ(formtest::nextTabStop(form3.BitBtn1), form3.BitBtn2);
    EXPECT_EQ(formtest::nextTabStop(form3.BitBtn2), form3.Memo2);
    EXPECT_EQ(formtest::nextTabStop(form3.Memo2), form3.StringGrid1);
    EXPECT_EQ(formtest::nextTabStop(form3.StringGrid1), form3.BitBtn1);
    EXPECT_EQ(form3.BitBtn1->font().pointSize(), form3.BitBtn2->font().pointSize());
}

// Tab pressed as a person would, through the whole keyboard order: into the
// memo and out of it without typing a tab, into the grid and out of it, also
// from inside a cell that is being edited.
TEST_F(ListsDialogTest, TabWalksTheKeyboardOrder) {
    Open([](TForm3& dialog) {
        dialog.activateWindow();
        // A failed ASSERT returns from this lambda alone, with the dialog still open. whenModal
        // then reports that and rejects the dialog, so the modal loop ends and the test does not
        // hang.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        // Sends the key to whatever has the focus and returns the widget focused afterwards, so
        // each expectation reads as a key and the place it leads to.
        const auto press = [](int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
            return QApplication::focusWidget();
        };
        EXPECT_EQ(QApplication::focusWidget(), dialog.BitBtn1)
            << "at the first opening: " << QApplication::focusWidget()->metaObject()->className();
        EXPECT_EQ(press(Qt::Key_Tab), dialog.BitBtn2);
        EXPECT_EQ(press(Qt::Key_Tab), dialog.Memo2);
        QTest::keyClicks(dialog.Memo2, "Bob");
        // Both widgets keep Tab for themselves by default: a plain text edit types it, and a table
        // moves to the next cell. Leaving them with one press therefore depends on the dialog's
        // own setup.
        EXPECT_EQ(press(Qt::Key_Tab), dialog.StringGrid1);
        EXPECT_TRUE(dialog.Memo2->toPlainText().contains("Bob"));
        EXPECT_FALSE(dialog.Memo2->toPlainText().contains('\t')) << "a tab typed into a name";
        EXPECT_EQ(press(Qt::Key_Tab), dialog.BitBtn1) << "Tab leaves the grid";
        EXPECT_EQ(press(Qt::Key_Tab, Qt::ShiftModifier), dialog.StringGrid1);

        // From a cell being edited, on the last cell too.
        dialog.StringGrid1->setCurrentCell(2, 1);
        QTest::keyClick(dialog.StringGrid1, '9');
        // Proves that the focus is in the cell's editor, so the Tab that follows tests leaving an
        // edit and not the grid itself.
        ASSERT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
        EXPECT_EQ(press(Qt::Key_Tab), dialog.BitBtn1);
        // Tab out of the editor keeps what was typed, unlike Escape in the next test.
        EXPECT_EQ(dialog.StringGrid1->item(2, 1)->text(), "9");
        dialog.BitBtn2->click();
    });
}

// Escape while typing in a cell takes the typing back; the dialog stays open.
TEST_F(ListsDialogTest, EscapeUndoesTheTypingInACell) {
    Open([](TForm3& dialog) {
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.StringGrid1->setFocus();
        dialog.StringGrid1->setCurrentCell(0, 0);
        QTest::keyClick(dialog.StringGrid1, 'Z');
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(editor, nullptr);
        QTest::keyClicks(editor, "ed");
        // The item already follows the editor before the edit is finished, so Escape has to put
        // the old text back and cannot simply drop the editor.
        EXPECT_EQ(dialog.StringGrid1->item(0, 0)->text(), "Zed") << "live while typing";
        QTest::keyClick(editor, Qt::Key_Escape);
        EXPECT_EQ(dialog.StringGrid1->item(0, 0)->text(), "PC1");
        EXPECT_TRUE(dialog.isVisible());
        // OK and not Cancel: if any of the typing were left in the grid, it would be written to
        // the address book and ExpectUnchanged would catch it.
        dialog.BitBtn1->click();
    });
    ExpectUnchanged();
}

TEST_F(ListsDialogTest, EveryOpeningShowsTheMainWindowsLists) {
    Open([](TForm3& dialog) {
        EXPECT_EQ(gridRows(dialog.StringGrid1),
                  (Rows{{"PC1", "10.0.0.1"}, {"PC2", ""}, {"", "10.0.0.3"}}));
        EXPECT_EQ(dialog.Memo2->toPlainText(), text("Ann\nИван"));
        // Leaves wrong content in the widgets and cancels. The second opening must load everything
        // again, or "X" and "Z" would still be there.
        setGrid(dialog.StringGrid1, {{"X", "Y"}});
        dialog.Memo2->setPlainText("Z");
        dialog.BitBtn2->click();
    });
    ExpectUnchanged();
    // Changes the book behind the closed dialog. The next opening must show 3 + 1 = 4 rows, the
    // new one last.
    form1.AddressBook->Append({"PC4", "10.0.0.4"});
    Open([](TForm3& dialog) {
        EXPECT_EQ(dialog.StringGrid1->rowCount(), 4);
        EXPECT_EQ(gridRows(dialog.StringGrid1).back(), (TAddressBook::Row{"PC4", "10.0.0.4"}));
        EXPECT_EQ(dialog.Memo2->toPlainText(), text("Ann\nИван"));
        dialog.BitBtn2->click();
    });
}

TEST_F(ListsDialogTest, OkRebuildsTheListsAndTheAddressBook) {
    // `grid` and `memo` are what the user leaves in the dialog; `book`, `to` and `from` are what
    // OK must make of them. A row is dropped when both its cells are empty, so the six rows of the
    // second case become two. With no filled row left, the book keeps a single empty one.
    const struct Case {
        const char* what;
        Rows grid;
        // Names are read line by line up to the first empty line: "Иван\n\nBob\nEve" gives Иван
        // alone, and "\nAnn" gives nothing. A line holding a space is not empty and counts as a
        // name.
        const char* memo;
        Rows book;
        // One entry per book row: its computer, or its address when the computer is empty.
        // Duplicates are kept, and the single empty row of an emptied book gives one empty entry.
        QList<QByteArray> to;
        QList<QByteArray> from;
    } cases[] = {
        {"only a name or only an address",
         {{"PC1", ""}, {"", "10.0.0.2"}},
         "Ann",
         {{"PC1", ""}, {"", "10.0.0.2"}},
         {"PC1", "10.0.0.2"},
         {"Ann"}},
        {"empty rows anywhere close up",
         {{"", ""}, {"A", "1.1.1.1"}, {"", ""}, {"", ""}, {"B", "2.2.2.2"}, {"", ""}},
         "Ann\nBob\n",
         {{"A", "1.1.1.1"}, {"B", "2.2.2.2"}},
         {"A", "B"},
         {"Ann", "Bob"}},
        {"everything emptied", {{"", ""}, {"", ""}}, "", {{"", ""}}, {""}, {}},
        {"a space fills a cell and a line",
         {{" ", ""}, {"", " "}},
         " \nBob",
         {{" ", ""}, {"", " "}},
         {" ", " "},
         {" ", "Bob"}},
        {"names up to the first empty line",
         {{"\xCF\xCA", "10.0.0.9"}},
         "Иван\n\nBob\nEve",
         {{"\xCF\xCA", "10.0.0.9"}},
         {"\xCF\xCA"},
         {"\xC8\xE2\xE0\xED"}},
        {"an empty first line takes nothing", {{"PC", ""}}, "\nAnn", {{"PC", ""}}, {"PC"}, {}},
        {"duplicates stay",
         {{"PC", "1"}, {"PC", "2"}},
         "Ann\nAnn",
         {{"PC", "1"}, {"PC", "2"}},
         {"PC", "PC"},
         {"Ann", "Ann"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open([&c](TForm3& dialog) {
            // Opening has just loaded the lists of the previous case, so both widgets are
            // overwritten in full before OK.
            setGrid(dialog.StringGrid1, c.grid);
            dialog.Memo2->setPlainText(text(c.memo));
            dialog.BitBtn1->click();
        });
        EXPECT_EQ(form3.result(), QDialog::Accepted);
        EXPECT_EQ(form1.AddressBook->Rows(), c.book);
        EXPECT_EQ(form1.ToList(), c.to);
        EXPECT_EQ(form1.FromList(), c.from);
        // The texts standing in the boxes are not the lists'.
        EXPECT_EQ(TForm1::BoxText(form1.ComboBox1), "Typed sender");
        EXPECT_EQ(TForm1::BoxText(form1.ComboBox2), "Typed recipient");
    }
}

TEST_F(ListsDialogTest, CancelCloseBoxEnterAndEscapeWriteNothing) {
    // Two ways to leave without OK, the button and the window's close box. Both must end as
    // Rejected.
    const std::function<void(TForm3&)> closings[] = {
        [](TForm3& dialog) { dialog.BitBtn2->click(); },
        [](TForm3& dialog) { dialog.close(); },
    };
    for (const auto& close : closings) {
        Open([&close](TForm3& dialog) {
            // Were this written, the book would shrink to one empty row and the From list to
            // "Other", so ExpectUnchanged would notice either.
            setGrid(dialog.StringGrid1, {{"", ""}});
            dialog.Memo2->setPlainText("Other");
            dialog.Memo2->setFocus();
            // QDialog rejects itself on Escape by default. Here the key must leave the dialog
            // open, whether it comes from the memo or from the grid.
            QTest::keyClick(dialog.Memo2, Qt::Key_Escape);
            QTest::keyClick(dialog.StringGrid1, Qt::Key_Escape);
            EXPECT_TRUE(dialog.isVisible());
            close(dialog);
        });
        EXPECT_EQ(form3.result(), QDialog::Rejected);
        ExpectUnchanged();
    }
}

TEST_F(ListsDialogTest, DownOnAFilledLastRowAddsARow) {
    // Down adds a row when the current row is the last one and at least one of its cells is
    // filled. In "empty last row" the count stays at 2 and the current row at 1; in "not on the
    // last row" the key just moves from row 0 to row 1.
    const struct Case {
        const char* what;
        Rows grid;
        int current;
        Qt::KeyboardModifiers modifiers;
        int rowsAfter;
        int currentAfter;
    } cases[] = {
        {"name only", {{"A", ""}, {"B", ""}}, 1, Qt::NoModifier, 3, 2},
        {"address only", {{"A", ""}, {"", "1.2.3.4"}}, 1, Qt::NoModifier, 3, 2},
        {"with Shift", {{"A", "1"}}, 0, Qt::ShiftModifier, 2, 1},
        {"with Ctrl", {{"A", "1"}}, 0, Qt::ControlModifier, 2, 1},
        {"with Alt", {{"A", "1"}}, 0, Qt::AltModifier, 2, 1},
        {"empty last row", {{"A", "1"}, {"", ""}}, 1, Qt::NoModifier, 2, 1},
        {"not on the last row", {{"A", "1"}, {"B", "2"}}, 0, Qt::NoModifier, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Open([&c](TForm3& dialog) {
            setGrid(dialog.StringGrid1, c.grid);
            dialog.StringGrid1->setFocus();
            dialog.StringGrid1->setCurrentCell(c.current, 0);
            QTest::keyClick(dialog.StringGrid1, Qt::Key_Down, c.modifiers);
            EXPECT_EQ(dialog.StringGrid1->rowCount(), c.rowsAfter);
            // With a modifier the row count alone is compared; where the current row ends up is
            // checked for a plain Down.
            if (c.modifiers == Qt::NoModifier) {
                EXPECT_EQ(dialog.StringGrid1->currentRow(), c.currentAfter);
            }
            dialog.BitBtn2->click();
        });
    }
}

TEST_F(ListsDialogTest, DownWhileTypingInTheLastRowAddsARow) {
    Open([](TForm3& dialog) {
        // The last row starts empty, so Down can add a row only if the text still being typed
        // already counts as filling it.
        setGrid(dialog.StringGrid1, {{"A", "1"}, {"", ""}});
        dialog.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        dialog.StringGrid1->setFocus();
        dialog.StringGrid1->setCurrentCell(1, 0);
        // Typing opens the cell's editor; Down leaves it into the new row.
        QTest::keyClick(dialog.StringGrid1, 'P');
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(editor, nullptr);
        QTest::keyClicks(editor, "C9");
        // The key that opened the editor is part of the text: "P" and then "C9".
        EXPECT_EQ(editor->text(), "PC9");
        QTest::keyClick(editor, Qt::Key_Down);
        EXPECT_EQ(dialog.StringGrid1->rowCount(), 3);
        EXPECT_EQ(dialog.StringGrid1->currentRow(), 2);
        // Down on the new, empty row adds nothing.
        QTest::keyClick(dialog.StringGrid1, Qt::Key_Down);
        EXPECT_EQ(dialog.StringGrid1->rowCount(), 3);
        // OK drops the empty row that Down added, so the book ends with two rows although the grid
        // shows three.
        dialog.BitBtn1->click();
    });
    EXPECT_EQ(form1.AddressBook->Rows(), (Rows{{"A", "1"}, {"PC9", ""}}));
    EXPECT_EQ(form1.ToList(), (QList<QByteArray>{"A", "PC9"}));
}

TEST_F(ListsDialogTest, MessagesArriveWhileItIsOpen) {
    Open([this](TForm3& dialog) {
        // Waits in a nested event loop inside the modal one, so it succeeds only if the main
        // window goes on receiving while the dialog is open.
        formtest::deliverMessage(form1, "hello while editing lists");
        dialog.BitBtn2->click();
    });
    EXPECT_TRUE(HistoryText().contains("Ann::hello while editing lists"));
    // "PEER" is the computer in the sender's name that deliverMessage uses. Cancel discards the
    // edits in the dialog but must not undo what arrived for the lists meanwhile.
    EXPECT_TRUE(form1.ToList().contains("PEER"));
}

} // namespace

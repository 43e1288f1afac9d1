// SPDX-License-Identifier: GPL-3.0-or-later
// Copy and delete in the history; Enter in the "From:" and "To:" boxes.

#include "base/codepage.h"
#include "base/registry.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLineEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <gtest/gtest.h>

namespace {

using Items = QList<QByteArray>;

// Every window starts without settings: a folder of its own and a store
// that reads it afresh.
struct PrivateConfig {
    // `dir` is already built when this body runs, because members come before the constructor
    // body, so its path is valid here. The variable must be set before a TForm1 exists, which the
    // member order in the test class below takes care of.
    PrivateConfig() {
        qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit());
        TRegistry::ResetStore();
    }
    // Runs after the window is gone and before `dir` deletes its folder, since a destructor body
    // comes before the destruction of members. The next test then starts with a fresh store
    // instead of one tied to a removed folder.
    ~PrivateConfig() { TRegistry::ResetStore(); }
    QTemporaryDir dir;
};

class HistoryCommandsTest : public ::testing::Test {
protected:
    // Takes UTF-8 literals and converts them to CP1251, the encoding in which the window's lists
    // and history lines are handed over. The history shows a line end after each appended line, so
    // one call with "Bob::two" reads back as "Bob::two\n".
    void AppendLines(std::initializer_list<const char*> lines) {
        for (const char* line : lines)
            form1.AppendHistoryLine(parlo::toCp1251(QString::fromUtf8(line)),
                                    form1.Core->Settings().IncomingFont);
    }
    // Positions count characters of the plain text, line ends included. The first setPosition
    // moves anchor and caret together and the second moves the caret alone, which makes the
    // selection. textCursor() returns a copy, so nothing shows in the widget until setTextCursor
    // hands it back.
    void Select(int from, int length) {
        QTextCursor cursor = form1.RichEdit1->textCursor();
        cursor.setPosition(from);
        cursor.setPosition(from + length, QTextCursor::KeepAnchor);
        form1.RichEdit1->setTextCursor(cursor);
    }
    QString History() const { return form1.RichEdit1->toPlainText(); }
    // Enter typed into a box that has the keyboard focus.
    void PressEnterIn(QComboBox* box, const QString& typed) {
        form1.show();
        form1.activateWindow();
        // Without an active window focusWidget() can be null and the key would have no target. A
        // failed ASSERT here leaves this helper only; the calling test goes on to its next line.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form1));
        box->setFocus();
        box->setEditText(typed);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    }

    // Must stay above `form1`: members are built in this order and destroyed in reverse, so the
    // private folder is in force for the window's whole life.
    PrivateConfig config;
    TForm1 form1;
};

TEST_F(HistoryCommandsTest, CopyTakesTheSelectionOnly) {
    AppendLines({"Ann::Привет", "Bob::hello"});
    // "Ann::" takes positions 0 to 4, so six characters from 5 are exactly the Cyrillic word,
    // without the sender or the line end.
    Select(5, 6);
    form1.N1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromUtf8("Привет"));
    // The selection stays as it was.
    EXPECT_EQ(form1.RichEdit1->textCursor().selectedText(), QString::fromUtf8("Привет"));
}

TEST_F(HistoryCommandsTest, CopyWithoutSelectionTakesAllAndGoesToTheTop) {
    // Enough lines to overflow the view. The scroll bar then has a range, and its value of 0 at
    // the end proves a move to the top rather than a history too short to scroll.
    for (int i = 0; i < 200; ++i)
        AppendLines({"Ann::line"});
    AppendLines({"Bob::Последняя"});
    form1.RichEdit1->verticalScrollBar()->setValue(form1.RichEdit1->verticalScrollBar()->maximum());
    form1.N1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), History());
    EXPECT_TRUE(
        QGuiApplication::clipboard()->text().endsWith(QString::fromUtf8("Bob::Последняя\n")));
    const QTextCursor caret = form1.RichEdit1->textCursor();
    EXPECT_FALSE(caret.hasSelection());
    EXPECT_EQ(caret.position(), 0);
    EXPECT_EQ(form1.RichEdit1->verticalScrollBar()->value(), 0);
}

TEST_F(HistoryCommandsTest, CopyOfAnEmptyHistoryCopiesNothing) {
    // The clipboard is shared by the tests of one run, so a known text goes in first. It must
    // survive the command: an empty history must not overwrite it with an empty string.
    QGuiApplication::clipboard()->setText("before");
    form1.N1->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

TEST_F(HistoryCommandsTest, DeleteRemovesTheSelectionAndStaysReadOnly) {
    AppendLines({"Ann::one", "Bob::two"});
    Select(0, 9); // "Ann::one" and its line end
    form1.N2->trigger();
    EXPECT_EQ(History(), "Bob::two\n");
    EXPECT_TRUE(form1.RichEdit1->isReadOnly());
    // Read-only for the user's keys too.
    form1.RichEdit1->setFocus();
    QTest::keyClicks(form1.RichEdit1, "typed");
    QTest::keyClick(form1.RichEdit1, Qt::Key_Backspace);
    EXPECT_EQ(History(), "Bob::two\n");
}

TEST_F(HistoryCommandsTest, DeleteWithoutSelectionEmptiesTheHistory) {
    // The second pass runs on the history that the first one emptied, so deleting from an empty
    // history is covered as well.
    for (const bool withLines : {true, false}) {
        if (withLines)
            AppendLines({"Ann::one", "Bob::two"});
        form1.N2->trigger();
        EXPECT_EQ(History(), "");
        EXPECT_TRUE(form1.RichEdit1->isReadOnly());
    }
    // New lines still come in after it.
    AppendLines({"Eve::three"});
    EXPECT_EQ(History(), "Eve::three\n");
}

TEST_F(HistoryCommandsTest, EnterAddsTheTypedTextOnceAndMovesToTheInputLine) {
    // Each case loads `before`, types `typed` with Enter and expects `after`. `rowAdded` tells
    // whether the address book grows too. Matching is case-sensitive: with "Ann" in the list,
    // "ann" is a new entry, and an empty text also counts as one when it is not there yet.
    const struct Case {
        const char* what;
        bool toBox;
        Items before;
        const char* typed;
        Items after;
        bool rowAdded;
    } cases[] = {
        {"new sender", false, {"Ann"}, "Bob", {"Ann", "Bob"}, false},
        {"known sender", false, {"Ann", "Bob"}, "Bob", {"Ann", "Bob"}, false},
        {"sender in another case", false, {"Ann"}, "ann", {"Ann", "ann"}, false},
        {"empty sender", false, {"Ann"}, "", {"Ann", ""}, false},
        {"Cyrillic sender", false, {}, "Иван", {"\xC8\xE2\xE0\xED"}, false},
        {"new recipient", true, {"PC1"}, "PC2", {"PC1", "PC2"}, true},
        {"known recipient", true, {"PC1", "PC2"}, "PC1", {"PC1", "PC2"}, false},
        {"recipient in another case", true, {"PC1"}, "pc1", {"PC1", "pc1"}, true},
        {"empty recipient", true, {"PC1"}, "", {"PC1", ""}, true},
        {"address as recipient", true, {"PC1"}, "10.0.0.7", {"PC1", "10.0.0.7"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QComboBox* box = c.toBox ? form1.ComboBox2 : form1.ComboBox1;
        // The To list is the book's computers; the From list stands alone.
        std::vector<TAddressBook::Row> rows{{"PC1", "10.0.0.1"}};
        if (c.toBox) {
            rows.clear();
            for (const QByteArray& item : c.before)
                rows.push_back({item, item == "PC1" ? "10.0.0.1" : ""});
        }
        // One window serves all the cases, so both lists are replaced each time and nothing added
        // by an earlier case remains.
        form1.Core->ReplaceLists(c.toBox ? Items{} : c.before, rows);

        PressEnterIn(box, QString::fromUtf8(c.typed));

        EXPECT_EQ(c.toBox ? form1.ToList() : form1.FromList(), c.after);
        EXPECT_EQ(box->currentText(), QString::fromUtf8(c.typed));
        EXPECT_EQ(QApplication::focusWidget(), form1.Edit1);
        if (c.rowAdded)
            rows.push_back({parlo::toCp1251(QString::fromUtf8(c.typed)), ""});
        EXPECT_EQ(form1.AddressBook->Rows(), rows);
    }
}

TEST_F(HistoryCommandsTest, EnterTwiceInTheToBoxAddsOnce) {
    ASSERT_TRUE(form1.ToList().isEmpty()) << "a first start shows no To list";
    PressEnterIn(form1.ComboBox2, "PC5");
    PressEnterIn(form1.ComboBox2, "PC5");
    EXPECT_EQ(form1.ToList(), Items{"PC5"});
    // The book of a first start already holds one row although the To list shows nothing, so one
    // added "PC5" makes 1 + 1 = 2. A second addition would give 3.
    EXPECT_EQ(form1.AddressBook->RowCount(), 2);
}

TEST_F(HistoryCommandsTest, OtherKeysOnlyEdit) {
    PressEnterIn(form1.ComboBox1, "x"); // gives the window the focus first
    // The Enter above added "x" to the From list; without this the count of 0 expected below would
    // fail for the first box.
    form1.ComboBox1->clear();
    for (QComboBox* box : {form1.ComboBox1, form1.ComboBox2}) {
        box->setFocus();
        box->setEditText("");
        QTest::keyClicks(QApplication::focusWidget(), "ab");
        EXPECT_EQ(box->currentText(), "ab");
        EXPECT_EQ(box->count(), 0);
        EXPECT_EQ(QApplication::focusWidget(), box);
    }
    EXPECT_EQ(form1.AddressBook->RowCount(), 1);
}

TEST_F(HistoryCommandsTest, LeavingABoxKeepsTheCaseAsTyped) {
    form1.Core->ReplaceLists({"Bob"}, form1.AddressBook->Rows());
    PressEnterIn(form1.ComboBox2, "x"); // gives the window the focus first
    form1.ComboBox1->setFocus();
    form1.ComboBox1->setEditText("");
    // An editable QComboBox completes without regard to case by default, so "bob" could be turned
    // into the listed "Bob" when the focus leaves. The text must stay as typed.
    QTest::keyClicks(QApplication::focusWidget(), "bob");
    form1.Edit1->setFocus();
    EXPECT_EQ(TForm1::BoxText(form1.ComboBox1), "bob");
}

} // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/addressbook.h"
#include "core/autoanswer.h"
#include "core/decoratedsender.h"
#include "core/historybound.h"
#include "core/localaddress.h"
#include "core/recipient.h"

#include <QThread>
#include <atomic>
#include <gtest/gtest.h>

// Nothing is escaped, so a name that contains brackets makes a result that cannot be split without
// doubt. The next test fixes how such text is read.
TEST(DecoratedSender, IsBuiltWithoutEscaping) {
    EXPECT_EQ(decorateSender("192.168.0.5", "PC5", "Bob"), "[192.168.0.5{PC5}] Bob");
    // Empty parts keep their brackets and the space, so the result for three empty parts is still
    // five characters long.
    EXPECT_EQ(decorateSender("", "", ""), "[{}] ");
    EXPECT_EQ(decorateSender("1.2.3.4", "A]{B", "x] y"), "[1.2.3.4{A]{B}] x] y");
}

TEST(DecoratedSender, IsTakenApartByPosition) {
    // When decorated is false the other fields are empty, the name included, even for a plain
    // "Bob". A caller has to use the original text then.
    struct Case {
        QByteArray from;
        bool decorated;
        QByteArray ip, computer, name;
    };
    // The first "]" ends the decoration, and without one there is none. Inside it the first "{"
    // parts address and computer, and the last character before "]" is dropped as the closing
    // brace. "[1{AB] n" therefore gives the computer "A", and "[a{b{c}] n" gives "b{c".
    const Case cases[] = {
        {"[192.168.0.5{PC5}] Bob", true, "192.168.0.5", "PC5", "Bob"},
        {"[10.0.0.7] Ann", true, "10.0.0.7", "", "Ann"},
        {"[10.0.0.7{PC7}]", true, "10.0.0.7", "PC7", ""},
        {"Bob", false, "", "", ""},
        {"", false, "", "", ""},
        // A "]" inside the computer name ends the decoration early.
        {"[10.0.0.7{PC]X}] Bob", true, "10.0.0.7", "P", "}] Bob"},
        // The first character and the one after "]" are skipped whatever they are.
        {"X10.0.0.7{PC}]_Bob", true, "10.0.0.7", "PC", "Bob"},
        {"]", true, "", "", ""},
        {"[]", true, "", "", ""},
        {"a]b", true, "", "", ""},
        {"[1{}] n", true, "1", "", "n"},
        {"[1{] n", true, "1", "", "n"},
        {"[{PC}] n", true, "", "PC", "n"},
        {"[1{AB] n", true, "1", "A", "n"},
        {"[a{b{c}] n", true, "a", "b{c", "n"},
        {"[\xC8\xE2\xE0\xED{\xCF\xCA}] \xC8\xE2\xE0\xED", true, "\xC8\xE2\xE0\xED", "\xCF\xCA",
         "\xC8\xE2\xE0\xED"},
    };
    for (const auto& c : cases) {
        const ParsedSender parsed = parseSender(c.from);
        EXPECT_EQ(parsed.decorated, c.decorated) << c.from.constData();
        EXPECT_EQ(parsed.ip, c.ip) << c.from.constData();
        EXPECT_EQ(parsed.computer, c.computer) << c.from.constData();
        EXPECT_EQ(parsed.name, c.name) << c.from.constData();
    }
}

// A book without entries still has one blank row. Zero, a negative count and an empty replacement
// all end up there, so row 0 can be read without asking for the count first.
TEST(AddressBook, AlwaysHasARow) {
    TAddressBook book;
    EXPECT_EQ(book.RowCount(), 1);
    EXPECT_EQ(book.At(0), TAddressBook::Row{});
    book.SetRowCount(0);
    EXPECT_EQ(book.RowCount(), 1);
    book.SetRowCount(-3);
    EXPECT_EQ(book.RowCount(), 1);
    book.Replace({});
    EXPECT_EQ(book.RowCount(), 1);
    book.SetRowCount(3);
    EXPECT_EQ(book.RowCount(), 3);
    EXPECT_EQ(book.At(2), TAddressBook::Row{});
}

TEST(AddressBook, ResolvesToTheLastMatchingRowWithAnAddress) {
    TAddressBook book;
    // The third row repeats PC1 without an address and must not hide the second one. The row "pc3"
    // is there to show that "PC3" does not find it.
    book.Replace({{"PC1", "10.0.0.1"},
                  {"PC1", "10.0.0.2"},
                  {"PC1", ""},
                  {"PC2", ""},
                  {"", "10.0.0.9"},
                  {"pc3", "10.0.0.3"}});
    struct Case {
        QByteArray to, recipient;
    };
    const Case cases[] = {
        {"PC1", "10.0.0.2"}, // the later row wins; a row without IP changes nothing
        {"PC2", "PC2"},      // only rows without IP: the name itself
        {"pc1", "pc1"},      // case matters
        {"PC3", "PC3"},           {"", "10.0.0.9"}, // an empty box matches an empty computer cell
        {"PC1 ", "PC1 "},                           // whole text
        {"10.0.0.1", "10.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(book.Resolve(c.to), c.recipient) << c.to.constData();
}

TEST(AddressBook, KnowsExactPairsOnly) {
    TAddressBook book;
    // The blank row of a new book is a row like the others, so the pair of two empty texts is
    // known from the start.
    EXPECT_TRUE(book.Knows({"", ""}));
    book.Append({"PC5", "192.168.0.5"});
    EXPECT_TRUE(book.Knows({"PC5", "192.168.0.5"}));
    EXPECT_FALSE(book.Knows({"pc5", "192.168.0.5"}));
    EXPECT_FALSE(book.Knows({"PC5", "192.168.0.6"}));
    EXPECT_FALSE(book.Knows({"PC5", ""}));
}

// The lookups must give what a walk over the rows gives, after every kind
// of change, not only after appends.
TEST(AddressBook, LookupsFollowEveryChange) {
    TAddressBook book;
    book.Append({"PC1", "10.0.0.1"});
    EXPECT_EQ(book.Resolve("PC1"), "10.0.0.1");
    book.Append({"PC1", "10.0.0.2"});
    EXPECT_EQ(book.Resolve("PC1"), "10.0.0.2");
    // Row 0 is the blank one, so this renames the second PC1 entry. PC1 has to fall back to the
    // address in row 1, and the old pair has to be forgotten.
    book.SetRow(2, {"PC2", "10.0.0.2"});
    EXPECT_EQ(book.Resolve("PC1"), "10.0.0.1");
    EXPECT_FALSE(book.Knows({"PC1", "10.0.0.2"}));
    EXPECT_TRUE(book.Knows({"PC2", "10.0.0.2"}));
    // Column 1 is the address. An edit through the model has to reach the lookups just as SetRow
    // does.
    EXPECT_TRUE(book.setData(book.index(1, 1), QStringLiteral("10.0.0.3"), Qt::EditRole));
    EXPECT_EQ(book.Resolve("PC1"), "10.0.0.3");
    EXPECT_TRUE(book.Knows({"PC1", "10.0.0.3"}));
    // Only the blank row is left, so PC1 is unknown again and resolves to itself.
    book.SetRowCount(1);
    EXPECT_EQ(book.Resolve("PC1"), "PC1");
    EXPECT_FALSE(book.Knows({"PC2", "10.0.0.2"}));
    book.Replace({{"A", "1.1.1.1"}, {"A", "1.1.1.2"}});
    EXPECT_EQ(book.Resolve("A"), "1.1.1.2");
    EXPECT_TRUE(book.Knows({"A", "1.1.1.1"}));
    // Bytes counts the text of both cells: 1 byte of name and 7 of address in two rows, 16 in all.
    // What the earlier rows took is gone from it.
    EXPECT_EQ(book.Bytes(), 16);
}

// A flood of new computer names from the network: the book stays within
// its bounds by letting its oldest rows go, the newest always stays, and the
// lookups still see exactly the rows that are left.
TEST(AddressBook, KeepsToItsBoundsByDroppingTheOldestRows) {
    struct Case {
        const char* name;
        int computerBytes;
    };
    const Case cases[] = {{"many short names", 8}, {"long names", 9999}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TAddressBook book;
        book.Replace({{"mine", "10.9.9.9"}});
        int dropped = 0;
        // That is 500 more than the book may have rows, so even the short names have to push old
        // rows out. The long ones bring about 10 KB a row and lean on the byte bound.
        const int appends = TAddressBook::kMaxRows + 500;
        for (int i = 0; i < appends; ++i) {
            // The number in front makes the names differ, and the padding gives them their size:
            // with 8 bytes, 12 becomes "12xxxxxx".
            const QByteArray computer = QByteArray::number(i).leftJustified(c.computerBytes, 'x');
            const TAddressBook::Row row{computer, "10.0." + QByteArray::number(i % 250) + ".1"};
            ASSERT_FALSE(book.Knows(row));
            // Append returns how many rows it had to drop to make room, which may be none.
            dropped += book.Append(row);
            ASSERT_LE(book.RowCount(), TAddressBook::kMaxRows);
            ASSERT_LE(book.Bytes(), TAddressBook::kMaxBytes);
            ASSERT_EQ(book.At(book.RowCount() - 1), row) << "the newest row stays";
        }
        // The 1 stands for the row "mine" from Replace. Rows dropped and rows left have to add up
        // to the rows put in.
        EXPECT_EQ(dropped + book.RowCount(), appends + 1) << "every dropped row is counted";
        EXPECT_FALSE(book.Knows({"mine", "10.9.9.9"})) << "the oldest row went first";
        EXPECT_EQ(book.Resolve("mine"), "mine");
        // The oldest row left is the one most likely to be lost or mixed up when rows before it
        // go, so it is looked up both by pair and by name.
        const TAddressBook::Row& first = book.At(0);
        EXPECT_TRUE(book.Knows(first));
        EXPECT_EQ(book.Resolve(first.computer), first.ip);
        // The book keeps its byte count as it goes along; this adds it up afresh to show that
        // drops were subtracted correctly.
        qint64 bytes = 0;
        for (const TAddressBook::Row& row : book.Rows())
            bytes += row.computer.size() + row.ip.size();
        EXPECT_EQ(book.Bytes(), bytes);
    }
}

TEST(AddressBook, ReplaceKeepsTheNewestRowsWithinTheBounds) {
    std::vector<TAddressBook::Row> rows;
    for (int i = 0; i < TAddressBook::kMaxRows + 1; ++i)
        rows.push_back({QByteArray::number(i), ""});
    TAddressBook book;
    book.Replace(rows);
    // One row too many makes the book go below the bound, not just down to it. The next appends
    // then have room and need not drop a row each time.
    ASSERT_LT(book.RowCount(), TAddressBook::kMaxRows);
    // The names count from 0, so the last of the kMaxRows + 1 rows is called kMaxRows.
    EXPECT_EQ(book.At(book.RowCount() - 1).computer, QByteArray::number(TAddressBook::kMaxRows));
}

TEST(AddressBook, ModelShowsAndEditsCellsAsUnicode) {
    TAddressBook book;
    // The cells hold Windows-1251 bytes while the model speaks Unicode: CF CA is shown as two
    // Cyrillic letters, and an edit is turned back into bytes. The address column takes text that
    // is no address.
    book.SetRow(0, {"\xCF\xCA", "1.2.3.4"});
    EXPECT_EQ(book.data(book.index(0, 0), Qt::DisplayRole).toString(), QString::fromUtf8("ПК"));
    EXPECT_TRUE(book.setData(book.index(0, 1), QString::fromUtf8("Сервер"), Qt::EditRole));
    EXPECT_EQ(book.At(0).ip, "\xD1\xE5\xF0\xE2\xE5\xF0");
    EXPECT_EQ(book.columnCount(), 2);
}

TEST(AutoAnswerGate, NeverAdmitsThisComputersOwnAddresses) {
    struct Case {
        QByteArray ip;
        bool own;
    };
    const Case cases[] = {{"127.0.0.1", true},     {"127.8.9.10", true}, {"0.0.0.0", true},
                          {"198.51.100.7", false}, {"", false},          {"not an address", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(TAutoAnswerGate::IsOwnAddress(c.ip), c.own) << c.ip.constData();
        // A new gate for each case keeps the quiet period out of it: a refusal here can only come
        // from the address.
        TAutoAnswerGate gate;
        EXPECT_EQ(gate.Admit(c.ip, 0), !c.own) << c.ip.constData();
    }
}

TEST(AutoAnswerGate, AdmitsEachAddressOncePerQuietPeriod) {
    TAutoAnswerGate gate(1000);
    EXPECT_TRUE(gate.Admit("198.51.100.7", 0));
    EXPECT_FALSE(gate.Admit("198.51.100.7", 999));
    EXPECT_TRUE(gate.Admit("198.51.100.8", 500)) << "another peer has a period of its own";
    EXPECT_TRUE(gate.Admit("198.51.100.7", 1000));
    // The admission at 1000 began a new period, so 1500 is too early. The refusal at 999 did not
    // prolong the first one, or 1000 would have been refused too.
    EXPECT_FALSE(gate.Admit("198.51.100.7", 1500));
    // A flood of addresses is forgotten once its period is over, and the
    // gate still knows the ones answered within it.
    const auto address = [](int i) {
        return "198.18." + QByteArray::number(i / 256) + '.' + QByteArray::number(i % 256);
    };
    // Ten addresses share a millisecond, so the flood runs from 2000 to 2999.
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(gate.Admit(address(i), 2000 + i / 10));
    // The last address was admitted at 2999 and is still within its period at 3500. The first was
    // admitted at 2000, so at 3000 its period is just over.
    EXPECT_FALSE(gate.Admit(address(9999), 3500));
    EXPECT_TRUE(gate.Admit(address(0), 3000));
}

TEST(Recipient, AnAddressMustBeTheWholeTextAndReachSomeone) {
    struct Case {
        QByteArray host;
        bool sendable;
    };
    const Case cases[] = {
        {"10.0.0.7", true},
        {"PC7", true},
        {"", true}, // the client reports what an empty name gives
        {"10.0.0.7 (Bob's PC)", false},
        {"127.0.0.1\tx", false},
        {"10.0.0.7 ", false},
        {"255.255.255.255", false},
        {"0", false},
        {"0.0.0.0", false},
        {"0.1.2.3", false},
        {"1", false}, // 0.0.0.1 in the classic forms: the zero network
        {"127.1", true},
        {"10.0.0.7.", true}, // not an address: a name for the resolver
        {"Bob's PC", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsSendableRecipient(c.host), c.sendable) << c.host.constData();
}

TEST(HistoryBound, DropsTheOldestLinesPastAnyBound) {
    struct Case {
        const char* name;
        THistoryBound::Limits limits;
        qint64 characters, height;
        int appends;
        int lines; // left after the last append
    };
    const Case cases[] = {
        {"lines", {100, 1000000, 1000000}, 1, 1, 101, 90},
        {"characters", {100000, 1000, 1000000}, 100, 1, 11, 9},
        {"height", {100000, 1000000, 500}, 1, 50, 11, 9},
        {"one line over every bound stays", {10, 10, 10}, 1000, 1000, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        THistoryBound bound(c.limits);
        int dropped = 0;
        for (int i = 0; i < c.appends; ++i)
            dropped += bound.Append(c.characters, c.height);
        EXPECT_EQ(bound.Lines(), c.lines);
        // Append returns the number of lines it dropped. The caller has to remove just as many
        // from what it shows, so none may go uncounted.
        EXPECT_EQ(dropped + bound.Lines(), c.appends);
        EXPECT_EQ(bound.Characters(), c.lines * c.characters);
        EXPECT_EQ(bound.Height(), c.lines * c.height);
    }
    THistoryBound bound;
    bound.Append(5, 5);
    bound.Clear();
    EXPECT_EQ(bound.Lines(), 0);
    EXPECT_EQ(bound.Characters(), 0);
}

TEST(HistoryBound, EstimatesWrappedRows) {
    // The width of 300 holds 50 characters of width 6, and a row is 13 high. An empty line still
    // takes one row, 50 characters fit in one, 51 need two, and 20000 need 400.
    EXPECT_EQ(THistoryBound::EstimateHeight(0, 13, 6, 300), 13);
    EXPECT_EQ(THistoryBound::EstimateHeight(50, 13, 6, 300), 13);
    EXPECT_EQ(THistoryBound::EstimateHeight(51, 13, 6, 300), 26);
    EXPECT_EQ(THistoryBound::EstimateHeight(20000, 13, 6, 300), 400 * 13);
    // A character wider than the window still takes a row of its own.
    EXPECT_EQ(THistoryBound::EstimateHeight(3, 2000, 1500, 300), 6000);
}

// The lookup may hang in the resolver: the caller gets an answer at once
// and the result of the lookup as soon as it is there.
TEST(LocalAddress, AnswersAtOnceAndTakesTheLookupWhenItEnds) {
    // Both variables are shared with the lookup, which may run in another thread, so they are
    // atomic. They are declared before the address object so that they outlive it.
    std::atomic<bool> release{false};
    std::atomic<int> lookups{0};
    TLocalAddress address(
        [&] {
            ++lookups;
            while (!release)
                QThread::msleep(1);
            return QByteArray("192.0.2.7");
        },
        [] { return QByteArray("192.0.2.1"); });
    // The lookup cannot end before release is set below, so this answer can only be the one of the
    // second function. If Current waited for the lookup, the test would hang here.
    EXPECT_EQ(address.Current(), "192.0.2.1");
    EXPECT_EQ(address.Current(), "192.0.2.1");
    release = true;
    QByteArray answer;
    // The result arrives some time after the release, so the answer is asked for again every
    // millisecond, for about 5 s at the least before giving up.
    for (int i = 0; i < 5000 && answer != "192.0.2.7"; ++i) {
        QThread::msleep(1);
        answer = address.Current();
    }
    EXPECT_EQ(answer, "192.0.2.7");
    EXPECT_EQ(lookups, 1) << "one lookup at a time, none while the answer is fresh";
}

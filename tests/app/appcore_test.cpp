// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/addressbook.h"
#include "app/autoanswer.h"
#include "app/decoratedsender.h"

#include <gtest/gtest.h>

TEST(DecoratedSender, IsBuiltWithoutEscaping) {
    EXPECT_EQ(decorateSender("192.168.0.5", "PC5", "Bob"), "[192.168.0.5{PC5}] Bob");
    EXPECT_EQ(decorateSender("", "", ""), "[{}] ");
    EXPECT_EQ(decorateSender("1.2.3.4", "A]{B", "x] y"), "[1.2.3.4{A]{B}] x] y");
}

// The cases fix the cutting rule: the first "]" ends the decoration, the first "{" starts the
// computer name, and the character before "]" is dropped unchecked. So "[1{AB] n" gives computer
// "A", with "B" taken in the place of "}", and "[a{b{c}] n" gives "b{c".
TEST(DecoratedSender, IsTakenApartByPosition) {
    struct Case {
        QByteArray from;
        bool decorated;
        QByteArray ip, computer, name;
    };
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

// A new book, a row count of 0 or -3 and an empty replacement must each leave one empty row, so
// At(0) is valid in any of these states.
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
    // The one empty row of a new book makes the pair of two empty cells a known one.
    EXPECT_TRUE(book.Knows({"", ""}));
    book.Append({"PC5", "192.168.0.5"});
    EXPECT_TRUE(book.Knows({"PC5", "192.168.0.5"}));
    EXPECT_FALSE(book.Knows({"pc5", "192.168.0.5"}));
    EXPECT_FALSE(book.Knows({"PC5", "192.168.0.6"}));
    EXPECT_FALSE(book.Knows({"PC5", ""}));
}

// Rows hold Windows-1251 bytes while the model speaks Unicode, so both directions are converted:
// "\xCF\xCA" is shown as two Cyrillic letters, and the edited text is stored as six bytes. Column
// 0 is the computer, column 1 the IP.
TEST(AddressBook, ModelShowsAndEditsCellsAsUnicode) {
    TAddressBook book;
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
        // A fresh gate for each case, so a refusal can come from the address alone and not from a
        // quiet period begun by an earlier case. Empty text and text that is no address are
        // admitted.
        TAutoAnswerGate gate;
        EXPECT_EQ(gate.Admit(c.ip, 0), !c.own) << c.ip.constData();
    }
}

// The period is 1000 ms from the last admission: after 0, time 999 is refused and 1000 admitted.
// That admission starts a new period, so 1500 is refused again.
TEST(AutoAnswerGate, AdmitsEachAddressOncePerQuietPeriod) {
    TAutoAnswerGate gate(1000);
    EXPECT_TRUE(gate.Admit("198.51.100.7", 0));
    EXPECT_FALSE(gate.Admit("198.51.100.7", 999));
    EXPECT_TRUE(gate.Admit("198.51.100.8", 500)) << "another peer has a period of its own";
    EXPECT_TRUE(gate.Admit("198.51.100.7", 1000));
    EXPECT_FALSE(gate.Admit("198.51.100.7", 1500));
    // A flood of addresses is forgotten once its period is over, and the
    // gate still knows the ones answered within it.
    const auto address = [](int i) {
        return "198.18." + QByteArray::number(i / 256) + '.' + QByteArray::number(i % 256);
    };
    // Ten addresses arrive per millisecond, so address 0 is admitted at 2000 and address 9999 at
    // 2999.
    for (int i = 0; i < 10000; ++i)
        EXPECT_TRUE(gate.Admit(address(i), 2000 + i / 10));
    // At 3500 address 9999 is 501 ms into its period and is refused. Address 0 is asked about at
    // 3000, exactly 1000 ms after its admission, and passes.
    EXPECT_FALSE(gate.Admit(address(9999), 3500));
    EXPECT_TRUE(gate.Admit(address(0), 3000));
}

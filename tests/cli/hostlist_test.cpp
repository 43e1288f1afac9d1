// SPDX-License-Identifier: GPL-3.0-or-later
// Where parlo-send finds its many recipients: --hosts lists, and the address
// book in the settings file the program writes.

#include "base/codepage.h"
#include "cli/hostlist.h"
#include "core/settingsstore.h"
#include "support/settingsfile.h"

#include <QFileInfo>
#include <gtest/gtest.h>
#include <unistd.h>

using parlo::cli::Recipient;

namespace {

// Keeps list order and duplicates, so a table row can check both while leaving labels out.
std::vector<QByteArray> hostsOf(const parlo::cli::HostList& list) {
    std::vector<QByteArray> hosts;
    for (const Recipient& r : list.hosts)
        hosts.push_back(r.host);
    return hosts;
}

} // namespace

TEST(HostList, LinesCommentsAndErrors) {
    // Line numbers in errors count blank lines too: in "pc1\n\npc2 pc3\n" the bad line is the
    // third, though it is the second with a host.
    struct Case {
        const char* name;
        QByteArray text;
        std::vector<QByteArray> hosts;
        QString error;
    };
    const Case cases[] = {
        {"plain", "pc1\n10.0.0.7\n", {"pc1", "10.0.0.7"}, {}},
        {"no last line end", "pc1\npc2", {"pc1", "pc2"}, {}},
        {"blank lines and blanks around", "\n  pc1\t \n\r\n\t\npc2  \n", {"pc1", "pc2"}, {}},
        {"CR LF", "pc1\r\npc2\r\n", {"pc1", "pc2"}, {}},
        {"comments",
         "# the office\npc1 # Anna\n#pc2\n   # indented\npc3#tight\n",
         {"pc1", "pc3"},
         {}},
        {"duplicates stay for the report", "pc1\npc1\n", {"pc1", "pc1"}, {}},
        {"empty", "", {}, {}},
        {"only comments", "# nobody\n\n", {}, {}},
        {"two words", "pc1\n\npc2 pc3\n", {}, "list.txt:3: more than one host on a line"},
        {"tab inside", "pc1\tpc2\n", {}, "list.txt:1: more than one host on a line"},
    };
    for (const Case& c : cases) {
        const auto list = parlo::cli::parseHostList(c.text, "list.txt");
        EXPECT_EQ(list.error, c.error) << c.name;
        // A row that expects an error leaves its hosts empty as filler, so what the list holds
        // after an error is not checked here.
        if (c.error.isEmpty()) {
            EXPECT_EQ(hostsOf(list), c.hosts) << c.name;
        }
    }
}

TEST(HostList, LabelsAreLocalTextAndTheListIsBounded) {
    // The literal reaches the parser as UTF-8 bytes, and the label must come back as the same text
    // in a QString. This holds where the local encoding is UTF-8.
    const auto cyrillic = parlo::cli::parseHostList("сервер-1\n", "l");
    ASSERT_EQ(cyrillic.hosts.size(), 1u);
    EXPECT_EQ(cyrillic.hosts[0].label, QString::fromUtf8("сервер-1"));

    QByteArray many;
    // Counting from 0 through kMaxHosts gives kMaxHosts + 1 lines, one more than allowed. The
    // lines are all the same host, so repeated names count towards the bound as well.
    for (int i = 0; i <= parlo::cli::kMaxHosts; ++i)
        many += "h\n";
    EXPECT_EQ(parlo::cli::parseHostList(many, "big").error,
              QString("big: more than %1 hosts").arg(parlo::cli::kMaxHosts));
}

// The file as SaveSettings writes it, read back as parlo-send reads it.
TEST(AddressBook, ComputersOfAFileTheProgramWrote) {
    SettingsFolder config;
    TSettings settings;
    // The settings hold names as CP1251 bytes. The label expected below is the decoded text, while
    // the host keeps these raw bytes.
    const QByteArray anna = parlo::toCp1251(QString::fromUtf8("Анна"));
    // Rows 0, 3 and 5 all name PC1: the later address replaces the first, and the empty one in row
    // 5 does not erase it. A name without an address is its own host, an address without a name is
    // its own label, and a row with neither is dropped.
    settings.AddressBook = {
        {"PC1", "10.0.0.1"}, {anna, ""},  {"PC2", ""},
        {"PC1", "10.0.0.9"}, // learned later: the program sends here now
        {"", "10.0.0.5"},    {"PC1", ""}, {"", ""},
        {"", "10.0.0.5"},
    };
    SaveSettings(settings);
    const auto book = parlo::cli::addressBookHosts(config.read());
    EXPECT_TRUE(book.error.isEmpty()) << qPrintable(book.error);
    // Eight rows become four, each at the place where its computer first appeared: PC1 stays first
    // although its address comes from row 3.
    const std::vector<Recipient> expected = {
        {"PC1", "10.0.0.9"},
        {QString::fromUtf8("Анна"), anna},
        {"PC2", "PC2"},
        {"10.0.0.5", "10.0.0.5"},
    };
    EXPECT_EQ(book.hosts, expected);

    // A shorter book saved over it leaves the old rows beyond Count in the
    // file; the program does not read them, and neither does parlo-send.
    settings.AddressBook = {{"PC7", ""}};
    SaveSettings(settings);
    TRegistry::ResetStore();
    ASSERT_TRUE(config.read().contains("Cost3"));
    EXPECT_EQ(parlo::cli::addressBookHosts(config.read()).hosts,
              (std::vector<Recipient>{{"PC7", "PC7"}}));
}

TEST(AddressBook, RowsAsTheProgramReadsThem) {
    struct Case {
        const char* name;
        QByteArray body;
        std::vector<QByteArray> hosts;
    };
    // Rows come out by number, not by place in the file: Cost0 is written after cost1 but leads
    // the result. A huge Count over one stored row yields just that row. Cost07 and Cost+1 would
    // be 7 and 1 to a lenient number parser, both below the Count of 9, so the exact spelling is
    // what excludes them. An IP0 that is not a string counts as no address, and the name PC1 is
    // used instead.
    const Case cases[] = {
        {"no book key", mainKey(), {}},
        {"no Count", addressBookKey({}, {{"PC1", ""}}), {}},
        {"Count of the wrong type", addressBookKey("\"2\"", {{"PC1", ""}}), {}},
        {"Count beyond the rows", addressBookKey("dword:7fffffff", {{"PC1", ""}}), {"PC1"}},
        {"rows at or past Count hidden",
         addressBookKey("dword:00000001", {{"PC1", ""}, {"PC2", ""}}),
         {"PC1"}},
        {"names compare case-insensitively",
         "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"COUNT\"=dword:00000002\r\n"
         "\"cost1\"=\"PC2\"\r\n\"ip1\"=\"10.0.0.2\"\r\n\"Cost0\"=\"PC1\"\r\n\r\n",
         {"PC1", "10.0.0.2"}},
        {"only the plain number names a row",
         "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"=dword:00000009\r\n"
         "\"Cost07\"=\"PC7\"\r\n\"Cost+1\"=\"PC1\"\r\n\"Cost2\"=\"PC2\"\r\n\r\n",
         {"PC2"}},
        {"a cell of another type reads as empty",
         "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"=dword:00000001\r\n"
         "\"Cost0\"=\"PC1\"\r\n\"IP0\"=dword:00000001\r\n\r\n",
         {"PC1"}},
    };
    for (const Case& c : cases) {
        const auto book = parlo::cli::addressBookHosts("REGEDIT4\r\n\r\n" + c.body);
        // A book without hosts is no error at this level; readAddressBook is what reports "holds
        // no computer".
        EXPECT_TRUE(book.error.isEmpty()) << c.name << ": " << qPrintable(book.error);
        EXPECT_EQ(hostsOf(book), c.hosts) << c.name;
    }
}

// The program may be running: reading never writes, creates or renames.
TEST(AddressBook, ReadingLeavesTheFileAsItIs) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QString error; // what the error ends with
    };
    const Case cases[] = {
        {"readable", "REGEDIT4\r\n\r\n" + addressBookKey("dword:00000001", {{"PC1", ""}}), {}},
        {"no book (a load would create its keys)", "REGEDIT4\r\n\r\n" + mainKey(),
         "holds no computer"},
        {"damaged (a load would rename it)", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau\r\n",
         "; it was left as it is"},
    };
    for (const Case& c : cases) {
        SettingsFolder config;
        config.writeRaw(c.bytes);
        const QFileInfo before(config.file());
        ::usleep(20000); // a write now would change the time
        const auto book = parlo::cli::readAddressBook();
        EXPECT_TRUE(book.error.endsWith(c.error)) << c.name << ": " << qPrintable(book.error);
        // Every string ends with an empty one, so for the readable file the check above proves
        // nothing; finding a host here is what shows success.
        EXPECT_EQ(book.hosts.empty(), !c.error.isEmpty()) << c.name;
        EXPECT_EQ(config.read(), c.bytes) << c.name;
        EXPECT_EQ(QFileInfo(config.file()).lastModified(), before.lastModified()) << c.name;
        // An exact list of names catches a renamed original as well as a new file beside it.
        EXPECT_EQ(QDir(config.path() + "/parlo").entryList(QDir::Files), QStringList{"user.reg"})
            << c.name;
    }
    // Nothing is written into this folder, so even the parlo directory must still be missing after
    // the read.
    SettingsFolder empty;
    EXPECT_TRUE(parlo::cli::readAddressBook().error.startsWith("there is no address book"));
    EXPECT_FALSE(QFileInfo::exists(empty.path() + "/parlo"));
}

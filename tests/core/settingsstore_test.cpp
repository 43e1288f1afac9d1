// SPDX-License-Identifier: GPL-3.0-or-later
// The settings value against a real settings file, without any window: what
// the load reads, what it does with values it cannot read, and that a save
// after such a load loses nothing that could be read.

#include "base/registry.h"
#include "core/settingsstore.h"
#include "support/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <type_traits>
#include <unistd.h>
#include <variant>

namespace {

QByteArray hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

struct SettingsStore : ::testing::Test {
    SettingsFolder config;

    void writeFile(const QByteArray& body) { config.write(body); }
    // A start of the program: the file is read afresh.
    static TSettingsLoad load(const TSettings& defaults = {}) {
        TRegistry::ResetStore();
        return LoadSettings(defaults);
    }
};

// What the complete file of settingsfile.h holds, with the lists below.
TSettings fullSettings() {
    TSettings s;
    s.Left = 100;
    s.Top = 50;
    s.Width = 400;
    s.Height = 300;
    s.IncomingFont = {"DejaVu Sans", 10, 0xFF, 0, 204};
    s.OutgoingFont = {"MS Sans Serif", 12, 0xFF0000, 0, 0};
    s.BackgroundColor = 0xFFFFFF;
    s.TraySound = "/tmp/a.wav";
    s.TraySoundEnabled = true;
    s.ShowComputerNames = true;
    s.FromText = "Boris";
    s.ToText = "PC7";
    s.LocalComputerName = "MYPC";
    s.FromList = {"Boris", "Anna"};
    s.AddressBook = {{"PC7", "10.0.0.7"}, {"", ""}, {"PC9", "10.0.0.9"}};
    return s;
}

const QByteArray kLists =
    fromListKey("dword:00000002", {"Boris", "Anna"}) +
    addressBookKey("dword:00000003", {{"PC7", "10.0.0.7"}, {"", ""}, {"PC9", "10.0.0.9"}});

// Every member away from its start value, within what the store keeps (a
// font has no style). The binding stops compiling when TSettings gains a
// member: give it its row in the table and a value here.
TSettings everyMemberChanged() {
    TSettings s;
    auto& [left, top, width, height, incoming, outgoing, background, traySound, openSound,
           trayEnabled, openEnabled, showNames, fromText, toText, computer, fromList, addressBook] =
        s;
    left = -7;
    top = 11;
    width = 640;
    height = 480;
    incoming = {"Liberation Serif", 14, 0xABCDEF, 0, 204};
    outgoing = {"DejaVu Sans Mono", -9, clWindow, 0, 0};
    background = 0x102030;
    traySound = "/sounds/tray.wav";
    openSound = "/sounds/open.wav";
    trayEnabled = openEnabled = showNames = true;
    fromText = "Anna";
    toText = "PC9";
    computer = "HOST7";
    fromList = {"Anna", "Boris"};
    addressBook = {{"PC9", "10.0.0.9"}, {"PC1", ""}};
    return s;
}

// The names of the main key's values in a settings file, in the file's order.
QList<QByteArray> mainKeyNames(const QByteArray& file) {
    QList<QByteArray> names;
    bool inMainKey = false;
    for (const QByteArray& raw : file.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('['))
            inMainKey = line == "[HKEY_CURRENT_USER\\Parlau]";
        else if (inMainKey && line.startsWith('"'))
            names.append(line.mid(1, line.indexOf('"', 1) - 1));
    }
    return names;
}

QList<QByteArray> tableNames() {
    QList<QByteArray> names;
    for (const TStoredValue& value : StoredValues())
        names.append(value.name);
    return names;
}

} // namespace

TEST_F(SettingsStore, CompleteFileIsReadWhole) {
    writeFile(mainKey() + kLists);
    const TSettingsLoad loaded = load();
    EXPECT_TRUE(loaded.stored);
    EXPECT_TRUE(loaded.error.isEmpty()) << loaded.error.constData();
    EXPECT_EQ(loaded.settings, fullSettings());
}

TEST_F(SettingsStore, FirstStartKeepsTheStartValuesAndAsksTheMachineForItsName) {
    TSettings defaults;
    defaults.FromText = "sample";
    defaults.BackgroundColor = 0x123456;
    const TSettingsLoad loaded = load(defaults);
    EXPECT_FALSE(loaded.stored);
    EXPECT_TRUE(loaded.error.isEmpty());
    EXPECT_EQ(loaded.settings.FromText, "sample");
    EXPECT_EQ(loaded.settings.BackgroundColor, clBtnFace);
    EXPECT_EQ(loaded.settings.LocalComputerName, hostName());
}

// One value that cannot be read is reported, keeps its start value, and
// costs nothing else: a save right after the load writes back every value
// that was read.
TEST_F(SettingsStore, ValueThatCannotBeReadLosesNothingElse) {
    struct Case {
        const char* name;
        QByteArray file;
        QByteArray error;
        void (*expect)(TSettings&); // what differs from the complete file
    };
    const Case cases[] = {
        {"missing Left", mainKey({{"Left", ""}}) + kLists, "Failed to get data for 'Left'",
         [](TSettings& s) { s.Left = 290; }},
        {"Width as text", mainKey({{"Width", "\"400\""}}) + kLists, "Invalid data type for 'Width'",
         [](TSettings& s) { s.Width = 474; }},
        {"Name1 as number", mainKey({{"Name1", "dword:00000001"}}) + kLists,
         "Invalid data type for 'Name1'",
         [](TSettings& s) { s.IncomingFont.Name = "MS Sans Serif"; }},
        {"S2 missing", mainKey({{"S2", ""}}) + kLists, "Failed to get data for 'S2'",
         [](TSettings&) {}},
        {"From list without Count",
         mainKey() + fromListKey("", {"Boris", "Anna"}) +
             addressBookKey("dword:00000003", {{"PC7", "10.0.0.7"}, {"", ""}, {"PC9", "10.0.0.9"}}),
         "Failed to get data for 'Count'", [](TSettings& s) { s.FromList.clear(); }},
        {"one cell of the wrong type",
         mainKey() + fromListKey("dword:00000002", {"Boris", "Anna"}) +
             "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"=dword:00000003\r\n"
             "\"Cost0\"=\"PC7\"\r\n\"IP0\"=\"10.0.0.7\"\r\n\"Cost1\"=\"\"\r\n\"IP1\"=dword:1\r\n"
             "\"Cost2\"=\"PC9\"\r\n\"IP2\"=\"10.0.0.9\"\r\n",
         "Invalid data type for 'IP1'", [](TSettings&) {}},
        {"main key alone", mainKey(), "Failed to get data for 'Count'",
         [](TSettings& s) {
             s.FromList.clear();
             s.AddressBook = {{}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        const TSettingsLoad loaded = load();
        EXPECT_EQ(loaded.error, c.error);
        TSettings expected = fullSettings();
        c.expect(expected);
        EXPECT_EQ(loaded.settings, expected);

        // The exit saves what was loaded; the next start reads it all back.
        SaveSettings(loaded.settings);
        const TSettingsLoad again = load();
        EXPECT_TRUE(again.error.isEmpty()) << again.error.constData();
        EXPECT_EQ(again.settings, expected);
    }
}

TEST_F(SettingsStore, EmptyComputerNameIsTakenFromTheMachineEvenAfterAFailure) {
    writeFile(mainKey({{"NameComp", "\"\""}, {"Left", ""}}));
    const TSettingsLoad loaded = load();
    EXPECT_EQ(loaded.error, "Failed to get data for 'Left'");
    EXPECT_EQ(loaded.settings.LocalComputerName, hostName());
    EXPECT_TRUE(TRegistry().KeyExists("\\Parlau\\Name\\Cost")) << "missing subkeys are created";
}

TEST_F(SettingsStore, SaveWritesTheValueAndLoadGivesItBack) {
    TSettings s = fullSettings();
    s.IncomingFont.Style = 3; // styles are not kept
    s.FromList = {"", "\xC1\xEE\xF0\xE8\xF1", "q\"uote\\"};
    s.AddressBook = {{"", ""}, {"A", ""}, {"", "1.2.3.4"}};
    SaveSettings(s);
    s.IncomingFont.Style = 0;
    EXPECT_EQ(load().settings, s);
}

TEST_F(SettingsStore, StoredNumbersAreBroughtIntoTheirRange) {
    struct Case {
        const char* name;
        QByteArray file;
        void (*expect)(TSettings&); // what differs from the complete file
    };
    const std::vector<std::pair<QByteArray, QByteArray>> rows = {
        {"PC7", "10.0.0.7"}, {"", ""}, {"PC9", "10.0.0.9"}};
    const QByteArray names = fromListKey("dword:00000002", {"Boris", "Anna"});
    const Case cases[] = {
        {"From list Count far beyond its items",
         mainKey() + fromListKey("dword:7fffffff", {"Boris", "Anna"}) +
             addressBookKey("dword:00000003", rows),
         [](TSettings&) {}},
        {"address book Count far beyond its rows",
         mainKey() + names + addressBookKey("dword:7fffffff", rows), [](TSettings&) {}},
        {"address book Count one beyond",
         mainKey() + names + addressBookKey("dword:00000004", rows), [](TSettings&) {}},
        // Only the values that are there are read: a Count beyond them
        // allocates nothing, however far one of them stands.
        {"one cell at the end of the largest Count",
         mainKey() + names + addressBookKey("dword:7fffffff", rows) +
             "\"IP2147483646\"=\"10.0.0.5\"\r\n",
         [](TSettings& s) {
             s.AddressBook.push_back({"", "10.0.0.5"});
         }},
        {"a Count of two million and its last row",
         mainKey() + names + addressBookKey("dword:001e8480", rows) + "\"Cost1999999\"=\"far\"\r\n",
         [](TSettings& s) {
             s.AddressBook.push_back({"far", ""});
         }},
        {"rows missing in the middle are left out",
         mainKey() + names + addressBookKey("dword:00000009", rows) +
             "\"Cost7\"=\"PC8\"\r\n\"IP7\"=\"10.0.0.8\"\r\n",
         [](TSettings& s) {
             s.AddressBook.push_back({"PC8", "10.0.0.8"});
         }},
        {"a number with a leading zero names no row",
         mainKey() + names + addressBookKey("dword:00000009", rows) + "\"Cost07\"=\"PC8\"\r\n",
         [](TSettings&) {}},
        {"From list items missing in the middle are left out",
         mainKey() + fromListKey("dword:00000009", {"Boris"}) + "\"Name8\"=\"Anna\"\r\n" +
             addressBookKey("dword:00000003", rows),
         [](TSettings&) {}},
        {"negative Counts",
         mainKey() + fromListKey("dword:80000000", {"Boris"}) +
             addressBookKey("dword:ffffffff", rows),
         [](TSettings& s) {
             s.FromList.clear();
             s.AddressBook = {{}};
         }},
        {"Count below the items",
         mainKey() + fromListKey("dword:00000001", {"Boris", "Anna"}) +
             addressBookKey("dword:00000003", rows),
         [](TSettings& s) { s.FromList = {"Boris"}; }},
        {"font sizes and character sets",
         mainKey({{"Size1", "dword:7fffffff"},
                  {"Size2", "dword:00000000"},
                  {"CharSet1", "dword:7fffffff"},
                  {"CharSet2", "dword:ffffffff"}}) +
             kLists,
         [](TSettings& s) {
             s.IncomingFont.Size = kMaxFontSize;
             s.OutgoingFont.Size = 0; // drawn in the default size, kept as it was
             s.IncomingFont.Charset = kMaxCharset;
             s.OutgoingFont.Charset = 0;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        const TSettingsLoad loaded = load();
        EXPECT_TRUE(loaded.error.isEmpty()) << loaded.error.constData();
        TSettings expected = fullSettings();
        c.expect(expected);
        EXPECT_EQ(loaded.settings, expected);
    }
}

// The table against a TSettings with every member changed: a member without
// a row, or a row that reads or writes the wrong member, loses its value.
TEST_F(SettingsStore, EveryMemberComesBackFromASave) {
    const TSettings start;
    const TSettings changed = everyMemberChanged();
    for (const TStoredValue& value : StoredValues()) {
        SCOPED_TRACE(value.name);
        std::visit(
            [&](const auto& kind) { EXPECT_NE(kind.member.of(changed), kind.member.of(start)); },
            value.kind);
    }
    SaveSettings(changed);
    const TSettingsLoad loaded = load(start);
    EXPECT_TRUE(loaded.error.isEmpty()) << loaded.error.constData();
    EXPECT_EQ(loaded.settings, changed);
}

// The table's order is the file's: the layout earlier versions wrote, and
// what a save writes.
TEST_F(SettingsStore, TheFileKeepsTheTablesOrder) {
    EXPECT_EQ(tableNames(), mainKeyNames(mainKey()));
    SaveSettings(everyMemberChanged());
    EXPECT_EQ(mainKeyNames(config.read()), tableNames());
}

// Each row on its own: a value of the wrong type is reported by its name and
// keeps its member's start value; every other value is read.
TEST_F(SettingsStore, EachValueOfTheWrongTypeCostsOnlyItsMember) {
    const TSettings start = everyMemberChanged();
    TSettings complete = fullSettings();
    complete.OutgoingFont.Name = start.OutgoingFont.Name; // the file's face is empty
    for (const TStoredValue& value : StoredValues()) {
        SCOPED_TRACE(value.name);
        std::visit(
            [&](const auto& kind) {
                const bool text =
                    std::is_same_v<decltype(kind.member.of(start)), const QByteArray&>;
                writeFile(mainKey({{value.name, text ? "dword:00000007" : "\"7\""}}) + kLists);
                const TSettingsLoad loaded = load(start);
                EXPECT_EQ(loaded.error, "Invalid data type for '" + QByteArray(value.name) + "'");
                TSettings expected = complete;
                kind.member.of(expected) = kind.member.of(start);
                EXPECT_EQ(loaded.settings, expected);
            },
            value.kind);
    }
}

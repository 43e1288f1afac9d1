// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/registry.h"
#include "support/childprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace testchild;

// Written in small letters and without a leading backslash because it is also compared with
// CurrentPath, which gives the machine key in that form.
const QByteArray kComputerNameKey =
    "system\\currentcontrolset\\control\\computername\\computername";

// Every test gets its own folder as XDG_CONFIG_HOME and a store that has not
// been read yet, as in a freshly started program.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        pointAt(home_.path());
    }
    // The store is shared by the accessors and outlives each of them, so it is dropped here;
    // otherwise the next test would meet this one's keys.
    void TearDown() override { TRegistry::ResetStore(); }

    // Moves the configuration folder during a test. The store is dropped as well, because what it
    // has read belongs to the folder before.
    void pointAt(const QString& configHome) {
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        TRegistry::ResetStore();
    }
    QString folder() const { return home_.path() + "/parlo"; }
    QString file() const { return folder() + "/user.reg"; }
    // An empty name stands for user.reg. A file that cannot be opened gives the same empty result
    // as an empty file, so a test that must tell them apart looks at folderEntries too.
    QByteArray fileBytes(const QString& name = {}) const {
        QFile f(name.isEmpty() ? file() : name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The file object is closed on return, so the text is on disk before the store reads it. A
    // failed ASSERT ends this helper alone; the calling test goes on with a recorded failure.
    void putFile(const QByteArray& text) const {
        QDir().mkpath(folder());
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    // Lists folders as well as files, so that comparing with a single name also catches a leftover
    // temporary or set-aside file.
    QStringList folderEntries() const {
        return QDir(folder()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
    }
    // A restart of the program: what was saved is read again.
    static void restart() { TRegistry::ResetStore(); }

    QTemporaryDir home_;
};

// Returns the message of the registry exception, or empty text when the call succeeds. Tests
// therefore compare with "" to demand success. Other exceptions pass through and fail the test.
template <typename F> QByteArray failureOf(F&& call) {
    try {
        call();
        return {};
    } catch (const ERegistryException& e) {
        return e.Message();
    }
}

QByteArray allBytes() {
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes;
}

struct StringCase {
    const char* name;
    QByteArray bytes;
};

// Each text is written twice, as a plain string under "S" plus the case name and as an expandable
// one under "E" plus the name, then read after a restart. The cases include bytes that need
// escaping, line ends and zeros, also one at the very end that must not be taken for the
// terminator.
TEST_F(Registry, StringsRoundTripByteForByte) {
    const StringCase cases[] = {
        {"Plain", "MS Sans Serif"},
        {"Empty", ""},
        {"Escapes", "say \"hi\" to C:\\dir\\"},
        {"Cyrillic", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \xA8\xB8"},
        {"LineEnds", "one\r\ntwo\nthree\r"},
        {"Controls", "tab\there\x01\x1f\x7f"},
        {"InnerNul", QByteArray("a\0b", 3)},
        {"EndsWithNul", QByteArray("ab\0", 3)},
        {"EveryByte", allBytes()},
        {"Long", QByteArray(3000, 'x')},
    };
    {
        // The accessor lives in its own block, so it is closed and gone before the restart below
        // makes the next one read the file.
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        for (const auto& c : cases) {
            reg.WriteString(QByteArray("S") + c.name, c.bytes);
            reg.WriteExpandString(QByteArray("E") + c.name, c.bytes);
        }
        reg.CloseKey();
    }
    restart();
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg.GetDataType(QByteArray("S") + c.name), rdString);
        // Compared as hex so that a failure shows control bytes and zeros that plain output would
        // hide.
        EXPECT_EQ(reg.ReadString(QByteArray("S") + c.name).toHex(), c.bytes.toHex());
        EXPECT_EQ(reg.GetDataType(QByteArray("E") + c.name), rdExpandString);
        EXPECT_EQ(reg.ReadString(QByteArray("E") + c.name).toHex(), c.bytes.toHex());
    }
}

TEST_F(Registry, IntegersAndFlagsRoundTrip) {
    // Includes both ends of the range and a number with the top bit set: 0x8000000F is -2147483633
    // as an int, and must come back with its sign although the file holds unsigned hex digits.
    const int numbers[] = {0, 1, 15, 204, int(0x8000000F), INT_MAX, -1, INT_MIN};
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        for (const int n : numbers)
            reg.WriteInteger("N" + QByteArray::number(n), n);
        reg.WriteBool("Yes", true);
        reg.WriteBool("No", false);
        reg.CloseKey();
    }
    restart();
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    for (const int n : numbers) {
        EXPECT_EQ(reg.GetDataType("N" + QByteArray::number(n)), rdInteger);
        EXPECT_EQ(reg.ReadInteger("N" + QByteArray::number(n)), n);
    }
    EXPECT_TRUE(reg.ReadBool("Yes"));
    EXPECT_FALSE(reg.ReadBool("No"));
    // A flag is stored as an integer, so true reads back as 1 through ReadInteger.
    EXPECT_EQ(reg.ReadInteger("Yes"), 1);
}

// Pins the file byte for byte. Numbers take eight small hex digits, so 15 becomes 0000000f and -1
// becomes ffffffff. In quoted strings the quote and the backslash are escaped, and Cyrillic bytes
// stand as they are.
TEST_F(Registry, WritesRegedit4TextWithCrlf) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        reg.WriteInteger("Left", 15);
        reg.WriteInteger("ColFon", int(0x8000000F));
        reg.WriteString("Name1", "MS \"Sans\" C:\\Serif");
        reg.WriteString("NameComp", "\xCF\xCA-1");
        // A value takes one quoted line, so text with a line end is written as hex instead: "a",
        // CR, LF, "b" become 61,0d,0a,62 and a closing 00.
        reg.WriteString("Lines", "a\r\nb");
        // Expandable strings have no quoted form here: "%W%" is written as hex(2) with the bytes
        // 25,57,25 and the closing 00.
        reg.WriteExpandString("Sound1", "%W%");
        // The value with an empty name is the key's default one and is written as "@".
        reg.WriteString("", "default");
        // Opened relative to Parlau. The missing key Name in between is created too, which is why
        // the file has a section for it with no values.
        ASSERT_TRUE(reg.OpenKey("Name\\Cost", true));
        reg.WriteInteger("Count", -1);
        reg.CloseKey();
    }
    EXPECT_EQ(fileBytes(), "REGEDIT4\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER\\Parlau]\r\n"
                           "\"Left\"=dword:0000000f\r\n"
                           "\"ColFon\"=dword:8000000f\r\n"
                           "\"Name1\"=\"MS \\\"Sans\\\" C:\\\\Serif\"\r\n"
                           "\"NameComp\"=\"\xCF\xCA-1\"\r\n"
                           "\"Lines\"=hex(1):61,0d,0a,62,00\r\n"
                           "\"Sound1\"=hex(2):25,57,25,00\r\n"
                           "@=\"default\"\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER\\Parlau\\Name]\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n"
                           "\"Count\"=dword:ffffffff\r\n"
                           "\r\n");
}

TEST_F(Registry, LongHexDataIsWrappedLikeRegedit) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        // 100 letters and the closing zero make 101 bytes, or over 300 characters of hex, so the
        // value must spread over several lines.
        reg.WriteExpandString("Sound2", QByteArray(100, 'a'));
        reg.CloseKey();
    }
    // Splitting at LF leaves the CR on each line. The limit of 81 below is thus 80 characters and
    // the CR.
    const QList<QByteArray> lines = fileBytes().split('\n');
    ASSERT_GE(lines.size(), 6);
    EXPECT_TRUE(lines[3].startsWith("\"Sound2\"=hex(2):61,61,"));
    for (const QByteArray& line : lines) {
        EXPECT_LE(line.size(), 81) << line.constData();
        if (line.startsWith("  ")) {
            // A continuation line starts with two spaces. It ends in a comma and a backslash when
            // more follows; the last one ends with the closing zero byte.
            EXPECT_TRUE(line.endsWith(",\\\r") || line.endsWith("61,00\r")) << line.constData();
        }
    }
}

// A file a person or another tool wrote: LF line ends, comments, blank and
// indented lines, continuation lines, capitals in hex, other value types.
const QByteArray kHandWritten = "REGEDIT4\n"
                                "; settings of Parlo\n"
                                "\n"
                                "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\n"
                                "\"Count\"=dword:00000002\n"
                                "\n"
                                "[hkey_current_user\\Parlau]\r\n"
                                "  \"Left\"=DWORD:0000FFFF  \n"
                                "\"Short\"=dword:f\n"
                                "; \"Hidden\"=\"not a value\"\n"
                                "\"Sound1\"=hex(2):43,3A,5C,\\\n"
                                "  77,61,76,00\n"
                                "\"Multi\"=hex(2):61,\\\r\n"
                                "\t62,00\r\n"
                                "\"Crlf\"=hex(1):6c,0d,0a,00\n"
                                "\"NoNul\"=hex(1):78,79\n"
                                "\"Bin\"=hex:01,02,03,04\n"
                                "\"List\"=hex(7):61,00,00\n"
                                "\"Empty\"=hex:\n"
                                "\"Spaced\" = \"x\"\n"
                                "@=\"def\"\n"
                                "\n"
                                "[HKEY_CURRENT_USER\\Parlau]\n"
                                "\"Left\"=dword:00000010\n";

struct ReadCase {
    const char* key;
    const char* name;
    TRegDataType type;
    QByteArray bytes; // the string, or the number in decimal for rdInteger
};

// Reads the handwritten file above. "Sound1" and "Multi" join their bytes across a continuation,
// so 61 and 62 give "ab"; "NoNul" lacks the closing zero and keeps both its letters; the single
// digit f is 15. Missing values and types without a name of their own both report rdUnknown.
TEST_F(Registry, ReadsLfCommentsContinuationsAndOtherTypes) {
    putFile(kHandWritten);
    const ReadCase cases[] = {
        {"Parlau\\Name\\Cost", "Count", rdInteger, "2"},
        {"Parlau", "Left", rdInteger, "16"}, // a repeated section adds to the key
        {"Parlau", "Short", rdInteger, "15"},
        {"Parlau", "Hidden", rdUnknown, ""},
        {"Parlau", "Sound1", rdExpandString, "C:\\wav"},
        {"Parlau", "Multi", rdExpandString, "ab"},
        {"Parlau", "Crlf", rdString, "l\r\n"},
        {"Parlau", "NoNul", rdString, "xy"},
        {"Parlau", "Bin", rdBinary, ""},
        {"Parlau", "List", rdUnknown, ""},
        {"Parlau", "Empty", rdBinary, ""},
        {"Parlau", "Spaced", rdString, "x"},
        {"Parlau", "", rdString, "def"},
    };
    TRegistry reg;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading backslash starts from the root. Without it the key would be sought below the
        // one left open by the case before.
        ASSERT_TRUE(reg.OpenKey(QByteArray("\\") + c.key, false));
        EXPECT_EQ(reg.GetDataType(c.name), c.type);
        if (c.type == rdInteger) {
            EXPECT_EQ(QByteArray::number(reg.ReadInteger(c.name)), c.bytes);
        }
        if (c.type == rdString || c.type == rdExpandString) {
            EXPECT_EQ(reg.ReadString(c.name), c.bytes);
        }
    }
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    // "Left" keeps its first place although the second Parlau section sets it again, from 0xFFFF
    // to 0x10. The commented "Hidden" is absent, and the default value appears under its empty
    // name.
    EXPECT_EQ(reg.GetValueNames(),
              (QList<QByteArray>{"Left", "Short", "Sound1", "Multi", "Crlf", "NoNul", "Bin", "List",
                                 "Empty", "Spaced", ""}));
    EXPECT_EQ(reg.GetKeyNames(), QList<QByteArray>{"Name"});
}

TEST_F(Registry, ValuesOfOtherTypesSurviveARewrite) {
    putFile(kHandWritten);
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
        // One new value makes the whole file be written anew, so the values this class cannot read
        // must be carried over with their type and bytes.
        reg.WriteInteger("Top", 1);
        reg.CloseKey();
    }
    const QByteArray text = fileBytes();
    EXPECT_TRUE(text.contains("\r\n\"Bin\"=hex:01,02,03,04\r\n"));
    EXPECT_TRUE(text.contains("\r\n\"List\"=hex(7):61,00,00\r\n"));
    EXPECT_TRUE(text.contains("\r\n\"Empty\"=hex:\r\n"));
    // Sections in order of creation: the parents of the first section come first.
    EXPECT_TRUE(text.startsWith("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n"));
    EXPECT_LT(text.indexOf("[HKEY_CURRENT_USER\\Parlau\\Name]"),
              text.indexOf("[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]"));
}

// "\\k1\\k2...": `depth` keys below a key.
QByteArray deepPath(int depth) {
    QByteArray path;
    for (int i = 1; i <= depth; ++i)
        path += "\\k" + QByteArray::number(i);
    return path;
}

struct DamagedCase {
    // The name of the case, shown in the trace when it fails.
    const char* what;
    QByteArray text;
    int line;
};

// Each case damages the file in one way. The first access reports it with path and line and moves
// the file aside; later calls find an empty store. The last case nests 512 keys below P, one level
// more than allowed.
TEST_F(Registry, DamagedFileIsReportedWithItsLineAndReadsAsEmpty) {
    const DamagedCase cases[] = {
        {"empty file", "", 1},
        {"other header", "Windows Registry Editor Version 5.00\r\n", 1},
        {"value outside a section", "REGEDIT4\r\n\r\n\"a\"=\"b\"\r\n", 3},
        {"unclosed string", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=\"b\n", 3},
        {"unknown escape", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=\"\\n\"\n", 3},
        {"text after string", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=\"b\" c\n", 3},
        {"nine dword digits", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=dword:000000001\n", 3},
        {"dword with sign", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=dword:-1\n", 3},
        {"bad hex byte", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=hex:01,g2\n", 3},
        {"three hex digits", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=hex:123\n", 3},
        {"continuation at end", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=hex:01,\\\n", 3},
        {"error after continuation", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=hex:01,\\\n 0x\n", 4},
        {"unclosed section", "REGEDIT4\n[HKEY_CURRENT_USER\\P\n", 2},
        {"other root", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\P]\n", 2},
        {"empty key name", "REGEDIT4\n[HKEY_CURRENT_USER\\P\\\\Q]\n", 2},
        {"deleted key", "REGEDIT4\n[-HKEY_CURRENT_USER\\P]\n", 2},
        {"deleted value", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\"=-\n", 3},
        {"no equals sign", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\n\"a\" \"b\"\n", 3},
        {"stray line", "REGEDIT4\n[HKEY_CURRENT_USER\\P]\nLeft=1\n", 3},
        {"key 513 deep", "REGEDIT4\n\n[HKEY_CURRENT_USER\\P" + deepPath(512) + "]\n", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(c.text);
        restart();
        {
            TRegistry reg;
            // The file is read at the first use of a key, so the exception comes out of OpenKey
            // and not out of the constructor.
            const QByteArray report = failureOf([&] { reg.OpenKey("\\P", false); });
            EXPECT_TRUE(report.startsWith("The registry file " + QFile::encodeName(file()) +
                                          " is damaged at line " + QByteArray::number(c.line) +
                                          ": "))
                << report.constData();
            EXPECT_TRUE(report.endsWith("; the old file was kept as " + QFile::encodeName(file()) +
                                        ".broken"))
                << report.constData();
            // Reported once; after that the store is empty.
            EXPECT_FALSE(reg.OpenKey("\\P", false));
            EXPECT_EQ(reg.ReadString("a"), "");
            EXPECT_EQ(failureOf([&] { reg.ReadInteger("a"); }), "Failed to get data for 'a'");
            reg.CloseKey();
        }
        // Put aside at once, as it was; nothing was saved.
        EXPECT_EQ(fileBytes(file() + ".broken"), c.text);
        // The damaged file was renamed, not copied, and closing the key wrote no new user.reg,
        // since nothing had changed.
        EXPECT_EQ(folderEntries(), QStringList{"user.reg.broken"});
        // Frees the name for the next case, which would otherwise be kept under a numbered one.
        QFile::remove(file() + ".broken");
    }
}

TEST_F(Registry, LinesMayEndInCrLfLfOrCrAndAByteOrderMarkIsSkipped) {
    // The same eight lines are joined with each kind of line end. The value 00000064 is hex for
    // the 100 expected below.
    const QByteArray lines[] = {
        "REGEDIT4",           "", "[HKEY_CURRENT_USER\\Parlau]",       "\"Left\"=dword:00000064",
        "\"Name\"=\"Boris\"", "", "[HKEY_CURRENT_USER\\Parlau\\Name]", "\"Count\"=dword:00000000"};
    struct Case {
        const char* what;
        QByteArray start, end;
        bool lastEnded;
    };
    const Case cases[] = {
        {"CR LF", "", "\r\n", true},
        {"LF", "", "\n", true},
        {"CR alone", "", "\r", true},
        {"CR alone, no last end", "", "\r", false},
        {"BOM and CR LF", "\xEF\xBB\xBF", "\r\n", true},
        {"BOM and CR", "\xEF\xBB\xBF", "\r", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray text = c.start;
        for (const QByteArray& line : lines)
            text += line + c.end;
        // Removes the last line end, so the final line closes with the end of the file.
        if (!c.lastEnded)
            text.chop(c.end.size());
        putFile(text);
        restart();
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
        EXPECT_EQ(reg.ReadInteger("Left"), 100);
        EXPECT_EQ(reg.ReadString("Name"), "Boris");
        ASSERT_TRUE(reg.OpenKey("Name", false));
        EXPECT_EQ(reg.ReadInteger("Count"), 0);
        // The file is still in place and nothing was set aside, so none of these forms counts as
        // damage.
        EXPECT_EQ(folderEntries(), QStringList{"user.reg"});
    }
    // A line that really is damaged is counted by the same line ends.
    putFile("REGEDIT4\r\r[HKEY_CURRENT_USER\\P]\r\"a\"=dword:zz\r");
    restart();
    TRegistry reg;
    EXPECT_TRUE(failureOf([&] { reg.KeyExists("\\P"); }).contains(" is damaged at line 4: "));
}

TEST_F(Registry, DamagedFilesAreKeptAsideUnderFreeNames) {
    const QByteArray damaged =
        "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"Left\"=dword:zz\r\n";
    putFile(damaged);
    const QByteArray fresh = "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"Top\"=\"1\"\r\n\r\n";
    // In each round the damaged file is set aside, a good one is saved in its place, and the
    // damage is put back. The first round takes the plain name; the next ones count from 2 because
    // the earlier names are in use.
    for (const char* aside : {"user.reg.broken", "user.reg.2.broken", "user.reg.3.broken"}) {
        SCOPED_TRACE(aside);
        restart();
        TRegistry reg;
        // This access reports the damage and empties the store, so the OpenKey after it can create
        // the key.
        EXPECT_NE(failureOf([&] { reg.KeyExists("\\Parlau"); }), "");
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        reg.WriteString("Top", "1");
        reg.CloseKey();
        EXPECT_EQ(fileBytes(), fresh);
        EXPECT_EQ(fileBytes(folder() + "/" + aside), damaged);
        putFile(damaged);
    }
    // The first kept file was not overwritten by the later ones.
    EXPECT_EQ(fileBytes(folder() + "/user.reg.broken"), damaged);
}

TEST_F(Registry, UnwritableFolderFailsKeyCreationAndNothingElse) {
    // A plain file where the folder should be stops even root from saving.
    QFile blocker(home_.path() + "/config");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The configuration folder is now the path of a plain file, so no folder can be made below it.
    pointAt(blocker.fileName());

    TRegistry reg;
    // Creating a key saves at once, so the failure shows here and not at CloseKey. The message
    // repeats the path as the caller gave it, with or without the leading backslash.
    EXPECT_EQ(failureOf([&] { reg.OpenKey("\\Parlau", true); }), "Failed to create key \\Parlau");
    EXPECT_EQ(failureOf([&] { reg.CreateKey("Parlau\\Name"); }),
              "Failed to create key Parlau\\Name");
    // The failed creation must leave no trace in memory either, or later reads would find a key
    // that was never stored.
    EXPECT_FALSE(reg.KeyExists("\\Parlau"));
    EXPECT_FALSE(reg.OpenKey("\\Parlau", false));
    EXPECT_EQ(reg.CurrentPath(), "");
    EXPECT_EQ(failureOf([&] { reg.ReadInteger("Left"); }), "Failed to get data for 'Left'");
    // With no unsaved change left, closing has nothing to write and so nothing to fail at.
    EXPECT_EQ(failureOf([&] { reg.CloseKey(); }), "");
    // Reading the computer name still works.
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    // The machine view does not come from the file, so the blocked folder cannot stop it.
    EXPECT_TRUE(reg.OpenKey(kComputerNameKey, false));
    EXPECT_FALSE(reg.ReadString("ComputerName").isEmpty());
}

TEST_F(Registry, FailedSaveNamesTheFirstUnsavedValueAndKeepsTheChanges) {
    putFile("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"Left\"=dword:00000001\r\n\r\n");
    const QString moved = home_.path() + "/moved";
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
        reg.WriteInteger("Left", 1); // unchanged: nothing to save
        reg.WriteInteger("Top", 2);
        reg.WriteString("Name", "x");
        // The folder is moved away and a plain file takes its name, so the next save cannot write
        // although the key was opened normally.
        ASSERT_TRUE(QDir().rename(folder(), moved));
        QFile blocker(folder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // "Left" was written with the value it already had and is not a change. The first unsaved
        // one is therefore "Top", and the message names it rather than "Name".
        EXPECT_EQ(failureOf([&] { reg.CloseKey(); }), "Failed to set data for 'Top'");
        EXPECT_EQ(failureOf([&] { reg.CreateKey("\\Parlau\\Name"); }),
                  "Failed to create key \\Parlau\\Name");
        ASSERT_TRUE(QFile::remove(folder()));
        ASSERT_TRUE(QDir().rename(moved, folder()));
        // The failed save kept its changes, so a second CloseKey writes them once the folder is
        // back. The expected text has no section for Parlau\Name, as that creation failed and was
        // undone.
        EXPECT_EQ(failureOf([&] { reg.CloseKey(); }), "");
    }
    EXPECT_EQ(fileBytes(), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n"
                           "\"Left\"=dword:00000001\r\n\"Top\"=dword:00000002\r\n"
                           "\"Name\"=\"x\"\r\n\r\n");
}

TEST_F(Registry, ReadsFailWithExactTexts) {
    // One value of each kind: string, expandable string, number, binary and a type without a name
    // here. The binary "B" has four bytes like a number and must still be refused as one.
    putFile("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"S\"=\"7\"\r\n"
            "\"E\"=hex(2):37,00\r\n\"D\"=dword:00000007\r\n\"B\"=hex:07,00,00,00\r\n"
            "\"Q\"=hex(4):07,00\r\n\r\n");
    enum class Read { Integer, Bool, String };
    struct Case {
        Read read;
        const char* name;
        // One field serves for both outcomes, since a case expects either a value or a message. A
        // number is given in decimal and true as 1.
        QByteArray result; // what was read, or the failure
    };
    const Case cases[] = {
        {Read::Integer, "Top", "Failed to get data for 'Top'"},
        {Read::Bool, "S1", "Failed to get data for 'S1'"},
        {Read::Integer, "S", "Invalid data type for 'S'"},
        {Read::Integer, "E", "Invalid data type for 'E'"},
        {Read::Integer, "B", "Invalid data type for 'B'"},
        {Read::Integer, "Q", "Invalid data type for 'Q'"},
        {Read::Bool, "S", "Invalid data type for 'S'"},
        {Read::String, "D", "Invalid data type for 'D'"},
        {Read::String, "B", "Invalid data type for 'B'"},
        {Read::String, "Name1", ""},
        {Read::String, "E", "7"},
        {Read::Integer, "d", "7"},
        {Read::Bool, "D", "1"},
    };
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    // A missing value fails when read as a number or flag but gives empty text when read as a
    // string. The name "d" finds "D", because names ignore case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray result;
        const QByteArray failure = failureOf([&] {
            switch (c.read) {
            case Read::Integer:
                result = QByteArray::number(reg.ReadInteger(c.name));
                break;
            case Read::Bool:
                result = QByteArray::number(reg.ReadBool(c.name));
                break;
            case Read::String:
                result = reg.ReadString(c.name);
                break;
            }
        });
        EXPECT_EQ(failure.isEmpty() ? result : failure, c.result);
    }
}

TEST_F(Registry, WritesThatCannotBeDoneFailWithExactTexts) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
    // A name with a line end has no form in the file, so the write is refused at once and not at
    // the save.
    EXPECT_EQ(failureOf([&] { reg.WriteString("a\nb", "x"); }), "Failed to set data for 'a\nb'");
    {
        // Another accessor deletes the key this one has open.
        TRegistry other;
        // Both accessors work on the same store, so the key vanishes under the one that still has
        // it open.
        EXPECT_TRUE(other.DeleteKey("\\Parlau"));
    }
    EXPECT_EQ(failureOf([&] { reg.WriteInteger("Left", 1); }), "Failed to set data for 'Left'");
    // The refused write must not bring the deleted key back.
    EXPECT_FALSE(reg.KeyExists("\\Parlau"));

    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(kComputerNameKey, false));
    EXPECT_EQ(failureOf([&] { reg.WriteString("ComputerName", "x"); }),
              "Failed to set data for 'ComputerName'");
    EXPECT_EQ(failureOf([&] { reg.WriteExpandString("Path", "x"); }),
              "Failed to set data for 'Path'");
    EXPECT_EQ(failureOf([&] { reg.WriteInteger("Count", 1); }), "Failed to set data for 'Count'");
    EXPECT_EQ(failureOf([&] { reg.WriteBool("S1", true); }), "Failed to set data for 'S1'");
    EXPECT_EQ(failureOf([&] { reg.CreateKey("\\Software\\Parlau"); }),
              "Failed to create key \\Software\\Parlau");
    // Under the machine root, opening with the create flag returns false, while CreateKey throws.
    // Code that relies on the exception must not assume it here.
    EXPECT_FALSE(reg.OpenKey("\\Software", true));
    EXPECT_FALSE(reg.DeleteValue("ComputerName"));
    EXPECT_FALSE(reg.DeleteKey("\\system"));
}

// Asks the system directly, so the expected name does not come from the class under test. The
// zeroed array keeps the result terminated.
QByteArray hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

TEST_F(Registry, MachineViewHoldsOnlyTheComputerName) {
    TRegistry reg;
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    EXPECT_EQ(reg.RootKey(), HKEY_LOCAL_MACHINE);
    // Opened with mixed case, yet CurrentPath gives the stored small letters.
    ASSERT_TRUE(
        reg.OpenKey("\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", false));
    EXPECT_EQ(reg.CurrentPath(), kComputerNameKey);
    EXPECT_EQ(reg.GetDataType("ComputerName"), rdString);
    EXPECT_EQ(reg.ReadString("computername"), hostName());
    EXPECT_EQ(reg.GetValueNames(), QList<QByteArray>{"ComputerName"});
    EXPECT_EQ(reg.ReadString("Other"), "");
    EXPECT_FALSE(reg.ValueExists("Other"));
    reg.CloseKey();

    // The keys above it lead there; nothing else exists.
    ASSERT_TRUE(reg.OpenKey("system\\currentcontrolset", false));
    EXPECT_EQ(reg.GetKeyNames(), QList<QByteArray>{"control"});
    EXPECT_TRUE(reg.OpenKey("control\\computername\\computername", false));
    EXPECT_EQ(reg.ReadString("ComputerName"), hostName());
    // Neighbours of the path, a key below its end and a key of the user's root must all be missing
    // here.
    for (const char* key :
         {"\\Software", "\\system\\currentcontrolset\\services",
          "\\system\\currentcontrolset\\control\\computername\\computername\\x", "\\Parlau"})
        EXPECT_FALSE(reg.OpenKey(key, false)) << key;
    reg.CloseKey();
    // Reading the machine view must not create the settings folder.
    EXPECT_FALSE(QFileInfo::exists(folder()));
}

TEST_F(Registry, ValuesKeepTheOrderOfTheirFirstWrite) {
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        for (const char* name : {"Left", "Top", "Name", "Cost", "Width"})
            reg.WriteInteger(name, 1);
        // Writing an existing value again changes its type and data but not its place; "name"
        // likewise finds "Name" and keeps the first spelling.
        reg.WriteString("Top", "now a string");
        reg.WriteInteger("name", 2);
        EXPECT_TRUE(reg.DeleteValue("Cost"));
        EXPECT_FALSE(reg.DeleteValue("Cost"));
        // A deleted value loses its place, so writing "Cost" again puts it behind "Width".
        reg.WriteInteger("Cost", 3);
        EXPECT_EQ(reg.GetValueNames(), (QList<QByteArray>{"Left", "Top", "Name", "Width", "Cost"}));
        reg.CloseKey();
    }
    restart();
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    EXPECT_EQ(reg.GetValueNames(), (QList<QByteArray>{"Left", "Top", "Name", "Width", "Cost"}));
    EXPECT_EQ(reg.ReadString("Top"), "now a string");
    EXPECT_EQ(reg.ReadInteger("NAME"), 2);
}

TEST_F(Registry, NamesCompareWithoutCaseAndKeepTheirCase) {
    {
        TRegistry reg;
        // The first creation fixes the spelling: opening the key later in other case still gives
        // "Parlau\Name" in CurrentPath and in the file.
        reg.CreateKey("Parlau\\Name");
        ASSERT_TRUE(reg.OpenKey("\\PARLAU\\name\\Cost", true));
        EXPECT_EQ(reg.CurrentPath(), "Parlau\\Name\\Cost");
        reg.WriteInteger("Count", 1);
        reg.WriteInteger("COUNT", 2);
        // Cyrillic capitals and small letters are the same name too.
        ASSERT_TRUE(reg.OpenKey("\\Parlau\\\xC8\xEC\xFF", true));
        reg.WriteString("\xC0\xE4\xF0\xE5\xF1", "1");
        // The same three Cyrillic letters with each case reversed. ASCII folding alone would miss
        // them, as would a comparison of bytes.
        EXPECT_TRUE(reg.OpenKey("\\parlau\\\xE8\xCC\xDF", false));
        EXPECT_EQ(reg.ReadString("\xE0\xC4\xD0\xC5\xD1"), "1");
        reg.CloseKey();
    }
    restart();
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\parlau\\NAME\\cost", false));
    // "Count" and "COUNT" are one value, with the first spelling and the second number.
    EXPECT_EQ(reg.GetValueNames(), QList<QByteArray>{"Count"});
    EXPECT_EQ(reg.ReadInteger("count"), 2);
    const QByteArray text = fileBytes();
    EXPECT_TRUE(text.contains("[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"="));
    EXPECT_TRUE(text.contains("[HKEY_CURRENT_USER\\Parlau\\\xC8\xEC\xFF]\r\n"));
}

TEST_F(Registry, KeysOpenFromTheRootOrFromTheOpenKey) {
    TRegistry reg;
    EXPECT_FALSE(reg.OpenKey("\\Parlau", false));
    // A backslash at the end is allowed and does not make an empty key name.
    ASSERT_TRUE(reg.OpenKey("\\Parlau\\", true));
    ASSERT_TRUE(reg.OpenKey("Name", true));
    EXPECT_EQ(reg.CurrentPath(), "Parlau\\Name");
    ASSERT_TRUE(reg.OpenKey("Cost", true));
    EXPECT_EQ(reg.CurrentPath(), "Parlau\\Name\\Cost");
    // Without a leading backslash the name is sought below the open key, so this asks for
    // Parlau\Name\Cost\Name. A failed open leaves the current key as it was.
    EXPECT_FALSE(reg.OpenKey("Name", false));
    EXPECT_EQ(reg.CurrentPath(), "Parlau\\Name\\Cost");
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    EXPECT_TRUE(reg.KeyExists("Name\\Cost"));
    EXPECT_FALSE(reg.KeyExists("Cost"));
    EXPECT_EQ(reg.GetKeyNames(), QList<QByteArray>{"Name"});
    reg.CloseKey();
    EXPECT_EQ(reg.CurrentPath(), "");
    // After CloseKey relative names start at the root, so "Name" is no longer found but
    // "Parlau\Name" is.
    EXPECT_FALSE(reg.KeyExists("Name"));
    EXPECT_TRUE(reg.KeyExists("Parlau\\Name"));
    // A control character makes the name invalid: opening without creation returns false, with
    // creation it throws.
    EXPECT_FALSE(reg.OpenKey("Parlau\\\x01", false));
    EXPECT_EQ(failureOf([&] { reg.OpenKey("Parlau\\\x01", true); }),
              "Failed to create key Parlau\\\x01");

    // Deleting a key takes the keys below it along, and a second attempt returns false because
    // nothing is left to delete.
    EXPECT_TRUE(reg.DeleteKey("\\Parlau\\Name"));
    EXPECT_FALSE(reg.DeleteKey("\\Parlau\\Name"));
    EXPECT_FALSE(reg.KeyExists("\\Parlau\\Name\\Cost"));
    EXPECT_TRUE(reg.KeyExists("\\Parlau"));
    reg.CloseKey();
    EXPECT_EQ(fileBytes(), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\r\n");
}

// As in the Windows registry; each key keeps its whole path, so a deeper
// chain would take memory in the square of its length.
TEST_F(Registry, KeysLieAtMost512LevelsDeep) {
    // P and 510 keys below it: 511 levels.
    putFile("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\P" + deepPath(510) + "]\r\n\"a\"=\"b\"\r\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\P" + deepPath(510), false));
    EXPECT_EQ(reg.ReadString("a"), "b");
    // The open key lies at level 511, so k512 would be level 513. The request is refused as a
    // whole: k511, which alone would fit, must not be left behind.
    EXPECT_EQ(failureOf([&] { reg.OpenKey("k511\\k512", true); }),
              "Failed to create key k511\\k512");
    EXPECT_FALSE(reg.KeyExists("k511"));
    // By itself k511 is level 512, the deepest one allowed, and it must survive a save and a new
    // reading.
    ASSERT_TRUE(reg.OpenKey("k511", true));
    reg.WriteString("c", "d");
    reg.CloseKey();
    restart();
    ASSERT_TRUE(reg.OpenKey("\\P" + deepPath(511), false));
    EXPECT_EQ(reg.ReadString("c"), "d");
}

TEST_F(Registry, AccessorsShareOneStoreThatSavesOnClose) {
    putFile("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\r\n");
    const QByteArray before = fileBytes();
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("\\Parlau\\", false));
    for (int i = 0; i < 500; ++i)
        writer.WriteString("Cost" + QByteArray::number(i), "host" + QByteArray::number(i));
    // Writing changes the shared store alone; the file stays the same until some accessor closes.
    EXPECT_EQ(fileBytes(), before);
    {
        TRegistry reader;
        ASSERT_TRUE(reader.OpenKey("\\Parlau", false));
        EXPECT_EQ(reader.ReadString("Cost499"), "host499");
        reader.CloseKey(); // saves what the writer wrote
    }
    EXPECT_TRUE(fileBytes().contains("\"Cost499\"=\"host499\"\r\n\r\n"));

    // Saving nothing new leaves the file alone.
    struct stat saved {};
    ASSERT_EQ(stat(QFile::encodeName(file()).constData(), &saved), 0);
    // The same text as before, so closing must not save. An unchanged inode number shows that the
    // file was not replaced by a new one.
    writer.WriteString("Cost0", "host0");
    writer.CloseKey();
    struct stat now {};
    ASSERT_EQ(stat(QFile::encodeName(file()).constData(), &now), 0);
    EXPECT_EQ(now.st_ino, saved.st_ino);

    {
        TRegistry last;
        ASSERT_TRUE(last.OpenKey("\\Parlau", false));
        last.WriteInteger("Left", 3);
    } // the destructor saves
    restart();
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
    EXPECT_EQ(reg.ReadInteger("Left"), 3);
}

TEST_F(Registry, FolderIsCreatedForTheUserOnly) {
    // Neither level of this path exists, so the save has to create the parents as well as its own
    // folder.
    pointAt(home_.path() + "/not/yet");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
    struct stat info {};
    ASSERT_EQ(stat((home_.path() + "/not/yet/parlo").toLocal8Bit().constData(), &info), 0);
    // Nothing but the owner's three permission bits may be set.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(QFileInfo::exists(home_.path() + "/not/yet/parlo/user.reg"));
}

mode_t modeOf(const QString& name) {
    // Gives 0 for a file that cannot be examined, which matches none of the modes the test
    // expects.
    struct stat info {};
    return stat(QFile::encodeName(name).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The file holds the address book: it is saved for the user only, whatever
// the umask, and an older file that others could read is tightened when it
// is next saved (not when it is only read).
TEST_F(Registry, FileIsSavedForTheUserOnly) {
    struct Case {
        const char* what;
        mode_t before; // 0: no file yet
    };
    const Case cases[] = {
        {"new file", 0},          {"readable by all", 0644}, {"writable by all", 0666},
        {"group may read", 0640}, {"user only", 0600},
    };
    // A umask of 0 removes no permission, so a mode of 0600 must come from the save itself. It
    // applies to the whole process and is put back at the end.
    const mode_t umaskBefore = umask(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(file());
        if (c.before != 0) {
            putFile(
                "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"Left\"=dword:00000001\r\n\r\n");
            ASSERT_EQ(chmod(QFile::encodeName(file()).constData(), c.before), 0);
        }
        restart();
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
        // Equal to the number in the prepared files, so there is nothing to save and the old mode
        // stays. In the case without a file it is a real change, and the new file is already 0600.
        reg.WriteInteger("Left", 1);
        reg.CloseKey();
        EXPECT_EQ(modeOf(file()), c.before == 0 ? 0600 : c.before) << "read only, not saved";
        reg.WriteInteger("Left", 2);
        reg.CloseKey();
        EXPECT_EQ(modeOf(file()), 0600u);
        EXPECT_EQ(folderEntries(), QStringList{"user.reg"});
    }
    umask(umaskBefore);
}

// A large store, different for every version but with the same names, so
// each save rewrites the whole file. The long strings make the write of the
// file a good part of a save, so that kills land inside it too.
constexpr int kRows = 300;

// Fills ten strings of 100000 letters, one letter per version, then the rows in Name\Cost. The
// amount and order are the same each time, so versions differ in their data alone. The caller
// closes the accessor and thereby decides when the save happens.
void writeVersion(TRegistry& reg, int version) {
    reg.OpenKey("\\Parlau", true);
    reg.WriteInteger("Version", version);
    for (int i = 0; i < 10; ++i)
        reg.WriteString("Value" + QByteArray::number(i), QByteArray(100000, char('a' + version)));
    reg.OpenKey("Name\\Cost", true);
    reg.WriteInteger("Count", kRows);
    for (int i = 0; i < kRows; ++i) {
        const QByteArray n = QByteArray::number(i);
        reg.WriteString("Cost" + n, "\xCF\xCA-" + QByteArray::number(version) + "-" + n);
        reg.WriteString("IP" + n, "10." + QByteArray::number(version) + ".0." + n);
    }
}

void saveVersion(int version) {
    TRegistry reg;
    writeVersion(reg, version);
    reg.CloseKey();
}

// First saves the three versions undisturbed, noting their bytes and the longest time taken. Then
// 40 children are killed at random moments while saving, and after each the file must equal one of
// the noted versions exactly, never a mixture or a part.
TEST_F(Registry, KilledSaveLeavesOneWholeSavedVersion) {
    constexpr int kVersions = 3;
    QList<QByteArray> versions;
    std::chrono::steady_clock::duration longestSave{};
    for (int v = 0; v < kVersions; ++v) {
        TRegistry reg;
        writeVersion(reg, v);
        const auto start = std::chrono::steady_clock::now();
        reg.CloseKey();
        longestSave = std::max(longestSave, std::chrono::steady_clock::now() - start);
        versions.append(fileBytes());
    }
    // Kill moments spread over the save and a little beyond it.
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(longestSave * 3 / 2);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> delayUs(0, window.count());
    for (int round = 0; round < 40; ++round) {
        int saving[2];
        ASSERT_EQ(pipe(saving), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The fork copied the parent's loaded store. Dropping it makes the child read the file
            // that the previous kill left.
            TRegistry::ResetStore();
            TRegistry reg;
            writeVersion(reg, (round + 1) % kVersions);
            (void)!write(saving[1], "s", 1);
            reg.CloseKey();
            // Goes on saving one version after another until it is killed, so a late kill still
            // lands near a save and the child never returns into the test.
            for (int v = round + 2;; ++v)
                saveVersion(v % kVersions);
        }
        // With the parent's copy of the write end closed, a child that dies early ends the read
        // below instead of leaving it waiting.
        close(saving[1]);
        char byte = 0;
        // The byte is sent when the changes are in memory and the save is about to start, so the
        // random delay counts from the save.
        ASSERT_EQ(read(saving[0], &byte, 1), 1);
        usleep(useconds_t(delayUs(random)));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(saving[0]);
        const QByteArray text = fileBytes();
        ASSERT_TRUE(versions.contains(text))
            << "round " << round << ", " << text.size() << " bytes";
    }
}

TEST_F(Registry, FailingWriteKeepsThePreviousFile) {
    saveVersion(0);
    const QByteArray before = fileBytes();
    const ChildEnd end = inChild([](QByteArray& failure) {
        // The write stops with EFBIG after 4 KiB, halfway through the file.
        signal(SIGXFSZ, SIG_IGN);
        // The limit applies to the process that sets it, hence the child. With the signal ignored,
        // a write beyond 4096 bytes returns an error instead of ending the process.
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        TRegistry::ResetStore();
        failure = failureOf([] { saveVersion(1); });
        return 0;
    });
    EXPECT_EQ(end.code, 0);
    // "Version" is the first value that differs between versions 0 and 1, so the message names it.
    EXPECT_EQ(end.said, "Failed to set data for 'Version'");
    EXPECT_EQ(fileBytes(), before);
    EXPECT_EQ(folderEntries(), QStringList{"user.reg"});
}

// Fills the file system of `name` with it, then frees `room` bytes again.
bool fillLeaving(const QString& name, qint64 room) {
    // Unbuffered, so that each write meets the file system at once and its result tells whether
    // the page fitted.
    QFile filler(name);
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    // Whole pages: a write either fits or takes nothing.
    const QByteArray page(4096, 'f');
    while (filler.write(page) == page.size()) {
    }
    // Shortening the filler gives back exactly the wanted room. A filler smaller than the room
    // cannot do so and counts as failure.
    return filler.size() >= room && filler.resize(filler.size() - room);
}

// A save that runs out of room, small file or large, keeps the old file
// byte for byte and reports it; once there is room, the changes it kept are
// saved. The disk is a real one of its own, filled up.
TEST_F(Registry, FullDiskKeepsTheOldFileAndReportsIt) {
    struct Case {
        const char* what;
        int values;     // of 100 bytes each
        qint64 room;    // free bytes left on the disk
        qint64 atLeast; // size of the file before
    };
    const Case cases[] = {
        {"tiny file, no room", 4, 0, 400},
        {"6 KB, 4 KiB free", 55, 4096, 6000},
        {"12 KB, 8 KiB free", 115, 8192, 12000},
        {"over 16 KiB, 8 KiB free", 180, 8192, 16 * 1024 + 1},
    };
    // The small disk is mounted over the test's folder inside the child, and the cases run there.
    const ChildEnd end = inChild([&](QByteArray& why) {
        why = mountSmallDisk(home_.path(), 256);
        if (!why.isEmpty())
            return kNoNamespace;
        const QString filler = home_.path() + "/filler";
        // In a function of its own, so that a failed ASSERT ends it here.
        const auto fillAndSave = [&](const Case& c) {
            restart();
            {
                TRegistry reg;
                ASSERT_TRUE(reg.OpenKey("\\Parlau", true));
                for (int i = 0; i < c.values; ++i)
                    reg.WriteString("Value" + QByteArray::number(i), QByteArray(100, 'v'));
                reg.CloseKey();
            }
            const QByteArray before = fileBytes();
            EXPECT_GE(before.size(), c.atLeast);
            // The old file is already on the disk, so the room left is all that a new copy could
            // use. It is smaller than the file in each case.
            ASSERT_TRUE(fillLeaving(filler, c.room));
            TRegistry reg;
            ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
            reg.WriteString("New", "one more value");
            EXPECT_EQ(failureOf([&] { reg.CloseKey(); }), "Failed to set data for 'New'");
            EXPECT_EQ(fileBytes(), before);
            EXPECT_EQ(folderEntries(), QStringList{"user.reg"});
            // Removing the filler makes room again; the next CloseKey then saves the value kept in
            // memory, without writing it a second time.
            ASSERT_TRUE(QFile::remove(filler));
            EXPECT_EQ(failureOf([&] { reg.CloseKey(); }), "");
            restart();
            ASSERT_TRUE(reg.OpenKey("\\Parlau", false));
            EXPECT_EQ(reg.ReadString("New"), "one more value");
            EXPECT_EQ(reg.GetValueNames().size(), c.values + 1);
            // The next case starts without a file, so its size depends on its own values alone.
            QFile::remove(file());
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            fillAndSave(c);
        }
        return 0;
    });
    if (end.code == kNoNamespace)
        GTEST_SKIP() << "needs a tmpfs of its own: " << end.said.constData();
    EXPECT_EQ(end.code, 0) << "see the child's failures above";
}

// A figure of /proc/self/status in KiB, e.g. "VmHWM:".
long statusKib(const QByteArray& field) {
    // Takes the first number after the field name: a line such as "VmRSS:   1234 kB" gives 1234.
    // An unreadable file or an absent field gives 0.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLong();
    return 0;
}

// A file of some shape, and what reading it must give: the number of keys
// below Parlau, and one key's number of values and the text of one of them.
struct Shape {
    QByteArray what;
    // A function rather than the text itself, so the megabytes are built when the shape is tested
    // and not all held together in the list.
    std::function<QByteArray()> text;
    int subkeys;
    QByteArray key;
    int values;
    QByteArray name;
    QByteArray data;
};

// `count` sections with a value each, in keys of their own or all in Parlau.
QByteArray sections(int count, const QByteArray& indent, bool ownKeys) {
    // Section i holds the value "V" plus i with the text i. With ownKeys the headers name the keys
    // K0, K1 and so on; without it the same Parlau header is repeated and its values gather in one
    // key.
    QByteArray text = "REGEDIT4\r\n";
    for (int i = 0; i < count; ++i) {
        const QByteArray n = QByteArray::number(i);
        text += indent + "[HKEY_CURRENT_USER\\Parlau" + (ownKeys ? "\\K" + n : "") + "]\r\n\"V" +
                n + "\"=\"" + n + "\"\r\n";
    }
    return text;
}

// Sixteen bytes with a comma after the last, so that runs can be strung together.
const QByteArray kHexRun = "01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,";

std::vector<Shape> largeShapes() {
    std::vector<Shape> shapes;
    // Each count doubles the one before, so the printed figures show whether time and memory
    // merely double too.
    for (const int count : {8192, 16384, 32768}) {
        const QByteArray last = QByteArray::number(count - 1);
        shapes.push_back({QByteArray::number(count) + " indented section headers",
                          [count] { return sections(count, " ", true); }, count, "Parlau\\K" + last,
                          1, "V" + last, last});
    }
    shapes.push_back({"32768 headers of one key, one value each",
                      [] { return sections(32768, "", false); }, 0, "Parlau", 32768, "V32767",
                      "32767"});
    // The value is asked for as "cost199999" though written with a capital, so the lookup without
    // case is also tried on a full key.
    shapes.push_back({"200000 values in one key",
                      [] {
                          QByteArray text = "REGEDIT4\r\n[HKEY_CURRENT_USER\\Parlau]\r\n";
                          for (int i = 0; i < 200000; ++i)
                              text += "\"Cost" + QByteArray::number(i) + "\"=\"host\"\r\n";
                          return text;
                      },
                      0, "Parlau", 200000, "cost199999", "host"});
    // 100000 runs of 16 bytes give 1600000 bytes of text, each run on a line of its own; the final
    // 00 is the terminator and not part of the expected data.
    constexpr int kRuns = 100000;
    shapes.push_back({QByteArray::number(kRuns) + " continuation lines",
                      [] {
                          QByteArray text =
                              "REGEDIT4\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"E\"=hex(2):";
                          for (int i = 0; i < kRuns; ++i)
                              text += kHexRun + "\\\r\n  ";
                          return text + "00\r\n";
                      },
                      0, "Parlau", 1, "E",
                      QByteArray::fromHex(QByteArray(kHexRun).replace(",", "")).repeated(kRuns)});
    // The line holds 2 MiB of letters and 2 MiB of backslashes. Two backslashes stand for one, so
    // 3 MiB of text are expected back.
    shapes.push_back({"one line of 4 MB",
                      [] {
                          return "REGEDIT4\r\n[HKEY_CURRENT_USER\\Parlau]\r\n\"S\"=\"" +
                                 QByteArray(2 << 20, 'x') + QByteArray(2 << 20, '\\') + "\"\r\n";
                      },
                      0, "Parlau", 1, "S", QByteArray(2 << 20, 'x') + QByteArray(1 << 20, '\\')});
    return shapes;
}

// Reading a file takes time and memory in proportion to its size, whatever
// its shape. Prints the figures; only the time is bounded, generously, so
// that a quadratic reader cannot hold the test.
TEST_F(Registry, ReadingLargeFilesOfAnyShape) {
    for (const Shape& shape : largeShapes()) {
        SCOPED_TRACE(shape.what.constData());
        // Each shape is read in a child, so the memory of one reading does not count in the
        // figures of the next.
        const ChildEnd end = inChild([&](QByteArray& figures) {
            putFile(shape.text());
            const qint64 size = QFileInfo(file()).size();
            restart();
            // The peak from here on: what the reading adds.
            QFile clear("/proc/self/clear_refs");
            // Writing 5 there makes Linux reset the peak of resident memory to its present value.
            // Without it the peak could still be that of building the text, so the figure is then
            // given as unknown.
            const bool peak = clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
            clear.close();
            const long before = statusKib("VmRSS:");
            const auto start = std::chrono::steady_clock::now();
            TRegistry reg;
            // The first access reads the whole file, so this one call is what the clock measures.
            EXPECT_TRUE(reg.KeyExists("\\Parlau"));
            const auto took = std::chrono::steady_clock::now() - start;
            const long added = statusKib("VmHWM:") - before;
            reg.OpenKey("\\Parlau", false);
            EXPECT_EQ(reg.GetKeyNames().size(), shape.subkeys);
            EXPECT_TRUE(reg.OpenKey("\\" + shape.key, false));
            EXPECT_EQ(reg.GetValueNames().size(), shape.values);
            // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
            EXPECT_TRUE(reg.ReadString(shape.name) == shape.data);
            figures = QByteArray::number(size / 1024) + " KiB file, read in " +
                      QByteArray::number(
                          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                      " ms, peak " +
                      (peak ? "+" + QByteArray::number(added / 1024) + " MiB" : "unknown");
            return 0;
        });
        EXPECT_EQ(end.code, 0) << "see the child's failures above";
        std::printf("%-45s %s\n", shape.what.constData(), end.said.constData());
    }
}

} // namespace

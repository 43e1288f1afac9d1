// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's settings: restored at start from the registry file,
// written back at an orderly exit.

#include "base/codepage.h"
#include "base/registry.h"
#include "core/settingsstore.h"
#include "desktop/trayicon.h"
#include "errorboxes.h"
#include "support/desktopshell.h"
#include "support/editsettings.h"
#include "support/settingsfile.h"
#include "ui/mainwindow.h"
#include "ui/placement.h"

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Runs the main window against a registry file in a temporary folder and checks both directions:
// what a start restores from the file and what an exit writes back. A test usually writes the
// file, calls start(), inspects the form, calls exit() and then reads the file or opens a
// TRegistry on the same keys. start() resets the registry's shared store first, so a second start
// in one test sees what the file holds. Saving happens while the form is destroyed, so saved
// values are checked after exit(). Error boxes are collected as texts, which lets a test demand an
// exact set of messages.
QString hostName() {
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, because gethostname need not terminate a
    // name it had to cut. At most 255 bytes are filled and the last stays zero.
    gethostname(name, sizeof name - 1);
    return QString::fromLatin1(name);
}

// Settings for one test: the folder with the registry file and the error texts. Both live for the
// whole test, so a test that loops over several files has to clear the texts itself.
struct Settings : ::testing::Test {
    SettingsFolder config;
    ErrorBoxes errors;

    QString file() const { return config.file(); }
    void writeFile(const QByteArray& body) { config.write(body); }
    QByteArray readFile() const { return config.read(); }
    // The store belongs to the TRegistry class, not to an object, so the reset has to come before
    // the form is built and reads its values.
    std::unique_ptr<TForm1> start() {
        TRegistry::ResetStore(); // a new process reads the file afresh
        return std::make_unique<TForm1>(std::make_shared<DesktopShell>());
    }
    // An orderly exit: the destruction step saves.
    static void exit(std::unique_ptr<TForm1>& form) {
        // The menu handler runs before the form is destroyed. The pointer is taken by reference
        // and left null, so a test can assign the next start() to the same variable.
        form->N3Click(nullptr);
        form.reset();
    }
};

} // namespace

TEST_F(Settings, FirstStartThenExitWritesEveryValue) {
    auto form = start();
    EXPECT_TRUE(errors.texts.isEmpty());
    EXPECT_EQ(form->Core->Settings().BackgroundColor, clBtnFace);
    EXPECT_FALSE(form->Core->Settings().TraySoundEnabled ||
                 form->Core->Settings().OpenSoundEnabled ||
                 form->Core->Settings().ShowComputerNames);
    EXPECT_EQ(form->Core->Settings().LocalComputerName, hostName().toLatin1())
        << "from the machine part";
    exit(form);
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join('|').toStdString();

    // Opened after the exit without a reset, so it sees what the form has just stored.
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("\\Parlau", false));
    // The lists are compared in order, so moving a write in the save code fails here too. "Name"
    // and "Cost" appear as values of the main key, and subkeys with the same names exist as well.
    const QList<QByteArray> expected = {
        "Left",     "Top",    "Width", "Height", "Color1",   "Size1",  "Name1",
        "CharSet1", "Color2", "Size2", "Name2",  "CharSet2", "ColFon", "Sound1",
        "Sound2",   "S1",     "S2",    "App",    "Name",     "Cost",   "NameComp"};
    EXPECT_EQ(registry.GetValueNames(), expected);
    EXPECT_EQ(registry.ReadInteger("Left"), 290);
    EXPECT_EQ(registry.ReadInteger("Top"), 169);
    // The system colour has its top bit set, so as a signed integer it reads as -2147483633. The
    // cast compares the bit pattern instead.
    EXPECT_EQ(static_cast<quint32>(registry.ReadInteger("ColFon")), 0x8000000Fu);
    // A path without a leading backslash is taken from the key already open. This call moves to
    // \Parlau\Name, and the later one for "Cost" moves on to \Parlau\Name\Cost, so their order
    // matters.
    ASSERT_TRUE(registry.OpenKey("Name", false));
    EXPECT_EQ(registry.ReadInteger("Count"), 0);
    EXPECT_EQ(registry.GetValueNames(), QList<QByteArray>{"Count"});
    ASSERT_TRUE(registry.OpenKey("Cost", false));
    // An address book without entries still has one empty row, which is saved as Cost0 and IP0.
    // The list of names has no such row, hence its Count of 0.
    EXPECT_EQ(registry.ReadInteger("Count"), 1);
    EXPECT_EQ(registry.GetValueNames(), (QList<QByteArray>{"Count", "Cost0", "IP0"}));
    EXPECT_TRUE(registry.ReadString("Cost0").isEmpty());
    EXPECT_TRUE(registry.ReadString("IP0").isEmpty());
    EXPECT_TRUE(readFile().startsWith("REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Parlau]\r\n"));
}

TEST_F(Settings, StoredValuesComeBack) {
    // Name1 is a Cyrillic name in code page 1251, one byte per letter, and has to come back as
    // those bytes. The address rows cover a full pair, an empty pair and an address without a
    // name.
    writeFile(mainKey() +
              "[HKEY_CURRENT_USER\\Parlau\\Name]\r\n\"Count\"=dword:00000002\r\n"
              "\"Name0\"=\"Boris\"\r\n\"Name1\"=\"\xC1\xEE\xF0\xE8\xF1\"\r\n\r\n"
              "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"=dword:00000003\r\n"
              "\"Cost0\"=\"PC7\"\r\n\"IP0\"=\"10.0.0.7\"\r\n\"Cost1\"=\"\"\r\n\"IP1\"=\"\"\r\n"
              "\"Cost2\"=\"\"\r\n\"IP2\"=\"10.0.0.9\"\r\n");
    auto form = start();
    EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join('|').toStdString();
    EXPECT_EQ(form->pos(), QPoint(100, 50));
    EXPECT_EQ(form->size(), QSize(400, 300));
    // The low byte of a colour is red, so 0xFF is pure red. The file's dword order is blue, green,
    // red from the high end.
    EXPECT_EQ(form->Core->Settings().IncomingFont.Color, 0xFFu);
    EXPECT_EQ(form->Core->Settings().IncomingFont.Size, 10);
    EXPECT_EQ(form->Core->Settings().IncomingFont.Name, "DejaVu Sans");
    EXPECT_EQ(form->Core->Settings().IncomingFont.Charset, 204);
    EXPECT_EQ(form->Core->Settings().OutgoingFont.Name, "MS Sans Serif")
        << "an empty face leaves the face alone";
    EXPECT_EQ(form->Core->Settings().OutgoingFont.Size, 12);
    EXPECT_EQ(form->Core->Settings().BackgroundColor, 0xFFFFFFu);
    EXPECT_EQ(form->Core->Settings().TraySound, "/tmp/a.wav");
    EXPECT_TRUE(form->Core->Settings().TraySoundEnabled);
    EXPECT_FALSE(form->Core->Settings().OpenSoundEnabled);
    EXPECT_TRUE(form->Core->Settings().ShowComputerNames) << "any value but 0 is true";
    EXPECT_EQ(TForm1::BoxText(form->ComboBox1), "Boris");
    EXPECT_EQ(TForm1::BoxText(form->ComboBox2), "PC7");
    EXPECT_EQ(form->Core->Settings().LocalComputerName, "MYPC");
    EXPECT_EQ(form->FromList(), (QList<QByteArray>{"Boris", "\xC1\xEE\xF0\xE8\xF1"}));
    // Rows keep their position even when a part is empty, so ToList() gives three entries here,
    // two of them empty.
    const std::vector<TAddressBook::Row> rows = {{"PC7", "10.0.0.7"}, {"", ""}, {"", "10.0.0.9"}};
    EXPECT_EQ(form->AddressBook->Rows(), rows) << "empty rows included";
    EXPECT_EQ(form->ToList(), (QList<QByteArray>{"PC7", "", ""}));
    EXPECT_EQ(form->RichEdit1->palette().color(QPalette::Base), QColor(Qt::white));
    EXPECT_EQ(form->Edit1->palette().color(QPalette::Text), QColor(0, 0, 0xFF));
}

TEST_F(Settings, RoundTripThroughAnExitKeepsWhatMatters) {
    auto form = start();
    EditSettings(*form->Core)->IncomingFont.Style = TFont::Bold | TFont::Italic;
    EditSettings(*form->Core)->IncomingFont.Charset = 204;
    EditSettings(*form->Core)->OutgoingFont.Color = 0x00AA00;
    EditSettings(*form->Core)->BackgroundColor = 0x123456;
    // The file name is Cyrillic in code page 1251. The dot ends the last hex escape, so the bytes
    // and the extension stay apart.
    EditSettings(*form->Core)->TraySound = "/tmp/\xE7\xE2\xF3\xEA.wav";
    EditSettings(*form->Core)->OpenSoundEnabled = true;
    form->setGeometry(10, 20, 100, 50); // below the minimum size
    // The third name is B, a quote and a backslash, both of which the file format must escape. The
    // empty row in the middle must neither vanish nor shift its neighbours.
    const std::vector<TAddressBook::Row> rows = {{"A", "1.1.1.1"}, {"", ""}, {"B\"\\", "2.2.2.2"}};
    form->Core->ReplaceLists({"n1", "n2", "n3", "n4", "n5"}, rows);
    exit(form);

    form = start();
    EXPECT_EQ(form->Core->Settings().IncomingFont.Style, 0u) << "styles are not stored";
    EXPECT_EQ(form->Core->Settings().IncomingFont.Charset, 204);
    EXPECT_EQ(form->Core->Settings().OutgoingFont.Color, 0x00AA00u);
    EXPECT_EQ(form->Core->Settings().BackgroundColor, 0x123456u);
    EXPECT_EQ(form->Core->Settings().TraySound, "/tmp/\xE7\xE2\xF3\xEA.wav");
    EXPECT_TRUE(form->Core->Settings().OpenSoundEnabled);
    EXPECT_EQ(form->size(), QSize(350, 125)) << "the minimum size still applies";
    EXPECT_EQ(form->AddressBook->Rows(), rows);

    // A list that shrank leaves its old tail in the file; Count hides it.
    form->Core->ReplaceLists({"n1", "n2", "n3"}, form->AddressBook->Rows());
    exit(form);
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey("\\Parlau\\Name", false));
    EXPECT_EQ(registry.ReadInteger("Count"), 3);
    // Five names were stored as Name0 to Name4. The second save rewrote Name0 to Name2 and set
    // Count to 3, so the last one is still found here but is not loaded by the next start.
    EXPECT_EQ(registry.ReadString("Name4"), "n5");
    form = start();
    EXPECT_EQ(form->FromList(), (QList<QByteArray>{"n1", "n2", "n3"}));
}

TEST_F(Settings, BadValueIsReportedAndTheExitKeepsEverythingElse) {
    // One damaged file and the one message it must cause.
    struct Case {
        const char* name;
        QByteArray file;
        QString error;
    };
    // Both lists are valid, so the message can come from the main key alone, and losing a list
    // would mean that reading stopped at the bad value.
    const QByteArray lists =
        fromListKey("dword:00000002", {"Boris", "Anna"}) +
        addressBookKey("dword:00000002", {{"PC7", "10.0.0.7"}, {"PC9", "10.0.0.9"}});
    // The three ways a value can be unusable: absent, text where a number is expected, and a
    // number where text is expected.
    const Case cases[] = {
        {"missing Left", mainKey({{"Left", ""}}) + lists, "Failed to get data for 'Left'"},
        {"Width as text", mainKey({{"Width", "\"400\""}}) + lists, "Invalid data type for 'Width'"},
        {"Name1 as number", mainKey({{"Name1", "dword:00000001"}}) + lists,
         "Invalid data type for 'Name1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.file);
        // Without this, the message of the previous case would still be in the list and the exact
        // comparison below would fail.
        errors.texts.clear();
        auto form = start();
        EXPECT_EQ(errors.texts, QStringList{c.error});
        EXPECT_EQ(form->FromList(), (QList<QByteArray>{"Boris", "Anna"}));
        EXPECT_EQ(form->ToList(), (QList<QByteArray>{"PC7", "PC9"}));
        EXPECT_EQ(form->Core->Settings().LocalComputerName, "MYPC");
        exit(form);

        // The file after the exit still holds everything that could be read.
        const QByteArray saved = readFile();
        // Name1 here is the second list entry, not the font face of the same name in the main key,
        // which the last case damages. The dword 000000cc is 204, the character set.
        for (const QByteArray& kept :
             {QByteArray("\"Name\"=\"Boris\""), QByteArray("\"NameComp\"=\"MYPC\""),
              QByteArray("\"Color1\"=dword:000000ff"), QByteArray("\"CharSet1\"=dword:000000cc"),
              QByteArray("\"ColFon\"=dword:00ffffff"), QByteArray("\"Count\"=dword:00000002"),
              QByteArray("\"Name1\"=\"Anna\""), QByteArray("\"Cost1\"=\"PC9\""),
              QByteArray("\"IP1\"=\"10.0.0.9\"")})
            EXPECT_TRUE(saved.contains(kept)) << kept.constData();
        // A save after lists that failed to load would show itself by these counts: 0 for the
        // names and 1 for the address book's single empty row, as on a first start.
        EXPECT_FALSE(saved.contains("\"Count\"=dword:00000000"));
        EXPECT_FALSE(saved.contains("\"Count\"=dword:00000001"));
    }
}

TEST_F(Settings, MissingSubkeyIsCreatedAndTheComputerNameComesFromTheMachine) {
    // The file has the main key alone, so the subkey with the names and the one below it are both
    // absent.
    writeFile(mainKey({{"NameComp", "\"\""}}));
    auto form = start();
    // One message is expected although neither subkey exists. It names the value, since the key
    // itself is created on the way.
    EXPECT_EQ(errors.texts, QStringList{"Failed to get data for 'Count'"});
    EXPECT_EQ(form->Core->Settings().LocalComputerName, hostName().toLatin1())
        << "a message sent now must not go out with an empty computer name";
    EXPECT_EQ(form->Core->Settings().BackgroundColor, 0xFFFFFFu);
    EXPECT_EQ(form->AddressBook->RowCount(), 1);
    // No exit has run yet, so a key found here was created by the start and not by the save.
    TRegistry registry;
    EXPECT_TRUE(registry.KeyExists("\\Parlau\\Name"));
}

TEST_F(Settings, EmptyComputerNameComesFromTheMachine) {
    writeFile(mainKey({{"NameComp", ""}}) +
              "[HKEY_CURRENT_USER\\Parlau\\Name]\r\n\"Count\"=dword:00000000\r\n\r\n"
              "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n\"Count\"=dword:00000000\r\n");
    auto form = start();
    EXPECT_TRUE(errors.texts.isEmpty());
    EXPECT_EQ(form->Core->Settings().LocalComputerName, hostName().toLatin1());
    EXPECT_EQ(form->AddressBook->RowCount(), 1) << "a Count of 0 leaves one row";
}

TEST_F(Settings, UnwritableFolderIsReportedAtExitAndTheProgramStillEnds) {
    // A plain file stands where the configuration folder would be. Creating a folder below it
    // fails for every user, root included, which permission bits would not ensure.
    QFile blocker(config.path() + "/not-a-folder");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Set before start(), so the new window and its registry work with the blocked path from the
    // beginning.
    qputenv("XDG_CONFIG_HOME", (config.path() + "/not-a-folder").toUtf8());
    auto form = start();
    exit(form);
    // An assertion rather than an expectation, because the next check indexes the list and must
    // not run on an empty one.
    ASSERT_EQ(errors.texts.size(), 1);
    EXPECT_TRUE(errors.texts[0].startsWith("Failed to create key"))
        << errors.texts[0].toStdString();
}

TEST_F(Settings, BrokenFileIsReportedAndKeptAside) {
    writeFile("this is not a registry file\r\n[HKEY_CURRENT_USER\\Parlau\r\n");
    // Taken from the disk instead of the literal, so the later comparison covers the exact bytes
    // that the start finds.
    const QByteArray broken = readFile();
    auto form = start();
    ASSERT_EQ(errors.texts.size(), 1);
    EXPECT_TRUE(errors.texts[0].endsWith("; the old file was kept as " + file() + ".broken."))
        << errors.texts[0].toStdString();
    exit(form);
    // Looked at after the exit, so this also proves that saving the new file left the kept copy
    // alone.
    QFile kept(file() + ".broken");
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), broken);
    EXPECT_TRUE(readFile().startsWith("REGEDIT4")) << "a fresh file for what the run had";
}

TEST_F(Settings, FilesWithOtherLineEndsOrAByteOrderMarkAreRead) {
    // Spelled out with its header, because writeRaw() gets the complete bytes of the file.
    const QByteArray stored = "REGEDIT4\r\n\r\n" + mainKey() +
                              fromListKey("dword:00000001", {"Boris"}) +
                              addressBookKey("dword:00000001", {{"PC7", "10.0.0.7"}});
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // Each variant is made from its own copy, so the original keeps its CR LF pairs for the next
    // replacement.
    QByteArray crOnly = stored;
    crOnly.replace("\r\n", "\r");
    QByteArray lfOnly = stored;
    lfOnly.replace("\r\n", "\n");
    const Case cases[] = {{"CR alone", crOnly},
                          {"LF alone", lfOnly},
                          {"BOM", "\xEF\xBB\xBF" + stored},
                          {"BOM and CR alone", "\xEF\xBB\xBF" + crOnly}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        config.writeRaw(c.bytes);
        errors.texts.clear();
        auto form = start();
        EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join('|').toStdString();
        EXPECT_EQ(form->Core->Settings().LocalComputerName, "MYPC");
        EXPECT_EQ(form->FromList(), QList<QByteArray>{"Boris"});
        EXPECT_EQ(form->AddressBook->Resolve("PC7"), "10.0.0.7");
        exit(form);
        // A file that could not be parsed would have been set aside under this name. The line
        // after it checks that an exit writes CR LF whatever line ends were read.
        EXPECT_FALSE(QFile::exists(file() + ".broken"));
        EXPECT_TRUE(readFile().contains("\"Cost0\"=\"PC7\"\r\n"));
    }
}

TEST_F(Settings, PlacementThatFitsNoScreenIsBroughtOntoIt) {
    // The expected places are computed from the usable part of the screen, so the test does not
    // depend on one screen size or panel layout.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        const char* name;
        std::map<QByteArray, QByteArray> values;
        QRect placed;
    };
    // QRect::right() is the last column inside, hence the + 1. On an area 1280 wide from 0 it is
    // 1279, so a window 400 wide ends up at 880. The dword 80000000 is the smallest signed integer
    // and ffffec78 is -5000. For the overhanging case the same area gives 1269, written as
    // 000004f5. Size is limited first to the screen or the minimum, and a stored position that
    // fits is kept.
    const Case cases[] = {
        {"as stored", {}, {100, 50, 400, 300}},
        {"huge size",
         {{"Width", "dword:7fffffff"}, {"Height", "dword:7fffffff"}},
         {area.left(), area.top(), area.width(), area.height()}},
        {"far right and down",
         {{"Left", "dword:7fffffff"}, {"Top", "dword:7fffffff"}},
         {area.right() + 1 - 400, area.bottom() + 1 - 300, 400, 300}},
        {"far left and up",
         {{"Left", "dword:80000000"}, {"Top", "dword:ffffec78"}},
         {area.left(), area.top(), 400, 300}},
        {"hanging over the right edge",
         {{"Left", "dword:" + QByteArray::number(area.right() - 10, 16).rightJustified(8, '0')}},
         {area.right() + 1 - 400, 50, 400, 300}},
        {"below the minimum size",
         {{"Width", "dword:00000000"}, {"Height", "dword:80000000"}},
         {100, 50, 350, 125}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are present with a Count of 0, so no message about a missing value can
        // disturb the check for errors.
        writeFile(mainKey(c.values) + fromListKey("dword:00000000", {}) +
                  addressBookKey("dword:00000000", {}));
        auto form = start();
        EXPECT_TRUE(errors.texts.isEmpty()) << errors.texts.join('|').toStdString();
        EXPECT_EQ(form->Placement(), c.placed);
        EXPECT_EQ(form->frameGeometry(), c.placed);
        exit(form);
        // What the exit saved comes back as it was placed.
        form = start();
        EXPECT_EQ(form->Placement(), c.placed);
        form->HideOnClose = false;
        form.reset();
    }
}

TEST(PlacementKeeper, WhereThePlatformCannotReportItTheStoredPlacementStays) {
    // A compositor tiles the window to its own size and reports no place: an
    // exit there must leave what the user placed on X11.
    const QRect stored(40, 30, 400, 300);
    const QRect imposed(0, 0, 1276, 750);
    // With true the keeper follows the window; with false it answers with what Place() was given.
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports);
        QWidget window;
        window.setMinimumSize(350, 125);
        parlo::PlacementKeeper keeper(reports);
        keeper.Place(&window, stored.x(), stored.y(), stored.width(), stored.height());
        // Plays the part of the compositor: another size, and the origin as the place. Both
        // rectangles exceed the minimum size, so that limit does not affect the result.
        window.setGeometry(imposed);
        EXPECT_EQ(keeper.Outer(&window), reports ? imposed : stored);
    }
}

TEST_F(Settings, PlacementIsTheOuterRectangleAndDoesNotDriftAcrossRestarts) {
    // Opens the key anew at each call, so it reads the values of the latest exit.
    const auto saved = [] {
        TRegistry registry;
        registry.OpenKey("\\Parlau", false);
        return QRect(registry.ReadInteger("Left"), registry.ReadInteger("Top"),
                     registry.ReadInteger("Width"), registry.ReadInteger("Height"));
    };
    // No file is written beforehand, so the first pass starts from the built-in placement, whose
    // corner is the 290, 169 of the first test.
    const QRect first(290, 169, 474, 270);
    // A copy that never shows its window, then copies that do: each saves
    // the same rectangle, which is the frame's.
    for (const bool shown : {false, true, true}) {
        SCOPED_TRACE(shown);
        auto form = start();
        if (shown) {
            form->TrayIcon1Click(form->TrayIcon1);
            // The frame's size is known once the window manager has decorated the window, so the
            // comparisons wait for it to appear.
            ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
            EXPECT_EQ(form->Placement(), first);
            EXPECT_EQ(form->windowHandle()->frameGeometry(), first);
        }
        exit(form);
        EXPECT_EQ(saved(), first);
    }

    // A maximised window saves the rectangle it goes back to.
    auto form = start();
    form->TrayIcon1Click(form->TrayIcon1);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    form->setWindowState(Qt::WindowMaximized);
    // The window manager handles the state change asynchronously; exiting at once could save
    // before it took effect and prove nothing.
    QTest::qWait(50);
    exit(form);
    EXPECT_EQ(saved(), first);
}

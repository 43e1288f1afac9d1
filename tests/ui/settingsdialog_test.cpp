// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/exception.h"
#include "core/settingsstore.h"
#include "desktop/colors.h"
#include "formfixture.h"
#include "support/editsettings.h"
#include "ui/fontdialog.h"
#include "ui/settingsdialog.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using formtest::text;
using formtest::whenModal;

namespace {

// Drives the settings dialog through its controls and checks what reaches the main window's
// settings, then tests the font dialog alone. The dialogs are modal, so whenModal() is given the
// answer before the click that opens one; Open() does so for the settings dialog, and handlers
// nest for the font, colour, file and message dialogs inside it. The fixture keeps one dialog
// object for a whole test, so leftovers from an earlier opening would show. Fonts, colours, flags
// and the computer name wait for OK, while sound files are stored as soon as they are chosen.
QColor baseColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Base);
}

QColor textColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Text);
}

// A face, a style as the face names it, a size: what the user picks in the lists.
QFont pickedFont(const char* family, const char* style, int size) {
    QFont font{QString::fromLatin1(family), size};
    // The style name picks the face's own variant. "Bold" is enough to get a bold font without
    // setting a weight, and "Book" is the regular style of the DejaVu Sans faces.
    font.setStyleName(QString::fromLatin1(style));
    return font;
}

// Answers the font dialog with a font, its effects and one of its colours.
void chooseFont(const QFont& font, const char* colorName) {
    // The captures are copies because the handler runs after this function has returned, when the
    // caller clicks the button. The colour name has to be a literal or otherwise outlive that
    // click.
    whenModal<parlo::FontDialog>([font, colorName](parlo::FontDialog& dialog) {
        dialog.findChild<QFontDialog*>()->setCurrentFont(font);
        auto* colors = dialog.findChild<QComboBox*>(QStringLiteral("ColorBox"));
        // findText() gives -1 for a name that is not in the list, which would leave no colour
        // selected.
        colors->setCurrentIndex(colors->findText(text(colorName)));
        dialog.accept();
    });
}

// Matches on the base class, so one helper cancels the font, colour and file dialogs alike. It
// answers one dialog and must be called again before the next click.
void cancelModal() {
    whenModal<QDialog>([](QDialog& dialog) { dialog.reject(); });
}

// Adds the dialog to the main window fixture and fills the settings with values that differ
// between similar fields, so mixing up two of them is noticed.
class SettingsDialogTest : public formtest::MainWindowTest {
protected:
    SettingsDialogTest() {
        // The menu handler opens the dialog through this pointer. form2 is a member of the derived
        // class, so it is built before this body runs and destroyed before form1.
        form1.Form2 = &form2;
        EditSettings(*form1.Core)->LocalComputerName = "Box1";
        // Colours are stored as blue, green, red from the high byte down, so C0FFEE means red EE,
        // green FF and blue C0, which the tests expect as QColor(0xEE, 0xFF, 0xC0).
        EditSettings(*form1.Core)->BackgroundColor = 0x00C0FFEE & 0xFFFFFF;
        // The fields are face, size, colour, style and character set. 0x000080 is a dark red,
        // since red is the low byte.
        EditSettings(*form1.Core)->IncomingFont = {"DejaVu Sans", 10, 0x000080, TFont::Italic, 204};
        EditSettings(*form1.Core)->OutgoingFont = {"DejaVu Sans Mono", 11, 0x008000, TFont::Bold,
                                                   0};
        EditSettings(*form1.Core)->TraySoundEnabled = true;
        EditSettings(*form1.Core)->OpenSoundEnabled = false;
        EditSettings(*form1.Core)->ShowComputerNames = true;
        // Paints the main window with these values, so later checks can tell an untouched window
        // from a recoloured one.
        form1.ApplyAppearance();
    }

    // Opens the dialog from the menu and runs `whileOpen` inside it.
    void Open(std::function<void(TForm2&)> whileOpen) {
        // Registered before the menu click, because that call returns after the dialog has closed.
        // The handler therefore has to close the dialog itself, as each test does with OK, Cancel
        // or the close box.
        whenModal<TForm2>(std::move(whileOpen));
        form1.N5Click(form1.N5);
    }

    TForm2 form2{*form1.Core};
};

TEST_F(SettingsDialogTest, HasItsControlsWhereTheyBelong) {
    formtest::expectToolWindow(form2, "Настройки", {287, 252});
    EXPECT_EQ(form2.GroupBox1->geometry(), QRect(0, 0, 287, 252));
    EXPECT_TRUE(form2.GroupBox1->title().isEmpty());

    // The caption of an edit field serves as a label for failures; the text comparison below
    // applies to buttons and check boxes.
    struct Control {
        QWidget* widget;
        QRect place;
        const char* caption;
        const char* hint;
    };
    // The numbers run crosswise: BitBtn5 sets the incoming font, previewed in Edit2, and BitBtn4
    // the outgoing one, previewed in Edit1. Blanks at the start of a caption belong to it and are
    // compared.
    const Control controls[] = {
        {form2.BitBtn5, {8, 16, 129, 25}, "Шрифт приходящих", ""},
        {form2.Edit2, {152, 16, 129, 41}, "Просмотр", ""},
        {form2.BitBtn4, {8, 48, 129, 25}, "Шрифт изходящих", ""},
        {form2.Edit1, {152, 64, 129, 41}, "Просмотр", ""},
        {form2.BitBtn3, {8, 80, 129, 25}, "  Цвет фона", ""},
        {form2.BitBtn6, {8, 112, 249, 25}, "  Звук при приеме (из иконки)", ""},
        {form2.CheckBox1, {264, 116, 17, 17}, "", "Наличие звука"},
        {form2.BitBtn7, {8, 144, 249, 25}, "  Звук при приеме (открытое состояние)", ""},
        {form2.CheckBox2, {264, 148, 17, 17}, "", "Наличие звука"},
        {form2.CheckBox3, {16, 176, 257, 17}, "Добавлять имена компьютеров в сообщения.", ""},
        {form2.Edit3, {120, 196, 121, 21}, "", "Произвольное (индивидуально для программы)"},
        {form2.BitBtn1, {9, 224, 128, 22}, "    ОК", ""},
        {form2.BitBtn2, {153, 224, 128, 22}, "   Отмена", ""},
    };
    for (const Control& c : controls) {
        SCOPED_TRACE(c.caption);
        EXPECT_EQ(c.widget->parentWidget(), form2.GroupBox1);
        EXPECT_EQ(c.widget->geometry(), c.place);
        EXPECT_EQ(c.widget->toolTip(), text(c.hint));
        // The cast is null for the edit fields and succeeds for push buttons and check boxes. The
        // narrower cast further down leaves the check boxes out, as they have no icon or default
        // state.
        if (auto* button = qobject_cast<QAbstractButton*>(c.widget)) {
            EXPECT_EQ(button->text(), text(c.caption));
            // Whole, whatever face stands in for the designed one.
            EXPECT_TRUE(parlo::captionFits(button));
        }
        if (auto* button = qobject_cast<QPushButton*>(c.widget)) {
            EXPECT_FALSE(button->icon().isNull());
            // In a QDialog, a default or auto-default button is pressed by Enter from an edit
            // field. With both off, Enter while typing the name cannot close the dialog.
            EXPECT_FALSE(button->isDefault());
            EXPECT_FALSE(button->autoDefault());
        }
    }
    EXPECT_EQ(form2.Label2->text(), text("Имя компьютера:"));
    EXPECT_EQ(form2.Label2->pos(), QPoint(16, 200));
    // "ОК" in Cyrillic letters.
    EXPECT_TRUE(form2.BitBtn1->text().endsWith(QString::fromUtf8("\u041E\u041A")));
    EXPECT_EQ(form2.Edit1->text(), text("Просмотр"));
    EXPECT_EQ(baseColor(form2.Edit3), parlo::toQColor(clBtnFace));

    // The tab order is not the order on screen: the five buttons come before the check boxes,
    // although CheckBox1 sits beside BitBtn6. The loop compares neighbours, 12 pairs for 13
    // controls.
    const QList<QWidget*> order{form2.BitBtn5, form2.BitBtn4,   form2.BitBtn3,   form2.BitBtn6,
                                form2.BitBtn7, form2.CheckBox1, form2.CheckBox2, form2.CheckBox3,
                                form2.Edit1,   form2.Edit2,     form2.BitBtn1,   form2.BitBtn2,
                                form2.Edit3};
    for (qsizetype i = 1; i < order.size(); ++i)
        EXPECT_EQ(formtest::nextTabStop(order[i - 1]), order[i]) << "after position " << i - 1;
}

// One caption size for the whole group: the designed 9 pt, or the largest
// below it at which every caption fits.
TEST_F(SettingsDialogTest, OneCaptionSizeForTheGroup) {
    // CheckBox1 and CheckBox2 are left out because their captions are empty and would fit at any
    // size.
    const QList<QWidget*> captioned{form2.BitBtn5, form2.BitBtn4,   form2.BitBtn3, form2.BitBtn6,
                                    form2.BitBtn7, form2.CheckBox3, form2.BitBtn1, form2.BitBtn2};
    const int size = form2.GroupBox1->font().pointSize();
    EXPECT_GE(size, 8) << "hard to read";
    EXPECT_LE(size, 9);
    for (QWidget* control : form2.GroupBox1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (control == form2.Edit1 || control == form2.Edit2)
            continue; // the previews show the history fonts
        EXPECT_EQ(control->font().pointSize(), size) << control->metaObject()->className();
        EXPECT_EQ(control->font().family(), form2.GroupBox1->font().family());
    }
    for (QWidget* control : captioned)
        EXPECT_TRUE(parlo::captionFits(control));
    // At the designed size there is no larger one to try, so the rest has nothing to prove.
    if (size == 9)
        return;
    // One point larger, some caption would be cut.
    bool anyCut = false;
    // Shows that the size is the largest possible: at 8 points, 9 is tried on each control and one
    // caption that does not fit is enough. The old font is put back every time, since the controls
    // belong to the live dialog.
    for (QWidget* control : captioned) {
        const QFont fitting = control->font();
        QFont larger = fitting;
        larger.setPointSize(size + 1);
        control->setFont(larger);
        anyCut = anyCut || !parlo::captionFits(control);
        control->setFont(fitting);
    }
    EXPECT_TRUE(anyCut);
}

TEST_F(SettingsDialogTest, EveryOpeningStartsFromTheMainWindow) {
    Open([this](TForm2& dialog) {
        EXPECT_EQ(dialog.Edit3->text(), "Box1");
        EXPECT_EQ(baseColor(dialog.Edit1), QColor(0xEE, 0xFF, 0xC0));
        EXPECT_EQ(baseColor(dialog.Edit2), QColor(0xEE, 0xFF, 0xC0));
        EXPECT_EQ(dialog.Edit2->font().family(), "DejaVu Sans");
        EXPECT_EQ(dialog.Edit2->font().pointSize(), 10);
        EXPECT_TRUE(dialog.Edit2->font().italic());
        EXPECT_EQ(textColor(dialog.Edit2), QColor(0x80, 0, 0));
        EXPECT_EQ(dialog.Edit1->font().family(), "DejaVu Sans Mono");
        EXPECT_TRUE(dialog.Edit1->font().bold());
        EXPECT_EQ(textColor(dialog.Edit1), QColor(0, 0x80, 0));
        EXPECT_TRUE(dialog.CheckBox1->isChecked());
        EXPECT_FALSE(dialog.CheckBox2->isChecked());
        EXPECT_TRUE(dialog.CheckBox3->isChecked());
        // Unconfirmed edits...
        dialog.Edit3->setText("Other");
        // Both edits differ from the stored values, so they would be visible in the settings or at
        // the next opening if Cancel kept them.
        dialog.CheckBox1->setChecked(false);
        dialog.BitBtn2->click();
    });
    EXPECT_EQ(form2.result(), QDialog::Rejected);
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "Box1");

    // Changed behind the dialog's back between two openings. Controls filled just once, when the
    // dialog was built, would still show the old name and flag.
    EditSettings(*form1.Core)->LocalComputerName = "Box2";
    EditSettings(*form1.Core)->OpenSoundEnabled = true;
    Open([](TForm2& dialog) {
        // ...are gone, and the main window's changes show.
        EXPECT_EQ(dialog.Edit3->text(), "Box2");
        EXPECT_TRUE(dialog.CheckBox1->isChecked());
        EXPECT_TRUE(dialog.CheckBox2->isChecked());
        dialog.close(); // the close box is Cancel
    });
    EXPECT_EQ(form2.result(), QDialog::Rejected);
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "Box2");
}

TEST_F(SettingsDialogTest, EnterAndEscapeDoNotCloseIt) {
    Open([this](TForm2& dialog) {
        dialog.activateWindow();
        dialog.Edit3->setFocus();
        // The typed text lands after the existing "Box1", which gives the "Box1Typed" expected at
        // the end.
        QTest::keyClicks(dialog.Edit3, "Typed");
        // Qt reports the main Return key and the Enter key of the keypad as different keys, so
        // both are tried.
        for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
            QTest::keyClick(dialog.Edit3, key);
            EXPECT_TRUE(dialog.isVisible()) << key;
        }
        dialog.BitBtn5->setFocus();
        // Sent to the dialog itself, whose base class would by default take Escape as a rejection.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(dialog.isVisible());
        // Staying open is not enough: the keys must not have written the typed name either.
        EXPECT_EQ(form1.Core->Settings().LocalComputerName, "Box1");
        // Enter on a button presses that button.
        dialog.BitBtn1->setFocus();
        QTest::keyClick(dialog.BitBtn1, Qt::Key_Return);
    });
    EXPECT_EQ(form2.result(), QDialog::Accepted);
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "Box1Typed");
}

TEST_F(SettingsDialogTest, OkWritesFontsColourFlagsAndRecolours) {
    Open([](TForm2& dialog) {
        // Combines a named style with both effects, so bold, underline and strike-out all have to
        // travel through the font dialog into the stored style.
        QFont serif = pickedFont("DejaVu Serif", "Bold", 14);
        serif.setUnderline(true);
        serif.setStrikeOut(true);
        chooseFont(serif, "Красный");
        dialog.BitBtn5->click();
        EXPECT_EQ(dialog.Edit2->font().family(), "DejaVu Serif");
        EXPECT_EQ(dialog.Edit2->font().pointSize(), 14);
        // The preview changes when the font dialog closes, before OK of the settings dialog is
        // pressed.
        EXPECT_EQ(textColor(dialog.Edit2), QColor(Qt::red));

        // "Book" is a regular style, so the stored style must become 0 and replace the bold that
        // the fixture had set.
        chooseFont(pickedFont("DejaVu Sans", "Book", 12), "Синий");
        dialog.BitBtn4->click();

        whenModal<QColorDialog>([](QColorDialog& colors) {
            // The components are 0A, 14 and 1E in hexadecimal. Stored with blue first, they make
            // the 0x1E140A checked below.
            colors.setCurrentColor(QColor(10, 20, 30));
            colors.accept();
        });
        dialog.BitBtn3->click();
        EXPECT_EQ(baseColor(dialog.Edit1), QColor(10, 20, 30));
        EXPECT_EQ(baseColor(dialog.Edit2), QColor(10, 20, 30));

        // Each flag is set to the opposite of its starting value, so one that was not written is
        // noticed.
        dialog.CheckBox1->setChecked(false);
        dialog.CheckBox2->setChecked(true);
        dialog.CheckBox3->setChecked(false);
        dialog.Edit3->setText(text("Иван"));
        dialog.BitBtn1->click();
    });
    EXPECT_EQ(form2.result(), QDialog::Accepted);
    // The character set goes through untouched.
    EXPECT_EQ(form1.Core->Settings().IncomingFont,
              (TFont{"DejaVu Serif", 14, 0x0000FF,
                     TFont::Bold | TFont::Underline | TFont::StrikeOut, 204}));
    EXPECT_EQ(form1.Core->Settings().OutgoingFont, (TFont{"DejaVu Sans", 12, 0xFF0000, 0, 0}));
    EXPECT_EQ(form1.Core->Settings().BackgroundColor, TColor(0x1E140A));
    // The test does not repaint the main window itself, so these colours show that OK did. Edit1
    // takes its text colour from the outgoing font.
    EXPECT_EQ(baseColor(form1.RichEdit1), QColor(10, 20, 30));
    EXPECT_EQ(baseColor(form1.Edit1), QColor(10, 20, 30));
    EXPECT_EQ(textColor(form1.Edit1), QColor(Qt::blue));
    EXPECT_FALSE(form1.Core->Settings().TraySoundEnabled);
    EXPECT_TRUE(form1.Core->Settings().OpenSoundEnabled);
    EXPECT_FALSE(form1.Core->Settings().ShowComputerNames);
    // The name typed in Cyrillic is stored in code page 1251, one byte for each of its four
    // letters.
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "\xC8\xE2\xE0\xED");
}

TEST_F(SettingsDialogTest, CancelForgetsFontsAndColour) {
    // Copies rather than references, because a reference would compare the settings with
    // themselves.
    const TFont incoming = form1.Core->Settings().IncomingFont;
    const TFont outgoing = form1.Core->Settings().OutgoingFont;
    Open([](TForm2& dialog) {
        chooseFont(pickedFont("DejaVu Serif", "Book", 20), "Белый");
        dialog.BitBtn5->click();
        // A handler answers one dialog, so the same choice is registered again for the second
        // button.
        chooseFont(pickedFont("DejaVu Serif", "Book", 20), "Белый");
        dialog.BitBtn4->click();
        whenModal<QColorDialog>([](QColorDialog& colors) {
            colors.setCurrentColor(Qt::black);
            colors.accept();
        });
        dialog.BitBtn3->click();
        dialog.BitBtn2->click();
    });
    EXPECT_EQ(form1.Core->Settings().IncomingFont, incoming);
    EXPECT_EQ(form1.Core->Settings().OutgoingFont, outgoing);
    EXPECT_EQ(form1.Core->Settings().BackgroundColor, TColor(0xC0FFEE));
    EXPECT_EQ(baseColor(form1.RichEdit1), QColor(0xEE, 0xFF, 0xC0));
    // A second opening shows that the previews, too, went back to the stored values after Cancel.
    Open([](TForm2& dialog) {
        EXPECT_EQ(dialog.Edit2->font().family(), "DejaVu Sans");
        EXPECT_EQ(baseColor(dialog.Edit1), QColor(0xEE, 0xFF, 0xC0));
        dialog.BitBtn2->click();
    });
}

TEST_F(SettingsDialogTest, CancelledSystemDialogsChangeNothing) {
    EditSettings(*form1.Core)->TraySound = "/old/tray.wav";
    Open([](TForm2& dialog) {
        const QFont before = dialog.Edit2->font();
        // Registered right before each click, so the rejection meets the dialog which that click
        // opens.
        cancelModal();
        dialog.BitBtn5->click();
        EXPECT_EQ(dialog.Edit2->font(), before);
        cancelModal();
        dialog.BitBtn3->click();
        EXPECT_EQ(baseColor(dialog.Edit1), QColor(0xEE, 0xFF, 0xC0));
        cancelModal();
        dialog.BitBtn6->click();
        // OK, not Cancel: had a cancelled dialog left a change behind, this would write it into
        // the settings and the checks below would find it.
        dialog.BitBtn1->click();
    });
    EXPECT_EQ(form1.Core->Settings().TraySound, "/old/tray.wav");
    EXPECT_EQ(form1.Core->Settings().BackgroundColor, TColor(0xC0FFEE));
}

TEST_F(SettingsDialogTest, SystemDialogsStartFromThePreviews) {
    Open([](TForm2& dialog) {
        // The checks run inside the handler, while the font dialog is open and before it is
        // rejected. BitBtn4 belongs to the outgoing font, whose 0x008000 is listed as green.
        whenModal<parlo::FontDialog>([](parlo::FontDialog& fonts) {
            const QFont shown = fonts.findChild<QFontDialog*>()->currentFont();
            EXPECT_EQ(shown.family(), "DejaVu Sans Mono");
            EXPECT_EQ(shown.pointSize(), 11);
            EXPECT_TRUE(shown.bold());
            EXPECT_EQ(fonts.findChild<QComboBox*>(QStringLiteral("ColorBox"))->currentText(),
                      text("Зелёный"));
            fonts.reject();
        });
        dialog.BitBtn4->click();
        whenModal<QColorDialog>([](QColorDialog& colors) {
            EXPECT_EQ(colors.currentColor(), QColor(0xEE, 0xFF, 0xC0));
            colors.reject();
        });
        dialog.BitBtn3->click();
        dialog.BitBtn2->click();
    });
}

TEST_F(SettingsDialogTest, SoundFilesAreWrittenAtOnceAndSurviveCancel) {
    const QString folder = config.dir.filePath(QStringLiteral("sounds"));
    // Created beforehand, so that the file dialog can take it as its current directory when it
    // opens again.
    QDir().mkpath(folder);
    Open([&folder](TForm2& dialog) {
        whenModal<QFileDialog>([&folder](QFileDialog& files) {
            EXPECT_EQ(files.nameFilters(),
                      (QStringList{"*.wav (*.wav)", "*.mid (*.mid)", "*.rmi (*.rmi)",
                                   "All sound (*.wav *.mid *.rmi)"}));
            EXPECT_EQ(files.selectedNameFilter(), "*.wav (*.wav)");
            // AnyFile lets the user confirm a name that does not exist, which ExistingFile would
            // refuse.
            EXPECT_EQ(files.fileMode(), QFileDialog::AnyFile);
            EXPECT_EQ(files.acceptMode(), QFileDialog::AcceptOpen);
            // Typed by hand; it need not exist.
            files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                ->setText(folder + "/ring.wav");
            // accept() is protected in QFileDialog but public in QDialog. It is virtual, so the
            // call through the base still runs the file dialog's own version.
            static_cast<QDialog&>(files).accept(); // as the Open button does
        });
        dialog.BitBtn6->click();
        whenModal<QFileDialog>([&folder](QFileDialog& files) {
            // The same dialog, starting from the last choice.
            auto* name = files.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            // The first choice was for the other sound, so both buttons share the dialog's last
            // position.
            EXPECT_EQ(files.directory().absolutePath(), folder);
            EXPECT_EQ(name->text(), "ring.wav");
            name->setText(folder + "/open.mid");
            static_cast<QDialog&>(files).accept();
        });
        dialog.BitBtn7->click();
        // The settings dialog is cancelled after both choices, yet the two paths checked below
        // must have been stored.
        dialog.BitBtn2->click();
    });
    EXPECT_EQ(form1.Core->Settings().TraySound, parlo::toCp1251(folder + "/ring.wav"));
    EXPECT_EQ(form1.Core->Settings().OpenSound, parlo::toCp1251(folder + "/open.mid"));
}

TEST_F(SettingsDialogTest, OkWithoutChangesRewritesTheSameValues) {
    // A system colour is a code for a colour, not a mix of red, green and blue. Writing back what
    // the preview shows would replace the code with a fixed colour, so the code itself must
    // survive OK.
    EditSettings(*form1.Core)->BackgroundColor = clBtnFace;
    EditSettings(*form1.Core)->IncomingFont = TFont{};
    EditSettings(*form1.Core)->OutgoingFont = TFont{};
    // Something else painted the history meanwhile.
    QPalette odd = form1.RichEdit1->palette();
    odd.setColor(QPalette::Base, Qt::magenta);
    form1.RichEdit1->setPalette(odd);
    form1.Edit1->setPalette(odd);
    Open([](TForm2& dialog) { dialog.BitBtn1->click(); });
    EXPECT_EQ(form1.Core->Settings().BackgroundColor, clBtnFace);
    EXPECT_EQ(form1.Core->Settings().IncomingFont, TFont{});
    EXPECT_EQ(form1.Core->Settings().OutgoingFont, TFont{});
    EXPECT_EQ(baseColor(form1.RichEdit1), parlo::toQColor(clBtnFace));
    EXPECT_EQ(baseColor(form1.Edit1), parlo::toQColor(clBtnFace));
    EXPECT_EQ(textColor(form1.Edit1), parlo::toQColor(clWindowText));
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "Box1");
}

TEST_F(SettingsDialogTest, EmptyComputerNameFallsBackOthersStayAsTyped) {
    // Replaces the lookup of the machine's name, so the fallback has a known result.
    form2.SetComputerNameSource([] { return QByteArray("host-7"); });
    // Only a text of length zero is replaced. Two blanks count as a name, and blanks around a name
    // are not trimmed.
    const struct {
        const char* typed;
        QByteArray stored;
    } cases[] = {{"", "host-7"}, {"  ", "  "}, {" PC ", " PC "}, {"Ivan", "Ivan"}};
    for (const auto& c : cases) {
        Open([&c](TForm2& dialog) {
            dialog.Edit3->setText(text(c.typed));
            dialog.BitBtn1->click();
        });
        EXPECT_EQ(form1.Core->Settings().LocalComputerName, c.stored) << '"' << c.typed << '"';
    }
}

TEST_F(SettingsDialogTest, EmptyComputerNameTakesTheSystemName) {
    Open([](TForm2& dialog) {
        dialog.Edit3->clear();
        dialog.BitBtn1->click();
    });
    // Checked apart from the comparison, which would also succeed if both names were empty.
    EXPECT_FALSE(form1.Core->Settings().LocalComputerName.isEmpty());
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, ComputerNameFallback());
}

TEST_F(SettingsDialogTest, UnreadableComputerNameIsReportedAndTheDialogStaysOpen) {
    // The return type is written out because a lambda that does nothing but throw would be deduced
    // as void.
    form2.SetComputerNameSource(
        []() -> QByteArray { throw Exception("Invalid data type for 'ComputerName'"); });
    QString reported;
    Open([&reported](TForm2& dialog) {
        dialog.Edit3->clear();
        dialog.CheckBox3->setChecked(false);
        // Nested in the open dialog and registered before OK is clicked, since the message box
        // appears during that click and holds it up until its own button is pressed.
        whenModal<QMessageBox>([&reported](QMessageBox& box) {
            reported = box.text();
            EXPECT_EQ(box.windowTitle(), "Parlo");
            EXPECT_EQ(box.icon(), QMessageBox::Critical);
            box.button(QMessageBox::Ok)->click();
        });
        dialog.BitBtn1->click();
        // The click has returned and the box is gone, but the dialog remains. It is then closed
        // with Cancel so that Open() can return.
        EXPECT_TRUE(dialog.isVisible());
        dialog.BitBtn2->click();
    });
    // No full stop after a quote, which sorts before it.
    EXPECT_EQ(reported, "Invalid data type for 'ComputerName'");
    // Written up to the failing step, nothing after it.
    EXPECT_EQ(form1.Core->Settings().LocalComputerName, "");
    // The box was unchecked before OK, so true here means that this step was not reached. The name
    // above is empty because the typed text was stored before the fallback was asked for.
    EXPECT_TRUE(form1.Core->Settings().ShowComputerNames);
    EXPECT_EQ(form1.Core->Settings().BackgroundColor, TColor(0xC0FFEE));
}

TEST_F(SettingsDialogTest, MessagesArriveWhileItIsOpen) {
    Open([this](TForm2& dialog) {
        // Delivered from inside the modal dialog, so the history has to take the message without
        // waiting for the dialog to close.
        formtest::deliverMessage(form1, "hello while configuring");
        dialog.BitBtn2->click();
    });
    EXPECT_TRUE(HistoryText().contains("Ann::hello while configuring"));
}

TEST(FontDialog, KeepsCharsetAndAFaceTheUserDidNotPick) {
    parlo::FontDialog dialog;
    // A face this desktop does not have is shown as another one.
    const TFont stored{"MS Sans Serif", 9, clWindowText, TFont::Italic, 204};
    whenModal<parlo::FontDialog>([](parlo::FontDialog& shown) {
        // A system colour is offered as it is.
        EXPECT_EQ(shown.findChild<QComboBox*>(QStringLiteral("ColorBox"))->currentData().toUInt(),
                  clWindowText);
        shown.accept();
    });
    // Confirming without a choice must give back every field: the face that was asked for rather
    // than the one displayed, the system colour as a code, and the character set, which a QFont
    // does not carry.
    EXPECT_EQ(dialog.Execute(stored), stored);

    whenModal<parlo::FontDialog>([](parlo::FontDialog& shown) { shown.reject(); });
    // A cancelled dialog gives no font at all, which lets the caller tell it from confirming an
    // unchanged one.
    EXPECT_EQ(dialog.Execute(stored), std::nullopt);
}

TEST(FontDialog, ShowsTheStyleOfTheFontItStartsFrom) {
    parlo::FontDialog dialog;
    // The order is part of the test: bold italic comes before plain, and underline before
    // strike-out, so a style or effect left over from one font would turn up in the next.
    const TFont fonts[] = {
        // Faces that scripts/deps.sh installs with all four styles.
        {"Liberation Sans", 10, 0x000000, TFont::Bold | TFont::Italic, 1},
        {"Liberation Sans", 10, 0x000000, 0, 1},
        {"Liberation Serif", 12, 0x0000FF, TFont::Italic | TFont::Underline, 1},
        {"Liberation Sans", 10, 0x000000, TFont::Bold | TFont::StrikeOut, 1},
    };
    // One dialog for all: what one choice left behind must not leak into the next.
    for (const TFont& font : fonts) {
        // Accepts what is shown without touching it, so the result equals the input if the dialog
        // selected the right style, effects and colour when it opened.
        whenModal<parlo::FontDialog>([](parlo::FontDialog& shown) { shown.accept(); });
        EXPECT_EQ(dialog.Execute(font), font);
    }
}

} // namespace

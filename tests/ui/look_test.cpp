// SPDX-License-Identifier: GPL-3.0-or-later
// How the program looks: pictures, faces, the band bar, the input line's
// cursor, and Qt's own dialogs in the user's language.
#include "formfixture.h"
#include "ui/aboutwindow.h"
#include "ui/coolbar.h"
#include "ui/fontdialog.h"
#include "ui/listsdialog.h"
#include "ui/settingsdialog.h"

#include <QAction>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDialog>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

using formtest::text;
using formtest::whenModal;

namespace {

// All four windows exist at once. The two dialogs that take the Core come after the base class's
// `form1`, so they are built after it and destroyed first.
class LookTest : public formtest::MainWindowTest {
protected:
    TForm2 form2{*form1.Core};
    TForm3 form3{*form1.Core};
    TForm4 form4;
};

// Renders at 16 pixels, so that icons can be compared by what they show. An icon without a picture
// gives a null image.
QImage pictureOf(const QIcon& icon) {
    return icon.pixmap(16).toImage();
}

TEST_F(LookTest, MenuPicturesSayWhatTheCommandsDo) {
    const struct {
        QAction* item;
        const char* picture;
    } items[] = {
        {form1.N1, "edit-copy"},          {form1.N2, "edit-delete"},
        {form1.N5, "preferences-system"}, {form1.N6, "x-office-address-book"},
        {form1.About1, "help-about"},     {form1.N3, "application-exit"},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.item->text().toStdString());
        // The name is the one asked of the theme and does not prove that a picture was found, so
        // the next check also renders it.
        EXPECT_EQ(item.item->icon().name(), QString::fromLatin1(item.picture));
        EXPECT_FALSE(pictureOf(item.item->icon()).isNull());
    }
}

TEST_F(LookTest, ButtonPicturesSayWhatTheButtonsDo) {
    const struct {
        QPushButton* button;
        const char* picture;
    } buttons[] = {
        {form2.BitBtn3, "preferences-desktop-color"},
        {form2.BitBtn6, "audio-x-generic"},
        {form2.BitBtn7, "audio-x-generic"},
        {form2.BitBtn1, "dialog-ok"},
        {form2.BitBtn2, "dialog-cancel"},
        {form3.BitBtn1, "dialog-ok"},
        {form3.BitBtn2, "dialog-cancel"},
    };
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.button->text().toStdString());
        EXPECT_EQ(b.button->icon().name(), QString::fromLatin1(b.picture));
    }
    // The two font buttons: a font with an arrow in, and one with an arrow out.
    const QImage incoming = pictureOf(form2.BitBtn5->icon());
    const QImage outgoing = pictureOf(form2.BitBtn4->icon());
    const QImage font = pictureOf(QIcon::fromTheme(QStringLiteral("preferences-desktop-font")));
    ASSERT_FALSE(incoming.isNull());
    ASSERT_FALSE(font.isNull());
    // Compared by pixels in all three pairs: the two buttons must differ from each other and from
    // the plain font picture, or the arrows would not be visible.
    EXPECT_NE(incoming, outgoing);
    EXPECT_NE(incoming, font);
    EXPECT_NE(outgoing, font);
}

TEST_F(LookTest, OneFaceForTheMainWindowAndTheDialogs) {
    // QFontInfo reports the face really used after font matching, while QFont::family() repeats
    // the one requested. The checks below go through it because a missing face is replaced without
    // an error.
    const QString face = QFontInfo(form1.font()).family();
    EXPECT_TRUE(face == "MS Sans Serif" || face == "Liberation Sans") << face.toStdString();
    for (const QWidget* window :
         std::initializer_list<const QWidget*>{&form1, &form2, &form3, &form4}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        EXPECT_EQ(QFontInfo(window->font()).family(), face);
        EXPECT_EQ(window->font().pointSize(), 8);
    }
    // A history line and a preview in the default font (stored under the
    // designed face's name) show in the same face.
    form1.AppendHistoryLine("Ann::hello", TFont{});
    // The history was empty, so the first fragment of the first block is the line just appended.
    // Its own character format is read, as it can differ from the widget's font.
    const QTextCharFormat line =
        form1.RichEdit1->document()->begin().begin().fragment().charFormat();
    EXPECT_EQ(QFontInfo(line.font()).family(), face);
    EXPECT_EQ(QFontInfo(parlo::toQFont(TFont{})).family(), face);
    for (const QWidget* control : std::initializer_list<const QWidget*>{
             form1.Edit1, form1.ComboBox2, form2.BitBtn5, form2.Edit3, form3.Memo2, form3.BitBtn1,
             form4.TitleLabel})
        EXPECT_EQ(QFontInfo(control->font()).family(), face) << control->metaObject()->className();
}

// Four bands in their borders, captions in 9 pixels, over a picture.
TEST_F(LookTest, BandBarDrawsItsBands) {
    form1.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form1));
    // Direct children only: QLabel is itself a QFrame, so a deeper search would count the captions
    // inside the bands as bands too.
    const QList<QFrame*> bands = form1.CoolBar1->findChildren<QFrame*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(bands.size(), 4);
    const QWidget* const controls[] = {form1.Edit1, form1.CheckBox1, form1.ComboBox2,
                                       form1.ComboBox1};
    // Ties each control to a band through its parent. A control placed straight on the bar would
    // fail here, even with the right number of bands.
    for (const QWidget* control : controls) {
        auto* band = qobject_cast<QFrame*>(control->parentWidget());
        ASSERT_TRUE(bands.contains(band)) << control->metaObject()->className();
        EXPECT_EQ(band->frameShape(), QFrame::Panel);
        EXPECT_EQ(band->lineWidth(), 1);
        EXPECT_GE(band->height(), 21);
    }
    QStringList captions;
    for (const QFrame* band : bands)
        for (const QLabel* label : band->findChildren<QLabel*>()) {
            captions << label->text();
            EXPECT_EQ(label->font().pixelSize(), 9);
            EXPECT_EQ(QFontInfo(label->font()).family(), QFontInfo(form1.font()).family());
        }
    // Four bands give three captions, so one band has none. The order is that of the bands among
    // the bar's children.
    EXPECT_EQ(captions, (QStringList{"Auto", "To:", "From:"}));

    // The picture shows between the bands: not one flat colour.
    const QImage bar = form1.CoolBar1->grab().toImage();
    QSet<QRgb> colours;
    // Walks down the second pixel column from the left and collects the different colours. A flat
    // background would give one colour, and borders alone could add a few, hence more than three.
    for (int y = 0; y < bar.height(); ++y)
        colours.insert(bar.pixel(1, y));
    EXPECT_GT(colours.size(), 3);
    EXPECT_NE(bar.pixel(1, 1), form1.palette().color(QPalette::Button).rgb());
}

TEST_F(LookTest, FirstShowPutsTheCursorInTheInputLine) {
    // The window has not been shown before, so this click on the tray icon is its first showing.
    form1.TrayIcon1Click(nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form1));
    EXPECT_EQ(QApplication::focusWidget(), form1.Edit1);
    // The keys go to the focused widget rather than straight to Edit1, so the text arrives there
    // only if the focus is really in place.
    QTest::keyClicks(QApplication::focusWidget(), "hi");
    EXPECT_EQ(form1.Edit1->text(), "hi");
}

TEST_F(LookTest, FontDialogSampleShowsTheChosenColour) {
    parlo::FontDialog dialog;
    // Queued before Execute, which blocks until the dialog closes; the answer runs inside that
    // call.
    whenModal<parlo::FontDialog>([](parlo::FontDialog& shown) {
        // The dialog holds several line edits. The sample is recognised by its parent being a
        // group box, and the last match is taken.
        QLineEdit* sample = nullptr; // in the "Sample" group
        for (QLineEdit* edit : shown.findChildren<QLineEdit*>())
            if (qobject_cast<QGroupBox*>(edit->parentWidget()))
                sample = edit;
        ASSERT_NE(sample, nullptr);
        // The starting colour passed to Execute below is 0x008000. Its middle byte is green, so it
        // means the same colour whichever end red is counted from.
        EXPECT_EQ(sample->palette().color(QPalette::Text), QColor(0x00, 0x80, 0x00));
        auto* colors = shown.findChild<QComboBox*>(QStringLiteral("ColorBox"));
        colors->setCurrentIndex(colors->findText(text("Красный")));
        EXPECT_EQ(sample->palette().color(QPalette::Text), QColor(Qt::red));
        shown.reject();
    });
    // The answer rejects the dialog, and a rejected dialog returns no font, although the colour
    // was changed in it.
    EXPECT_EQ(dialog.Execute({"Liberation Sans", 10, 0x008000, 0, 1}), std::nullopt);
}

// Last: the Russian translation stays installed for the rest of the run.
TEST(QtDialogs, SpeakTheUsersLanguage) {
    ASSERT_TRUE(parlo::setUpDesktopLook(*qApp, QLocale(QLocale::Russian, QLocale::Russia)))
        << "Qt's Russian translation (qt6-translations-l10n)";
    const QRegularExpression cyrillic(QStringLiteral("\\p{Cyrillic}"));
    QFontDialog fonts;
    // A native dialog would have no Qt labels to read, so Qt's own version is forced for all
    // three.
    fonts.setOption(QFontDialog::DontUseNativeDialog);
    QColorDialog colours;
    colours.setOption(QColorDialog::DontUseNativeDialog);
    QFileDialog files;
    files.setOption(QFileDialog::DontUseNativeDialog);
    const struct {
        QDialog* dialog;
        // The "&" marks the shortcut letter and is part of the label's text, so it has to be in
        // the string for an exact match.
        const char* english;
    } dialogs[] = {{&fonts, "Font st&yle"}, {&colours, "&Basic colors"}, {&files, "Look in:"}};
    for (const auto& d : dialogs) {
        SCOPED_TRACE(d.english);
        QStringList labels;
        for (const QLabel* label : d.dialog->findChildren<QLabel*>())
            labels << label->text();
        EXPECT_FALSE(labels.contains(QString::fromLatin1(d.english)))
            << labels.join(" | ").toStdString();
        // Needed beside the check above, which would also pass for a dialog with no labels at all
        // or with reworded English ones.
        EXPECT_TRUE(labels.join(' ').contains(cyrillic)) << labels.join(" | ").toStdString();
    }
}

} // namespace

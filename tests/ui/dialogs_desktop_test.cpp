// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs on a real X display with a window manager (openbox); see
// tests/support/run_with_openbox.sh. Titles are read from the windows as the
// window manager reads them (_NET_WM_NAME, with xprop); Tab is pressed with
// xdotool. With PARLO_SCREENSHOT_DIR set, each dialog is photographed there
// with its frame.
#include "desktop/parloicon.h"
#include "formfixture.h"
#include "support/editsettings.h"
#include "ui/aboutwindow.h"
#include "ui/fontdialog.h"
#include "ui/listsdialog.h"
#include "ui/settingsdialog.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

using formtest::text;
using formtest::whenModal;

namespace {

// What xprop says of `property` on `window`, with the C locale's spelling.
QString xprop(const QWidget& window, const char* property) {
    QProcess xprop;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xprop.setProcessEnvironment(environment);
    xprop.start(QStringLiteral("xprop"),
                {"-id", QString::number(window.winId()), QString::fromLatin1(property)});
    if (!xprop.waitForFinished(5000))
        return QStringLiteral("(xprop did not answer)");
    return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
}

// The title the window manager shows for `window`.
QString netWmName(const QWidget& window) {
    const QString answer = xprop(window, "_NET_WM_NAME");
    // _NET_WM_NAME(UTF8_STRING) = "..."
    const qsizetype first = answer.indexOf(u'"');
    const qsizetype last = answer.lastIndexOf(u'"');
    return first >= 0 && last > first ? answer.mid(first + 1, last - first - 1) : answer;
}

// The frame the window manager has put around `window`, as the X server
// holds it; none while the window is not managed. Qt's own copy of the frame
// margins (frameGeometry) was seen to stay empty after openbox had framed a
// dialog, so the server is asked.
QMargins frameExtents(const QWidget& window) {
    // _NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom
    const QString answer = xprop(window, "_NET_FRAME_EXTENTS");
    const QStringList sides = answer.section(u'=', 1).split(u',');
    if (!answer.contains(u'=') || sides.size() != 4)
        return {};
    return {sides[0].trimmed().toInt(), sides[2].trimmed().toInt(), sides[1].trimmed().toInt(),
            sides[3].trimmed().toInt()};
}

// Waits until the window manager has framed `window`.
void waitForFrame(QWidget& window) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&window] { return !frameExtents(window).isNull(); }, 5000))
        << "no frame from the window manager for \"" << window.windowTitle().toStdString() << '"';
    QTest::qWait(300); // let it paint
}

void expectTitle(QWidget& window, const char* title) {
    waitForFrame(window);
    EXPECT_EQ(window.windowTitle(), text(title));
    EXPECT_EQ(netWmName(window), text(title));
}

// The window with its frame, as it is on the screen.
void photograph(QWidget& window, const char* name) {
    const QString dir = qEnvironmentVariable("PARLO_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    const QRect frame = window.geometry().marginsAdded(frameExtents(window));
    const QPixmap shot =
        window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    EXPECT_TRUE(shot.save(dir + u'/' + QString::fromLatin1(name)));
}

class OnTheDesktop : public formtest::MainWindowTest {
protected:
    OnTheDesktop() {
        QApplication::setWindowIcon(parlo::ParloIcon());
        form1.Form2 = &form2;
        form1.Form3 = &form3;
        form1.Form4 = &form4;
        // Something to show.
        EditSettings(*form1.Core)->LocalComputerName = "ANNA-PC";
        EditSettings(*form1.Core)->IncomingFont = {"Liberation Sans", 9, 0x800000, 0, 204};
        EditSettings(*form1.Core)->OutgoingFont = {"Liberation Serif", 10, 0x000080, TFont::Italic,
                                                   204};
        EditSettings(*form1.Core)->TraySoundEnabled = true;
        form1.Core->ReplaceLists({parlo::toCp1251(text("Анна")), "Anna"},
                                 {{"BORIS-PC", "10.233.0.2"}, {"OFFICE", "10.233.0.7"}});
        form1.TrayIcon1Click(nullptr);
    }

    TForm2 form2{*form1.Core};
    TForm3 form3{*form1.Core};
    TForm4 form4;
};

TEST_F(OnTheDesktop, TitlesAreTheCaptionsExactly) {
    expectTitle(form1, "Parlo");

    whenModal<TForm2>([](TForm2& dialog) {
        expectTitle(dialog, "Настройки");
        photograph(dialog, "settings.png");
        // The system dialogs it opens: their own titles, nothing added.
        whenModal<parlo::FontDialog>([](parlo::FontDialog& fonts) {
            waitForFrame(fonts);
            EXPECT_EQ(netWmName(fonts), fonts.windowTitle());
            fonts.reject();
        });
        dialog.BitBtn5->click();
        const auto ownTitleOnly = [](QDialog& box) {
            waitForFrame(box);
            EXPECT_EQ(netWmName(box), box.windowTitle());
            EXPECT_FALSE(box.windowTitle().contains("Parlo"));
            box.reject();
        };
        whenModal<QColorDialog>(ownTitleOnly);
        dialog.BitBtn3->click();
        whenModal<QFileDialog>(ownTitleOnly);
        dialog.BitBtn6->click();
        dialog.BitBtn2->click();
    });
    form1.N5Click(form1.N5);

    whenModal<TForm3>([](TForm3& dialog) {
        expectTitle(dialog, "Настройка списков пользователей");
        photograph(dialog, "lists.png");
        dialog.BitBtn2->click();
    });
    form1.N6Click(form1.N6);

    whenModal<TForm4>([](TForm4& dialog) {
        expectTitle(dialog, "About");
        photograph(dialog, "about.png");
        dialog.close();
    });
    form1.About1Click(form1.About1);
}

// Real Tab keys from the X server through the lists dialog's keyboard order.
TEST_F(OnTheDesktop, TabWalksTheListsDialog) {
    whenModal<TForm3>([](TForm3& dialog) {
        waitForFrame(dialog);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
        const auto tab = [](const char* keys) {
            EXPECT_EQ(QProcess::execute(QStringLiteral("xdotool"), {"key", keys}), 0);
            QTest::qWait(200);
            return QApplication::focusWidget();
        };
        EXPECT_EQ(QApplication::focusWidget(), dialog.BitBtn1);
        EXPECT_EQ(tab("Tab"), dialog.BitBtn2);
        EXPECT_EQ(tab("Tab"), dialog.Memo2);
        EXPECT_EQ(tab("Tab"), dialog.StringGrid1);
        EXPECT_EQ(tab("Tab"), dialog.BitBtn1);
        EXPECT_EQ(tab("shift+Tab"), dialog.StringGrid1);
        EXPECT_FALSE(dialog.Memo2->toPlainText().contains('\t'));
        dialog.BitBtn2->click();
    });
    form1.N6Click(form1.N6);
}

} // namespace

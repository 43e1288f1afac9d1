// Runs on a real X display with a notification area (trayer) or without
// one; run_desktop_test.sh starts both. The mouse is driven with xdotool.
#include "platform/shellnotify.h"
#include "tray/parloicon.h"
#include "tray/trayicon.h"

#include <QApplication>
#include <QMenu>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <string>

using namespace parlo;
using Log = std::vector<std::string>;

namespace {

constexpr int kDockTimeoutMs = 15000;

void Xdotool(const QStringList& arguments) {
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), arguments), 0)
        << arguments.join(' ').toStdString();
}

// The program's start as far as the tray is concerned: the main window owns
// the icon, which is set to start minimised, and a click brings it back.
class Program : public ::testing::Test {
protected:
    Program() {
        form.setWindowTitle(QStringLiteral("Parlo"));
        form.resize(320, 200);
        form.move(300, 200);
        menu.addAction(QStringLiteral("Выход"));
        tray->SetHint("Parlo");
        tray->SetShowHint(true);
        tray->SetIcon(ParloIcon());
        tray->SetPopupMenu(&menu);
        tray->SetStartMinimized(true);
        tray->OnClick = [this](QObject*) {
            log.push_back("click");
            tray->ShowMainForm();
        };
        tray->OnDblClick = [this](QObject*) { log.push_back("dblclick"); };
        tray->OnMouseDown = [this](QObject*, TMouseButton button, TShiftState shift, int, int) {
            log.push_back("down " + std::to_string(int(button)) + " " + std::to_string(shift));
        };
        tray->OnMouseUp = [this](QObject*, TMouseButton button, TShiftState shift, int, int) {
            log.push_back("up " + std::to_string(int(button)) + " " + std::to_string(shift));
        };
        // The menu runs modally: note that it is open, then close it.
        QObject::connect(&menu, &QMenu::aboutToShow, [this] {
            log.push_back("menu");
            QTimer::singleShot(300, &menu, [this] {
                menuGeometry = menu.isVisible() ? menu.geometry() : QRect();
                menu.close();
            });
        });
        tray->AfterLoad();
        if (tray->ApplicationShowMainForm())
            form.show();
    }

    QSystemTrayIcon* Icon() const { return shell->TrayIcon(tray->NotifyData().hWnd, 1); }

    // Where the icon sits once it has docked, or an empty rectangle.
    QRect WaitUntilDocked() {
        QSystemTrayIcon* const icon = Icon();
        if (!icon)
            return {};
        const bool docked = QTest::qWaitFor(
            [icon] {
                return QSystemTrayIcon::isSystemTrayAvailable() && !icon->geometry().isEmpty();
            },
            kDockTimeoutMs);
        if (!docked)
            return {};
        // Let the tray host settle the icon's place.
        QTest::qWait(300);
        return icon->geometry();
    }

    void ClickIcon(const QRect& where, const QStringList& click) {
        const QPoint centre = where.center();
        Xdotool({"mousemove", QString::number(centre.x()), QString::number(centre.y())});
        Xdotool(click);
    }

    std::shared_ptr<SystemTrayShell> shell = std::make_shared<SystemTrayShell>();
    QWidget form;
    QMenu menu;
    TTrayIcon* tray = new TTrayIcon(&form, shell);
    Log log;
    QRect menuGeometry;
};

using WithTrayHost = Program;

TEST_F(WithTrayHost, StartsAsAnIconThatAnswersTheMouse) {
    const QRect where = WaitUntilDocked();
    ASSERT_FALSE(where.isEmpty()) << "the icon did not dock";
    EXPECT_EQ(Icon()->toolTip(), QStringLiteral("Parlo"));
    EXPECT_FALSE(form.isVisible());

    // A left click shows the main window.
    ClickIcon(where, {"click", "1"});
    ASSERT_TRUE(QTest::qWaitFor([this] { return form.isVisible(); }, 5000));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
    EXPECT_EQ(log, (Log{"down 0 8", "click", "up 0 8"}));

    // A right click opens the menu at the cursor, on the press.
    tray->HideMainForm();
    log.clear();
    ClickIcon(where, {"click", "3"});
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.size() >= 3; }, 5000));
    EXPECT_EQ(log, (Log{"down 1 16", "menu", "up 1 16"}));
    EXPECT_TRUE(menuGeometry.contains(where.center(), false) ||
                (menuGeometry.topLeft() - where.center()).manhattanLength() < 40)
        << "menu at " << menuGeometry.x() << "," << menuGeometry.y();
    EXPECT_FALSE(form.isVisible());

    // A double click with Ctrl held: the keys are read when the messages are
    // handled, so Ctrl stays down until then.
    log.clear();
    Xdotool({"keydown", "ctrl"});
    ClickIcon(where, {"click", "--repeat", "2", "--delay", "80", "1"});
    const bool handled = QTest::qWaitFor([this] { return log.size() >= 5; }, 5000);
    Xdotool({"keyup", "ctrl"});
    ASSERT_TRUE(handled);
    QTest::qWait(300);
    EXPECT_EQ(log, (Log{"down 0 12", "click", "up 0 12", "dblclick", "up 0 12"}));
}

using WithoutTrayHost = Program;

TEST_F(WithoutTrayHost, ShowsTheMainWindowAndDocksWhenAnAreaAppears) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_TRUE(tray->ApplicationShowMainForm());
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));

    QProcess host;
    host.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "left", "--widthtype",
                                          "pixel", "--width", "200", "--height", "40"});
    ASSERT_TRUE(host.waitForStarted());
    const QRect where = WaitUntilDocked();
    EXPECT_FALSE(where.isEmpty()) << "the icon did not dock";
    if (!where.isEmpty()) {
        tray->HideMainForm();
        ClickIcon(where, {"click", "1"});
        EXPECT_TRUE(QTest::qWaitFor([this] { return form.isVisible(); }, 5000));
    }
    host.terminate();
    host.waitForFinished();
}

} // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on a real X display with a window manager (openbox) and a
// notification area (trayer), without either, and with a StatusNotifierItem
// host on a private session bus (a stand-in watcher, as KDE Plasma and
// GNOME's AppIndicator extension have); run_desktop_test.sh starts all
// three. The mouse is driven with xdotool.
#include "desktop/parloicon.h"
#include "desktop/shellnotify.h"
#include "desktop/trayicon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDialog>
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

    // Runs `whileOpen` inside a modal dialog's own loop, then closes it.
    static void WithModalDialog(const std::function<void(QDialog&)>& whileOpen) {
        QDialog dialog;
        dialog.setWindowTitle(QStringLiteral("Modal"));
        dialog.setGeometry(400, 300, 240, 120);
        QTimer::singleShot(0, &dialog, [&] {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            whileOpen(dialog);
            dialog.reject();
        });
        dialog.exec();
    }

    bool IsActive(const QDialog& dialog) const {
        return QTest::qWaitFor(
            [&dialog] {
                return !dialog.isMinimized() && dialog.isVisible() &&
                       QApplication::activeWindow() == &dialog;
            },
            5000);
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

// While a modal dialog is open, the icon brings it forward (even from
// minimised) and opens neither the window nor the menu.
TEST_F(WithTrayHost, AClickWhileADialogIsOpenBringsTheDialogForward) {
    const QRect where = WaitUntilDocked();
    ASSERT_FALSE(where.isEmpty()) << "the icon did not dock";
    WithModalDialog([&](QDialog& dialog) {
        dialog.showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.isMinimized(); }, 5000));
        ClickIcon(where, {"click", "1"});
        EXPECT_TRUE(IsActive(dialog)) << "after a left click";

        dialog.showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.isMinimized(); }, 5000));
        ClickIcon(where, {"click", "3"});
        EXPECT_TRUE(IsActive(dialog)) << "after a right click";
        QTest::qWait(500);
    });
    EXPECT_TRUE(log.empty()) << log.front();
    EXPECT_FALSE(form.isVisible());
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

class OnStatusNotifierBus : public Program {
protected:
    // The item the program registered with the watcher, or empty.
    QString RegisteredItem() {
        QDBusInterface watcher(QStringLiteral("org.kde.StatusNotifierWatcher"),
                               QStringLiteral("/StatusNotifierWatcher"),
                               QStringLiteral("org.kde.StatusNotifierWatcher"));
        QString item;
        (void)QTest::qWaitFor(
            [&] {
                const QStringList items =
                    watcher.property("RegisteredStatusNotifierItems").toStringList();
                if (!items.isEmpty())
                    item = items.constFirst();
                return !item.isEmpty();
            },
            kDockTimeoutMs);
        return item;
    }

    // What a host sends when the icon is clicked: Activate for the left
    // button, ContextMenu for the right. The item lives in this process, so
    // the call is sent without waiting for its answer.
    static void Host(const QString& item, const char* method) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            item, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(method));
        call << 20 << 20;
        ASSERT_TRUE(QDBusConnection::sessionBus().send(call));
    }
};

TEST_F(OnStatusNotifierBus, RegistersAndAnswersTheHost) {
    const QString item = RegisteredItem();
    ASSERT_FALSE(item.isEmpty()) << "no item registered with the watcher";
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(form.isVisible()) << "starts as an icon";

    Host(item, "Activate");
    ASSERT_TRUE(QTest::qWaitFor([this] { return form.isVisible(); }, 5000));
    EXPECT_EQ(log, (Log{"down 0 8", "click", "up 0 8"}));

    tray->HideMainForm();
    log.clear();
    Host(item, "ContextMenu");
    ASSERT_TRUE(QTest::qWaitFor([this] { return log.size() >= 3; }, 5000));
    EXPECT_EQ(log, (Log{"down 1 16", "menu", "up 1 16"}));
    EXPECT_FALSE(form.isVisible());

    // With a modal dialog open: the dialog comes forward, nothing else.
    log.clear();
    WithModalDialog([&](QDialog& dialog) {
        for (const char* method : {"Activate", "ContextMenu"}) {
            dialog.showMinimized();
            ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.isMinimized(); }, 5000));
            Host(item, method);
            EXPECT_TRUE(IsActive(dialog)) << method;
        }
        QTest::qWait(500);
    });
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(form.isVisible());
}

} // namespace

// SPDX-License-Identifier: GPL-3.0-or-later
// Runs on a real X display with a window manager (openbox) and a
// notification area (trayer), without either, and with a StatusNotifierItem
// host on a private session bus (a stand-in watcher, as KDE Plasma and
// GNOME's AppIndicator extension have); run_desktop_test.sh starts all
// three. The mouse is driven with xdotool.
#include "desktop/dbusmenu.h"
#include "desktop/parloicon.h"
#include "desktop/shellnotify.h"
#include "desktop/statusnotifier.h"
#include "desktop/trayicon.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDialog>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QPainter>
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

    // The items registered with the watcher, waiting until there is one.
    static QStringList RegisteredItems(int timeoutMs = kDockTimeoutMs) {
        QStringList items;
        (void)QTest::qWaitFor(
            [&] {
                const QDBusMessage reply =
                    Call(QString::fromLatin1(kWatcherService), QString::fromLatin1(kWatcherPath),
                         "org.freedesktop.DBus.Properties", "Get",
                         {QString::fromLatin1(kWatcherService),
                          QStringLiteral("RegisteredStatusNotifierItems")});
                if (!reply.arguments().isEmpty())
                    items = reply.arguments()
                                .constFirst()
                                .value<QDBusVariant>()
                                .variant()
                                .toStringList();
                return !items.isEmpty();
            },
            timeoutMs);
        return items;
    }
    static QString RegisteredItem() {
        const QStringList items = RegisteredItems();
        return items.isEmpty() ? QString() : items.constFirst();
    }

    // A call as a host makes it, from a connection of the test's own. The
    // item answers from this process's event loop, which runs meanwhile.
    static QDBusMessage Call(const QString& service, const QString& path, const char* interface,
                             const char* method, const QVariantList& arguments = {}) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            service, path, QString::fromLatin1(interface), QString::fromLatin1(method));
        call.setArguments(arguments);
        QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 5000);
        (void)QTest::qWaitFor([&pending] { return pending.isFinished(); }, 6000);
        return pending.reply();
    }

    // What a host sends when the icon is clicked: Activate for the left
    // button, ContextMenu for the right. Sent without waiting for the
    // answer: ContextMenu opens the menu in a loop of its own.
    static void Host(const QString& item, const char* method) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            item, QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.kde.StatusNotifierItem"), QString::fromLatin1(method));
        call << 20 << 20;
        ASSERT_TRUE(QDBusConnection::sessionBus().send(call));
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

using OnStatusNotifierBus = Program;

TEST_F(OnStatusNotifierBus, RegistersAndAnswersTheHost) {
    const QString item = RegisteredItem();
    ASSERT_FALSE(item.isEmpty()) << "no item registered with the watcher";
    EXPECT_TRUE(shell->NotificationAreaAvailable());
    EXPECT_NE(shell->NotifierItem(tray->NotifyData().hWnd, 1), nullptr);
    EXPECT_EQ(Icon(), nullptr) << "one icon only";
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

// The program's menu: six items with pictures, read and clicked over
// DBusMenu as a host that draws the menu itself (XFCE's panel) does.
class MenuOverDBus : public Program {
protected:
    MenuOverDBus() {
        menu.clear();
        const char* const labels[] = {"Копировать", "Удалить", "Настройка",
                                      "Список",     "About",   "Выход"};
        for (const char* label : labels) {
            QAction* const action = menu.addAction(Picture(), QString::fromUtf8(label));
            QObject::connect(action, &QAction::triggered, &menu,
                             [this, label] { log.push_back(std::string("triggered ") + label); });
        }
    }

    static QIcon Picture() {
        QPixmap pixmap(16, 16);
        pixmap.fill(Qt::blue);
        return QIcon(pixmap);
    }

    QString MenuPath(const QString& item) {
        const QDBusMessage reply =
            Call(item, QStringLiteral("/StatusNotifierItem"), "org.freedesktop.DBus.Properties",
                 "Get", {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
        if (reply.arguments().isEmpty())
            return {};
        return qdbus_cast<QDBusObjectPath>(
                   reply.arguments().constFirst().value<QDBusVariant>().variant())
            .path();
    }

    struct Layout {
        uint revision = 0;
        DBusMenuLayoutItem root;
    };
    Layout GetLayout(const QString& item, const QString& path) {
        const QDBusMessage reply =
            Call(item, path, "com.canonical.dbusmenu", "GetLayout", {0, -1, QStringList()});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        if (reply.arguments().size() != 2)
            return {};
        return {reply.arguments().at(0).toUInt(),
                qdbus_cast<DBusMenuLayoutItem>(reply.arguments().at(1))};
    }

    void Click(const QString& item, const QString& path, int id) {
        const QDBusMessage reply =
            Call(item, path, "com.canonical.dbusmenu", "Event",
                 {id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }

    static std::vector<bool> Enabled(const DBusMenuLayoutItem& root) {
        std::vector<bool> enabled;
        for (const DBusMenuLayoutItem& child : root.children)
            enabled.push_back(child.properties.value(QStringLiteral("enabled"), true).toBool());
        return enabled;
    }
};

TEST_F(MenuOverDBus, TheHostReadsAndClicksTheProgramsMenu) {
    RegisterDBusMenuTypes();
    const QString item = RegisteredItem();
    ASSERT_FALSE(item.isEmpty()) << "no item registered with the watcher";
    const QString path = MenuPath(item);
    ASSERT_FALSE(path.isEmpty());
    ASSERT_NE(path, QStringLiteral("/NO_DBUSMENU"));

    Layout layout = GetLayout(item, path);
    ASSERT_EQ(layout.root.children.size(), 6);
    QStringList labels;
    for (const DBusMenuLayoutItem& child : layout.root.children) {
        labels << child.properties.value(QStringLiteral("label")).toString();
        const QImage picture = QImage::fromData(
            child.properties.value(QStringLiteral("icon-data")).toByteArray(), "PNG");
        EXPECT_FALSE(picture.isNull()) << labels.last().toStdString();
        EXPECT_EQ(picture.pixelColor(8, 8), QColor(Qt::blue));
    }
    EXPECT_EQ(labels,
              (QStringList{"Копировать", "Удалить", "Настройка", "Список", "About", "Выход"}));
    EXPECT_EQ(Enabled(layout.root), std::vector<bool>(6, true));

    // The menu is followed live: a disabled item, a new revision.
    menu.actions().at(1)->setEnabled(false);
    QTest::qWait(100);
    const Layout changed = GetLayout(item, path);
    EXPECT_GT(changed.revision, layout.revision);
    EXPECT_EQ(Enabled(changed.root), (std::vector<bool>{true, false, true, true, true, true}));

    // Hosts that ask for several items at once (libdbusmenu, XFCE's panel).
    const int list = changed.root.children.at(3).id;
    const int remove = changed.root.children.at(1).id;
    const QDBusMessage group =
        Call(item, path, "com.canonical.dbusmenu", "GetGroupProperties",
             {QVariant::fromValue(QList<int>{list}), QStringList{QStringLiteral("label")}});
    ASSERT_EQ(group.type(), QDBusMessage::ReplyMessage) << group.errorMessage().toStdString();
    const auto items = qdbus_cast<DBusMenuItemList>(group.arguments().value(0));
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).properties,
              (QVariantMap{{QStringLiteral("label"), QStringLiteral("Список")}}));
    const QDBusMessage shown = Call(item, path, "com.canonical.dbusmenu", "AboutToShowGroup",
                                    {QVariant::fromValue(QList<int>{0, 999})});
    ASSERT_EQ(shown.type(), QDBusMessage::ReplyMessage) << shown.errorMessage().toStdString();
    EXPECT_EQ(qdbus_cast<QList<int>>(shown.arguments().value(1)), QList<int>{999});

    // A click runs the action from the event loop; a disabled one does nothing.
    Click(item, path, list);
    Click(item, path, remove);
    EXPECT_TRUE(QTest::qWaitFor([this] { return !log.empty(); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(log, (Log{"triggered Список"}));
    // The same as a group of events.
    log.clear();
    const DBusMenuEventList events = {{list, QStringLiteral("clicked"), QDBusVariant(0), 0},
                                      {remove, QStringLiteral("clicked"), QDBusVariant(0), 0}};
    const QDBusMessage grouped =
        Call(item, path, "com.canonical.dbusmenu", "EventGroup", {QVariant::fromValue(events)});
    ASSERT_EQ(grouped.type(), QDBusMessage::ReplyMessage) << grouped.errorMessage().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([this] { return !log.empty(); }, 5000));
    QTest::qWait(200);
    EXPECT_EQ(log, (Log{"triggered Список"}));
    EXPECT_FALSE(form.isVisible());

    // A disabled menu offers nothing.
    log.clear();
    menu.setEnabled(false);
    EXPECT_EQ(Enabled(GetLayout(item, path).root), std::vector<bool>(6, false));
    Click(item, path, changed.root.children.at(3).id);
    QTest::qWait(300);
    EXPECT_TRUE(log.empty());
}

// While a modal dialog is open nothing in the menu can be clicked, and a
// click or the menu's opening only brings the dialog forward.
TEST_F(MenuOverDBus, AModalDialogBlocksTheMenu) {
    RegisterDBusMenuTypes();
    const QString item = RegisteredItem();
    ASSERT_FALSE(item.isEmpty()) << "no item registered with the watcher";
    const QString path = MenuPath(item);
    const Layout before = GetLayout(item, path);
    const int about = before.root.children.value(4).id;
    WithModalDialog([&](QDialog& dialog) {
        ASSERT_TRUE(IsActive(dialog));
        QTest::qWait(100);
        // The host is told that the items changed, with a new revision.
        const Layout blocked = GetLayout(item, path);
        EXPECT_GT(blocked.revision, before.revision);
        EXPECT_EQ(Enabled(blocked.root), std::vector<bool>(6, false));
        dialog.showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.isMinimized(); }, 5000));
        Click(item, path, about);
        EXPECT_TRUE(IsActive(dialog)) << "after a click";

        dialog.showMinimized();
        ASSERT_TRUE(QTest::qWaitFor([&dialog] { return dialog.isMinimized(); }, 5000));
        Call(item, path, "com.canonical.dbusmenu", "AboutToShow", {0});
        EXPECT_TRUE(IsActive(dialog)) << "after the menu opened";
        QTest::qWait(300);
    });
    QTest::qWait(300);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(Enabled(GetLayout(item, path).root), std::vector<bool>(6, true));
}

// Started while the session bus has no watcher, with an X11 tray (trayer):
// the icon docks there, moves to a watcher that appears, and back when the
// watcher goes away; never in both places at once.
using LateStatusNotifierWatcher = Program;

TEST_F(LateStatusNotifierWatcher, IsTakenUpAndLeftAgain) {
    const MessageWindow* const window = tray->NotifyData().hWnd;
    ASSERT_FALSE(WaitUntilDocked().isEmpty()) << "the icon did not dock in the X11 tray";
    EXPECT_EQ(shell->NotifierItem(window, 1), nullptr);
    EXPECT_TRUE(shell->NotificationAreaAvailable());

    const QString watcherProgram = qEnvironmentVariable("SNI_WATCHER");
    ASSERT_FALSE(watcherProgram.isEmpty());
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        QProcess watcher;
        watcher.start(watcherProgram, {});
        ASSERT_TRUE(watcher.waitForStarted());
        const QStringList items = RegisteredItems();
        ASSERT_EQ(items.size(), 1);
        EXPECT_NE(shell->NotifierItem(window, 1), nullptr);
        EXPECT_EQ(Icon(), nullptr) << "also in the X11 tray";

        // The right click still arrives over the new route.
        Host(items.constFirst(), "ContextMenu");
        EXPECT_TRUE(QTest::qWaitFor([this] { return log.size() >= 3; }, 5000));
        EXPECT_EQ(log, (Log{"down 1 16", "menu", "up 1 16"}));
        log.clear();

        watcher.terminate();
        watcher.waitForFinished();
        EXPECT_TRUE(QTest::qWaitFor([&] { return Icon() != nullptr; }, 5000))
            << "not back in the X11 tray";
        EXPECT_EQ(shell->NotifierItem(window, 1), nullptr);
        EXPECT_FALSE(WaitUntilDocked().isEmpty());
    }
}

// A watcher that owns its name but never answers: the program starts all
// the same, well before D-Bus's own 25 s timeout, with its window shown (no
// icon can be promised), and takes up the X11 tray once that watcher is gone.
class SilentStatusNotifierWatcher : public ::testing::Test {};

TEST_F(SilentStatusNotifierWatcher, DoesNotHoldTheProgramUp) {
    QProcess watcher;
    watcher.start(qEnvironmentVariable("SNI_WATCHER"), {"--silent"});
    ASSERT_TRUE(watcher.waitForReadyRead(10000)) << "the silent watcher did not start";

    QElapsedTimer clock;
    clock.start();
    auto shell = std::make_shared<SystemTrayShell>();
    QWidget form;
    auto* const tray = new TTrayIcon(&form, shell);
    tray->SetIcon(ParloIcon());
    tray->SetStartMinimized(true);
    tray->AfterLoad();
    tray->SetHint("Parlo");
    const qint64 elapsedMs = clock.elapsed();
    std::printf("start beside a silent watcher: %lld ms\n", static_cast<long long>(elapsedMs));
    EXPECT_LT(elapsedMs, 5000);
    EXPECT_TRUE(tray->ApplicationShowMainForm());
    const MessageWindow* const window = tray->NotifyData().hWnd;
    EXPECT_EQ(shell->TrayIcon(window, 1), nullptr);
    EXPECT_EQ(shell->NotifierItem(window, 1), nullptr);

    watcher.kill();
    watcher.waitForFinished();
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell->TrayIcon(window, 1) != nullptr; }, 5000));
    EXPECT_EQ(shell->NotifierItem(window, 1), nullptr);
}

} // namespace

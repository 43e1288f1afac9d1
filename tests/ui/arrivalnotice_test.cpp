// SPDX-License-Identifier: GPL-3.0-or-later
// An arrival that does not leave the window active is noticed all the same:
// a desktop notification, the icon's red dot and count, until the window has
// been shown and active; the notification's action brings the window back.
#include "base/codepage.h"
#include "core/messenger.h"
#include "desktop/desktopnotifications.h"
#include "desktop/parloicon.h"
#include "desktop/recordingshell.h"
#include "desktop/trayicon.h"
#include "support/notificationserver.h"
#include "ui/arrivalnotice.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <vector>
#include <xcb/xcb.h>

namespace {

class ArrivalNotice : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.Up())
            GTEST_SKIP() << "dbus-daemon could not be started";
        ASSERT_TRUE(serveNotifications(bus, fake));
        window.resize(300, 200);
        icon = new TTrayIcon(&window, shell);
        icon->SetHint("Parlo");
        icon->SetShowHint(true);
        icon->SetIcon(parlo::ParloIcon());
        icon->AfterLoad();
        notifications = new parlo::DesktopNotifications(
            QStringLiteral("invalid.parlo.parlo"), QStringLiteral("parlo"), QImage(),
            bus.Connect(QStringLiteral("program")), &window);
        notice = std::make_unique<TArrivalNotice>(&window, &core, icon, notifications);
    }
    void TearDown() override { notice.reset(); }

    void arrive(const char* sender, const char* text) {
        core.Arrive(nullptr, parlo::toCp1251(QString::fromUtf8(sender)),
                    parlo::toCp1251(QString::fromUtf8(text)));
    }
    void waitPastTheCheck() { QTest::qWait(TArrivalNotice::kNoticeDelayMs + 300); }
    QByteArray hint() const { return QByteArray(shell->calls.back().data.szTip.data()); }
    bool iconIsUnread() const {
        const QImage shown = shell->calls.back().data.hIcon.pixmap(32).toImage();
        return shown == parlo::ParloUnreadIcon().pixmap(32).toImage();
    }

    PrivateBus bus;
    FakeServer fake;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    QWidget window;
    TMessenger core{nullptr, QString()};
    TTrayIcon* icon = nullptr;
    parlo::DesktopNotifications* notifications = nullptr;
    std::unique_ptr<TArrivalNotice> notice;
};

TEST_F(ArrivalNotice, TheActiveWindowIsEnough) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    arrive("[10.0.0.7{PC7}] Bob", "hi");
    waitPastTheCheck();
    EXPECT_FALSE(notice->Marked());
    EXPECT_TRUE(fake.shown.empty());
    EXPECT_EQ(core.Unread().Count(), 0) << "seen";
    EXPECT_FALSE(iconIsUnread());
}

TEST_F(ArrivalNotice, AHiddenWindowGetsTheNotificationAndTheMarkUntilShown) {
    arrive("[10.0.0.7{PC7}] Bob", "first line\r\nsecond");
    arrive("[10.0.0.8{PC8}] Иван", "Привет\r\nещё");
    waitPastTheCheck();
    ASSERT_TRUE(notice->Marked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.shown.empty(); }, 3000));
    EXPECT_EQ(fake.shown.back().summary, QString::fromUtf8("Иван (2 новых сообщения)"));
    EXPECT_EQ(fake.shown.back().body, QString::fromUtf8("Привет"));
    EXPECT_TRUE(iconIsUnread());
    EXPECT_EQ(hint(), parlo::toCp1251(QString::fromUtf8("Parlo: 2 новых сообщения")));

    // A third one while marked: the same notification, the new count.
    arrive("[10.0.0.7{PC7}] Bob", "third");
    waitPastTheCheck();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fake.shown.back().body == "third"; }, 3000));
    EXPECT_EQ(fake.shown.back().replaces, 41u);
    EXPECT_EQ(hint(), parlo::toCp1251(QString::fromUtf8("Parlo: 3 новых сообщения")));

    // The user chooses the notification: the window comes back, active.
    emit fake.ActivationToken(41, QStringLiteral("token"));
    emit fake.ActionInvoked(41, QStringLiteral("default"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.isVisible(); }, 3000));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->Marked(); }, 3000));
    EXPECT_EQ(core.Unread().Count(), 0);
    EXPECT_FALSE(iconIsUnread());
    EXPECT_EQ(hint(), "Parlo");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.closed.empty(); }, 3000))
        << "the notification goes with the mark";
}

// The window's children go in the order they were made, the notifications
// before the notice, as in the main window: the program ends while marked.
TEST_F(ArrivalNotice, EndingWhileMarkedLeavesNothingOnTheDesktop) {
    arrive("[10.0.0.7{PC7}] Bob", "hi");
    waitPastTheCheck();
    ASSERT_TRUE(notice->Marked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.shown.empty(); }, 3000));
    QTest::qWait(100); // the server's answer, with the notification's id
    delete notifications;
    notice.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.closed.empty(); }, 3000));
    EXPECT_EQ(fake.closed, std::vector<uint>{41});
}

TEST_F(ArrivalNotice, NothingWhileAnsweringAutomatically) {
    core.SetAutoAnswering(true);
    arrive("[10.0.0.7{PC7}] Bob", "hi");
    waitPastTheCheck();
    EXPECT_FALSE(notice->Marked());
    EXPECT_TRUE(fake.shown.empty());
    EXPECT_FALSE(iconIsUnread());
}

// KWin can leave Qt counting a window active that it did not activate (one
// on another desktop that asked for it): Qt has it active, the window
// manager names another window on the root. Run under an X server with no
// window manager, the test publishes the window manager's view itself.
class ArrivalNoticeOnX11 : public ArrivalNotice {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server (QT_QPA_PLATFORM=xcb)";
        ArrivalNotice::SetUp();
        auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        ASSERT_NE(x11, nullptr);
        c = x11->connection();
        root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char name[] = "_NET_ACTIVE_WINDOW";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr),
            &std::free);
        ASSERT_TRUE(reply);
        activeAtom = reply->atom;
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    void TearDown() override {
        if (c) {
            xcb_delete_property(c, root, activeAtom);
            xcb_flush(c);
        }
        ArrivalNotice::TearDown();
    }
    void windowManagerShowsActive(xcb_window_t active) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, activeAtom, XCB_ATOM_WINDOW, 32, 1,
                            &active);
        xcb_flush(c);
    }

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_atom_t activeAtom = 0;
};

TEST_F(ArrivalNoticeOnX11, TheWindowManagersActiveWindowIsEnough) {
    windowManagerShowsActive(static_cast<xcb_window_t>(window.winId()));
    arrive("[10.0.0.7{PC7}] Bob", "hi");
    waitPastTheCheck();
    EXPECT_FALSE(notice->Marked());
    EXPECT_TRUE(fake.shown.empty());
    EXPECT_EQ(core.Unread().Count(), 0);
}

TEST_F(ArrivalNoticeOnX11, ActiveForQtAloneIsNoticedUntilTheWindowManagerAgrees) {
    windowManagerShowsActive(root); // another window than ours
    arrive("[10.0.0.7{PC7}] Bob", "hi");
    waitPastTheCheck();
    ASSERT_TRUE(notice->Marked()) << "Qt's view alone counted as seen";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.shown.empty(); }, 3000));
    EXPECT_TRUE(iconIsUnread());
    EXPECT_EQ(core.Unread().Count(), 1);

    // The window manager activates the window: Qt, which already counts it
    // active, has no change to tell.
    windowManagerShowsActive(static_cast<xcb_window_t>(window.winId()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notice->Marked(); }, 3 * TArrivalNotice::kRecheckMs));
    EXPECT_EQ(core.Unread().Count(), 0);
    EXPECT_FALSE(iconIsUnread());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.closed.empty(); }, 3000));
}

} // namespace

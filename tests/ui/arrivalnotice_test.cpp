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

#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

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

} // namespace

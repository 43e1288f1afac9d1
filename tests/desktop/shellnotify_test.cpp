// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/codepage.h"
#include "desktop/dbusmenu.h"
#include "desktop/shellnotify.h"
#include "desktop/statusnotifier.h"

#include <QCoreApplication>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>
#include <optional>

using namespace parlo;

namespace {

TEST(ShellMouseMessages, EachActivationBecomesThePressAndReleaseTheShellWouldSend) {
    // The messages are listed in the order they must arrive; an empty list means the reason is
    // dropped without a mouse message.
    struct Case {
        QSystemTrayIcon::ActivationReason reason;
        std::vector<quint32> messages;
    };
    // A double click starts with WM_LBUTTONDBLCLK and not with a second WM_LBUTTONDOWN, because
    // the first click of the pair has already been reported as a Trigger. The two reasons together
    // give down, up, double click, up.
    const std::vector<Case> cases = {
        {QSystemTrayIcon::Trigger, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
        {QSystemTrayIcon::DoubleClick, {WM_LBUTTONDBLCLK, WM_LBUTTONUP}},
        {QSystemTrayIcon::Context, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
        {QSystemTrayIcon::MiddleClick, {WM_MBUTTONDOWN, WM_MBUTTONUP}},
        {QSystemTrayIcon::Unknown, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(ShellMouseMessages(c.reason), c.messages);
    }
}

TEST(DBusMenuLabel, QtMnemonicsBecomeUnderscores) {
    // The rewriting has to go character by character: in "&a_b&&c" the first & turns into an
    // underscore, the literal underscore is doubled so that it is not read as a mnemonic, and &&
    // shrinks to one &, which gives "_a__b&c". A lone & at the end marks no letter and is dropped.
    const std::vector<std::pair<QString, QString>> cases = {
        {"Выход", "Выход"},
        {"&Настройка", "_Настройка"},
        {"Save && quit", "Save & quit"},
        {"snake_case", "snake__case"},
        {"&a_b&&c", "_a__b&c"},
        {"trailing&", "trailing"},
        {"", ""},
    };
    for (const auto& [text, label] : cases) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(DBusMenuLabel(text), label);
    }
}

// Hosts read ARGB32 pixels in network byte order, at a few sizes.
TEST(SniPixmapsOf, NetworkOrderArgbAtSeveralSizes) {
    QImage image(32, 32, QImage::Format_ARGB32);
    // Four different channel values, so a swapped byte order shows. A little-endian machine holds
    // this pixel as 56 34 12 80, while the bytes expected below are 80 12 34 56.
    image.fill(QColor(0x12, 0x34, 0x56, 0x80));
    const SniPixmaps pixmaps = SniPixmapsOf(QIcon(QPixmap::fromImage(image)));
    ASSERT_FALSE(pixmaps.isEmpty());
    QList<int> sizes;
    for (const SniPixmap& pixmap : pixmaps) {
        sizes << pixmap.width;
        EXPECT_EQ(pixmap.height, pixmap.width);
        // Four bytes a pixel with no padding between rows, so the 16 pixel entry has 16 * 16 * 4 =
        // 1024 bytes.
        ASSERT_EQ(pixmap.bytes.size(), pixmap.width * pixmap.height * 4);
        EXPECT_EQ(pixmap.bytes.left(4), QByteArray("\x80\x12\x34\x56", 4));
    }
    // The source is 32 pixels wide and QIcon does not enlarge a pixmap by itself, so the 48 entry
    // has to be scaled up, and its first pixel must still have the fill colour.
    EXPECT_EQ(sizes, (QList<int>{16, 22, 32, 48}));
    EXPECT_TRUE(SniPixmapsOf(QIcon()).isEmpty());
}

// Each call makes a new icon with a cache key of its own. The tests compare such keys to tell
// whether an icon was taken over or left alone.
QIcon Picture() {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::red);
    return QIcon(pixmap);
}

// Offscreen there is no notification area: every command is reported as
// failed, but the icons are kept so they dock when an area appears.
class SystemTrayShellTest : public ::testing::Test {
protected:
    SystemTrayShellTest() {
        data.cbSize = 88;
        data.hWnd = &window;
        data.uID = 1;
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        data.uCallbackMessage = 2048;
        data.hIcon = Picture();
        const QByteArray tip = toCp1251(QStringLiteral("Парло"));
        // The copy brings no terminating zero: five letters fill five bytes, and the tip ends
        // there as long as the rest of szTip is zero.
        std::copy(tip.begin(), tip.end(), data.szTip.begin());
    }

    std::vector<WindowMessage> received;
    // Keeps each delivered message in `received`. The shell is declared after the window and so is
    // destroyed before it, and the window goes before the vector it writes to.
    MessageWindow window{[this](quint32 Msg, quintptr WParam, qintptr LParam) {
        received.push_back({Msg, WParam, LParam});
        return qintptr(0);
    }};
    NotifyData data;
    SystemTrayShell shell;
};

TEST_F(SystemTrayShellTest, KeepsOneIconPerWindowAndId) {
    ASSERT_FALSE(shell.NotificationAreaAvailable());
    // A modify must not create the icon it fails to find, which the null lookup after it confirms.
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_MODIFY, data));
    EXPECT_EQ(shell.TrayIcon(&window, 1), nullptr);

    // The result speaks for the notification area and not for the bookkeeping: the add reports
    // failure, yet the icon can be looked up afterwards.
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_ADD, data));
    QSystemTrayIcon* const icon = shell.TrayIcon(&window, 1);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Парло"));
    EXPECT_EQ(icon->icon().cacheKey(), data.hIcon.cacheKey());
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->contextMenu(), nullptr); // the component opens its menu itself

    // A second add changes nothing.
    NotifyData other = data;
    // This record differs from the first in its empty tip, so a second add that was wrongly
    // applied would show as a cleared tool tip.
    other.szTip.fill('\0');
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_ADD, other));
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Парло"));
    EXPECT_EQ(shell.TrayIcon(&window, 2), nullptr);

    // The tip ends at its first zero byte; an empty one clears it.
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_MODIFY, other));
    EXPECT_EQ(icon->toolTip(), QString());
    // Only the fields the flags name are taken.
    other.uFlags = NIF_TIP;
    // The null icon is bait: with NIF_TIP as the sole flag it must be ignored, and the key of the
    // first picture has to survive the modify.
    other.hIcon = QIcon();
    other.szTip[0] = 'x';
    shell.Shell_NotifyIconA(NIM_MODIFY, other);
    EXPECT_EQ(icon->toolTip(), QStringLiteral("x"));
    EXPECT_EQ(icon->icon().cacheKey(), data.hIcon.cacheKey());

    // The id is part of the key, so deleting icon 2 of the same window fails and leaves icon 1 in
    // place.
    other.uID = 2;
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_DELETE, other));
    EXPECT_NE(shell.TrayIcon(&window, 1), nullptr);
    shell.Shell_NotifyIconA(NIM_DELETE, data);
    EXPECT_EQ(shell.TrayIcon(&window, 1), nullptr);
    EXPECT_FALSE(shell.Shell_NotifyIconA(NIM_DELETE, data));
}

TEST_F(SystemTrayShellTest, ActivationsArePostedToTheWindowAsMouseMessages) {
    // The id comes back as WParam and the mouse message as LParam, so 5 must appear in each
    // expected message.
    data.uID = 5;
    shell.Shell_NotifyIconA(NIM_ADD, data);
    QSystemTrayIcon* const icon = shell.TrayIcon(&window, 5);
    ASSERT_NE(icon, nullptr);

    emit icon->activated(QSystemTrayIcon::Trigger);
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(received.empty()); // posted, not sent
    QCoreApplication::processEvents();
    EXPECT_EQ(received, (std::vector<WindowMessage>{{2048, 5, WM_LBUTTONDOWN},
                                                    {2048, 5, WM_LBUTTONUP},
                                                    {2048, 5, WM_LBUTTONDBLCLK},
                                                    {2048, 5, WM_LBUTTONUP}}));

    // A new callback message takes effect with the next modify.
    received.clear();
    data.uCallbackMessage = 0x0401;
    shell.Shell_NotifyIconA(NIM_MODIFY, data);
    // The pointer from before the modify is used again: a modify updates the existing tray icon
    // and does not replace it.
    emit icon->activated(QSystemTrayIcon::Context);
    emit icon->activated(QSystemTrayIcon::Unknown);
    QCoreApplication::processEvents();
    EXPECT_EQ(received,
              (std::vector<WindowMessage>{{0x0401, 5, WM_RBUTTONDOWN}, {0x0401, 5, WM_RBUTTONUP}}));
}

TEST_F(SystemTrayShellTest, NoMessagesWithoutTheMessageFlagOrForAWindowThatIsGone) {
    // Optional, so that the window can be destroyed in the middle of the test while an activation
    // is still on its way to it.
    std::optional<MessageWindow> shortLived;
    shortLived.emplace([this](quint32 Msg, quintptr WParam, qintptr LParam) {
        received.push_back({Msg, WParam, LParam});
        return qintptr(0);
    });
    NotifyData unrouted = data;
    // The copy still carries a window and callback message 2048, but without NIF_MESSAGE these
    // must not be used for routing.
    unrouted.uFlags = NIF_ICON;
    shell.Shell_NotifyIconA(NIM_ADD, unrouted);
    // Same id 1 as the record above but another window, so this is a second icon beside the first.
    data.hWnd = &*shortLived;
    shell.Shell_NotifyIconA(NIM_ADD, data);

    emit shell.TrayIcon(&window, 1)->activated(QSystemTrayIcon::Trigger);
    emit shell.TrayIcon(&*shortLived, 1)->activated(QSystemTrayIcon::Trigger);
    shortLived.reset(); // the delivery is pending
    // The icon stays filed under the window's old address after the window is gone. Activating it
    // then must post nothing, just as the pending delivery must be dropped.
    emit shell.TrayIcon(data.hWnd, 1)->activated(QSystemTrayIcon::Trigger);
    QCoreApplication::processEvents();
    EXPECT_TRUE(received.empty());
}

} // namespace

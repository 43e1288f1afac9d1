// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/messagewindow.h"

#include <QAbstractNativeEventFilter>
#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>
#include <array>
#include <map>
#include <memory>
#include <vector>

class QMenu;

// The shell's notification area: the record it is given, its commands and the
// mouse messages it reports, over a StatusNotifierItem or QSystemTrayIcon.
namespace parlo {

class StatusNotifierItem;
class StatusNotifierWatch;

// Commands of Shell_NotifyIconA.
constexpr quint32 NIM_ADD = 0;
constexpr quint32 NIM_MODIFY = 1;
constexpr quint32 NIM_DELETE = 2;

// Members of NotifyData.uFlags: which fields the shell is to take.
constexpr quint32 NIF_MESSAGE = 1;
constexpr quint32 NIF_ICON = 2;
constexpr quint32 NIF_TIP = 4;

constexpr quint32 WM_QUERYENDSESSION = 0x0011;
constexpr quint32 WM_MOUSEMOVE = 0x0200;
constexpr quint32 WM_LBUTTONDOWN = 0x0201;
constexpr quint32 WM_LBUTTONUP = 0x0202;
constexpr quint32 WM_LBUTTONDBLCLK = 0x0203;
constexpr quint32 WM_RBUTTONDOWN = 0x0204;
constexpr quint32 WM_RBUTTONUP = 0x0205;
constexpr quint32 WM_RBUTTONDBLCLK = 0x0206;
constexpr quint32 WM_MBUTTONDOWN = 0x0207;
constexpr quint32 WM_MBUTTONUP = 0x0208;
constexpr quint32 WM_MBUTTONDBLCLK = 0x0209;

constexpr int kTipSize = 64;

// The first-version record of one icon, 88 bytes where it came from.
struct NotifyData {
    quint32 cbSize = 0;
    // Receives uCallbackMessage with uID in wParam and a mouse message in lParam.
    MessageWindow* hWnd = nullptr;
    quint32 uID = 0;
    quint32 uFlags = 0;
    quint32 uCallbackMessage = 0;
    // A QIcon is already a shared handle to its picture.
    QIcon hIcon;
    // Windows-1251 text, zero-terminated.
    std::array<char, kTipSize> szTip{};
};

// The notification area as the program talks to it. An interface so that
// tests can record what the program asks for.
class NotificationShell {
public:
    virtual ~NotificationShell() = default;

    // True when the shell carried the command out.
    virtual bool Shell_NotifyIconA(quint32 dwMessage, const NotifyData& data) = 0;
    // Whether the desktop has a notification area at the moment.
    virtual bool NotificationAreaAvailable() const = 0;
    // The menu of the icon (hWnd, uID), for hosts that draw it themselves;
    // null for none. Not owned. May come before the icon is added.
    virtual void SetMenu(const MessageWindow* /*hWnd*/, quint32 /*uID*/, QMenu* /*menu*/) {}
};

// The shell's mouse messages for one Qt activation, in the order the shell
// sends them. Qt reports an activation on the mouse press and says nothing of
// the release, so each press is followed by the release the shell would send:
//
//   Trigger      (left press)          WM_LBUTTONDOWN, WM_LBUTTONUP
//   DoubleClick  (second left press)   WM_LBUTTONDBLCLK, WM_LBUTTONUP
//   Context      (right press)         WM_RBUTTONDOWN, WM_RBUTTONUP
//   MiddleClick  (middle press)        WM_MBUTTONDOWN, WM_MBUTTONUP
//   Unknown                            nothing
//
// A double click comes from Qt as Trigger and then DoubleClick, which gives
// the shell's down, up, double-click, up. Qt reports no mouse moves and no
// right or middle double clicks, so WM_MOUSEMOVE, WM_RBUTTONDBLCLK and
// WM_MBUTTONDBLCLK never come from here.
std::vector<quint32> ShellMouseMessages(QSystemTrayIcon::ActivationReason reason);

// The desktop's notification area. Each icon (hWnd, uID) takes one route:
// a StatusNotifierItem of our own while a watcher on the session bus says a
// host is there (its menu exported over DBusMenu, as hosts such as XFCE's
// panel draw it themselves), else Qt's X11 tray icon (XEmbed); on Wayland
// there is no X11 tray. Never both at once: a panel that hosts both kinds
// would show two. An icon moves when a host appears or goes away. While a
// watcher does not answer, neither: Qt's own check of the watcher, made
// when its first tray icon is created, would wait for it for 25 s.
//
// An icon added while the desktop has no notification area is kept and
// shown as soon as an area appears; the command is reported as failed all
// the same, as the shell would. Qt's own context-menu handling is never
// used: the owner of hWnd opens its menu itself.
//
// While a modal dialog is open, a click on an icon (any button, from the X11
// tray or a StatusNotifierItem host) brings that dialog forward and reports
// nothing: the main window is blocked then, and the menu would open a
// second modal dialog.
class SystemTrayShell final : public NotificationShell {
public:
    SystemTrayShell();
    ~SystemTrayShell() override;

    bool Shell_NotifyIconA(quint32 dwMessage, const NotifyData& data) override;
    bool NotificationAreaAvailable() const override;
    void SetMenu(const MessageWindow* hWnd, quint32 uID, QMenu* menu) override;

    // The X11 tray icon kept for (hWnd, uID), or null (also on the other route).
    QSystemTrayIcon* TrayIcon(const MessageWindow* hWnd, quint32 uID) const;
    // The StatusNotifierItem of (hWnd, uID), or null (also on the other route).
    StatusNotifierItem* NotifierItem(const MessageWindow* hWnd, quint32 uID) const;

private:
    struct Entry;
    using Key = std::pair<const MessageWindow*, quint32>;
    enum class Route { None, XEmbed, StatusNotifier };

    Route WantedRoute() const;
    // Puts the icon on `route`, dropping it from the other.
    void Place(Entry& entry, Route route);
    void HostChanged();
    static void Apply(Entry& entry, const NotifyData& data);
    static void Show(Entry& entry);

    std::map<Key, std::unique_ptr<Entry>> entries_;
    std::map<Key, QPointer<QMenu>> menus_;
    std::unique_ptr<StatusNotifierWatch> watch_;
    std::unique_ptr<QAbstractNativeEventFilter> blockedClicks_;
};

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#include "shellnotify.h"

#include "base/codepage.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cstring>
#include <xcb/xcb.h>

namespace parlo {
namespace {

// While a modal dialog is open, a click on the icon brings that dialog
// forward and does nothing else: the window it would show is blocked, and
// the menu would open a second modal dialog.
bool BringModalDialogForward() {
    QWidget* const dialog = QApplication::activeModalWidget();
    if (!dialog)
        return false;
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return true;
}

// The head of an X Input 2 device event (XI2 protocol, xXIDeviceEvent), in
// which Qt's X11 connection receives mouse presses.
struct XI2DeviceEventHead {
    quint8 response_type; // XCB_GE_GENERIC
    quint8 extension;
    quint16 sequence;
    quint32 length;
    quint16 evtype;
    quint16 deviceid;
    quint32 time;
    quint32 detail;
    quint32 root;
    quint32 event; // the window
};
constexpr quint16 kXI2ButtonPress = 4;

// Qt keeps every mouse press on a window blocked by a modal dialog to
// itself, the X11 tray icon's window among them; this sees the press first.
class BlockedTrayClicks final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !QApplication::activeModalWidget())
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        xcb_window_t window = XCB_WINDOW_NONE;
        switch (event->response_type & 0x7F) {
        case XCB_BUTTON_PRESS:
            window = static_cast<const xcb_button_press_event_t*>(message)->event;
            break;
        case XCB_GE_GENERIC:
            if (const auto* head = static_cast<const XI2DeviceEventHead*>(message);
                head->evtype == kXI2ButtonPress)
                window = head->event;
            break;
        default:
            break;
        }
        if (window != XCB_WINDOW_NONE && IsTrayIconWindow(window))
            BringModalDialogForward();
        return false;
    }

private:
    // Qt's X11 tray icon is a top-level widget of its own class.
    static bool IsTrayIconWindow(xcb_window_t window) {
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [window](const QWidget* widget) {
            return widget->internalWinId() == window &&
                   qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0;
        });
    }
};

} // namespace

std::vector<quint32> ShellMouseMessages(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        return {WM_LBUTTONDOWN, WM_LBUTTONUP};
    case QSystemTrayIcon::DoubleClick:
        return {WM_LBUTTONDBLCLK, WM_LBUTTONUP};
    case QSystemTrayIcon::Context:
        return {WM_RBUTTONDOWN, WM_RBUTTONUP};
    case QSystemTrayIcon::MiddleClick:
        return {WM_MBUTTONDOWN, WM_MBUTTONUP};
    case QSystemTrayIcon::Unknown:
        break;
    }
    return {};
}

struct SystemTrayShell::Entry {
    QSystemTrayIcon icon;
    // Where activations go; set by NIF_MESSAGE.
    QPointer<MessageWindow> window;
    quint32 uID = 0;
    quint32 callbackMessage = 0;
    bool reportsMouse = false;
};

SystemTrayShell::SystemTrayShell() : blockedClicks_(std::make_unique<BlockedTrayClicks>()) {
    QCoreApplication::instance()->installNativeEventFilter(blockedClicks_.get());
}

SystemTrayShell::~SystemTrayShell() {
    if (QCoreApplication* const app = QCoreApplication::instance())
        app->removeNativeEventFilter(blockedClicks_.get());
}

bool SystemTrayShell::NotificationAreaAvailable() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

QSystemTrayIcon* SystemTrayShell::TrayIcon(const MessageWindow* hWnd, quint32 uID) const {
    const auto found = entries_.find({hWnd, uID});
    return found == entries_.end() ? nullptr : &found->second->icon;
}

bool SystemTrayShell::Shell_NotifyIconA(quint32 dwMessage, const NotifyData& data) {
    const Key key{data.hWnd, data.uID};
    const auto found = entries_.find(key);
    switch (dwMessage) {
    case NIM_ADD: {
        if (found != entries_.end())
            return false;
        auto entry = std::make_unique<Entry>();
        Entry& added = *entry;
        added.uID = data.uID;
        QObject::connect(&added.icon, &QSystemTrayIcon::activated, &added.icon,
                         [&added](QSystemTrayIcon::ActivationReason reason) {
                             if (!added.reportsMouse || !added.window || BringModalDialogForward())
                                 return;
                             std::vector<WindowMessage> messages;
                             for (const quint32 mouse : ShellMouseMessages(reason))
                                 messages.push_back({added.callbackMessage, added.uID, mouse});
                             // Posted like the shell's messages: a handler that
                             // ends the program never runs inside Qt's signal.
                             added.window->Post(std::move(messages));
                         });
        Apply(added, data);
        entries_.emplace(key, std::move(entry));
        break;
    }
    case NIM_MODIFY:
        if (found == entries_.end())
            return false;
        Apply(*found->second, data);
        break;
    case NIM_DELETE:
        if (found == entries_.end())
            return false;
        entries_.erase(found);
        break;
    default:
        return false;
    }
    return NotificationAreaAvailable();
}

void SystemTrayShell::Apply(Entry& entry, const NotifyData& data) {
    if (data.uFlags & NIF_MESSAGE) {
        entry.window = data.hWnd;
        entry.callbackMessage = data.uCallbackMessage;
        entry.reportsMouse = true;
    }
    if (data.uFlags & NIF_TIP) {
        const auto length = static_cast<qsizetype>(strnlen(data.szTip.data(), kTipSize));
        entry.icon.setToolTip(fromCp1251(QByteArray(data.szTip.data(), length)));
    }
    if (data.uFlags & NIF_ICON)
        entry.icon.setIcon(data.hIcon);
    // Qt refuses to show an icon without a picture; it shows once one is given.
    if (!entry.icon.isVisible() && !entry.icon.icon().isNull())
        entry.icon.show();
}

} // namespace parlo

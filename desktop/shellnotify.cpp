// SPDX-License-Identifier: GPL-3.0-or-later
#include "shellnotify.h"

#include "base/codepage.h"
#include "desktop/modaldialog.h"
#include "desktop/statusnotifier.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace parlo {
namespace {

// The head of an X Input 2 device event (XI2 protocol, xXIDeviceEvent), in
// which Qt's X11 connection receives mouse presses.
struct XI2DeviceEventHead {
    // The fields follow the wire layout in order and size and must stay that way, since events are
    // cast to this struct. They end at byte 28, before the extra sequence word that xcb inserts
    // after the first 32 bytes.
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
    // Runs for each native event, so the cheap tests come first. The result is false on every
    // path: the press is only observed and still goes on to Qt.
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !QApplication::activeModalWidget())
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        xcb_window_t window = XCB_WINDOW_NONE;
        // The top bit marks events made by SendEvent; masking it off lets those match as well.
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
        // internalWinId only reads the id, where winId would create a native window for each
        // widget that has none.
        const QWidgetList windows = QApplication::topLevelWidgets();
        return std::any_of(windows.begin(), windows.end(), [window](const QWidget* widget) {
            return widget->internalWinId() == window &&
                   qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0;
        });
    }
};

bool OnWayland() {
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Whether an X11 tray (XEmbed) owns its selection on the screen Qt uses.
// Read over xcb: Qt's own check would also settle its choice of route.
bool X11TrayPresent() {
    // The interface is null when Qt does not run on X11, which counts as no tray.
    const auto* const x11 =
        qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* const connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    int screen = 0;
    // A dot counts as the screen separator only after the last colon: ":0.1" gives screen 1, while
    // ":0" and "a.b:0" keep screen 0.
    const QByteArray display = qgetenv("DISPLAY");
    if (const qsizetype dot = display.lastIndexOf('.'); dot > display.lastIndexOf(':'))
        screen = display.mid(dot + 1).toInt();
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(screen);
    // The argument 1 asks for the atom only if it exists. If no client has ever named this
    // selection the reply holds XCB_ATOM_NONE, and there can be no owner to ask for.
    xcb_intern_atom_reply_t* const atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, quint16(name.size()), name.constData()),
        nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* const owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    // A failed request gives a null reply, read here as no owner. Replies are allocated with
    // malloc and belong to the caller, hence the free calls.
    const bool owned = owner && owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return owned;
}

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

// The state of one icon, kept whichever route shows it, so a move between routes or a time without
// any loses nothing. The callbacks of both route objects hold this entry's plain address, so an
// entry must stay where it was allocated for as long as they live.
struct SystemTrayShell::Entry {
    // Where activations go; set by NIF_MESSAGE.
    QPointer<MessageWindow> window;
    quint32 uID = 0;
    quint32 callbackMessage = 0;
    // Stays false until a command carries NIF_MESSAGE; clicks are dropped until then.
    bool reportsMouse = false;
    QIcon icon;
    QString toolTip;
    QPointer<QMenu> menu;
    // At most one of the two.
    std::unique_ptr<QSystemTrayIcon> trayIcon;
    std::unique_ptr<StatusNotifierItem> notifierItem;

    // The dialog test comes last because it has an effect: an icon that reports no mouse must not
    // raise a dialog from here. With uID 1 and callbackMessage 1025, a Context activation posts
    // (1025, 1, WM_RBUTTONDOWN) and then (1025, 1, WM_RBUTTONUP) as one delivery.
    void Activated(QSystemTrayIcon::ActivationReason reason) {
        if (!reportsMouse || !window || BringModalDialogForward())
            return;
        std::vector<WindowMessage> messages;
        for (const quint32 mouse : ShellMouseMessages(reason))
            messages.push_back({callbackMessage, uID, mouse});
        // Posted like the shell's messages: a handler that ends the program
        // never runs inside Qt's signal or a D-Bus call.
        window->Post(std::move(messages));
    }
};

// The application object must exist before this runs, as the event filter is installed on it.
SystemTrayShell::SystemTrayShell()
    : watch_(std::make_unique<StatusNotifierWatch>()),
      blockedClicks_(std::make_unique<BlockedTrayClicks>()) {
    QCoreApplication::instance()->installNativeEventFilter(blockedClicks_.get());
    QObject::connect(watch_.get(), &StatusNotifierWatch::Changed, watch_.get(),
                     [this] { HostChanged(); });
}

// Icons go first, while the watch still exists; left to member order, the watch would be destroyed
// before them. The application may already be gone, in which case there is no filter to remove.
SystemTrayShell::~SystemTrayShell() {
    entries_.clear();
    if (QCoreApplication* const app = QCoreApplication::instance())
        app->removeNativeEventFilter(blockedClicks_.get());
}

SystemTrayShell::Route SystemTrayShell::WantedRoute() const {
    switch (watch_->State()) {
    case StatusNotifierWatch::Host::Registered:
        return Route::StatusNotifier;
    case StatusNotifierWatch::Host::Unanswered:
        return Route::None;
    case StatusNotifierWatch::Host::Absent:
        break;
    }
    return OnWayland() ? Route::None : Route::XEmbed;
}

// The XEmbed route only says where an icon would go, so the tray itself is looked up at each call.
// A registered host needs no further check.
bool SystemTrayShell::NotificationAreaAvailable() const {
    switch (WantedRoute()) {
    case Route::StatusNotifier:
        return true;
    case Route::XEmbed:
        return X11TrayPresent();
    case Route::None:
        break;
    }
    return false;
}

QSystemTrayIcon* SystemTrayShell::TrayIcon(const MessageWindow* hWnd, quint32 uID) const {
    const auto found = entries_.find({hWnd, uID});
    return found == entries_.end() ? nullptr : found->second->trayIcon.get();
}

StatusNotifierItem* SystemTrayShell::NotifierItem(const MessageWindow* hWnd, quint32 uID) const {
    const auto found = entries_.find({hWnd, uID});
    return found == entries_.end() ? nullptr : found->second->notifierItem.get();
}

// The menu is remembered apart from the entry, so it can arrive before NIM_ADD and is still there
// when an icon is deleted and added again.
void SystemTrayShell::SetMenu(const MessageWindow* hWnd, quint32 uID, QMenu* menu) {
    const Key key{hWnd, uID};
    menus_[key] = menu;
    if (const auto found = entries_.find(key); found != entries_.end()) {
        Entry& entry = *found->second;
        entry.menu = menu;
        if (entry.notifierItem)
            entry.notifierItem->SetMenu(menu);
    }
}

// Brings every icon to the route wanted now. Route::None takes them off the desktop but keeps
// their entries, from which a later change builds them again.
void SystemTrayShell::HostChanged() {
    const Route route = WantedRoute();
    for (auto& [key, entry] : entries_) {
        // A watcher that came back has forgotten the items: register again.
        if (route == Route::StatusNotifier && entry->notifierItem)
            entry->notifierItem->Register();
        else
            Place(*entry, route);
    }
}

// The old route's object is destroyed before the new one is made, so the icon is never shown
// twice. Calling this for an icon already on the right route only refreshes it.
void SystemTrayShell::Place(Entry& entry, Route route) {
    if (route != Route::XEmbed)
        entry.trayIcon.reset();
    if (route != Route::StatusNotifier)
        entry.notifierItem.reset();
    Entry* const target = &entry;
    if (route == Route::XEmbed && !entry.trayIcon) {
        entry.trayIcon = std::make_unique<QSystemTrayIcon>();
        QObject::connect(
            entry.trayIcon.get(), &QSystemTrayIcon::activated, entry.trayIcon.get(),
            [target](QSystemTrayIcon::ActivationReason reason) { target->Activated(reason); });
    } else if (route == Route::StatusNotifier && !entry.notifierItem) {
        entry.notifierItem = std::make_unique<StatusNotifierItem>(
            [target](QSystemTrayIcon::ActivationReason reason) { target->Activated(reason); });
        entry.notifierItem->SetMenu(entry.menu);
        if (entry.notifierItem->Export())
            entry.notifierItem->Register();
    }
    // A newly made route object has no picture or tip yet; this hands over the stored ones.
    Show(entry);
}

bool SystemTrayShell::Shell_NotifyIconA(quint32 dwMessage, const NotifyData& data) {
    const Key key{data.hWnd, data.uID};
    const auto found = entries_.find(key);
    switch (dwMessage) {
    case NIM_ADD: {
        // A second NIM_ADD for the same window and uID fails and leaves the existing icon as it
        // was.
        if (found != entries_.end())
            return false;
        auto entry = std::make_unique<Entry>();
        entry->uID = data.uID;
        if (const auto menu = menus_.find(key); menu != menus_.end())
            entry->menu = menu->second;
        // The fields are filled in before placing, because Place ends by showing them.
        Apply(*entry, data);
        Place(*entry, WantedRoute());
        // Only the pointer moves into the map; the Entry keeps its address, which the callbacks
        // made in Place rely on.
        entries_.emplace(key, std::move(entry));
        break;
    }
    case NIM_MODIFY:
        if (found == entries_.end())
            return false;
        Apply(*found->second, data);
        Show(*found->second);
        break;
    case NIM_DELETE:
        if (found == entries_.end())
            return false;
        // Destroying the entry destroys its tray icon or notifier item with it. The menu in menus_
        // stays.
        entries_.erase(found);
        break;
    default:
        return false;
    }
    // The stored change stands whatever this returns. After a NIM_ADD that failed for want of an
    // area, the icon is therefore changed with NIM_MODIFY, as another NIM_ADD would be refused as
    // a duplicate.
    return NotificationAreaAvailable();
}

// Takes only the flagged fields and keeps the rest: uFlags 6 (NIF_ICON and NIF_TIP) changes
// picture and tip but leaves the callback alone.
void SystemTrayShell::Apply(Entry& entry, const NotifyData& data) {
    if (data.uFlags & NIF_MESSAGE) {
        entry.window = data.hWnd;
        entry.callbackMessage = data.uCallbackMessage;
        entry.reportsMouse = true;
    }
    if (data.uFlags & NIF_TIP) {
        // A tip may fill all 64 bytes with no terminating zero, so the search for the end is
        // bounded by the array.
        const auto length = static_cast<qsizetype>(strnlen(data.szTip.data(), kTipSize));
        entry.toolTip = fromCp1251(QByteArray(data.szTip.data(), length));
    }
    if (data.uFlags & NIF_ICON)
        entry.icon = data.hIcon;
}

void SystemTrayShell::Show(Entry& entry) {
    if (QSystemTrayIcon* const icon = entry.trayIcon.get()) {
        icon->setToolTip(entry.toolTip);
        // QIcon has no equality operator; equal cache keys mean the same picture, which need not
        // be set again.
        if (icon->icon().cacheKey() != entry.icon.cacheKey())
            icon->setIcon(entry.icon);
        // Qt refuses to show an icon without a picture; it shows once one is given.
        if (!icon->isVisible() && !icon->icon().isNull())
            icon->show();
    }
    // At most one of the two objects exists, and on Route::None neither does, so the call then
    // changes nothing on the desktop.
    if (StatusNotifierItem* const item = entry.notifierItem.get()) {
        item->SetToolTip(entry.toolTip);
        item->SetIcon(entry.icon);
    }
}

} // namespace parlo

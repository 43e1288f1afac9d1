/*
 * Shows tray icons through Qt in answer to Win32 notification-area calls, and turns clicks on them
 * back into window messages. Shell_NotifyIconA keeps one Entry for each pair of window and uID;
 * adding and modifying both go through Apply, which copies just the fields named by the flags. A
 * click reaches the lambda connected at NIM_ADD, which translates it and posts the result to the
 * entry's window. NIM_ADD must come first, as the other two requests fail for an unknown pair.
 */
#include "shellnotify.h"

#include "platform/codepage.h"

#include <QPointer>
#include <cstring>

namespace parlo {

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

SystemTrayShell::SystemTrayShell() = default;
SystemTrayShell::~SystemTrayShell() = default;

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
        // This reference outlives the move of the unique_ptr into the map, because the Entry
        // itself stays where it is. The lambda below depends on that; its connection ends with the
        // icon, which is part of the same Entry.
        Entry& added = *entry;
        added.uID = data.uID;
        QObject::connect(&added.icon, &QSystemTrayIcon::activated, &added.icon,
                         [&added](QSystemTrayIcon::ActivationReason reason) {
                             if (!added.reportsMouse || !added.window)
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
    // The entry has been changed by now, so false here tells of a missing tray, not of a refused
    // request. Repeating the NIM_ADD would then fail as a duplicate.
    return NotificationAreaAvailable();
}

void SystemTrayShell::Apply(Entry& entry, const NotifyData& data) {
    if (data.uFlags & NIF_MESSAGE) {
        entry.window = data.hWnd;
        entry.callbackMessage = data.uCallbackMessage;
        entry.reportsMouse = true;
    }
    if (data.uFlags & NIF_TIP) {
        // The tip need not end in a zero: the count stops at kTipSize, so a full field gives its
        // whole text.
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

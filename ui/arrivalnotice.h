// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/attention.h"

#include <QByteArray>
#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QWidget;
class TMessenger;
class TTrayIcon;

namespace parlo {
class DesktopNotifications;
}

// Makes sure an arrival is noticed. The window comes forward as it always
// has; where it is still not the active window a moment later (a compositor
// that keeps the focus where it is, another workspace, a window manager that
// refuses), the arrivals are also shown as a desktop notification whose
// action brings the window forward, the window is marked as wanting
// attention, and the notification-area icon shows a red dot and the number
// waiting in its hint, until the window has been shown and active.
// Arrivals answered automatically are not told, as for the sound.
class TArrivalNotice final : public QObject {
    Q_OBJECT
public:
    // Takes the icon's picture and hint as they are now for its plain look.
    TArrivalNotice(QWidget* window, TMessenger* core, TTrayIcon* icon,
                   parlo::DesktopNotifications* notifications);

    // The icon, the notification and the mark are out for unread arrivals.
    bool Marked() const { return marked_; }
    // The user chose the notification: the window comes forward with the
    // token the notification server handed over.
    void BringForward(const QString& activationToken);

    static constexpr int kNoticeDelayMs = 1500;
    static constexpr int kRecheckMs = 1000;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Arrived();
    void Check();
    void Seen();

    QPointer<QWidget> window_;
    TMessenger* const core_;
    QPointer<TTrayIcon> icon_;
    // Closes its notification itself when it goes, with or before us.
    parlo::DesktopNotifications* const notifications_;
    parlo::WindowAttention attention_;
    QTimer check_;
    QTimer recheck_;
    const QIcon plainIcon_;
    const QByteArray plainHint_;
    bool marked_ = false;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "arrivalnotice.h"

#include "core/messenger.h"
#include "desktop/desktopnotifications.h"
#include "desktop/parloicon.h"
#include "desktop/trayicon.h"

#include <QEvent>
#include <QWidget>

TArrivalNotice::TArrivalNotice(QWidget* window, TMessenger* core, TTrayIcon* icon,
                               parlo::DesktopNotifications* notifications)
    : QObject(window), window_(window), core_(core), icon_(icon), notifications_(notifications),
      attention_(window), plainIcon_(icon->Icon()), plainHint_(icon->Hint()) {
    check_.setSingleShot(true);
    check_.setInterval(kNoticeDelayMs);
    connect(&check_, &QTimer::timeout, this, &TArrivalNotice::Check);
    // While marked, Qt may already count the window active (see
    // shownActive): its activation by the window manager then brings no
    // change to be told of.
    recheck_.setInterval(kRecheckMs);
    connect(&recheck_, &QTimer::timeout, this, [this] {
        if (parlo::shownActive(window_))
            Seen();
    });
    connect(core_, &TMessenger::NotifyUser, this, &TArrivalNotice::Arrived);
    connect(notifications_, &parlo::DesktopNotifications::Activated, this,
            &TArrivalNotice::BringForward);
    window->installEventFilter(this);
}

void TArrivalNotice::Arrived() {
    // Arrivals that come while the check waits are told together.
    if (!check_.isActive())
        check_.start();
}

void TArrivalNotice::Check() {
    if (!window_ || core_->Unread().Count() == 0)
        return;
    if (parlo::shownActive(window_)) {
        Seen();
        return;
    }
    marked_ = true;
    recheck_.start();
    notifications_->Show(core_->Unread().Summary(), core_->Unread().Body());
    attention_.Demand();
    if (icon_) {
        icon_->SetIcon(parlo::ParloUnreadIcon());
        icon_->SetHint(core_->Unread().Hint(plainHint_));
    }
}

void TArrivalNotice::Seen() {
    core_->MarkSeen();
    if (!marked_)
        return;
    marked_ = false;
    recheck_.stop();
    notifications_->Close();
    if (icon_) {
        icon_->SetIcon(plainIcon_);
        icon_->SetHint(plainHint_);
    }
}

void TArrivalNotice::BringForward(const QString& activationToken) {
    // Out of the notification area the way a click on the icon brings it.
    if (icon_ && window_ && !window_->isVisible())
        icon_->ShowMainForm();
    attention_.Activate(activationToken);
}

bool TArrivalNotice::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::ActivationChange &&
        parlo::shownActive(window_))
        Seen();
    return QObject::eventFilter(watched, event);
}

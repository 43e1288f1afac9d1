// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/shellnotify.h"

// A desktop that has a notification area and accepts every command, so the
// main window starts hidden as it does on a desktop with a tray.
class DesktopShell : public parlo::NotificationShell {
public:
    bool Shell_NotifyIconA(quint32, const parlo::NotifyData&) override { return true; }
    bool NotificationAreaAvailable() const override { return true; }
};

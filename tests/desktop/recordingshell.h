// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/shellnotify.h"

#include <vector>

// A notification area that records every command and answers as the shell
// does: an add fails for an icon already there, a modify or delete for one
// that is not, and everything fails without an area.
class RecordingShell final : public parlo::NotificationShell {
public:
    struct Call {
        quint32 message;
        parlo::NotifyData data;
        bool accepted;
    };

    bool Shell_NotifyIconA(quint32 dwMessage, const parlo::NotifyData& data) override {
        bool accepted = available && (dwMessage == parlo::NIM_ADD ? !iconShown : iconShown);
        if (accepted && dwMessage != parlo::NIM_MODIFY)
            iconShown = dwMessage == parlo::NIM_ADD;
        calls.push_back({dwMessage, data, accepted});
        return accepted;
    }
    bool NotificationAreaAvailable() const override { return available; }
    void SetMenu(const parlo::MessageWindow* hWnd, quint32 uID, QMenu* menu) override {
        menus.push_back({hWnd, uID, menu});
    }

    std::vector<quint32> Messages() const {
        std::vector<quint32> messages;
        for (const Call& call : calls)
            messages.push_back(call.message);
        return messages;
    }

    struct MenuCall {
        const parlo::MessageWindow* hWnd;
        quint32 uID;
        QMenu* menu;
        bool operator==(const MenuCall&) const = default;
    };

    std::vector<Call> calls;
    std::vector<MenuCall> menus;
    bool available = true;
    bool iconShown = false;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/messenger.h"

// Changes the core's preferences as the settings dialog hands them back:
// `EditSettings(core)->OpenSoundEnabled = true;` applies at the end of the
// statement.
class EditSettings {
public:
    explicit EditSettings(TMessenger& core) : core_(core), settings_(core.Settings()) {}
    ~EditSettings() { core_.ApplyPreferences(settings_); }
    EditSettings(const EditSettings&) = delete;
    EditSettings& operator=(const EditSettings&) = delete;

    TSettings* operator->() { return &settings_; }

private:
    TMessenger& core_;
    TSettings settings_;
};

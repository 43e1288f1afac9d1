// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/settings.h"

#include <QByteArray>
#include <climits>
#include <optional>
#include <span>
#include <variant>

// What a load found.
struct TSettingsLoad {
    TSettings settings;
    // The main key existed; without it the caller keeps its start values.
    bool stored = false;
    // The first value that could not be read, as the registry layer words
    // it; empty when every value was read.
    QByteArray error;
};

// Reads the settings from the registry. Every value is read on its own: one
// that is missing or of the wrong type keeps its value from `defaults` and
// the load goes on, so nothing readable is lost when the settings are saved
// again. The computer-name fallback runs whenever the name is empty.
TSettingsLoad LoadSettings(const TSettings& defaults);

// Writes every value; raises the registry layer's error at the first value
// that cannot be written.
void SaveSettings(const TSettings& settings);

// This computer's name as the machine part of the registry gives it, or
// empty text when it cannot be read.
QByteArray ComputerNameFallback();

// The values of the main key, in the order the file keeps them. Loading and
// saving both walk it.
std::span<const TStoredValue> StoredValues();

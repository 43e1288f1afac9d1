// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/settings.h"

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

// Stored numbers out of their range are brought into it: the largest font
// size in points, and the character set's range.
constexpr int kMaxFontSize = 1638;
constexpr int kMaxCharset = 255;

// Where a stored value lives in TSettings: one of its members, or a member
// of one of its fonts.
template <typename T> class TSettingsMember {
public:
    constexpr TSettingsMember(T TSettings::*member) : member_(member) {}
    constexpr TSettingsMember(TFont TSettings::*font, T TFont::*member)
        : font_(font), fontMember_(member) {}

    T& of(TSettings& s) const { return font_ ? s.*font_.*fontMember_ : s.*member_; }
    const T& of(const TSettings& s) const { return font_ ? s.*font_.*fontMember_ : s.*member_; }

private:
    T TSettings::*member_ = nullptr;
    TFont TSettings::*font_ = nullptr;
    T TFont::*fontMember_ = nullptr;
};

// One value of the main key: its name, where it lives and how it is kept.
// A kind with a `firstStart` sets it when nothing is stored yet (give any
// kind one when a value needs it); every other value keeps its start value.
struct TStoredValue {
    // A number; a stored one outside [low, high] is brought into it.
    struct Integer {
        TSettingsMember<int> member;
        int low = INT_MIN;
        int high = INT_MAX;
    };
    struct Colour {
        TSettingsMember<TColor> member;
        std::optional<TColor> firstStart = std::nullopt;
    };
    // Stored as 0 or 1; any other stored number reads as true.
    struct Flag {
        TSettingsMember<bool> member;
        std::optional<bool> firstStart = std::nullopt;
    };
    struct String {
        TSettingsMember<QByteArray> member;
    };
    // A font's face name: an empty one leaves the face as it is.
    struct FaceName {
        TSettingsMember<QByteArray> member;
    };

    const char* name;
    std::variant<Integer, Colour, Flag, String, FaceName> kind;
};

// The values of the main key, in the order the file keeps them. Loading and
// saving both walk it.
std::span<const TStoredValue> StoredValues();

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/tcolor.h"
#include "core/addressbook.h"
#include "core/font.h"

#include <QByteArray>
#include <QList>
#include <climits>
#include <optional>
#include <variant>
#include <vector>

struct TSettings;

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

// What the settings store keeps, as a plain value: the 21 values of the main
// key, the From list and the address book rows. The store reads and writes
// it; the main window applies it at start and collects it at exit.
struct TSettings {
    // The window's outer rectangle, frame included, in screen pixels.
    int Left = 290;
    int Top = 169;
    int Width = 474;
    int Height = 270;
    TFont IncomingFont;
    TFont OutgoingFont;
    TColor BackgroundColor = clBtnFace;
    QByteArray TraySound;
    QByteArray OpenSound;
    bool TraySoundEnabled = false;
    bool OpenSoundEnabled = false;
    bool ShowComputerNames = false;
    QByteArray FromText; // "Name": the From box's current text
    QByteArray ToText;   // "Cost": the To box's current text
    QByteArray LocalComputerName;
    QList<QByteArray> FromList;
    // Never empty, like the address book itself.
    std::vector<TAddressBook::Row> AddressBook{TAddressBook::Row{}};

    bool operator==(const TSettings&) const = default;
};

namespace settings_table {
using Integer = TStoredValue::Integer;
using Colour = TStoredValue::Colour;
using Flag = TStoredValue::Flag;
using String = TStoredValue::String;
using FaceName = TStoredValue::FaceName;

// Every value of the main key, in the file's order. A new setting is its
// member above and one row here: the load, the save and the first start all
// walk this table.
inline constexpr TStoredValue kStoredValues[] = {
    {"Left", Integer{&TSettings::Left}},
    {"Top", Integer{&TSettings::Top}},
    {"Width", Integer{&TSettings::Width}},
    {"Height", Integer{&TSettings::Height}},
    {"Color1", Colour{{&TSettings::IncomingFont, &TFont::Color}}},
    // Sizes of 0 and below draw in the default size and stay as they are.
    {"Size1", Integer{{&TSettings::IncomingFont, &TFont::Size}, INT_MIN, kMaxFontSize}},
    {"Name1", FaceName{{&TSettings::IncomingFont, &TFont::Name}}},
    {"CharSet1", Integer{{&TSettings::IncomingFont, &TFont::Charset}, 0, kMaxCharset}},
    {"Color2", Colour{{&TSettings::OutgoingFont, &TFont::Color}}},
    {"Size2", Integer{{&TSettings::OutgoingFont, &TFont::Size}, INT_MIN, kMaxFontSize}},
    {"Name2", FaceName{{&TSettings::OutgoingFont, &TFont::Name}}},
    {"CharSet2", Integer{{&TSettings::OutgoingFont, &TFont::Charset}, 0, kMaxCharset}},
    {"ColFon", Colour{&TSettings::BackgroundColor, clBtnFace}},
    {"Sound1", String{&TSettings::TraySound}},
    {"Sound2", String{&TSettings::OpenSound}},
    {"S1", Flag{&TSettings::TraySoundEnabled, false}},
    {"S2", Flag{&TSettings::OpenSoundEnabled, false}},
    {"App", Flag{&TSettings::ShowComputerNames, false}},
    {"Name", String{&TSettings::FromText}},
    {"Cost", String{&TSettings::ToText}},
    {"NameComp", String{&TSettings::LocalComputerName}},
};
} // namespace settings_table

using settings_table::kStoredValues;

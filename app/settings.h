// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/addressbook.h"
#include "app/font.h"
#include "platform/tcolor.h"

#include <QByteArray>
#include <QList>
#include <vector>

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

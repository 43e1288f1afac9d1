// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/tcolor.h"

#include <QByteArray>

// A history font as the settings keep it. The character set is carried
// through unchanged; Qt renders Unicode and needs none.
struct TFont {
    enum StyleBit : unsigned { Bold = 1, Italic = 2, Underline = 4, StrikeOut = 8 };

    QByteArray Name = "MS Sans Serif";
    int Size = 8; // points
    TColor Color = clWindowText;
    unsigned Style = 0;
    int Charset = 1; // DEFAULT_CHARSET

    bool operator==(const TFont&) const = default;
};

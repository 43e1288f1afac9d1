// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/tcolor.h"

#include <QColor>

namespace parlo {

// A system colour is looked up in the application's palette.
QColor toQColor(TColor color);
// Always a plain colour.
TColor fromQColor(const QColor& color);
// `text` as drawn on `background`. When either follows the desktop's palette
// (a system colour) and the two come too close, as the default dark blue
// text on a dark theme's button face, the text is made lighter or darker
// until it reads, keeping its hue. Two plain colours are the user's choice
// and stay as they are.
QColor readableText(TColor text, TColor background);

} // namespace parlo

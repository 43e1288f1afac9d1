// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/tcolor.h"

#include <QColor>

namespace parlo {

// A system colour is looked up in the application's palette.
QColor toQColor(TColor color);
// Always a plain colour.
TColor fromQColor(const QColor& color);

} // namespace parlo

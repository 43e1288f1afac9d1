// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

namespace parlo {

// The program's own 32x32, 16-colour picture (a speech bubble) for the
// notification area. The same drawing, scalable, is at kParloSvgPath.
QIcon ParloIcon();

inline constexpr char kParloIcoPath[] = ":/parlo/icons/parlo.ico";
inline constexpr char kParloSvgPath[] = ":/parlo/icons/parlo.svg";

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QList>

namespace parlo {

// The program's picture, a speech bubble with three dots, for the window,
// the notification area and the menu entry. Drawn at whatever size is asked
// for (the notification area's own, times the screen's scale), so it stays
// sharp on any panel; it lists the usual fixed sizes for hosts that pick one.
// kParloSvgPath holds the same drawing as a file; kParloIcoPath the first
// 32x32, 16-colour bitmap of it.
QIcon ParloIcon();
// The same with a red dot: messages wait to be read.
QIcon ParloUnreadIcon();

// The fixed sizes the icon lists, in pixels: those of the hicolor theme.
QList<int> ParloIconSizes();

inline constexpr char kParloIcoPath[] = ":/parlo/icons/parlo.ico";
inline constexpr char kParloSvgPath[] = ":/parlo/icons/parlo.svg";

} // namespace parlo

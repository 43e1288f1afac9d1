// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace parlo {

// A stored outer rectangle brought onto the screen it belongs to (the one
// holding its centre, else the nearest): no larger than the screen's free
// area, no smaller than `minimum`, and inside it.
QRect fitOnScreen(int x, int y, int width, int height, const QSize& minimum);

// The frame the window manager gives a top-level window; none while it has
// no native window.
QMargins frameOf(const QWidget* window);

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

class QEvent;
class QWidget;

namespace parlo {

// A stored outer rectangle brought onto the screen it belongs to (the one
// holding its centre, else the nearest): no larger than the screen's free
// area, no smaller than `minimum`, and inside it.
QRect fitOnScreen(int x, int y, int width, int height, const QSize& minimum);

// Moves a top-level window's frame to `topLeft`, then inside the free area
// of its screen where it would not fit there (a large scale, a place near
// the bottom edge). The window is never shrunk.
void moveOntoScreen(QWidget* window, QPoint topLeft);

// Whether the platform can report and set where a window is; Wayland cannot.
bool platformReportsPlacement();

// Keeps a top-level window's placement as its outer rectangle, frame
// included, though Qt knows the frame only while the window is shown: until
// then the size given is taken as the outer one.
//
// Where the platform cannot report a window's place, and the compositor
// imposes its size (tiling, full screen), the placement is the one last
// given: a session there never spoils the placement of the next one on X11.
class PlacementKeeper {
public:
    explicit PlacementKeeper(bool reportsPlacement = platformReportsPlacement())
        : reportsPlacement_(reportsPlacement) {}

    // The outer rectangle in the normal state; the one the window will have
    // when it has not been shown yet.
    QRect Outer(const QWidget* window) const;
    // Places the window with this outer rectangle, brought onto its screen.
    void Place(QWidget* window, int left, int top, int width, int height);
    // Call after the window's own handling of every event.
    void Track(QWidget* window, const QEvent* event);

private:
    // The window's frame as last seen while it was shown.
    QMargins frame_;
    // The size was given as the outer one while the frame was not known yet.
    bool sizePending_ = true;
    bool reportsPlacement_;
    QRect given_;
};

} // namespace parlo

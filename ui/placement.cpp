// SPDX-License-Identifier: GPL-3.0-or-later
#include "placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <limits>

namespace parlo {
namespace {

QScreen* screenOf(const QRect& outer) {
    const QPoint centre(outer.x() + outer.width() / 2, outer.y() + outer.height() / 2);
    if (QScreen* screen = QGuiApplication::screenAt(centre))
        return screen;
    QScreen* nearest = QGuiApplication::primaryScreen();
    qint64 best = std::numeric_limits<qint64>::max();
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const qint64 dx = std::clamp(centre.x(), area.left(), area.right()) - qint64{centre.x()};
        const qint64 dy = std::clamp(centre.y(), area.top(), area.bottom()) - qint64{centre.y()};
        if (dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            nearest = screen;
        }
    }
    return nearest;
}

// The frame the window manager gives a top-level window; none while it has
// no native window.
QMargins frameOf(const QWidget* window) {
    return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
}

} // namespace

QRect fitOnScreen(int x, int y, int w, int h, const QSize& minimum) {
    // Far beyond any screen first, so that no arithmetic below overflows.
    constexpr int kFar = 1 << 20;
    const QRect outer(std::clamp(x, -kFar, kFar), std::clamp(y, -kFar, kFar),
                      std::clamp(w, 0, kFar), std::clamp(h, 0, kFar));
    const QScreen* screen = screenOf(outer);
    if (!screen)
        return outer;
    const QRect area = screen->availableGeometry();
    const int width = std::max(std::min(outer.width(), area.width()), minimum.width());
    const int height = std::max(std::min(outer.height(), area.height()), minimum.height());
    const int left =
        std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - width));
    const int top =
        std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height));
    return {left, top, width, height};
}

void moveOntoScreen(QWidget* window, QPoint topLeft) {
    const QMargins frame = frameOf(window);
    const QSize outer = window->size().grownBy(frame);
    // A window's position is its frame's.
    window->move(
        fitOnScreen(topLeft.x(), topLeft.y(), outer.width(), outer.height(), outer).topLeft());
}

bool platformReportsPlacement() {
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

QRect PlacementKeeper::Outer(const QWidget* window) const {
    if (!reportsPlacement_)
        return given_;
    const bool full = window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    const QRect inner = full ? window->normalGeometry() : window->geometry();
    QRect outer = inner.marginsAdded(frame_);
    // Until the frame is known the size given is the outer one.
    if (sizePending_)
        outer.setSize(inner.size());
    return outer;
}

void PlacementKeeper::Place(QWidget* window, int left, int top, int width, int height) {
    const QRect placed = fitOnScreen(left, top, width, height, window->minimumSize());
    // Kept as given, unless it has no rectangle (an edge past the ints).
    const auto fits = [](qint64 start, qint64 length) {
        return length >= 0 && start + length <= std::numeric_limits<int>::max();
    };
    given_ = fits(left, width) && fits(top, height) ? QRect(left, top, width, height) : placed;
    // A window's position is its frame's (Qt keeps it so until the frame is
    // known); its size is the inner one.
    window->move(placed.topLeft());
    sizePending_ = frame_.isNull();
    window->resize(sizePending_ ? placed.size() : placed.size().shrunkBy(frame_));
}

void PlacementKeeper::Track(QWidget* window, const QEvent* event) {
    // The frame is known while the window is shown; a hidden window keeps
    // the one it had. Once a frame appears, the size given as the outer one
    // loses it.
    if (event->type() != QEvent::Show && event->type() != QEvent::Move &&
        event->type() != QEvent::Resize)
        return;
    const QMargins frame = frameOf(window);
    if (frame.isNull() || !window->isVisible())
        return;
    frame_ = frame;
    if (sizePending_) {
        sizePending_ = false;
        window->resize(window->size().shrunkBy(frame));
    }
}

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <memory>

namespace parlo {

// Brings a top-level window to the user: makes it the active window, or
// marks it as wanting attention where the desktop keeps the focus where it
// is.
//
// On X11 both go through the window manager as Qt asks it. On Wayland a
// window may take the focus only with an activation token (handed over by
// the launcher, the tray or a notification the user chose), and the
// compositor's urgency mark is asked for with an activation of the window's
// own, which the compositor turns into the mark (or the focus, where its
// settings say so). Without the activation protocol both only ask Qt.
class WindowAttention {
public:
    explicit WindowAttention(QWidget* window);
    ~WindowAttention();
    WindowAttention(const WindowAttention&) = delete;
    WindowAttention& operator=(const WindowAttention&) = delete;

    // Shows, raises and activates the window; `activationToken` may be empty.
    void Activate(const QString& activationToken);
    // Asks for the mark until the window is active; nothing while it is.
    void Demand();

private:
    struct Wayland;
    Wayland* WaylandActivation();

    QPointer<QWidget> window_;
    std::unique_ptr<Wayland> wayland_;
    bool waylandTried_ = false;
};

// X11: the window manager shows the window on another workspace than the
// current one. Some window managers mark such a window iconic, which Qt
// reports as minimised though the user minimised nothing.
bool onAnotherWorkspace(const QWidget* window);

// The window is shown and active: in Qt's view and, on X11, in the window
// manager's where it names its active window. KWin can leave Qt counting a
// window active that it did not activate (one on another desktop that asked
// for it), while another window keeps the focus.
bool shownActive(const QWidget* window);

} // namespace parlo

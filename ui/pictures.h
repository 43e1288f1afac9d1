// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

class QWidget;

namespace parlo {

// The pictures of the dialogs' buttons, each saying what its button does.
enum class Picture {
    None,
    IncomingFont, // a font with an arrow coming in (down)
    OutgoingFont, // a font with an arrow going out (up)
    Colour,
    Sound,
    Ok,
    Cancel,
};

// From the desktop's icon theme (or the fallback theme), by freedesktop names.
QIcon picture(Picture which);

// Under a dark palette a check box's empty box can be as dark as the window
// around it (Fusion fills it with the base colour, a shade darker): the check
// boxes in `root` get a fill lighter than the window, so each shows, ticked
// or not. Under a light palette nothing changes.
void showCheckBoxes(QWidget* root);

} // namespace parlo

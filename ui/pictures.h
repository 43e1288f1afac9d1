// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>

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

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace parlo {

// While a modal dialog is open, a click on the program's icon or its menu
// brings that dialog forward (out of minimised) and does nothing else: the
// window it would show is blocked, and the menu would open a second modal
// dialog. Returns whether there was such a dialog.
bool BringModalDialogForward();

} // namespace parlo

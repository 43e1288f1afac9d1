// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QWidget;
class QString;

namespace parlo {

// Lets assistive technology see the program's windows as a user does: a
// plain top-level QWidget is read as a "filler", and its explicitly hidden
// children (the address book's grid) would be listed as if they were there.
// Idempotent; call before the first window is made.
void installAccessibility();

// Names `control` for a screen reader; `caption`, when given, is the label
// that shows the name on screen, which then reads as labelling it.
void nameControl(QWidget* control, const QString& name, QWidget* caption = nullptr);

} // namespace parlo

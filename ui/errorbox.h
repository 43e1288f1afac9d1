// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <functional>

class QWidget;

namespace parlo {

// Shows an error in the standard error box; one with a time limit closes by
// itself after that many milliseconds.
void ShowError(const QByteArray& message, int closeAfterMs = 0);
// Shows a warning over `parent` without waiting for it to be closed.
void ShowNotice(QWidget* parent, const QByteArray& message);
// Runs a handler from the event loop: a failure goes to the error box.
void Guarded(const std::function<void()>& handler);

} // namespace parlo

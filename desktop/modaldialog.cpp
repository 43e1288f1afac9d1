// SPDX-License-Identifier: GPL-3.0-or-later
#include "modaldialog.h"

#include <QApplication>
#include <QWidget>

namespace parlo {

// Takes the active modal widget, if there is one, and clears only its minimised bit, so a
// maximised dialog comes forward still maximised.
bool BringModalDialogForward() {
    QWidget* const dialog = QApplication::activeModalWidget();
    if (!dialog)
        return false;
    dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return true;
}

} // namespace parlo

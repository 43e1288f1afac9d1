// SPDX-License-Identifier: GPL-3.0-or-later
#include "messagewindow.h"

#include <QMetaObject>

namespace parlo {

MessageWindow::MessageWindow(Procedure procedure, QObject* parent)
    : QObject(parent), procedure_(std::move(procedure)) {}

qintptr MessageWindow::Send(const WindowMessage& message) const {
    return procedure_(message.Msg, message.WParam, message.LParam);
}

void MessageWindow::Post(std::vector<WindowMessage> messages) {
    // The window is the context: a delivery pending for a destroyed window
    // never runs.
    QMetaObject::invokeMethod(
        this,
        [this, messages = std::move(messages)] {
            for (const WindowMessage& message : messages)
                Send(message);
        },
        Qt::QueuedConnection);
}

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <functional>
#include <vector>

namespace parlo {

// One window message: what a window procedure is given.
struct WindowMessage {
    quint32 Msg = 0;
    quintptr WParam = 0;
    qintptr LParam = 0;

    bool operator==(const WindowMessage&) const = default;
};

// A hidden window that only receives messages: the target the notification
// area reports mouse actions to. Its procedure answers each message.
class MessageWindow final : public QObject {
public:
    using Procedure = std::function<qintptr(quint32 Msg, quintptr WParam, qintptr LParam)>;

    explicit MessageWindow(Procedure procedure, QObject* parent = nullptr);

    // Runs the procedure now and returns its answer.
    qintptr Send(const WindowMessage& message) const;
    // Runs the procedure later from the event loop, for each message in
    // order, as one delivery. Dropped when the window is gone by then.
    void Post(std::vector<WindowMessage> messages);

private:
    Procedure procedure_;
};

// The answer to a message that a window procedure does not handle.
constexpr qintptr DefWindowProc(quint32 /*Msg*/, quintptr /*WParam*/, qintptr /*LParam*/) {
    return 0;
}

} // namespace parlo

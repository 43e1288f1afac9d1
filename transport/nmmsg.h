// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "powersock.h"

// Sends one message per call: connect, sender frame, text frame, read the
// 16-byte acknowledgement, disconnect. One send at a time.
class TNMMsg : public TPowersock {
    Q_OBJECT
public:
    explicit TNMMsg(QObject* Owner);
    ~TNMMsg() override;

    const QByteArray& FromName() const { return fromName_; }
    void SetFromName(const QByteArray& name) { fromName_ = name; }

    // Blocks until the exchange is over (the event loop keeps running) and
    // returns the 16 bytes the peer answered, whatever they are. A sender or
    // text over 9999 bytes or with a 00 byte fails before connecting.
    QByteArray PostMsg(const QByteArray& text);
    void AbortConnection() override;
    bool Busy() const { return busy_; }

    TNotifyEvent OnMessageSent;

    // How long the wait for the whole acknowledgement may take, however the
    // peer dribbles it.
    static constexpr int kAcknowledgementLimit = 30000;

private:
    QByteArray fromName_;
    bool busy_ = false;
};

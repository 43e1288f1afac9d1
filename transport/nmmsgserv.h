// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "generalserver.h"

// Sender is the connection object that received the message.
using TMSGEvent =
    std::function<void(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg)>;

// Receives messages: reads the two frames of each connection, acknowledges
// them, then raises OnMSG on the GUI thread.
class TNMMSGServ : public TNMGeneralServer {
    Q_OBJECT
public:
    explicit TNMMSGServ(QObject* Owner);
    ~TNMMSGServ() override;

    void Serve() override;

    TMSGEvent OnMSG;

    // A connection whose two frames are not complete this long after its
    // accept, or that stays open this long after its delivery, is ended as if
    // the peer had closed it. Well above what a real peer needs (milliseconds).
    static constexpr int kMessageLimit = 60000;
    static constexpr int kAfterDeliveryLimit = 60000;

protected:
    std::shared_ptr<TNMGeneralServer> CreateConnectionObject() override;
};

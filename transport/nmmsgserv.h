// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "generalserver.h"

// Sender is the connection object that received the message.
using TMSGEvent =
    std::function<void(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg)>;

// What a receiver keeps with one message from its arrival to its delivery.
class TMessageReceipt {
public:
    virtual ~TMessageReceipt() = default;
    // The acknowledgement has left: the sender counts the message as arrived.
    virtual void Acknowledged() noexcept {}
};

class TNMMSGServ;
// On the connection's worker, once a message is read whole and before it is
// acknowledged. An exception leaves it unacknowledged: the connection is
// closed and the sender sees a failed send. What it returns stays with the
// connection (Receipt()) until the connection object goes.
using TReceivedEvent = std::function<std::shared_ptr<TMessageReceipt>(
    TNMMSGServ* Sender, const QByteArray& sFrom, const QByteArray& sMsg)>;

// Receives messages: reads the two frames of each connection, acknowledges
// them, then raises OnMSG on the GUI thread.
class TNMMSGServ : public TNMGeneralServer {
    Q_OBJECT
public:
    explicit TNMMSGServ(QObject* Owner);
    ~TNMMSGServ() override;

    void Serve() override;

    TMSGEvent OnMSG;
    // Set before listening; read by the workers.
    TReceivedEvent OnReceived;

    // On a connection object: what OnReceived returned for its message.
    TMessageReceipt* Receipt() const { return receipt_.get(); }

    // A connection whose two frames are not complete this long after its
    // accept, or that stays open this long after its acknowledgement, is
    // ended as if the peer had closed it. Well above what a real peer needs
    // (milliseconds).
    static constexpr int kMessageLimit = 60000;
    static constexpr int kAfterAcknowledgementLimit = 60000;

protected:
    std::shared_ptr<TNMGeneralServer> CreateConnectionObject() override;

private:
    std::shared_ptr<TMessageReceipt> receipt_;
};

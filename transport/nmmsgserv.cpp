// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmmsgserv.h"

#include "protocol.h"

TNMMSGServ::TNMMSGServ(QObject* Owner) : TNMGeneralServer(Owner) {
    SetPort(parlo::protocol::kPort);
    SetMessageLimit(kMessageLimit);
    SetAfterAcknowledgementLimit(kAfterAcknowledgementLimit);
}

TNMMSGServ::~TNMMSGServ() {
    // Workers must be gone before the handler they deliver to.
    BeginDestruction();
    StopServing();
}

std::shared_ptr<TNMGeneralServer> TNMMSGServ::CreateConnectionObject() {
    return std::make_shared<TNMMSGServ>(this);
}

void TNMMSGServ::Serve() {
    auto message = parlo::protocol::readMessage([this](quint16 n) { return Read(n); });
    if (!message)
        return; // an invalid length field: closed without acknowledgement

    auto* listener = static_cast<TNMMSGServ*>(ListeningComponent());
    if (listener->OnReceived) {
        try {
            receipt_ = listener->OnReceived(this, message->sender, message->text);
        } catch (const std::exception&) {
            return; // closed without acknowledgement
        }
    }
    const bool acknowledged = AcknowledgeAndDeliver(
        QByteArray(parlo::protocol::kAcknowledgement, parlo::protocol::kAcknowledgementSize),
        [this, listener, message = std::move(*message)] {
            // A copy: the handler may destroy the listening component.
            if (const TMSGEvent handler = listener->OnMSG)
                handler(this, message.sender, message.text);
        },
        [this] {
            if (receipt_)
                receipt_->Acknowledged();
        });
    // The peer closes once it has the acknowledgement, while the delivery
    // waits for the GUI thread or runs.
    if (acknowledged)
        KeepOpenUntilPeerCloses();
}

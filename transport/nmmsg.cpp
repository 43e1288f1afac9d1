// SPDX-License-Identifier: GPL-3.0-or-later
#include "nmmsg.h"

#include "protocol.h"

namespace {

void checkPayload(const QByteArray& payload, const char* what) {
    if (payload.size() > parlo::protocol::kMaxPayload)
        throw ESockError(QByteArray(what) + " longer than 9999 bytes", SockFailure::InvalidPayload);
    // The length field would count bytes that Write never sends, and the
    // peer would read the text as part of the sender.
    if (payload.contains('\0'))
        throw ESockError(QByteArray(what) + " contains a 00 byte", SockFailure::InvalidPayload);
}

} // namespace

TNMMsg::TNMMsg(QObject* Owner) : TPowersock(Owner) {
    SetPort(parlo::protocol::kPort);
    SetReadLimit(kAcknowledgementLimit);
}

TNMMsg::~TNMMsg() {
    BeginDestruction();
    AbortConnection();
    Cancel();
}

void TNMMsg::AbortConnection() {
    if (Connected()) {
        Cancel();
        Disconnect();
    }
}

QByteArray TNMMsg::PostMsg(const QByteArray& text) {
    if (busy_)
        throw ESockError("Already connected", SockFailure::AlreadyConnected);
    // The length field holds four digits: refuse rather than cut or overflow.
    checkPayload(FromName(), "Sender");
    checkPayload(text, "Text");

    const auto guard = Guard();
    busy_ = true;
    struct BusyReset {
        TNMMsg* client;
        const std::shared_ptr<const WaitGuard>& guard;
        ~BusyReset() {
            if (guard->alive)
                client->busy_ = false;
        }
    } busyReset{this, guard};

    Connect();
    try {
        Write(parlo::protocol::frame(FromName()));
        Write(parlo::protocol::frame(text));
        if (OnMessageSent)
            OnMessageSent(this);
        QByteArray acknowledgement = Read(parlo::protocol::kAcknowledgementSize);
        Disconnect();
        return acknowledgement;
    } catch (...) {
        if (guard->alive)
            Disconnect();
        throw;
    }
}

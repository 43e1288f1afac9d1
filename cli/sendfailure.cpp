// SPDX-License-Identifier: GPL-3.0-or-later
#include "sendfailure.h"

#include "transport/nmmsg.h"

#include <cstring>

namespace parlo::cli {

// Chooses the wording by precedence: a nonzero system error gives its own text with the first
// letter lowered, such as "connection refused"; otherwise the kind of transport failure selects a
// fixed phrase, and the rest falls back to the exception's message.
QString failureText(const Exception& e, int errorCode) {
    if (errorCode != 0) {
        QString reason = QString::fromLocal8Bit(std::strerror(errorCode));
        return reason.left(1).toLower() + reason.mid(1);
    }
    const auto* failure = dynamic_cast<const ETransportError*>(&e);
    // An exception of another type has no kind and counts as Other.
    switch (failure ? failure->Kind() : SockFailure::Other) {
    case SockFailure::NoAddress:
    case SockFailure::HostNotFound:
        return "host not found";
    case SockFailure::LookupTimedOut:
        return "host lookup timed out";
    case SockFailure::ConnectTimedOut:
        return "connection timed out";
    case SockFailure::ConnectFailed:
        return "connection failed";
    case SockFailure::ReadTimedOut:
        return QString("no acknowledgement within %1 s").arg(TNMMsg::kAcknowledgementLimit / 1000);
    case SockFailure::ClosedByPeer:
        return "connection closed before the acknowledgement";
    // Listed without a default, so compilers that check enum switches can point out a new kind.
    case SockFailure::SystemError:
    case SockFailure::Cancelled:
    case SockFailure::AlreadyConnected:
    case SockFailure::InvalidPayload:
    case SockFailure::Other:
        break;
    }
    return QString::fromLocal8Bit(e.Message());
}

} // namespace parlo::cli

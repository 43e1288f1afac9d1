// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// Whether a message may go to `host`, the To: text or an address the book
// gave for it. The system's address parser takes "10.0.0.7 (Bob)" as
// 10.0.0.7 and "0" as this computer, and the broadcast address reaches no
// one: an address must be the whole text, and neither the zero network nor
// the broadcast address is a recipient. Names go to the resolver as they are.
bool IsSendableRecipient(const QByteArray& host);

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// The sender string that travels with every message:
// "[" + IP address + "{" + computer name + "}" + "] " + sender name.
QByteArray decorateSender(const QByteArray& ip, const QByteArray& computerName,
                          const QByteArray& senderName);

// What a receiving copy takes out of a sender string. Nothing is validated:
// the pieces are cut by position, as every copy on the network cuts them.
struct ParsedSender {
    bool decorated = false; // the sender contains "]"
    QByteArray ip;
    QByteArray computer;
    QByteArray name;
};

ParsedSender parseSender(const QByteArray& sFrom);

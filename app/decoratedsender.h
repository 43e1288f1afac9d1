#pragma once

#include <QByteArray>

// The sender string that travels with every message:
// "[" + IP address + "{" + computer name + "}" + "] " + sender name.
QByteArray decorateSender(const QByteArray& ip, const QByteArray& computerName,
                          const QByteArray& senderName);

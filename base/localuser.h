// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <vector>

namespace parlo {

// This computer's host name, or empty text when the system gives none.
QByteArray hostName();

// An IPv4 address of one of this computer's interfaces.
struct InterfaceAddress {
    quint32 address; // network byte order
    bool up;
    bool loopback;
};

// Every IPv4 address of this computer's interfaces, in the system's order.
std::vector<InterfaceAddress> interfaceAddresses();

// The name the user logged in with.
QString loginName();

} // namespace parlo

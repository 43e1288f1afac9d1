// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

namespace parlo {

// This computer's host name, or empty text when the system gives none.
QByteArray hostName();

// The name the user logged in with.
QString loginName();

} // namespace parlo

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// Socket failures are reported the way peers and logs on the office network
// know them: under their Windows Sockets numbers and descriptions.
namespace parlo {

// The Windows Sockets number for a Linux errno, or 0 when there is none.
int winsockErrorNumber(int posixErrno);

// "NUMBER: description", or "Unknown Error No. N" when no description is known.
QByteArray winsockErrorText(int posixErrno);

} // namespace parlo

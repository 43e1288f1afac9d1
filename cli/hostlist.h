// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

namespace parlo::cli {

// A computer to send to: as the list names it, and the name or address that
// goes to the resolver.
struct Recipient {
    QString label;
    QByteArray host;
    bool operator==(const Recipient&) const = default;
};

// Hosts read from a list, or why they could not be.
struct HostList {
    std::vector<Recipient> hosts;
    QString error;
};

// The most hosts one run takes; a list longer than an office is a mistake.
inline constexpr int kMaxHosts = 100000;

// The hosts of a --hosts list: one a line, in local 8-bit text; blank lines
// and everything from a '#' on are skipped. A line with two words is an
// error, since one of them would silently get nothing. `source` names the
// list in errors.
HostList parseHostList(const QByteArray& text, const QString& source);

// The computers of the address book in the text of the program's settings
// file (see base/registry.h), each named as the program names it and sent to
// the address it would use: the IP of the last row with that name, or the
// name itself when no row gives one. Rows without a name go to their IP.
HostList addressBookHosts(const QByteArray& settingsText);

// The same from the user's settings file, which is only read: the program
// may be running and rewriting it, and it replaces the file as a whole, so a
// reader sees one version or the other. A damaged file is reported and left
// where it is.
HostList readAddressBook();

} // namespace parlo::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#include "localuser.h"

#include <pwd.h>
#include <unistd.h>

namespace parlo {

QByteArray hostName() {
    // The zeroed array and the size less one keep the last byte zero, so a name that fills the
    // buffer still ends.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return QByteArray(name);
}

QString loginName() {
    if (const passwd* entry = getpwuid(geteuid()))
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

} // namespace parlo

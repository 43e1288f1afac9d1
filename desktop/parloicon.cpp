// SPDX-License-Identifier: GPL-3.0-or-later
#include "parloicon.h"

namespace parlo {

QIcon ParloIcon() {
    return QIcon(QString::fromLatin1(kParloIcoPath));
}

} // namespace parlo

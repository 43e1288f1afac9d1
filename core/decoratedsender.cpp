// SPDX-License-Identifier: GPL-3.0-or-later
#include "decoratedsender.h"

QByteArray decorateSender(const QByteArray& ip, const QByteArray& computerName,
                          const QByteArray& senderName) {
    return '[' + ip + '{' + computerName + "}] " + senderName;
}

ParsedSender parseSender(const QByteArray& sFrom) {
    ParsedSender parsed;
    const qsizetype bracket = sFrom.indexOf(']');
    if (bracket < 0)
        return parsed;
    parsed.decorated = true;
    // The first character and the one after "]" are skipped whatever they are.
    const QByteArray address = bracket > 1 ? sFrom.mid(1, bracket - 1) : QByteArray();
    parsed.name = sFrom.mid(bracket + 2);
    const qsizetype brace = address.indexOf('{');
    if (brace < 0) {
        parsed.ip = address;
        return parsed;
    }
    parsed.ip = address.left(brace);
    // The last character (the closing brace) is dropped whatever it is.
    const qsizetype computerLength = address.size() - brace - 2;
    if (computerLength > 0)
        parsed.computer = address.mid(brace + 1, computerLength);
    return parsed;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "terminaltext.h"

#include "base/codepage.h"

#include <cstdlib>

namespace parlo::cli {

// Prepares text for terminals and messages with independent functions that keep no state. Escaping
// works on single Windows-1251 bytes and decodes last, which leaves the ASCII escapes unchanged.
QString escapeForTerminal(const QByteArray& text) {
    QByteArray safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\\':
            // Doubled so that a backslash followed by n in the text differs from an escaped line
            // feed.
            safe += "\\\\";
            break;
        case '\n':
            safe += "\\n";
            break;
        case '\r':
            safe += "\\r";
            break;
        case '\t':
            safe += "\\t";
            break;
        default:
            // 0x98 decodes to U+0098, a C1 control character.
            if (byte < 0x20 || byte == 0x7F || byte == 0x98)
                safe += "\\x" + QByteArray::number(byte, 16).rightJustified(2, '0');
            else
                safe += c;
        }
    }
    return fromCp1251(safe);
}

QByteArray escapeC1InJson(const QByteArray& json) {
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype i = 0; i < json.size(); ++i) {
        const auto lead = static_cast<unsigned char>(json[i]);
        // Zero after the last byte matches no range, so a final C2 is copied as it is.
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8; C2 never starts anything else.
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out += "\\u00" + QByteArray::number(next, 16);
            ++i;
        } else {
            out += json[i];
        }
    }
    return out;
}

QString isoTimeWithOffset(const QDateTime& time) {
    // The sign is written separately: -12600 seconds are 210 minutes, giving -03:30.
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + (offset < 0 ? '-' : '+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

// "a\r\n" gives "a" and "a\n\n" gives "a\n"; a lone final "\r" stays.
QByteArray stripOneTrailingNewline(QByteArray text) {
    if (text.endsWith('\n')) {
        text.chop(1);
        if (text.endsWith('\r'))
            text.chop(1);
    }
    return text;
}

} // namespace parlo::cli

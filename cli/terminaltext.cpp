#include "terminaltext.h"

#include "platform/codepage.h"

namespace parlo::cli {

QString escapeForTerminal(const QByteArray& text) {
    QByteArray safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '\\':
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

QByteArray stripOneTrailingNewline(QByteArray text) {
    if (text.endsWith('\n')) {
        text.chop(1);
        if (text.endsWith('\r'))
            text.chop(1);
    }
    return text;
}

} // namespace parlo::cli

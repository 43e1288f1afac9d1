#pragma once

#include <QByteArray>
#include <QString>

namespace parlo::cli {

// Windows-1251 text made safe for a terminal: control bytes (below 0x20,
// 0x7F and 0x98, which decodes to a C1 control) and the backslash are shown escaped, so no peer can
// drive the terminal, and the line stays one line.
QString escapeForTerminal(const QByteArray& text);

// Standard input (or an argument) as the message text: UTF-8 in, one trailing
// newline dropped.
QByteArray stripOneTrailingNewline(QByteArray text);

} // namespace parlo::cli

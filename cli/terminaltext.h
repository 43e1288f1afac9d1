// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace parlo::cli {

// Windows-1251 text made safe for a terminal: control bytes (below 0x20,
// 0x7F and 0x98, which decodes to a C1 control) and the backslash are shown escaped, so no peer can
// drive the terminal, and the line stays one line.
QString escapeForTerminal(const QByteArray& text);

// A compact JSON text with its C1 controls (U+0080 to U+009F, which JSON
// writers leave raw and terminals obey) written as \u0080 to \u009f.
QByteArray escapeC1InJson(const QByteArray& json);

// ISO 8601 to the millisecond with the UTC offset, e.g.
// 2026-12-16T09:30:00.250+03:00.
QString isoTimeWithOffset(const QDateTime& time);

// Standard input (or an argument) as the message text: UTF-8 in, one trailing
// newline dropped.
QByteArray stripOneTrailingNewline(QByteArray text);

} // namespace parlo::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The program keeps all text as Windows-1251 bytes. These convert at the
// edges only: widgets, the clipboard, terminals and command lines.
namespace parlo {

// Unicode for every byte; 0x98 (unassigned) maps to U+0098.
QString fromCp1251(const QByteArray& bytes);

// Characters Windows-1251 cannot hold become '?'.
QByteArray toCp1251(const QString& text);

} // namespace parlo

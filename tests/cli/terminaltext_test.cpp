// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/terminaltext.h"

#include <gtest/gtest.h>

using parlo::cli::escapeC1InJson;
using parlo::cli::escapeForTerminal;
using parlo::cli::isoTimeWithOffset;
using parlo::cli::stripOneTrailingNewline;

TEST(TerminalText, ControlBytesCannotReachTheTerminal) {
    struct Case {
        QByteArray in;
        QString out;
    };
    // Bytes are read as CP1251, where 0x98 has no character and is escaped like a control. The
    // backslash is doubled so that a typed \n cannot be confused with an escaped line end.
    const Case cases[] = {
        {"plain text", "plain text"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", QString::fromUtf8("Привет")},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"bell\x07", "bell\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1\x98", "c1\\x98"},
        {"back\\slash", "back\\\\slash"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeForTerminal(c.in), c.out) << c.in.toHex().constData();
}

// CR LF counts as one line end, and of two line ends the first stays.
TEST(TerminalText, OneTrailingNewlineIsDropped) {
    EXPECT_EQ(stripOneTrailingNewline("hi\n"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("hi\r\n"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("hi\n\n"), "hi\n");
    EXPECT_EQ(stripOneTrailingNewline("hi"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("\n"), "");
    EXPECT_EQ(stripOneTrailingNewline("a\nb"), "a\nb");
}

TEST(TerminalText, JsonKeepsNoRawC1Control) {
    struct Case {
        QByteArray in, out;
    };
    // The literal is split after \x80 because the b that follows would be read as another hex
    // digit. A C2 at the very end has no second byte and must pass through unchanged.
    const Case cases[] = {
        {"{\"text\":\"a\xC2\x80"
         "b\xC2\x9B[2J\"}",
         "{\"text\":\"a\\u0080b\\u009b[2J\"}"},
        // Other two-byte characters, Cyrillic and U+00A0 among them, stay.
        {"\xD0\x9F\xC2\xA0\xC2\x7F", "\xD0\x9F\xC2\xA0\xC2\x7F"},
        {"end\xC2", "end\xC2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeC1InJson(c.in), c.out) << c.in.toHex().constData();
}

TEST(TerminalText, TimeCarriesItsUtcOffset) {
    const QDate day(2026, 12, 16);
    const QTime at(9, 30, 0, 250);
    EXPECT_EQ(isoTimeWithOffset(QDateTime(day, at, Qt::OffsetFromUTC, 3 * 3600)),
              "2026-12-16T09:30:00.250+03:00");
    // Minus 19800 seconds must give -05:30, with the sign applied to hours and minutes together.
    // UTC is written as +00:00, not Z.
    EXPECT_EQ(isoTimeWithOffset(QDateTime(day, at, Qt::OffsetFromUTC, -(5 * 3600 + 1800))),
              "2026-12-16T09:30:00.250-05:30");
    EXPECT_EQ(isoTimeWithOffset(QDateTime(day, at, Qt::UTC)), "2026-12-16T09:30:00.250+00:00");
}

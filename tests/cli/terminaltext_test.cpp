#include "cli/terminaltext.h"

#include <gtest/gtest.h>

using parlo::cli::escapeForTerminal;
using parlo::cli::stripOneTrailingNewline;

TEST(TerminalText, ControlBytesCannotReachTheTerminal) {
    struct Case {
        QByteArray in;
        QString out;
    };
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

TEST(TerminalText, OneTrailingNewlineIsDropped) {
    EXPECT_EQ(stripOneTrailingNewline("hi\n"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("hi\r\n"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("hi\n\n"), "hi\n");
    EXPECT_EQ(stripOneTrailingNewline("hi"), "hi");
    EXPECT_EQ(stripOneTrailingNewline("\n"), "");
    EXPECT_EQ(stripOneTrailingNewline("a\nb"), "a\nb");
}

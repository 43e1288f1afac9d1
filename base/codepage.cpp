// SPDX-License-Identifier: GPL-3.0-or-later
#include "codepage.h"

#include <array>
#include <unordered_map>

namespace parlo {
namespace {

// Upper half of Windows-1251 (0x80..0xFF). 0xC0..0xFF are U+0410..U+044F.
constexpr std::array<char16_t, 64> kHigh = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 90
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, // B8
};

// Bytes below 0x80 are ASCII and keep their value, and 0xC0 to 0xFF run in one block, so the table
// covers just the 64 between: 0xA8 reads kHigh[40], U+0401, while 0xC1 gives 0x0410 + 1, U+0411.
char16_t toUnicode(unsigned char byte) {
    if (byte < 0x80)
        return byte;
    if (byte >= 0xC0)
        return char16_t(0x0410 + (byte - 0xC0));
    return kHigh[byte - 0x80];
}

const std::unordered_map<char16_t, char>& reverseTable() {
    static const auto table = [] {
        std::unordered_map<char16_t, char> map;
        // Filled through toUnicode so that the two directions cannot disagree. The 128 upper bytes
        // map to different characters, so emplace drops none of them. Bytes below 0x80 are left
        // out, and toCp1251 has to handle them before it looks here.
        for (int byte = 0x80; byte <= 0xFF; ++byte)
            map.emplace(toUnicode(static_cast<unsigned char>(byte)), static_cast<char>(byte));
        return map;
    }();
    return table;
}

} // namespace

QString fromCp1251(const QByteArray& bytes) {
    // One byte gives exactly one UTF-16 unit, so the loop fills the whole uninitialized text.
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char byte : bytes)
        *out++ = QChar(toUnicode(static_cast<unsigned char>(byte)));
    return text;
}

QByteArray toCp1251(const QString& text) {
    const auto& reverse = reverseTable();
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            bytes.append(static_cast<char>(unit));
            continue;
        }
        // A surrogate pair is one character outside the code page: one '?'.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text.at(i + 1).unicode()))
            ++i;
        // After a pair, unit still holds the high surrogate. The table has no surrogates, so a
        // pair or a lone half ends as '?'.
        const auto found = reverse.find(unit);
        bytes.append(found != reverse.end() ? found->second : '?');
    }
    return bytes;
}

} // namespace parlo

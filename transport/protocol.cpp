// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol.h"

#include <cstdio>

namespace parlo::protocol {

// Builds and takes apart the length-prefixed frames of a message. frame puts the length before one
// payload; readMessage reverses this twice, sender first, passing each length field through
// parseLengthField before it reads the payload. Nothing is kept between calls, so the position in
// the stream lives in the caller's read function.
QByteArray frame(QByteArrayView payload) {
    // A fifth digit would be cut off below: 10000 bytes would be announced as 1000.
    Q_ASSERT(payload.size() <= kMaxPayload);
    char length[kLengthFieldSize + 1];
    std::snprintf(length, sizeof length, "%.4d", static_cast<int>(payload.size()));
    QByteArray bytes;
    bytes.reserve(kLengthFieldSize + payload.size());
    bytes.append(length, kLengthFieldSize).append(payload);
    return bytes;
}

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<int32_t> parseLengthField(QByteArrayView field) {
    qsizetype i = 0;
    const qsizetype end = field.size();
    while (i < end && field[i] == ' ')
        ++i;

    int base = 10;
    bool negative = false;
    if (i < end && field[i] == '$') {
        base = 16;
        ++i;
    } else if (i < end && (field[i] == 'x' || field[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < end && field[i] == '0' && (field[i + 1] == 'x' || field[i + 1] == 'X')) {
        base = 16;
        i += 2;
    } else if (i < end && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }

    if (i == end)
        return std::nullopt; // no digits at all
    int64_t value = 0;
    for (; i < end; ++i) {
        const int digit = hexDigit(field[i]);
        // hexDigit accepts letters whatever the base, so the base check turns them away in
        // decimal: "12A4" fails at A (10), while "x1A4" gives 420.
        if (digit < 0 || digit >= base)
            return std::nullopt;
        value = value * base + digit;
        // One above INT32_MAX may pass here, because -2147483648 is valid; the check after the
        // sign rejects it when positive. Stopping at once also keeps value from overflowing on a
        // long field.
        if (value > int64_t{INT32_MAX} + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<Message> readMessage(const std::function<QByteArray(quint16)>& read) {
    Message message;
    for (QByteArray* payload : {&message.sender, &message.text}) {
        const auto length = parseLengthField(read(kLengthFieldSize));
        if (!length)
            return std::nullopt;
        // Four bytes hold at most 9999 decimal or 0xFFF: always fits a read.
        if (*length > 0)
            *payload = read(static_cast<quint16>(*length));
    }
    return message;
}

} // namespace parlo::protocol

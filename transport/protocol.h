// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <cstdint>
#include <functional>
#include <optional>

// The bytes of one message on the wire: a sender frame and a text frame, each
// a four-digit decimal byte length and the payload, answered by a 16-byte
// acknowledgement. Nothing else ever travels on a connection.
namespace parlo::protocol {

inline constexpr quint16 kPort = 6711;
inline constexpr int kMaxPayload = 9999;
inline constexpr int kLengthFieldSize = 4;
inline constexpr int kAcknowledgementSize = 16;
inline constexpr char kAcknowledgement[kAcknowledgementSize + 1] = "OK              ";

// "%.4d" followed by the payload; the payload must be at most kMaxPayload bytes.
QByteArray frame(QByteArrayView payload);

// How a reader converts a length field: leading blanks, then an optionally
// signed decimal number (never octal) or a hexadecimal one introduced by $,
// x, X, 0x or 0X without a sign. Anything else, trailing blanks included,
// is invalid.
std::optional<int32_t> parseLengthField(QByteArrayView field);

struct Message {
    QByteArray sender;
    QByteArray text;
};

// Reads the two frames through `read`, which returns exactly the number of
// bytes asked for or throws. A non-positive length means an empty payload
// and nothing more is read for that frame. Returns nothing when a length
// field is invalid: the connection must then be closed unacknowledged.
std::optional<Message> readMessage(const std::function<QByteArray(quint16)>& read);

} // namespace parlo::protocol

// SPDX-License-Identifier: GPL-3.0-or-later
// Feeds arbitrary bytes to the server's frame reader, as a hostile peer
// could, and checks what it makes of them.

#include "transport/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct EndOfInput {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    qsizetype position = 0;
    const auto read = [&](quint16 n) {
        if (n == 0 || position + n > input.size())
            throw EndOfInput{};
        const QByteArray piece = input.mid(position, n);
        position += n;
        return piece;
    };

    std::optional<parlo::protocol::Message> message;
    try {
        message = parlo::protocol::readMessage(read);
    } catch (const EndOfInput&) {
        return 0; // the peer closed early: nothing to check
    }
    if (!message)
        return 0;

    // A message read consumes exactly its two frames, whatever the lengths say.
    const auto senderField = parlo::protocol::parseLengthField(input.mid(0, 4));
    if (!senderField || std::max(*senderField, 0) != message->sender.size())
        std::abort();
    if (position != 8 + message->sender.size() + message->text.size())
        std::abort();

    // What the writer makes of it reads back the same.
    const QByteArray wire =
        parlo::protocol::frame(message->sender) + parlo::protocol::frame(message->text);
    qsizetype again = 0;
    const auto reread = [&](quint16 n) {
        const QByteArray piece = wire.mid(again, n);
        again += n;
        return piece;
    };
    const auto roundTrip = parlo::protocol::readMessage(reread);
    if (!roundTrip || roundTrip->sender != message->sender || roundTrip->text != message->text ||
        again != wire.size())
        std::abort();
    return 0;
}

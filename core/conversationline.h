// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>

// One line of the conversation, as data.
struct TConversationLine {
    enum class Kind {
        Sent,     // what this user typed, in the outgoing font
        Failed,   // the notice that a send failed, in the outgoing font
        Received, // an arrival, in the incoming font
    };
    Kind kind = Kind::Sent;
    // Who said it as the history shows it: the From text, or the sender as
    // the arrival named it. Empty for a failure notice.
    QByteArray who;
    QByteArray text;

    // The line as the history shows it (Windows-1251), and its length.
    QByteArray Shown() const;
    qsizetype ShownSize() const;
    bool operator==(const TConversationLine&) const = default;
};

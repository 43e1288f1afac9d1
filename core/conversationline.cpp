// SPDX-License-Identifier: GPL-3.0-or-later
#include "conversationline.h"

// Builds the shown text of a line, or counts its length without building it.
QByteArray TConversationLine::Shown() const {
    return kind == Kind::Failed ? text : who + "::" + text;
}

qsizetype TConversationLine::ShownSize() const {
    return kind == Kind::Failed ? text.size() : who.size() + 2 + text.size();
}

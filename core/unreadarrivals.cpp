// SPDX-License-Identifier: GPL-3.0-or-later
#include "unreadarrivals.h"

#include "base/codepage.h"

#include <algorithm>

namespace {

// "1 новое сообщение", "3 новых сообщения", "5 новых сообщений".
QString newMessages(int count) {
    const int tens = count % 100;
    const int ones = count % 10;
    QString words;
    if (ones == 1 && tens != 11)
        words = QStringLiteral("новое сообщение");
    else if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14))
        words = QStringLiteral("новых сообщения");
    else
        words = QStringLiteral("новых сообщений");
    return QString::number(count) + u' ' + words;
}

} // namespace

void TUnreadArrivals::Add(const QByteArray& sender, const QByteArray& text) {
    ++count_;
    sender_ = sender;
    text_ = text;
}

QString TUnreadArrivals::Summary() const {
    const QString sender = parlo::fromCp1251(sender_);
    if (count_ <= 1)
        return sender;
    return sender + QStringLiteral(" (") + newMessages(count_) + u')';
}

QString TUnreadArrivals::Body() const {
    QString line = parlo::fromCp1251(text_);
    const auto end =
        std::find_if(line.cbegin(), line.cend(), [](QChar c) { return c == u'\r' || c == u'\n'; });
    line.truncate(end - line.cbegin());
    if (line.size() > kBodyLength)
        line = line.left(kBodyLength - 1) + u'…';
    return line;
}

QByteArray TUnreadArrivals::Hint(const QByteArray& plain) const {
    if (count_ == 0)
        return plain;
    return plain + ": " + parlo::toCp1251(newMessages(count_));
}

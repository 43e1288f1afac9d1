// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>

// The arrivals the user has not seen yet: counted from an arrival until the
// window has been shown and active after it. It says what the desktop is
// told about them: the notification's summary and body, and the icon's hint.
class TUnreadArrivals {
public:
    // Windows-1251 sender as the history shows it, and the message text.
    void Add(const QByteArray& sender, const QByteArray& text);
    void Seen() { count_ = 0; }
    int Count() const { return count_; }

    // The last arrival's sender; with several unread, their number too.
    QString Summary() const;
    // The last arrival's first line, cut to a notification's length.
    QString Body() const;
    // `plain` with the number of unread arrivals after it, in Windows-1251;
    // `plain` alone while there are none.
    QByteArray Hint(const QByteArray& plain) const;

    static constexpr int kBodyLength = 200;

private:
    int count_ = 0;
    QByteArray sender_;
    QByteArray text_;
};

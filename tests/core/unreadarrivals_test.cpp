// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/codepage.h"
#include "core/unreadarrivals.h"

#include <gtest/gtest.h>

namespace {

QByteArray cp(const char* utf8) {
    return parlo::toCp1251(QString::fromUtf8(utf8));
}

TEST(UnreadArrivals, CountsUntilSeenAndNamesTheLastSender) {
    TUnreadArrivals unread;
    EXPECT_EQ(unread.Hint("Parlo"), "Parlo") << "no count while nothing waits";
    unread.Add(cp("Иван"), cp("Привет"));
    EXPECT_EQ(unread.Count(), 1);
    EXPECT_EQ(unread.Summary(), QString::fromUtf8("Иван"));
    EXPECT_EQ(unread.Body(), QString::fromUtf8("Привет"));
    unread.Add("{PC7} Bob", "second");
    EXPECT_EQ(unread.Summary(), QString::fromUtf8("{PC7} Bob (2 новых сообщения)"));
    EXPECT_EQ(unread.Body(), "second");
    unread.Seen();
    EXPECT_EQ(unread.Count(), 0);
    EXPECT_EQ(unread.Hint("Parlo"), "Parlo");
}

TEST(UnreadArrivals, HintSaysHowManyInRussianAndFitsTheTip) {
    struct Case {
        int count;
        const char* hint;
    };
    const Case cases[] = {
        {1, "Parlo: 1 новое сообщение"},     {2, "Parlo: 2 новых сообщения"},
        {4, "Parlo: 4 новых сообщения"},     {5, "Parlo: 5 новых сообщений"},
        {11, "Parlo: 11 новых сообщений"},   {12, "Parlo: 12 новых сообщений"},
        {21, "Parlo: 21 новое сообщение"},   {22, "Parlo: 22 новых сообщения"},
        {111, "Parlo: 111 новых сообщений"}, {1004, "Parlo: 1004 новых сообщения"},
    };
    TUnreadArrivals unread;
    int added = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        while (added < c.count) {
            unread.Add("a", "b");
            ++added;
        }
        const QByteArray hint = unread.Hint("Parlo");
        EXPECT_EQ(hint, cp(c.hint));
        EXPECT_LT(hint.size(), 64) << "the notification area's tip holds 63 bytes";
    }
}

TEST(UnreadArrivals, BodyIsTheFirstLineCutToLength) {
    struct Case {
        QByteArray text;
        QString body;
    };
    const QByteArray longLine(TUnreadArrivals::kBodyLength + 50, 'x');
    const Case cases[] = {
        {"one\r\ntwo", "one"},
        {"one\ntwo", "one"},
        {"\nafter an empty first line", ""},
        {"<b>bold</b> & co", "<b>bold</b> & co"}, // text, kept as it came
        {longLine, QString(TUnreadArrivals::kBodyLength - 1, u'x') + u'…'},
        {QByteArray(TUnreadArrivals::kBodyLength, 'y'),
         QString(TUnreadArrivals::kBodyLength, u'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.left(40).toStdString());
        TUnreadArrivals unread;
        unread.Add("s", c.text);
        EXPECT_EQ(unread.Body(), c.body);
    }
}

} // namespace

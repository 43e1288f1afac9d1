// SPDX-License-Identifier: GPL-3.0-or-later
// The desktop notification against a notification server on a private
// session bus: what it is told, replacing, closing, the action with its
// activation token, and a bus without a server or with one that never answers.
#include "desktop/desktopnotifications.h"
#include "support/notificationserver.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using parlo::DesktopNotifications;

namespace {

// Runs DesktopNotifications as a client of a fake notification server on a private bus and checks
// both directions of the talk. A test calls serve() to put the server on the bus, make() to build
// the client object, then Show or Close; the fake records what arrives in shown and closed, and
// the tests emit its signals to play the user's part. Calls return before their effect is seen, so
// each test waits with the event loop running before it checks the records.
class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a bus the tests are skipped rather than failed.
        if (!bus.Up())
            GTEST_SKIP() << "dbus-daemon could not be started";
        client = bus.Connect(QStringLiteral("client"));
    }
    // ASSERT_TRUE needs a function returning void; on failure it leaves serve(), not the calling
    // test.
    void serve() { ASSERT_TRUE(serveNotifications(bus, fake)); }
    std::unique_ptr<DesktopNotifications> make() {
        QImage image(16, 16, QImage::Format_ARGB32);
        image.fill(Qt::darkCyan);
        return std::make_unique<DesktopNotifications>(QStringLiteral("invalid.parlo.parlo"),
                                                      QStringLiteral("parlo"), image, client);
    }
    // Handles events while it polls, so messages and replies get through; false means the time ran
    // out.
    bool waitFor(const std::function<bool()>& done, int ms = 3000) {
        return QTest::qWaitFor(done, ms);
    }

    // Declared first and so destroyed last, after the connection and the server that use it.
    PrivateBus bus;
    // QDBusConnection has no default constructor; SetUp assigns the working connection over this
    // one.
    QDBusConnection client{QString()};
    FakeServer fake;
};

TEST_F(Notifications, ShowsTheTextWithTheEntryAnActionAndReplacesItself) {
    serve();
    const auto notifications = make();
    notifications->Show(QStringLiteral("Bob"), QStringLiteral("<b>hi</b> & bye"));
    ASSERT_TRUE(waitFor([&] { return fake.shown.size() == 1; }));
    const Notification& first = fake.shown.front();
    EXPECT_EQ(first.app, "Parlo");
    // Zero means a new notification that replaces none.
    EXPECT_EQ(first.replaces, 0u);
    EXPECT_EQ(first.icon, "parlo");
    EXPECT_EQ(first.summary, "Bob");
    EXPECT_EQ(first.body, "<b>hi</b> & bye") << "a server without markup shows it as it is";
    // Actions come as pairs of key and label, so a single one takes two entries; at(0) below needs
    // them.
    ASSERT_GE(first.actions.size(), 2);
    EXPECT_EQ(first.actions.at(0), "default");
    EXPECT_EQ(first.hints.value("desktop-entry").toString(), "invalid.parlo.parlo");
    EXPECT_TRUE(first.hints.contains("image-data"));
    EXPECT_TRUE(notifications->Showing());

    // Two more at once: each replaces the first; one that comes while a
    // call is under way waits for it, and only the latest is sent then.
    notifications->Show(QStringLiteral("Ann"), QStringLiteral("one"));
    notifications->Show(QStringLiteral("Ann"), QStringLiteral("two"));
    ASSERT_TRUE(waitFor([&] { return fake.shown.back().body == "two"; }));
    // Time for a surplus call to arrive before the count.
    QTest::qWait(100);
    // Two if "one" was overtaken while waiting, three if it was sent as well.
    EXPECT_LE(fake.shown.size(), 3u) << "no more than asked";
    EXPECT_EQ(fake.shown.back().body, "two");
    // Starts at 1 because the first entry replaced nothing; 41 is the id the fake server gave it.
    for (size_t i = 1; i < fake.shown.size(); ++i)
        EXPECT_EQ(fake.shown[i].replaces, 41u) << i;

    notifications->Close();
    ASSERT_TRUE(waitFor([&] { return !fake.closed.empty(); }));
    EXPECT_EQ(fake.closed, std::vector<uint>{41});
    EXPECT_FALSE(notifications->Showing());
}

TEST_F(Notifications, OneShownIsClosedWhenItsOwnerGoes) {
    serve();
    auto notifications = make();
    notifications->Show(QStringLiteral("Bob"), QStringLiteral("hi"));
    ASSERT_TRUE(waitFor([&] { return !fake.shown.empty(); }));
    QTest::qWait(100); // the server's answer, with the notification's id
    notifications.reset();
    ASSERT_TRUE(waitFor([&] { return !fake.closed.empty(); }));
    EXPECT_EQ(fake.closed, std::vector<uint>{41});
}

TEST_F(Notifications, BodyIsEscapedWhereTheServerReadsMarkup) {
    // Set before serve(), so the client finds the capability whenever it asks.
    fake.capabilities << QStringLiteral("body-markup");
    serve();
    const auto notifications = make();
    notifications->Show(QStringLiteral("<i>Bob</i>"), QStringLiteral("<img src=x> & <b>"));
    ASSERT_TRUE(waitFor([&] { return fake.shown.size() == 1; }));
    EXPECT_EQ(fake.shown[0].body, "&lt;img src=x&gt; &amp; &lt;b&gt;");
    EXPECT_EQ(fake.shown[0].summary, "<i>Bob</i>") << "a summary is never markup";
}

TEST_F(Notifications, TheDefaultActionOfOursCarriesItsToken) {
    serve();
    const auto notifications = make();
    // Connected before anything is shown, so no activation is missed.
    QSignalSpy activated(notifications.get(), &DesktopNotifications::Activated);
    notifications->Show(QStringLiteral("Bob"), QStringLiteral("hi"));
    ASSERT_TRUE(waitFor([&] { return !fake.shown.empty(); }));
    ASSERT_TRUE(waitFor([&] { return notifications->Showing() && fake.shown.size() == 1; }));
    QTest::qWait(50); // the id is known

    struct Step {
        uint id;
        const char* action;
        const char* token; // sent just before, or nothing
        bool reported;
        const char* expectedToken;
    };
    // The order matters: the last step follows one with a token and expects an empty one, so a
    // token serves for a single activation.
    const Step steps[] = {
        {99, "default", "other-app", false, ""}, // another program's notification
        {41, "reply", nullptr, false, ""},       // an action that is not ours
        {41, "default", "token-1", true, "token-1"},
        {41, "default", nullptr, true, ""}, // a server without tokens
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.id);
        const qsizetype before = activated.count();
        if (step.token)
            emit fake.ActivationToken(step.id, QString::fromLatin1(step.token));
        emit fake.ActionInvoked(step.id, QString::fromLatin1(step.action));
        // A fixed wait, since the first two steps expect no signal to wait for.
        QTest::qWait(200);
        ASSERT_EQ(activated.count(), before + (step.reported ? 1 : 0));
        if (step.reported) {
            EXPECT_EQ(activated.last().at(0).toString(), step.expectedToken);
        }
    }

    emit fake.NotificationClosed(41, 2);
    ASSERT_TRUE(waitFor([&] { return !notifications->Showing(); }));
    emit fake.ActionInvoked(41, QStringLiteral("default"));
    QTest::qWait(200);
    // The two come from the third and fourth steps; the action after closing adds none.
    EXPECT_EQ(activated.count(), 2) << "a closed notification is no longer ours";
}

TEST_F(Notifications, NoServerOrASilentOneNeverHolds) {
    struct Case {
        const char* what;
        bool serves;
        bool answers;
    };
    // "no server" has to come first, because the loop never takes the server off the bus once
    // serve() has run.
    for (const Case c : {Case{"no server", false, false}, Case{"silent", true, false}}) {
        SCOPED_TRACE(c.what);
        fake.answers = c.answers;
        if (c.serves)
            serve();
        const auto notifications = make();
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < 20; ++i)
            notifications->Show(QStringLiteral("Bob"), QString::number(i));
        notifications->Close();
        EXPECT_LT(clock.elapsed(), 500) << "no call waits for the server";
        // Outlasts the call timeout, so a call left unanswered has ended before the state is
        // checked.
        QTest::qWait(DesktopNotifications::kCallTimeoutMs + 500);
        EXPECT_TRUE(fake.shown.empty());
        EXPECT_FALSE(notifications->Showing());
    }
}

} // namespace

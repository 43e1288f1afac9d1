// SPDX-License-Identifier: GPL-3.0-or-later
// One copy per session: the lock and the local socket in the runtime folder.

#include "app/singleinstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <future>
#include <gtest/gtest.h>

namespace {

struct SingleInstance : ::testing::Test {
    QTemporaryDir runtime;
    // Runs before each test body, so the instances made there find their lock and socket in this
    // test's own folder.
    void SetUp() override { qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8()); }
};

// Handles events in slices of up to 20 ms until the condition holds or 10 seconds have passed. The
// condition is asked once more at the end, so one met in the last slice still counts.
bool processUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

} // namespace

TEST_F(SingleInstance, LaterCopyHandsOverToTheFirst) {
    TSingleInstance first(QStringLiteral("test"));
    int activations = 0;
    first.OnActivate = [&] { ++activations; };
    ASSERT_TRUE(first.Claim());
    EXPECT_TRUE(first.SocketPath().startsWith(runtime.path()));
    EXPECT_TRUE(first.LockPath().startsWith(runtime.path()));

    // The later copy is another process in life; a thread here.
    auto later = std::async(std::launch::async, [] {
        TSingleInstance copy(QStringLiteral("test"));
        return copy.Claim();
    });
    // The first copy lives in this thread, so its events must be handled while the later one
    // claims; waiting in get() would stop them. Waiting zero seconds just asks whether the result
    // is there.
    ASSERT_TRUE(processUntil(
        [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(later.get()) << "the later copy must end";
    EXPECT_TRUE(processUntil([&] { return activations == 1; }));
}

TEST_F(SingleInstance, OtherNamesDoNotMeet) {
    TSingleInstance first(QStringLiteral("one"));
    ASSERT_TRUE(first.Claim());
    TSingleInstance other(QStringLiteral("two"));
    EXPECT_TRUE(other.Claim());
}

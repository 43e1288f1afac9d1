// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/deliveryqueue.h"

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Queue = parlo::transport::DeliveryQueue;

// A delivery of `job` whose acknowledgement completes at once.
Queue::Ticket queued(
    Queue& queue, std::function<void()> job, std::function<void()> wake = [] {}) {
    auto delivery = Queue::MakeDelivery(std::move(job), std::move(wake));
    EXPECT_EQ(queue.CompleteAndQueue(delivery, [] { return Queue::Attempt::Completed; }),
              Queue::Queueing::Queued);
    return delivery;
}

// The outcome as it stands, waiting for nothing: unfinished counts as cancelled.
Queue::Outcome settled(Queue& queue, const Queue::Ticket& delivery) {
    return queue.Await(delivery, [](const std::function<bool()>& finished) { return finished(); });
}

Queue::Outcome cancelled(Queue& queue, const Queue::Ticket& delivery) {
    return queue.Await(delivery, [](const std::function<bool()>&) { return false; });
}

bool readable(int fd, int timeoutMs = 0) {
    pollfd wake{fd, POLLIN, 0};
    return ::poll(&wake, 1, timeoutMs) == 1;
}

void runAll(Queue& queue) {
    queue.Run(std::nullopt, [](int) {
        ADD_FAILURE() << "no contact was counted";
        return true;
    });
}

} // namespace

TEST(DeliveryQueue, RunsDeliveriesInTheOrderTheirAcknowledgementsCompleted) {
    Queue queue;
    constexpr int kWorkers = 8;
    constexpr int kEach = 40;
    // Written by the attempts, which run under the queue's lock.
    std::vector<int> completed;
    // GUI thread only.
    std::vector<int> ran;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            std::counting_semaphore<> woken(0);
            // A worker never woken for its finished delivery would wait
            // forever: it gives up after a while, as if cancelled.
            const auto wait = [&woken](const std::function<bool()>& finished) {
                while (!finished())
                    if (!woken.try_acquire_for(std::chrono::seconds(10)))
                        return false;
                return true;
            };
            for (int i = 0; i < kEach; ++i) {
                const int id = w * kEach + i;
                const auto delivery = Queue::MakeDelivery([&ran, id] { ran.push_back(id); },
                                                          [&woken] { woken.release(); });
                // Every other acknowledgement goes out in two parts.
                bool firstPart = id % 2 == 1;
                Queue::Queueing queueing;
                do {
                    queueing = queue.CompleteAndQueue(delivery, [&] {
                        if (std::exchange(firstPart, false))
                            return Queue::Attempt::Partial;
                        completed.push_back(id);
                        return Queue::Attempt::Completed;
                    });
                } while (queueing == Queue::Queueing::Again);
                ASSERT_EQ(queueing, Queue::Queueing::Queued);
                ASSERT_EQ(queue.Await(delivery, wait), Queue::Outcome::Done);
            }
        });
    // The GUI thread runs only when woken, like the server's notifier.
    while (ran.size() < kWorkers * kEach) {
        if (!readable(queue.WakeFd(), 10000)) {
            ADD_FAILURE() << "queued deliveries without a wake-up; ran " << ran.size();
            queue.Close(); // lets the workers end
            break;
        }
        runAll(queue);
    }
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(ran, completed);
}

TEST(DeliveryQueue, ACancelledDeliveryThatHasNotStartedNeverRuns) {
    Queue queue;
    std::vector<std::string> ran;
    const auto holder = std::make_shared<int>(0);
    const auto first = queued(queue, [&] { ran.push_back("first"); });
    const auto second = queued(
        queue, [&] { ran.push_back("second"); }, [holder] {});
    const auto third = queued(queue, [&] { ran.push_back("third"); });

    EXPECT_EQ(cancelled(queue, second), Queue::Outcome::Dropped);
    // What its wake held (the connection object) is let go at once.
    EXPECT_EQ(holder.use_count(), 1);
    runAll(queue);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(settled(queue, first), Queue::Outcome::Done);
    EXPECT_EQ(settled(queue, third), Queue::Outcome::Done);
}

TEST(DeliveryQueue, ARunningDeliveryKeepsWhatItsWakeHoldsUntilItReturns) {
    Queue queue;
    auto holder = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = holder;
    int woken = 0;
    Queue::Ticket delivery;
    long heldWhileRunning = 0;
    delivery = queued(
        queue,
        [&] {
            // Its worker is cancelled meanwhile and lets go of its own share.
            EXPECT_EQ(cancelled(queue, delivery), Queue::Outcome::Dropped);
            heldWhileRunning = watch.use_count();
        },
        [holder = std::move(holder), &woken] { ++woken; });
    runAll(queue);
    EXPECT_EQ(heldWhileRunning, 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(woken, 1);
}

TEST(DeliveryQueue, NoAcknowledgementCompletesOnceStopped) {
    struct Case {
        const char* how;
        void (Queue::*stop)();
        // Whether what was queued before is still delivered.
        bool deliversQueued;
    };
    const Case cases[] = {
        {"stop acknowledging", &Queue::StopAcknowledging, true},
        {"close", &Queue::Close, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Queue queue;
        int delivered = 0;
        int woken = 0;
        const auto before = queued(
            queue, [&] { ++delivered; }, [&] { ++woken; });
        (queue.*c.stop)();

        bool attempted = false;
        const auto after = Queue::MakeDelivery([&] { ++delivered; }, [] {});
        EXPECT_EQ(queue.CompleteAndQueue(after,
                                         [&] {
                                             attempted = true;
                                             return Queue::Attempt::Completed;
                                         }),
                  Queue::Queueing::Dropped);
        EXPECT_FALSE(attempted) << "an acknowledgement was sent after the stop";

        runAll(queue);
        EXPECT_EQ(delivered, c.deliversQueued ? 1 : 0);
        EXPECT_EQ(woken, 1);
        EXPECT_EQ(settled(queue, before),
                  c.deliversQueued ? Queue::Outcome::Done : Queue::Outcome::Dropped);
    }
}

TEST(DeliveryQueue, AnAcknowledgementNotCompletedQueuesNothing) {
    Queue queue;
    std::vector<std::string> ran;
    const auto partial = Queue::MakeDelivery([&] { ran.push_back("partial"); }, [] {});
    EXPECT_EQ(queue.CompleteAndQueue(partial, [] { return Queue::Attempt::Partial; }),
              Queue::Queueing::Again);
    const auto failed = Queue::MakeDelivery([&] { ran.push_back("failed"); }, [] {});
    EXPECT_EQ(queue.CompleteAndQueue(failed, [] { return Queue::Attempt::Failed; }),
              Queue::Queueing::Dropped);
    EXPECT_FALSE(readable(queue.WakeFd()));
    runAll(queue);
    EXPECT_TRUE(ran.empty());

    // The rest of a partial acknowledgement completes it.
    EXPECT_EQ(queue.CompleteAndQueue(partial, [] { return Queue::Attempt::Completed; }),
              Queue::Queueing::Queued);
    EXPECT_TRUE(readable(queue.WakeFd()));
    runAll(queue);
    EXPECT_EQ(ran, std::vector<std::string>{"partial"});
}

TEST(DeliveryQueue, ContactsAreRaisedBeforeTheDeliveriesQueuedAfterThem) {
    Queue queue;
    std::vector<std::string> events;
    const auto raise = [&](int count) {
        events.push_back("contacts " + std::to_string(count));
        return true;
    };
    EXPECT_TRUE(queue.CountContact()); // the first one wakes the GUI thread
    EXPECT_FALSE(queue.CountContact());
    queued(queue, [&] { events.push_back("first"); });
    queue.Run(std::nullopt, raise);
    EXPECT_TRUE(queue.CountContact());
    queued(queue, [&] { events.push_back("second"); });
    queue.Run(std::nullopt, raise);
    EXPECT_EQ(events, (std::vector<std::string>{"contacts 2", "first", "contacts 1", "second"}));
}

TEST(DeliveryQueue, NothingRunsOnceRaisingContactsEndedTheServer) {
    Queue queue;
    int delivered = 0;
    queue.CountContact();
    const auto delivery = queued(queue, [&] { ++delivered; });
    queue.Run(std::nullopt, [](int) { return false; });
    EXPECT_EQ(delivered, 0);
    queue.Close();
    EXPECT_EQ(settled(queue, delivery), Queue::Outcome::Dropped);
    EXPECT_EQ(delivered, 0);
}

TEST(DeliveryQueue, DeliveriesNeverNest) {
    Queue queue;
    std::vector<std::string> events;
    const auto outer = queued(queue, [&] {
        events.push_back("outer begins");
        // A handler's nested event loop wakes the queue again.
        runAll(queue);
        events.push_back("outer ends");
    });
    const auto inner = queued(queue, [&] { events.push_back("next"); });
    runAll(queue);
    EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "next"}));
    EXPECT_EQ(settled(queue, outer), Queue::Outcome::Done);
    EXPECT_EQ(settled(queue, inner), Queue::Outcome::Done);
}

TEST(DeliveryQueue, AFailingDeliveryEndsOnlyItself) {
    Queue queue;
    int delivered = 0;
    const auto failing = queued(queue, [] { throw std::runtime_error("handler failed"); });
    const auto next = queued(queue, [&] { ++delivered; });
    runAll(queue);
    EXPECT_EQ(settled(queue, failing), Queue::Outcome::Failed);
    EXPECT_EQ(settled(queue, next), Queue::Outcome::Done);
    EXPECT_EQ(delivered, 1);
}

TEST(DeliveryQueue, ASpentSliceGivesTheEventLoopBackAndAsksForAnotherTurn) {
    Queue queue;
    std::vector<std::string> ran;
    queued(queue, [&] { ran.push_back("first"); });
    queued(queue, [&] { ran.push_back("second"); });
    const auto noContacts = [](int) { return true; };
    queue.Run(std::chrono::milliseconds(0), noContacts);
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    EXPECT_TRUE(readable(queue.WakeFd()));
    queue.Run(std::chrono::milliseconds(0), noContacts);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/deliveryqueue.h"

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Queue = parlo::transport::DeliveryQueue;

// How one delivery ended, as the queue told it; empty while it is not over.
struct Told {
    // A list and not a single value, so that a delivery told of its end twice is noticed.
    std::vector<Queue::Outcome> outcomes;
};

// A delivery of `job` whose acknowledgement completes at once.
Queue::Ticket queued(Queue& queue, std::function<void()> job, Told* told = nullptr) {
    // Only the pointer is captured, so `told` must live until the delivery is over. Null means the
    // test does not care how it ended.
    auto delivery = Queue::MakeDelivery(std::move(job), [told](Queue::Outcome outcome) {
        if (told)
            told->outcomes.push_back(outcome);
    });
    EXPECT_EQ(queue.CompleteAndQueue(delivery, [] { return Queue::Attempt::Completed; }),
              Queue::Queueing::Queued);
    return delivery;
}

using Outcomes = std::vector<Queue::Outcome>;

// Asks only whether the descriptor is readable and does not use up the wake-up. A timeout of 0
// returns at once; a timeout or an error counts as not readable.
bool readable(int fd, int timeoutMs = 0) {
    pollfd wake{fd, POLLIN, 0};
    return ::poll(&wake, 1, timeoutMs) == 1;
}

// Runs without a time limit. It suits only tests that count no contacts, since a call to the
// contact handler fails the test.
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
    int over = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                // Unique across the workers: worker 2 at its sixth turn has 2 * 40 + 5 = 85.
                const int id = w * kEach + i;
                const auto delivery = Queue::MakeDelivery([&ran, id] { ran.push_back(id); },
                                                          [&over](Queue::Outcome outcome) {
                                                              if (outcome == Queue::Outcome::Done)
                                                                  ++over;
                                                          });
                // Every other acknowledgement goes out in two parts.
                bool firstPart = id % 2 == 1;
                Queue::Queueing queueing;
                do {
                    queueing = queue.CompleteAndQueue(delivery, [&] {
                        // An odd id reports Partial once and clears the flag, so the loop offers
                        // the same delivery again and the second attempt completes it. An even id
                        // completes at the first attempt.
                        if (std::exchange(firstPart, false))
                            return Queue::Attempt::Partial;
                        // The lock under which attempts run makes this the true order of
                        // completion across the workers, against which the order of running is
                        // compared at the end.
                        completed.push_back(id);
                        return Queue::Attempt::Completed;
                    });
                } while (queueing == Queue::Queueing::Again);
                ASSERT_EQ(queueing, Queue::Queueing::Queued);
            }
        });
    // The GUI thread runs only when woken, like the server's notifier.
    while (ran.size() < kWorkers * kEach) {
        // The wait is long but bounded: a lost wake-up ends the test with a failure instead of a
        // hang.
        if (!readable(queue.WakeFd(), 10000)) {
            ADD_FAILURE() << "queued deliveries without a wake-up; ran " << ran.size();
            // Leaves the loop and not the test, because the workers must still be joined;
            // destroying a joinable std::thread ends the program.
            break;
        }
        runAll(queue);
    }
    for (auto& worker : workers)
        worker.join();
    // Read without the lock, which is allowed only because every worker has been joined.
    EXPECT_EQ(ran, completed);
    EXPECT_EQ(over, kWorkers * kEach);
}

TEST(DeliveryQueue, ADeliveryKeepsWhatItHoldsUntilItIsOverAndNoLonger) {
    // What a delivery holds (its connection object) must outlive its run even
    // when its worker has long ended, and must go once it is over, whether it
    // ran, failed or was dropped.
    struct Case {
        const char* how;
        std::function<void()> job;
        bool closeFirst;
        Queue::Outcome outcome;
    };
    const Case cases[] = {
        {"ran", [] {}, false, Queue::Outcome::Done},
        {"failed", [] { throw std::runtime_error("handler failed"); }, false,
         Queue::Outcome::Failed},
        {"dropped", [] {}, true, Queue::Outcome::Dropped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Queue queue;
        auto holder = std::make_shared<int>(0);
        // Watches the object without keeping it alive, so the use count shows only real owners.
        const std::weak_ptr<int> watch = holder;
        long heldWhileRunning = 0;
        long heldWhenTold = 0;
        Outcomes told;
        auto delivery = Queue::MakeDelivery(
            [&] {
                // Counted before the case's own job is called, so the failing case records it too.
                heldWhileRunning = watch.use_count();
                c.job();
            },
            [&, holder = std::move(holder)](Queue::Outcome outcome) {
                heldWhenTold = watch.use_count();
                told.push_back(outcome);
            });
        ASSERT_EQ(queue.CompleteAndQueue(delivery, [] { return Queue::Attempt::Completed; }),
                  Queue::Queueing::Queued);
        // From here on the queue alone keeps the delivery, and with it the holder.
        delivery.reset(); // the worker has ended
        EXPECT_FALSE(watch.expired());
        if (c.closeFirst)
            queue.Close();
        // After Close there is nothing left to run, and the dropped delivery must not be told a
        // second time.
        runAll(queue);
        // The dropped job never runs, so its count stays at 0.
        EXPECT_EQ(heldWhileRunning, c.closeFirst ? 0 : 1);
        EXPECT_EQ(heldWhenTold, 1);
        EXPECT_EQ(told, Outcomes{c.outcome});
        // The queue still exists here, so the object was released by the end of the delivery and
        // not by the queue's destructor.
        EXPECT_TRUE(watch.expired());
    }
}

TEST(DeliveryQueue, NoAcknowledgementCompletesOnceStopped) {
    struct Case {
        const char* how;
        // A pointer to the member function, so that both ways of stopping go through the same
        // checks.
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
        Told told;
        queued(
            queue, [&] { ++delivered; }, &told);
        (queue.*c.stop)();

        bool attempted = false;
        // Would raise `delivered` to 2 or 1 if it were queued after all, which the count below
        // would show.
        const auto after = Queue::MakeDelivery([&] { ++delivered; }, {});
        EXPECT_EQ(queue.CompleteAndQueue(after,
                                         [&] {
                                             attempted = true;
                                             return Queue::Attempt::Completed;
                                         }),
                  Queue::Queueing::Dropped);
        // The attempt must not even be called: the peer would take its message as delivered
        // although nobody will run it.
        EXPECT_FALSE(attempted) << "an acknowledgement was sent after the stop";

        runAll(queue);
        EXPECT_EQ(delivered, c.deliversQueued ? 1 : 0);
        EXPECT_EQ(told.outcomes,
                  Outcomes{c.deliversQueued ? Queue::Outcome::Done : Queue::Outcome::Dropped});
    }
}

TEST(DeliveryQueue, AnAcknowledgementNotCompletedQueuesNothing) {
    Queue queue;
    std::vector<std::string> ran;
    // Kept in a variable because the same delivery is offered again further down.
    const auto partial = Queue::MakeDelivery([&] { ran.push_back("partial"); }, {});
    EXPECT_EQ(queue.CompleteAndQueue(partial, [] { return Queue::Attempt::Partial; }),
              Queue::Queueing::Again);
    const auto failed = Queue::MakeDelivery([&] { ran.push_back("failed"); }, {});
    EXPECT_EQ(queue.CompleteAndQueue(failed, [] { return Queue::Attempt::Failed; }),
              Queue::Queueing::Dropped);
    // Neither a partial nor a failed attempt may wake the GUI thread, as there is nothing for it
    // to run.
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
        // Returning true lets the run go on to the deliveries.
        events.push_back("contacts " + std::to_string(count));
        return true;
    };
    EXPECT_TRUE(queue.CountContact()); // the first one wakes the GUI thread
    // The GUI thread has been woken and has not run yet, so a second contact only adds to the
    // count.
    EXPECT_FALSE(queue.CountContact());
    queued(queue, [&] { events.push_back("first"); });
    queue.Run(std::nullopt, raise);
    // The run above took the count, so this is a first contact again and asks for a wake-up.
    EXPECT_TRUE(queue.CountContact());
    queued(queue, [&] { events.push_back("second"); });
    queue.Run(std::nullopt, raise);
    // Contacts are raised together, two in one call, and counting starts again from nothing after
    // each run.
    EXPECT_EQ(events, (std::vector<std::string>{"contacts 2", "first", "contacts 1", "second"}));
}

TEST(DeliveryQueue, NothingRunsOnceRaisingContactsEndedTheServer) {
    Queue queue;
    int delivered = 0;
    Told told;
    queue.CountContact();
    queued(
        queue, [&] { ++delivered; }, &told);
    // False stops the run before the first delivery, which stays in the queue and is told nothing
    // yet.
    queue.Run(std::nullopt, [](int) { return false; });
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(told.outcomes.empty());
    // Closing is what ends the waiting delivery, as Dropped and without running its job.
    queue.Close();
    EXPECT_EQ(told.outcomes, Outcomes{Queue::Outcome::Dropped});
    EXPECT_EQ(delivered, 0);
}

TEST(DeliveryQueue, DeliveriesNeverNest) {
    Queue queue;
    std::vector<std::string> events;
    Told outer;
    Told inner;
    queued(
        queue,
        [&] {
            // The inner run finds "next" waiting but must return without touching it. Otherwise
            // "next" would stand between the two outer events.
            events.push_back("outer begins");
            // A handler's nested event loop wakes the queue again.
            runAll(queue);
            events.push_back("outer ends");
        },
        &outer);
    queued(
        queue, [&] { events.push_back("next"); }, &inner);
    // Once the outer job has returned, this same run goes on to the second delivery.
    runAll(queue);
    EXPECT_EQ(events, (std::vector<std::string>{"outer begins", "outer ends", "next"}));
    EXPECT_EQ(outer.outcomes, Outcomes{Queue::Outcome::Done});
    EXPECT_EQ(inner.outcomes, Outcomes{Queue::Outcome::Done});
}

TEST(DeliveryQueue, AFailingDeliveryEndsOnlyItself) {
    Queue queue;
    int delivered = 0;
    Told failing;
    Told next;
    queued(
        queue, [] { throw std::runtime_error("handler failed"); }, &failing);
    queued(
        queue, [&] { ++delivered; }, &next);
    // The exception stops inside the queue: it is reported as Failed, does not reach this call,
    // and the next delivery still runs.
    runAll(queue);
    EXPECT_EQ(failing.outcomes, Outcomes{Queue::Outcome::Failed});
    EXPECT_EQ(next.outcomes, Outcomes{Queue::Outcome::Done});
    EXPECT_EQ(delivered, 1);
}

TEST(DeliveryQueue, ASpentSliceGivesTheEventLoopBackAndAsksForAnotherTurn) {
    Queue queue;
    std::vector<std::string> ran;
    queued(queue, [&] { ran.push_back("first"); });
    queued(queue, [&] { ran.push_back("second"); });
    const auto noContacts = [](int) { return true; };
    // A slice of zero is already spent when the first delivery ends. One delivery still runs, so
    // each turn makes progress however short its slice.
    queue.Run(std::chrono::milliseconds(0), noContacts);
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    // The descriptor must be readable again with a delivery left over, or nothing would call Run
    // for it.
    EXPECT_TRUE(readable(queue.WakeFd()));
    queue.Run(std::chrono::milliseconds(0), noContacts);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

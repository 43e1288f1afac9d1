// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/workerpool.h"

#include <QDir>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using parlo::transport::WorkerPool;
using namespace std::chrono_literals;

// Counts the directories in /proc/self/task, where Linux keeps one per thread. The calling thread
// is included, so the tests compare two counts instead of expecting a fixed number.
int threadsOfThisProcess() {
    return static_cast<int>(
        QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The threads of this process once those of an earlier pool have ended.
int settledThreads() {
    // ThreadSanitizer starts a thread of its own once the first one is made.
    std::thread([] {}).join();
    int seen = threadsOfThisProcess();
    // Two equal readings 20 ms apart count as settled. After 500 rounds, about 10 s, the last
    // reading is returned even if it still changes.
    for (int i = 0; i < 500; ++i) {
        std::this_thread::sleep_for(20ms);
        const int now = threadsOfThisProcess();
        if (now == seen)
            break;
        seen = now;
    }
    return seen;
}

// Waits (up to 5 s) for `done`.
template <typename Done> bool waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    // The condition is tested before the deadline, so one that already holds returns true without
    // sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(WorkerPool, AnIdleThreadTakesTheNextJob) {
    WorkerPool pool;
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        pool.Run([&] {
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // Raised after the insert, so once the wait below sees i + 1, this job's thread id is
            // already in the set.
            ++done;
        });
        ASSERT_TRUE(waitFor([&] { return done == i + 1; }));
        // Its thread is idle again before the next job comes.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(threads.size(), 1u) << "a thread was started although one was idle";
}

TEST(WorkerPool, JobsHandedOverFromManyThreadsRunOnceEach) {
    // Hand-overs race idle threads going back to wait, from several callers.
    constexpr int kCallers = 4;
    constexpr int kEach = 500;
    // One zeroed counter per job, 2000 in all, sized up front because atomics cannot be moved by a
    // growing vector.
    std::vector<std::atomic<int>> runs(kCallers * kEach);
    {
        WorkerPool pool;
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                // The id is captured by value because i moves on before the job may run. Caller 2
                // with i = 7 gets 1007, so no two jobs share a counter.
                for (int i = 0; i < kEach; ++i)
                    pool.Run([&runs, id = c * kEach + i] { ++runs[id]; });
            });
        for (auto& caller : callers)
            caller.join();
        // This only waits for non-zero counters; a job that ran twice shows up in the exact
        // comparison at the end.
        ASSERT_TRUE(waitFor([&] {
            for (const auto& run : runs)
                if (run == 0)
                    return false;
            return true;
        }));
    }
    for (int id = 0; id < kCallers * kEach; ++id)
        EXPECT_EQ(runs[id].load(), 1) << "job " << id;
}

TEST(WorkerPool, StopEndsTheIdleThreadsAndABusyOneWhenItsJobEnds) {
    const int before = settledThreads();
    WorkerPool pool;
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < 4; ++i)
        pool.Run([&] { ++started; });
    ASSERT_TRUE(waitFor([&] { return started == 4; }));
    pool.Run([&] {
        ++started;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    // The blocking job must be running before Stop() is called, or the test would not cover a busy
    // thread.
    ASSERT_TRUE(waitFor([&] { return started == 5; }));
    ASSERT_GT(threadsOfThisProcess(), before);
    // Has to return while that job still loops, since release is set further down on this same
    // thread.
    pool.Stop();
    // Only the busy one is left.
    EXPECT_TRUE(waitFor([&] { return threadsOfThisProcess() == before + 1; }));
    release = true;
    EXPECT_TRUE(waitFor([&] { return threadsOfThisProcess() == before; }));
}

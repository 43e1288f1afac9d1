// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <vector>

namespace parlo::transport {

// The threads that serve connections. A job goes to an idle thread when
// there is one, else to a new one; a thread whose job has ended waits a while
// for the next, so a stream of messages costs no thread creation each.
class WorkerPool {
public:
    // Up to this many threads wait for work, each for up to kIdleLife.
    static constexpr int kMaxIdle = 64;
    static constexpr auto kIdleLife = std::chrono::seconds(30);

    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Throws std::system_error when the job has no idle thread and no thread
    // can be started.
    void Run(std::function<void()> job);
    // Idle threads end now; busy ones when their job has ended.
    void Stop();

private:
    // An idle thread waits for its next job in a slot of its own, so that
    // handing a job over wakes exactly that thread, with one system call on
    // each side and no lock between them. A POSIX semaphore, not
    // std::binary_semaphore: the libstdc++ of Debian 12 (GCC 12.2) can lose
    // a wake-up in it (GCC bug 104928), which here would leave a connection
    // unserved.
    struct Slot {
        Slot();
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Posted once the job is in place; no job: the pool stops.
        sem_t ready;
        std::function<void()> job;
    };
    struct State {
        std::mutex mutex;
        // The most recently idle last: it is taken first, while it is warm.
        std::vector<Slot*> idle;
        bool stopped = false;
    };

    static void Loop(std::shared_ptr<State> state, std::function<void()> job);
    static void HandOver(Slot& slot, std::function<void()> job);

    std::shared_ptr<State> state_;
};

} // namespace parlo::transport

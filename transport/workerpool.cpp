// SPDX-License-Identifier: GPL-3.0-or-later
#include "workerpool.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <system_error>

namespace parlo::transport {

namespace {

// A worker needs little stack. The default 8 MiB would be mapped and unmapped
// for every new thread, since the C library caches only a few such stacks.
constexpr size_t kWorkerStackSize = 256 * 1024;

void* runJob(void* job) {
    const std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(job));
    (*owned)();
    return nullptr;
}

// Starts a detached thread with a small stack; throws when it cannot.
void startThread(std::function<void()> work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kWorkerStackSize);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto job = std::make_unique<std::function<void()>>(std::move(work));
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, runJob, job.get());
    pthread_attr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "worker thread");
    job.release(); // the thread owns it now
}

} // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
    Stop();
}

void WorkerPool::Run(std::function<void()> job) {
    Slot* slot = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->idle.empty()) {
            slot = state_->idle.back();
            state_->idle.pop_back();
        }
    }
    if (slot) {
        HandOver(*slot, std::move(job));
        return;
    }
    startThread([state = state_, job = std::move(job)]() mutable {
        Loop(std::move(state), std::move(job));
    });
}

void WorkerPool::Stop() {
    std::vector<Slot*> idle;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        idle.swap(state_->idle);
    }
    for (Slot* slot : idle)
        HandOver(*slot, nullptr);
}

WorkerPool::Slot::Slot() {
    sem_init(&ready, 0, 0);
}

WorkerPool::Slot::~Slot() {
    sem_destroy(&ready);
}

void WorkerPool::HandOver(Slot& slot, std::function<void()> job) {
    slot.job = std::move(job);
    // The slot's thread may end, and its slot with it, as soon as this posts.
    sem_post(&slot.ready);
}

void WorkerPool::Loop(std::shared_ptr<State> state, std::function<void()> job) {
    // sem_timedwait measures against the system clock; a clock step only
    // lengthens or shortens one idle thread's life.
    const auto waitUntil = [](Slot& slot, std::chrono::system_clock::time_point end) {
        const auto since = end.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const timespec limit{static_cast<time_t>(seconds.count()),
                             static_cast<long>((since - seconds) / std::chrono::nanoseconds(1))};
        for (;;) {
            if (sem_timedwait(&slot.ready, &limit) == 0)
                return true;
            if (errno != EINTR)
                return false;
        }
    };
    for (;;) {
        job();
        job = nullptr; // what the job holds goes before the wait
        Slot slot;
        {
            std::lock_guard lock(state->mutex);
            if (state->stopped || std::ssize(state->idle) >= kMaxIdle)
                return;
            state->idle.push_back(&slot);
        }
        if (!waitUntil(slot, std::chrono::system_clock::now() + kIdleLife)) {
            {
                std::lock_guard lock(state->mutex);
                const auto it = std::find(state->idle.begin(), state->idle.end(), &slot);
                if (it != state->idle.end()) {
                    state->idle.erase(it);
                    return; // idle for too long
                }
            }
            // Taken just as the wait ended: the job is on its way.
            while (sem_wait(&slot.ready) != 0 && errno == EINTR) {
            }
        }
        if (!slot.job)
            return; // stopped
        job = std::move(slot.job);
    }
}

} // namespace parlo::transport

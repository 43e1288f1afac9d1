// SPDX-License-Identifier: GPL-3.0-or-later
#include "workerpool.h"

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
    {
        std::lock_guard lock(state_->mutex);
        if (state_->idle > static_cast<qsizetype>(state_->jobs.size())) {
            state_->jobs.push_back(std::move(job));
            state_->wake.notify_one();
            return;
        }
    }
    startThread([state = state_, job = std::move(job)]() mutable {
        Loop(std::move(state), std::move(job));
    });
}

void WorkerPool::Stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    state_->wake.notify_all();
}

void WorkerPool::Loop(std::shared_ptr<State> state, std::function<void()> job) {
    for (;;) {
        job();
        job = nullptr; // what the job holds goes before the wait
        std::unique_lock lock(state->mutex);
        if (state->stopped || state->idle >= kMaxIdle)
            return;
        ++state->idle;
        state->wake.wait_for(lock, kIdleLife,
                             [&] { return state->stopped || !state->jobs.empty(); });
        --state->idle;
        if (state->jobs.empty())
            return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
    }
}

} // namespace parlo::transport

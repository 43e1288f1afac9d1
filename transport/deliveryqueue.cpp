// SPDX-License-Identifier: GPL-3.0-or-later
#include "deliveryqueue.h"

#include "powersock.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace parlo::transport {

struct DeliveryQueue::Delivery {
    enum class State { Pending, Running, Done, Failed, Dropped };
    std::function<void()> job;
    // Wakes the worker waiting for this delivery; what it holds is kept alive
    // while the delivery runs.
    std::function<void()> wake;
    State state = State::Pending;

    bool Finished() const {
        return state == State::Done || state == State::Failed || state == State::Dropped;
    }
};

DeliveryQueue::DeliveryQueue() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0)
        throw ESockError("Initializaton of windows sockets failed", SockFailure::SystemError);
}

DeliveryQueue::~DeliveryQueue() {
    ::close(wakeFd_);
}

void DeliveryQueue::WakeGuiThread() const {
    eventfd_write(wakeFd_, 1);
}

DeliveryQueue::Ticket DeliveryQueue::MakeDelivery(std::function<void()> job,
                                                  std::function<void()> wake) {
    auto delivery = std::make_shared<Delivery>();
    delivery->job = std::move(job);
    delivery->wake = std::move(wake);
    return delivery;
}

DeliveryQueue::Queueing DeliveryQueue::CompleteAndQueue(const Ticket& delivery,
                                                        const std::function<Attempt()>& attempt) {
    bool wakeGuiThread = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || !acknowledging_)
            return Queueing::Dropped; // stopped: no acknowledgement is completed
        switch (attempt()) {
        case Attempt::Failed:
            return Queueing::Dropped; // the peer is gone: no delivery
        case Attempt::Partial:
            return Queueing::Again;
        case Attempt::Completed:
            break;
        }
        // The GUI thread goes on until the queue is empty.
        wakeGuiThread = pending_.empty();
        pending_.push_back(delivery);
    }
    if (wakeGuiThread)
        WakeGuiThread();
    return Queueing::Queued;
}

DeliveryQueue::Outcome
DeliveryQueue::Await(const Ticket& delivery,
                     const std::function<bool(const std::function<bool()>& finished)>& wait) {
    using State = Delivery::State;
    const auto finished = [&] {
        std::lock_guard lock(mutex_);
        return delivery->Finished();
    };
    if (!wait(finished)) {
        std::lock_guard lock(mutex_);
        // Cancelled: a delivery that has not started never will. One that runs
        // keeps what its wake holds through the GUI thread's copy.
        if (delivery->state == State::Pending) {
            std::erase(pending_, delivery);
            delivery->state = State::Dropped;
        }
        delivery->wake = nullptr;
        return Outcome::Dropped;
    }
    std::lock_guard lock(mutex_);
    delivery->wake = nullptr;
    return delivery->state == State::Done     ? Outcome::Done
           : delivery->state == State::Failed ? Outcome::Failed
                                              : Outcome::Dropped;
}

void DeliveryQueue::Run(std::optional<std::chrono::milliseconds> slice,
                        const std::function<bool(int count)>& raiseContacts) {
    using Clock = std::chrono::steady_clock;
    eventfd_t count;
    eventfd_read(wakeFd_, &count);
    const auto start = Clock::now();
    for (;;) {
        int contacts = 0;
        Ticket delivery;
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex_);
            contacts = contacts_.exchange(0);
            // A handler that runs a nested loop lets this run again: the
            // delivery in progress finishes first, and the outer loop then
            // takes the next one.
            if (contacts == 0) {
                if (closed_ || delivering_ || pending_.empty())
                    return;
                delivery = pending_.front();
                pending_.pop_front();
                delivery->state = Delivery::State::Running;
                wake = delivery->wake;
            }
        }
        if (contacts > 0) {
            // Raised before the delivery of the connections they belong to.
            if (!raiseContacts(contacts))
                return;
            continue;
        }
        delivering_ = true;
        bool ok = true;
        try {
            delivery->job();
        } catch (...) {
            ok = false; // not shown to anybody: the connection ends, nothing else
        }
        delivering_ = false;
        {
            std::lock_guard lock(mutex_);
            delivery->state = ok ? Delivery::State::Done : Delivery::State::Failed;
        }
        if (wake)
            wake();
        if (slice && Clock::now() - start >= *slice) {
            // The window's own events run before the rest: while messages
            // keep coming, the queue may never be empty.
            WakeGuiThread();
            return;
        }
    }
}

void DeliveryQueue::StopAcknowledging() {
    std::lock_guard lock(mutex_);
    acknowledging_ = false;
}

void DeliveryQueue::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& delivery : pending_) {
        delivery->state = Delivery::State::Dropped;
        if (delivery->wake)
            delivery->wake();
    }
    pending_.clear();
}

} // namespace parlo::transport

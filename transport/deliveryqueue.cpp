// SPDX-License-Identifier: GPL-3.0-or-later
#include "deliveryqueue.h"

#include "powersock.h"

#include <algorithm>
#include <sys/eventfd.h>
#include <unistd.h>

namespace parlo::transport {

struct DeliveryQueue::Delivery {
    std::function<void()> job;
    Over over;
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

DeliveryQueue::Ticket DeliveryQueue::MakeDelivery(std::function<void()> job, Over over) {
    auto delivery = std::make_shared<Delivery>();
    delivery->job = std::move(job);
    delivery->over = std::move(over);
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

void DeliveryQueue::Run(std::optional<std::chrono::milliseconds> slice,
                        const std::function<bool(int count)>& raiseContacts) {
    using Clock = std::chrono::steady_clock;
    eventfd_t count;
    eventfd_read(wakeFd_, &count);
    const auto start = Clock::now();
    for (;;) {
        int contacts = 0;
        Ticket delivery;
        {
            std::lock_guard lock(mutex_);
            contacts = contacts_.exchange(0);
            // A handler that runs a nested loop lets this run again: the
            // delivery in progress finishes first, and the outer loop then
            // takes the next one.
            if (contacts == 0) {
                if (closed_ || delivering_ || pending_.empty())
                    return;
                delivery = std::move(pending_.front());
                pending_.pop_front();
            }
        }
        if (contacts > 0) {
            // Raised before the delivery of the connections they belong to.
            if (!raiseContacts(contacts))
                return;
            continue;
        }
        delivering_ = true;
        Outcome outcome = Outcome::Done;
        try {
            delivery->job();
        } catch (...) {
            outcome = Outcome::Failed; // not shown to anybody: nothing else happens
        }
        delivering_ = false;
        if (delivery->over)
            delivery->over(outcome);
        // What the delivery held goes here, before the next one.
        delivery.reset();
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
    std::deque<Ticket> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(pending_);
    }
    // Outside the lock: what they are told may take locks of its own.
    for (const auto& delivery : dropped)
        if (delivery->over)
            delivery->over(Outcome::Dropped);
}

} // namespace parlo::transport

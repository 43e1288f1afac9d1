// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace parlo::transport {

// The deliveries of a server's acknowledged messages, from the workers that
// acknowledge them to the GUI thread that runs them. A delivery is queued in
// the same step, under the same lock, as its acknowledgement is completed:
// they run in the order of their acknowledgements, and once the server stops
// acknowledging no acknowledgement is completed, so none is ever lost after
// the peer was told it arrived. Deliveries run one at a time, never nested.
class DeliveryQueue {
public:
    enum class Outcome { Done, Failed, Dropped };
    // What one attempt to complete an acknowledgement came to.
    enum class Attempt { Completed, Partial, Failed };
    // What CompleteAndQueue did: queued, try again when the peer can take
    // more, or dropped (stopped, or the peer is gone).
    enum class Queueing { Queued, Again, Dropped };

    struct Delivery;
    using Ticket = std::shared_ptr<Delivery>;
    // Told, once, how a delivery ended: it ran (Done), its job threw
    // (Failed), or it was dropped before it started (Dropped).
    using Over = std::function<void(Outcome)>;

    // Throws ESockError when the wake-up descriptor cannot be made.
    DeliveryQueue();
    ~DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Readable when the GUI thread has deliveries or contacts to take.
    int WakeFd() const { return wakeFd_; }
    void WakeGuiThread() const;

    // A delivery of `job`, not yet queued. Whatever `over` holds stays alive
    // until the delivery is over, and goes then.
    static Ticket MakeDelivery(std::function<void()> job, Over over);

    // On a worker: unless the queue stopped acknowledging, calls `attempt`
    // under the queue's lock and, when the acknowledgement is complete,
    // queues the delivery behind every one completed before it. The worker
    // need not wait for it: a queued delivery runs, or is dropped by Close.
    Queueing CompleteAndQueue(const Ticket& delivery, const std::function<Attempt()>& attempt);

    // Counts an accept attempt, before its connection's worker starts, to be
    // raised before any delivery that connection leads to; true when the GUI
    // thread has to be woken for it.
    bool CountContact() { return ++contacts_ == 1; }

    // On the GUI thread: raises the contacts counted and runs the queued
    // deliveries, in order. With a slice, gives the event loop back once it
    // has passed and asks for another turn; without, goes on until nothing is
    // queued. raiseContacts answers false when its handlers ended the server:
    // nothing more runs then.
    void Run(std::optional<std::chrono::milliseconds> slice,
             const std::function<bool(int count)>& raiseContacts);

    // No acknowledgement is completed after this; those completed are still
    // delivered.
    void StopAcknowledging();
    bool Acknowledging() const { return acknowledging_; }
    // Drops every delivery not yet started and runs none after this.
    void Close();

private:
    std::mutex mutex_;
    std::deque<Ticket> pending_;
    // Counted before the connection's worker starts and taken under the lock,
    // so the GUI thread sees a contact no later than the delivery it led to.
    std::atomic<int> contacts_{0};
    bool closed_ = false;
    // Cleared under the lock; also read by the fair share without it.
    std::atomic<bool> acknowledging_{true};
    // GUI thread only: a delivery's handler is running.
    bool delivering_ = false;
    int wakeFd_;
};

} // namespace parlo::transport

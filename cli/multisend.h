// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "cli/hostlist.h"
#include "transport/workerpool.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace parlo::cli {

enum class Outcome {
    Delivered,
    NotAcknowledged, // connected, but the reply was not OK or never came
    Refused,
    Unreachable, // the connection attempt was answered with another error
    TimedOut,
    LookupFailed,
    Failed,      // anything else: this computer ran out of something
    NotSent,     // the run was interrupted before its turn
    Interrupted, // a second interrupt cancelled it while it ran
};

// The words a report gives an outcome; stable, for scripts.
QString outcomeWord(Outcome outcome);

struct HostReport {
    Outcome outcome = Outcome::NotSent;
    QByteArray address; // the IPv4 address the message went to; empty when none
    qint64 ms = 0;      // from its start to its outcome
    QString detail;     // why it failed, in words; empty when delivered
};

// One line of the report, with its line end: tab-separated label, outcome,
// time and reason, or a JSON object with the address too.
QByteArray reportLine(const Recipient& recipient, const HostReport& report, bool json);

struct MultiSendSettings {
    int port = 0;
    int timeoutMs = 0; // per host, as for one send; 0: the system's limits
    int parallel = 1;
    QByteArray sender;
    QByteArray text;
};

// Sends one message to many computers, at most `parallel` at a time, each a
// TNMMsg of its own on a worker thread, where its waits block in poll():
// one event loop cannot run several of its nested waits at once. Names are
// looked up on the same workers and count against the same bound. A name
// given twice is looked up once, and an address reached by two names gets the
// message once; every line gets the outcome.
//
// Runs on the event loop of the thread that makes it, which must keep
// running until onFinished.
class MultiSend {
public:
    // Throws std::system_error when it cannot get a descriptor to wake on.
    MultiSend(MultiSendSettings settings, std::vector<Recipient> recipients);
    ~MultiSend();
    MultiSend(const MultiSend&) = delete;
    MultiSend& operator=(const MultiSend&) = delete;

    // Each line's report, once, in input order, as soon as it and every
    // line before it are decided.
    std::function<void(int line, const HostReport& report)> onReport;
    // Every line has its report. Workers still blocked in a lookup the run
    // gave up on are left to end by themselves.
    std::function<void()> onFinished;

    void Start();
    // Starts nothing more: hosts not begun are reported as not sent, the
    // running ones end or time out.
    void Stop();
    // Also cancels the running ones.
    void Abort();

private:
    using Clock = std::chrono::steady_clock;
    struct Channel;
    struct SendControl;
    struct SendResult;
    struct Target;
    struct Send;

    void Pump();
    void Begin(std::size_t target);
    void Resolved(std::size_t target, quint32 address);
    void LookupDone(std::size_t target, quint32 address);
    void SendDone(std::size_t send, const SendResult& result);
    void Decide(std::size_t target, HostReport report);
    void Expire();
    void Rearm();
    // Gives a job to the workers; the report of the failure when it cannot.
    std::optional<HostReport> Dispatch(std::function<void()> job);
    bool Done() const { return printed_ == lines_.size(); }

    const MultiSendSettings settings_;
    const std::vector<Recipient> recipients_;
    std::vector<std::size_t> lines_; // line -> target
    std::vector<Target> targets_;
    std::vector<Send> sends_;
    std::unordered_map<quint32, std::size_t> sendOf_; // address -> send
    std::unordered_set<std::size_t> lookingUp_;       // targets
    std::unordered_set<std::size_t> running_;         // sends
    std::vector<std::optional<HostReport>> reports_;  // by line
    std::size_t next_ = 0;                            // the next target to begin
    std::size_t printed_ = 0;                         // lines reported
    int inFlight_ = 0;                                // jobs given to the workers
    bool stopping_ = false;
    bool aborting_ = false;
    bool finished_ = false;
    QObject context_;
    QTimer deadlines_;
    std::shared_ptr<Channel> channel_;
    std::optional<QSocketNotifier> wake_;
    transport::WorkerPool workers_;
};

} // namespace parlo::cli

// SPDX-License-Identifier: GPL-3.0-or-later
#include "multisend.h"

#include "cli/sendfailure.h"
#include "cli/terminaltext.h"
#include "transport/nmmsg.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <deque>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace parlo::cli {

namespace {

// The longest name the transport looks up, as TPowersock::Connect.
constexpr int kMaxHostLength = 127;
// How often a send past its deadline is cancelled again, in case the first
// cancel came before the send had begun its wait.
constexpr auto kCancelAgain = std::chrono::milliseconds(50);

// The first IPv4 address the system resolver gives, as the transport takes it.
quint32 lookUp(const QByteArray& host) {
    // Zeroed because getaddrinfo expects the unused hint fields to be 0. Asking for one socket
    // type keeps the same address from being listed once per type.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (getaddrinfo(host.constData(), nullptr, &hints, &answer) != 0 || !answer)
        return INADDR_NONE;
    // Read before freeaddrinfo releases the list. The value stays in network byte order, as
    // inet_addr gives it too, so both kinds of address compare equal in sendOf_.
    const quint32 address = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(answer);
    return address;
}

QByteArray dotted(quint32 networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &networkOrder, text, sizeof text);
    return text;
}

// A label from a list made safe for a terminal, like the texts.
QString escapeLabel(const QString& label) {
    // A tab becomes \x09, so a label cannot add a column to the tab-separated report. Backslashes
    // are doubled so that a label holding the four characters \x09 still looks different from an
    // escaped tab.
    QString safe;
    for (const QChar c : label) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            safe += QString("\\x%1").arg(u, 2, 16, QChar('0'));
        else if (u == '\\')
            safe += "\\\\";
        else
            safe += c;
    }
    return safe;
}

// The steady clock keeps times right when the system clock is set during a run. Fractions are cut
// off: 1.9 ms gives 1.
qint64 msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

} // namespace

QString outcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Delivered:
        return "delivered";
    case Outcome::NotAcknowledged:
        return "not acknowledged";
    case Outcome::Refused:
        return "refused";
    case Outcome::Unreachable:
        return "unreachable";
    case Outcome::TimedOut:
        return "timed out";
    case Outcome::LookupFailed:
        return "lookup failed";
    case Outcome::Failed:
        return "failed";
    case Outcome::NotSent:
        return "not sent";
    case Outcome::Interrupted:
        return "interrupted";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // when a new outcome has no word.
    return "failed";
}

QByteArray reportLine(const Recipient& recipient, const HostReport& report, bool json) {
    if (json) {
        QJsonObject line{{"host", recipient.label},
                         {"outcome", outcomeWord(report.outcome)},
                         {"ms", report.ms},
                         {"detail", report.detail}};
        // JSON null marks a host that never got an address, so a reader need not treat an empty
        // string as a special case.
        line.insert("address", report.address.isEmpty()
                                   ? QJsonValue(QJsonValue::Null)
                                   : QJsonValue(QString::fromLatin1(report.address)));
        return escapeC1InJson(QJsonDocument(line).toJson(QJsonDocument::Compact)) + '\n';
    }
    QString line = escapeLabel(recipient.label) + '\t' + outcomeWord(report.outcome) + '\t' +
                   QString::number(report.ms) + " ms";
    // The fourth column exists only when there is a reason; a delivered line ends after the time.
    if (!report.detail.isEmpty())
        line += '\t' + report.detail;
    return line.toUtf8() + '\n';
}

// Carries what a worker found back to the event loop, while there is a run
// to take it: a queue under a lock and an eventfd to wake the loop. Every
// hand-over goes through the lock, where a thread checker sees it; Qt's own
// queued calls synchronise inside Qt, where it does not.
struct MultiSend::Channel {
    // Non-blocking, so that a read in Take with nothing pending returns at once instead of
    // stalling the event loop.
    Channel() : wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    // Workers share ownership of the channel, so the descriptor stays open until the last of them
    // has posted, even when the MultiSend is already gone.
    ~Channel() { ::close(wakeFd); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Called on worker threads. After Close the step is dropped, because the run it would be
    // applied to may no longer exist.
    void Post(std::function<void(MultiSend&)> step) {
        std::lock_guard lock(mutex);
        if (!open)
            return;
        steps.push_back(std::move(step));
        eventfd_write(wakeFd, 1);
    }
    std::deque<std::function<void(MultiSend&)>> Take() {
        // The counter is cleared before the queue is taken. A step posted in between leaves the
        // counter set and at worst causes a wake with an empty queue; in the other order its wake
        // would be erased and the step left lying.
        eventfd_t count;
        eventfd_read(wakeFd, &count);
        std::lock_guard lock(mutex);
        // The whole queue is moved out, so the steps run without the lock and workers can post
        // meanwhile.
        return std::exchange(steps, {});
    }
    void Close() {
        std::lock_guard lock(mutex);
        open = false;
        steps.clear();
    }

    const int wakeFd;
    std::mutex mutex;
    bool open = true;
    std::deque<std::function<void(MultiSend&)>> steps;
};

// Lets the event loop cancel a send that a worker runs.
struct MultiSend::SendControl {
    std::mutex mutex;
    TPowersock* client = nullptr;
    bool cancelled = false;

    void Cancel() {
        // The lock is held across client->Cancel(), so Unregister, and with it the end of the
        // client, has to wait until the call is over.
        std::lock_guard lock(mutex);
        cancelled = true;
        if (client)
            client->Cancel();
    }
    // False when cancelled before it began.
    bool Register(TPowersock* running) {
        // Whichever comes first, the cancel takes effect: an earlier Cancel makes this return
        // false, a later one finds the client.
        std::lock_guard lock(mutex);
        client = cancelled ? nullptr : running;
        return !cancelled;
    }
    void Unregister() {
        std::lock_guard lock(mutex);
        client = nullptr;
    }
};

// The defaults describe a failure of no known kind, so a job that can only fill in the failure
// text is still reported as failed.
struct MultiSend::SendResult {
    bool replied = false;
    QByteArray reply;
    SockFailure kind = SockFailure::Other;
    int errorCode = 0;
    QString failure;
    // The wait for the acknowledgement was cut to what was left of --timeout.
    bool readCut = false;
};

// One distinct host, with the input lines that name it. It goes from Waiting through LookingUp and
// Sending to Decided; an address in numbers skips the lookup, and Decided can follow any state and
// is final.
struct MultiSend::Target {
    enum class State { Waiting, LookingUp, Sending, Decided };
    QByteArray host;
    std::vector<std::size_t> lines;
    State state = State::Waiting;
    Clock::time_point start;
    quint32 address = INADDR_NONE;
};

// One message to one address, shared by the targets that resolve to it. It is kept with its report
// after it is done, so that a name resolved later to the same address gets the outcome without a
// second message.
struct MultiSend::Send {
    quint32 address = INADDR_NONE;
    std::vector<std::size_t> targets;
    std::shared_ptr<SendControl> control = std::make_shared<SendControl>();
    Clock::time_point deadline;
    bool timedOut = false; // cancelled at its deadline
    Clock::time_point cancelAgain;
    bool done = false;
    HostReport report;
};

MultiSend::MultiSend(MultiSendSettings settings, std::vector<Recipient> recipients)
    : settings_(std::move(settings)), recipients_(std::move(recipients)),
      channel_(std::make_shared<Channel>()) {
    wake_.emplace(channel_->wakeFd, QSocketNotifier::Read);
    QObject::connect(&*wake_, &QSocketNotifier::activated, &context_, [this] {
        // Steps run on the event loop's thread, which is why targets, sends and counters need no
        // lock.
        for (auto& step : channel_->Take())
            step(*this);
    });
    std::unordered_map<QByteArray, std::size_t> targetOf;
    for (std::size_t line = 0; line < recipients_.size(); ++line) {
        const QByteArray& host = recipients_[line].host;
        auto [at, added] = targetOf.try_emplace(host, targets_.size());
        if (added)
            targets_.emplace_back().host = host;
        targets_[at->second].lines.push_back(line);
        lines_.push_back(at->second);
    }
    reports_.resize(recipients_.size());
    deadlines_.setSingleShot(true);
    QObject::connect(&deadlines_, &QTimer::timeout, &context_, [this] { Expire(); });
}

MultiSend::~MultiSend() {
    // Closed first, so that whatever the cancelled sends still post is dropped rather than queued
    // for a run that is ending.
    channel_->Close();
    for (const std::size_t s : running_)
        sends_[s].control->Cancel();
}

void MultiSend::Start() {
    // Hosts can be decided inside this call, such as a name that is too long, so onReport and
    // onFinished have to be set before Start.
    Pump();
    // With no recipients Decide is never called, so the end has to be announced here.
    if (recipients_.empty() && !finished_ && onFinished) {
        finished_ = true;
        onFinished();
    }
}

void MultiSend::Stop() {
    stopping_ = true;
    const std::size_t first = next_;
    // With five targets and next_ at 2, targets 2 to 4 are reported as not sent and Pump finds
    // nothing left to begin. Their time stays 0, as they never started.
    next_ = targets_.size();
    for (std::size_t t = first; t < targets_.size(); ++t)
        Decide(t, {Outcome::NotSent, {}, 0, "interrupted before its turn"});
    Rearm();
}

void MultiSend::Abort() {
    aborting_ = true;
    Stop();
    // A copy, because Decide erases from lookingUp_ during the loop.
    for (const std::size_t t : std::vector(lookingUp_.begin(), lookingUp_.end()))
        Decide(t, {Outcome::Interrupted, {}, 0, "interrupted"});
    // These are not decided here: each worker posts its result, and SendDone turns the
    // cancellation into "interrupted" because aborting_ is set.
    for (const std::size_t s : running_)
        sends_[s].control->Cancel();
}

void MultiSend::Pump() {
    // A target that is decided at once or joins a known send takes no slot, so the loop goes on.
    // inFlight_ counts jobs, not undecided hosts: a lookup that was given up on holds its slot
    // until its worker returns.
    while (!stopping_ && next_ < targets_.size() && inFlight_ < settings_.parallel)
        Begin(next_++);
    Rearm();
}

std::optional<HostReport> MultiSend::Dispatch(std::function<void()> job) {
    try {
        workers_.Run(std::move(job));
        // Counted only once the pool has taken the job, so a failed Dispatch leaves inFlight_ as
        // it was.
        ++inFlight_;
        return std::nullopt;
    } catch (const std::system_error& e) {
        return HostReport{Outcome::Failed,
                          {},
                          0,
                          "cannot start a thread: " + QString::fromLocal8Bit(e.code().message())};
    }
}

void MultiSend::Begin(std::size_t t) {
    Target& target = targets_[t];
    target.start = Clock::now();
    // A host with a NUL inside would be cut short by the C calls below: "a", NUL, "b" would be
    // looked up as "a".
    if (target.host.size() > kMaxHostLength || target.host.contains('\0')) {
        Decide(t, {Outcome::LookupFailed, {}, 0, "host not found"});
        return;
    }
    // Anything the classic inet_addr accepts is an address, as for one send.
    if (const in_addr_t direct = inet_addr(target.host.constData()); direct != INADDR_NONE) {
        Resolved(t, direct);
        return;
    }
    target.state = Target::State::LookingUp;
    lookingUp_.insert(t);
    // The job holds copies and the channel but no pointer to this object, since a blocked lookup
    // may outlast the run.
    const auto failed = Dispatch([channel = channel_, host = target.host, t] {
        const quint32 address = lookUp(host);
        channel->Post([t, address](MultiSend& run) { run.LookupDone(t, address); });
    });
    if (failed)
        Decide(t, *failed);
}

void MultiSend::LookupDone(std::size_t t, quint32 address) {
    // The slot is freed even when the host was decided meanwhile by a timeout or an abort; the
    // answer itself is then ignored.
    --inFlight_;
    if (targets_[t].state == Target::State::LookingUp) {
        if (address == INADDR_NONE)
            Decide(t, {Outcome::LookupFailed, {}, 0, "host not found"});
        else
            Resolved(t, address);
    }
    Pump();
}

void MultiSend::Resolved(std::size_t t, quint32 address) {
    Target& target = targets_[t];
    // From here the target no longer falls under the lookup limit but under the deadline of its
    // send.
    lookingUp_.erase(t);
    target.address = address;
    if (const auto known = sendOf_.find(address); known != sendOf_.end()) {
        Send& send = sends_[known->second];
        if (send.done) {
            Decide(t, send.report);
        } else {
            target.state = Target::State::Sending;
            // The joining target shares the deadline of the running send, which counts from the
            // start of the target that opened it.
            send.targets.push_back(t);
        }
        return;
    }
    const std::size_t s = sends_.size();
    sendOf_.emplace(address, s);
    Send& send = sends_.emplace_back();
    send.address = address;
    send.targets.push_back(t);
    const int timeout = settings_.timeoutMs;
    // Counted from the start of the target, so lookup time is used up too: with a timeout of 3000
    // ms and a lookup of 1000 ms, 2000 ms are left.
    send.deadline = target.start + std::chrono::milliseconds(timeout);
    target.state = Target::State::Sending;
    running_.insert(s);
    const auto failed =
        Dispatch([channel = channel_, control = send.control, s, host = dotted(address),
                  port = settings_.port, sender = settings_.sender, text = settings_.text, timeout,
                  deadline = send.deadline] {
            // Everything from here to the Post runs on a worker thread and must not touch members
            // of the run.
            SendResult result;
            std::optional<TNMMsg> client;
            // Declared after the client and therefore destroyed before it: the control forgets the
            // pointer while the client still exists, also when an exception was thrown.
            struct Registration {
                SendControl& control;
                ~Registration() { control.Unregister(); }
            } registration{*control};
            const auto remaining = [&] {
                // Rounded up, so 0.3 ms left counts as 1 and not as 0.
                return static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
            };
            try {
                client.emplace(nullptr);
                if (!control->Register(&*client))
                    throw ESockError("Connection Canceled", SockFailure::Cancelled);
                client->SetHost(host);
                client->SetPort(port);
                client->SetReportLevel(2);
                client->SetFromName(sender);
                if (timeout > 0) {
                    // As for one send: connecting alone gets at most half.
                    client->SetTimeOut(std::max(std::min(timeout / 2, remaining()), 1));
                    client->OnMessageSent = [&](QObject*) {
                        // What connecting did not use goes to the wait for the reply. readCut
                        // records that the run's timeout, not the usual limit, ended that wait, so
                        // SendDone can name the timeout in the report.
                        const int left = std::max(remaining(), 1);
                        result.readCut = left < TNMMsg::kAcknowledgementLimit;
                        client->SetReadLimit(std::min(left, TNMMsg::kAcknowledgementLimit));
                    };
                }
                result.reply = client->PostMsg(text);
                result.replied = true;
            } catch (const Exception& e) {
                const auto* failure = dynamic_cast<const ETransportError*>(&e);
                result.kind = failure ? failure->Kind() : SockFailure::Other;
                // The client is empty when its constructor threw; there is no error code to ask
                // for then.
                result.errorCode = client ? client->LastErrorCode() : 0;
                result.failure = failureText(e, result.errorCode);
            } catch (const std::exception& e) {
                result.failure = QString::fromLocal8Bit(e.what());
            }
            // Posted after success and failure alike, because SendDone is what frees the slot and
            // decides the targets.
            channel->Post([s, result](MultiSend& run) { run.SendDone(s, result); });
        });
    if (failed) {
        // SendDone takes one off the count, but the failed Dispatch added none; this keeps the two
        // in balance.
        ++inFlight_;
        SendResult result;
        result.failure = failed->detail;
        SendDone(s, result);
    }
}

void MultiSend::SendDone(std::size_t s, const SendResult& result) {
    --inFlight_;
    running_.erase(s);
    Send& send = sends_[s];
    send.done = true;
    const int timeout = settings_.timeoutMs;
    const QString timedOutText = QString("timed out after %1 ms").arg(timeout);
    HostReport report{Outcome::Failed, dotted(send.address), 0, result.failure};
    // A reply is looked at first, so a message answered just as its deadline passed still counts
    // by its reply and not as timed out.
    if (result.replied) {
        report.outcome =
            result.reply.startsWith("OK") ? Outcome::Delivered : Outcome::NotAcknowledged;
        if (report.outcome != Outcome::Delivered)
            report.detail = "the reply was '" + escapeForTerminal(result.reply) + "'";
    } else if (send.timedOut || (result.kind == SockFailure::ReadTimedOut && result.readCut)) {
        // Covers both ways the timeout can end a send: cancelled by Expire, or a reply wait that
        // was shortened to fit.
        report.outcome = Outcome::TimedOut;
        report.detail = timedOutText;
    } else if (aborting_ && result.kind == SockFailure::Cancelled) {
        report.outcome = Outcome::Interrupted;
        report.detail = "interrupted";
    } else {
        switch (result.kind) {
        // A refusal shows that something answered for the address but took no connection on the
        // port, so it is kept apart from the other connection errors.
        case SockFailure::ConnectFailed:
            report.outcome =
                result.errorCode == ECONNREFUSED ? Outcome::Refused : Outcome::Unreachable;
            break;
        case SockFailure::ConnectTimedOut:
        case SockFailure::ReadTimedOut:
            report.outcome = Outcome::TimedOut;
            break;
        case SockFailure::ClosedByPeer:
            report.outcome = Outcome::NotAcknowledged;
            break;
        case SockFailure::SystemError:
            // Sent, then reset: the peer took it, or not, without saying.
            if (result.errorCode == ECONNRESET || result.errorCode == EPIPE)
                report.outcome = Outcome::NotAcknowledged;
            break;
        case SockFailure::NoAddress:
        case SockFailure::HostNotFound:
        case SockFailure::LookupTimedOut:
            report.outcome = Outcome::LookupFailed;
            break;
        case SockFailure::Cancelled:
        case SockFailure::AlreadyConnected:
        case SockFailure::InvalidPayload:
        case SockFailure::Other:
            break;
        }
    }
    send.report = report;
    // Decide gets a copy and fills in the time, so targets sharing this send each report the time
    // since their own start.
    for (const std::size_t t : send.targets)
        Decide(t, report);
    // Comes last: beginning more hosts can append to sends_, which may move the elements and leave
    // `send` dangling.
    Pump();
}

void MultiSend::Decide(std::size_t t, HostReport report) {
    Target& target = targets_[t];
    // The first decision stands.
    if (target.state == Target::State::Decided)
        return;
    if (target.state != Target::State::Waiting)
        report.ms = msSince(target.start);
    lookingUp_.erase(t);
    target.state = Target::State::Decided;
    for (const std::size_t line : target.lines)
        reports_[line] = report;
    while (printed_ < reports_.size() && reports_[printed_]) {
        if (onReport)
            onReport(static_cast<int>(printed_), *reports_[printed_]);
        ++printed_;
    }
    if (Done() && !finished_) {
        finished_ = true;
        deadlines_.stop();
        if (onFinished)
            onFinished();
    }
}

void MultiSend::Expire() {
    const auto now = Clock::now();
    const int timeout = settings_.timeoutMs;
    if (timeout <= 0)
        return;
    // A lookup cannot be cancelled: its worker stays taken until the
    // resolver gives up, but the host is decided now.
    const auto lookupLimit = std::chrono::milliseconds(std::max(timeout / 2, 1));
    // A copy again, since Decide erases from the set. Half the timeout is the limit: 1500 ms of
    // 3000.
    for (const std::size_t t : std::vector(lookingUp_.begin(), lookingUp_.end()))
        if (now >= targets_[t].start + lookupLimit)
            Decide(t, {Outcome::LookupFailed, {}, 0, "host lookup timed out"});
    for (const std::size_t s : running_) {
        Send& send = sends_[s];
        // A send is cancelled at its deadline and then again every 50 ms until its worker posts a
        // result.
        if (now < send.deadline || (send.timedOut && now < send.cancelAgain))
            continue;
        // Makes SendDone report a timeout whatever error the cancelled client ends with, unless a
        // reply came after all.
        send.timedOut = true;
        send.cancelAgain = now + kCancelAgain;
        send.control->Cancel();
    }
    // Sets the timer for whatever is due next, including anything not yet due because the timer
    // fired a little early.
    Rearm();
}

void MultiSend::Rearm() {
    const int timeout = settings_.timeoutMs;
    if (timeout <= 0 || finished_)
        return;
    // One timer serves the whole run, set to the nearest of the lookup limits, send deadlines and
    // repeated cancels.
    std::optional<Clock::time_point> earliest;
    const auto consider = [&](Clock::time_point at) {
        if (!earliest || at < *earliest)
            earliest = at;
    };
    const auto lookupLimit = std::chrono::milliseconds(std::max(timeout / 2, 1));
    for (const std::size_t t : lookingUp_)
        consider(targets_[t].start + lookupLimit);
    for (const std::size_t s : running_) {
        const Send& send = sends_[s];
        consider(send.timedOut ? send.cancelAgain : send.deadline);
    }
    if (!earliest) {
        deadlines_.stop();
        return;
    }
    // Rounded up so that 0.4 ms waits 1 ms; rounding down would wake the loop before anything is
    // due. A moment already past gives a wait of 0, which fires on the next pass of the loop.
    const auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(*earliest - Clock::now()).count();
    deadlines_.start(static_cast<int>(std::max<decltype(wait)>(wait, 0)));
}

} // namespace parlo::cli

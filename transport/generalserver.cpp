// SPDX-License-Identifier: GPL-3.0-or-later
#include "generalserver.h"

#include "deliveryqueue.h"
#include "workerpool.h"

#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace {

bool ownedByServer(QObject* owner) {
    return qobject_cast<TNMGeneralServer*>(owner) != nullptr;
}

// The accept thread frees ended connection objects and notices a stop
// between rounds of at most this many accepts.
constexpr int kAcceptsPerRound = 64;

// What the accept thread reads of one connection waiting for its peer's
// close before it turns to the others.
constexpr int kClosingReadsPerTurn = 4;

// Deliveries started from the event loop give it back after this long.
constexpr std::chrono::milliseconds kDeliverySliceMs{50};

// The system is out of descriptors or memory: accepting again at once would
// fail again at once.
bool isExhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

// What one peer address has open.
struct TNMGeneralServer::PeerShare {
    int held = 0;
    int waiting = 0;
    // Connections of the address whose complete message waits for a place
    // among its waiting deliveries, oldest first. Each is also held.
    std::deque<TNMGeneralServer*> queued;

    // The oldest queued connection takes a place that is free.
    void WakeQueued() const {
        if (waiting < kMaxWaitingPerAddress && !queued.empty())
            queued.front()->Wake();
    }
};

// What the listening component shares with its workers. Workers hold it, so it
// outlives the listening component until the last worker has ended.
struct TNMGeneralServer::Shared {
    Shared()
        : acceptWakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          closingFd(epoll_create1(EPOLL_CLOEXEC)) {
        if (acceptWakeFd < 0 || closingFd < 0) {
            ::close(acceptWakeFd);
            ::close(closingFd);
            throw ESockError("Initializaton of windows sockets failed", SockFailure::SystemError);
        }
    }
    ~Shared() {
        ::close(acceptWakeFd);
        ::close(closingFd);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Deliveries, and the accept attempts to raise before them; wakes the GUI
    // thread.
    parlo::transport::DeliveryQueue queue;

    mutable std::mutex listMutex;
    std::vector<std::shared_ptr<TNMGeneralServer>> connections;
    // Connections whose workers have ended while their deliveries wait.
    int waitingUnlisted = 0;
    // What each peer address has open, for the fair share. Held: not yet
    // acknowledged, or left open after the delivery. Waiting: acknowledged,
    // waiting for the GUI thread, which is not the peer's doing.
    QHash<QByteArray, PeerShare> perAddress;

    std::mutex workersMutex;
    std::condition_variable workersEnded;
    int workers = 0;

    // Connection objects whose workers have ended, for the accept thread,
    // where they were made, to free. A lock apart from the deliveries': nothing
    // ties the two, since a delivery that runs holds its own reference to its
    // connection, and this lock is held only to push or swap, with no other
    // lock taken inside it.
    std::mutex releasedMutex;
    std::vector<std::shared_ptr<TNMGeneralServer>> released;

    bool ReleasedEmpty() {
        std::lock_guard lock(releasedMutex);
        return released.empty();
    }
    // Wakes the accept thread: a connection ended while it rests, or
    // accepting stops.
    int acceptWakeFd;
    // The accept thread rests: the system ran out of descriptors or memory.
    std::atomic<bool> acceptResting{false};

    // Acknowledged connections whose peers are to close them. Their workers
    // hand them over, and the accept thread waits for all of them at once:
    // readable in closingFd (an epoll set) when one of them has something.
    int closingFd;
    std::mutex closingMutex;
    // Handed over, not yet taken by the accept thread; none once it stops.
    std::vector<Closing> handedOver;
    bool closingStopped = false;
    // The accept thread's own, oldest limit first (all have the same limit).
    std::list<Closing> closing;
    std::atomic<bool> stopAccepting{false};

    parlo::transport::WorkerPool pool;
};

TNMGeneralServer::TNMGeneralServer(QObject* Owner) : TPowersock(Owner, !ownedByServer(Owner)) {
    if (ownedByServer(Owner)) {
        listener_ = static_cast<TNMGeneralServer*>(Owner);
        return;
    }
    shared_ = std::make_shared<Shared>();
    deliveryNotifier_ = new QSocketNotifier(shared_->queue.WakeFd(), QSocketNotifier::Read, this);
    connect(deliveryNotifier_, &QSocketNotifier::activated, this,
            [this, shared = shared_] { RunDeliveries(shared, this, Until::Slice); });
}

TNMGeneralServer::~TNMGeneralServer() {
    BeginDestruction();
    StopServing();
}

void TNMGeneralServer::AfterLoad() {
    Listen();
}

void TNMGeneralServer::Listen() {
    StatusMessage(8, "Listening");
    if (IsConnectionObject() || listening_)
        return;
    const int fd = SocketHandle();
    const int one = 1;
    // Lets a restarted copy listen again while connections of the previous one
    // linger in TIME_WAIT; Linux still refuses a second listener on the port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<quint16>(Port()));
    address.sin_addr.s_addr = inet_addr(bindAddress_.constData());
    if (address.sin_addr.s_addr == INADDR_NONE && bindAddress_ != "255.255.255.255") {
        listenError_ = EADDRNOTAVAIL;
        return;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
        listenError_ = errno;
        return;
    }
    listenError_ = 0;
    listening_ = true;
    // Each connection costs its socket; the other half is left to the program.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        connectionLimit_ = static_cast<int>(
            std::min<rlim_t>(kMaxConnections, std::max<rlim_t>(files.rlim_cur / 2, 16)));
    newAddressReserve_ = std::min(kNewAddressReserve, connectionLimit_ / 8);
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error& e) {
        // Nobody would accept: no one may wait in the queue.
        CloseSocket();
        listening_ = false;
        listenError_ = e.code().value();
    }
}

int TNMGeneralServer::ListeningPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (!listening_ ||
        getsockname(SocketHandle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int TNMGeneralServer::ConnectionCount() const {
    if (!shared_)
        return 0;
    std::lock_guard lock(shared_->listMutex);
    return static_cast<int>(shared_->connections.size()) + shared_->waitingUnlisted;
}

int TNMGeneralServer::AcceptOne(QByteArray* peerAddress, int& error) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(SocketHandle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        error = 0;
        if (peerAddress && peer.sin_family == AF_INET)
            *peerAddress = DottedAddress(peer.sin_addr.s_addr);
        return fd;
    }
    error = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : errno;
    return -1;
}

int TNMGeneralServer::Accept(QByteArray* peerAddress) {
    if (Cancelled())
        throw ESockError("Accepting Canceled", SockFailure::Cancelled);
    StatusMessage(4, "Accepting");
    int error = 0;
    const int fd = AcceptOne(peerAddress, error);
    if (fd < 0 && error != 0)
        throw ESockError("Error creating Data Connection", SockFailure::SystemError);
    return fd;
}

void TNMGeneralServer::AcceptLoop() {
    using Clock = std::chrono::steady_clock;
    Shared& shared = *shared_;
    // Out of descriptors or memory: accepting again at once would fail again
    // at once. It rests until a connection ends or the pause has passed.
    std::optional<Clock::time_point> restingUntil;
    for (;;) {
        int ended = 0;
        const int closingMs = ServeClosing(shared, ended);
        // Connections closed: descriptors are free again.
        if (ended > 0)
            restingUntil.reset();
        int timeoutMs = -1;
        shared.acceptResting = restingUntil.has_value();
        if (restingUntil) {
            // Set before this look: a connection that ends after it wakes the rest.
            if (!shared.ReleasedEmpty())
                restingUntil.reset();
            else
                timeoutMs = static_cast<int>(std::max<qint64>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(*restingUntil - Clock::now())
                           .count()));
        }
        // The next limit of a connection waiting for its peer's close.
        if (closingMs >= 0 && (timeoutMs < 0 || closingMs < timeoutMs))
            timeoutMs = closingMs;
        // A cancelled listener accepts nothing more.
        const bool watching = !restingUntil && !Cancelled();
        pollfd fds[3] = {{shared.acceptWakeFd, POLLIN, 0},
                         {shared.closingFd, POLLIN, 0},
                         {SocketHandle(), POLLIN, 0}};
        if (::poll(fds, watching ? 3 : 2, timeoutMs) < 0 && errno != EINTR) {
            // Out of memory for poll itself.
            std::this_thread::sleep_for(std::chrono::milliseconds(kExhaustedPauseMs));
            continue;
        }
        if (fds[0].revents & POLLIN) {
            eventfd_t count;
            eventfd_read(shared.acceptWakeFd, &count);
            restingUntil.reset();
        }
        if (shared.stopAccepting)
            return;
        FreeReleased(shared);
        if (restingUntil && Clock::now() >= *restingUntil)
            restingUntil.reset();
        // Woken by a peer's close alone: nothing waits to be accepted.
        const bool nothingPending = watching && fds[2].revents == 0;
        if (!restingUntil && !Cancelled() && !nothingPending &&
            AcceptSome() == AcceptRound::Exhausted)
            restingUntil = Clock::now() + std::chrono::milliseconds(kExhaustedPauseMs);
    }
}

TNMGeneralServer::AcceptRound TNMGeneralServer::AcceptSome() {
    AcceptRound round = AcceptRound::More;
    bool wakeGuiThread = false;
    for (int i = 0; i < kAcceptsPerRound && round == AcceptRound::More; ++i) {
        QByteArray peer;
        int error = 0;
        const int fd = AcceptOne(&peer, error);
        if (fd < 0 && error == 0) {
            round = AcceptRound::Idle;
        } else if (fd < 0 && isExhaustion(error)) {
            round = AcceptRound::Exhausted;
        } else {
            // A connection, or one that failed on its way in (ECONNABORTED
            // and the like): counted, and the next one is accepted as usual.
            // The GUI thread takes all there are each time it wakes.
            if (shared_->queue.CountContact())
                wakeGuiThread = true;
            if (fd >= 0)
                StartServing(fd, peer);
        }
    }
    if (wakeGuiThread)
        shared_->queue.WakeGuiThread();
    return round;
}

bool TNMGeneralServer::RaiseContacts(int count) {
    const auto guard = Guard();
    for (int i = 0; i < count; ++i) {
        if (!guard->alive)
            return false;
        StatusMessage(4, "Accepting");
        // A copy: the handler may destroy this component.
        if (const TNotifyEvent handler = OnClientContact)
            handler(this);
    }
    return guard->alive;
}

void TNMGeneralServer::StartServing(int fd, const QByteArray& peer) {
    {
        std::lock_guard lock(shared_->listMutex);
        // Deliveries that outlive their connections count too: each holds
        // its connection object until it is over.
        const int total = static_cast<int>(shared_->connections.size()) + shared_->waitingUnlisted;
        const auto entry = shared_->perAddress.constFind(peer);
        const int held = entry == shared_->perAddress.cend() ? 0 : entry->held;
        const int open = entry == shared_->perAddress.cend() ? 0 : entry->held + entry->waiting;
        if (held >= kMaxConnectionsPerAddress || total >= connectionLimit_ ||
            (open > 0 && total >= connectionLimit_ - newAddressReserve_)) {
            ::close(fd);
            return;
        }
    }
    std::shared_ptr<TNMGeneralServer> connection;
    bool listed = false;
    bool counted = false;
    try {
        connection = CreateConnectionObject();
        // Served by its worker with poll(), never by an event loop: it belongs
        // to no thread, so its worker may release it.
        connection->moveToThread(nullptr);
        connection->AdoptSocket(fd, peer);
        fd = -1;
        if (messageLimit_ > 0)
            connection->SetReadDeadline(std::chrono::steady_clock::now() +
                                        std::chrono::milliseconds(messageLimit_));
        connection->SetAfterAcknowledgementLimit(afterAcknowledgementLimit_);
        connection->SetConnected(true);
        {
            std::lock_guard lock(shared_->listMutex);
            shared_->connections.push_back(connection);
            connection->listed_ = true;
            MoveShare(*shared_, *connection, Share::Held);
            listed = true;
        }
        {
            std::lock_guard lock(shared_->workersMutex);
            ++shared_->workers;
            counted = true;
        }
        // The worker holds the only references it takes along, so that it can
        // hand the connection object back whole when it ends.
        shared_->pool.Run([shared = shared_, connection = connection]() mutable {
            RunWorker(std::move(shared), std::move(connection));
        });
    } catch (...) {
        // Nothing that was set up for the attempt stays.
        if (counted) {
            std::lock_guard lock(shared_->workersMutex);
            --shared_->workers;
        }
        if (listed) {
            std::lock_guard lock(shared_->listMutex);
            Unlist(*shared_, connection);
        }
        if (fd >= 0)
            ::close(fd);
    }
}

std::shared_ptr<TNMGeneralServer> TNMGeneralServer::CreateConnectionObject() {
    return std::make_shared<TNMGeneralServer>(this);
}

void TNMGeneralServer::RunWorker(std::shared_ptr<Shared> shared,
                                 std::shared_ptr<TNMGeneralServer> connection) {
    HoldWakeSignal();
    try {
        connection->Serve();
    } catch (...) {
        // A failure while serving stays with this connection.
    }
    const bool handedOver = connection->untilPeerCloses_ && !connection->Cancelled() &&
                            HandOverForClose(*shared, connection);
    if (!handedOver) {
        Finish(*shared, connection);
        // Released on the accept thread, where it was made: a QObject ending
        // on a worker would leave Qt's bookkeeping for that thread behind.
        // It takes all there are whenever it wakes.
        std::lock_guard releasedLock(shared->releasedMutex);
        shared->released.push_back(std::move(connection));
    }
    bool last = false;
    {
        std::lock_guard lock(shared->workersMutex);
        last = --shared->workers == 0;
        shared->workersEnded.notify_all();
    }
    // While connections come and close, the accept thread frees the ended
    // ones each time it wakes. It is woken when this was the last and
    // nothing else may wake it soon, and when it rests (a descriptor is free
    // again).
    if ((last && !handedOver) || shared->acceptResting)
        eventfd_write(shared->acceptWakeFd, 1);
}

void TNMGeneralServer::Finish(Shared& shared, const std::shared_ptr<TNMGeneralServer>& connection) {
    {
        std::lock_guard listLock(shared.listMutex);
        Unlist(shared, connection);
    }
    connection->CloseSocket();
}

bool TNMGeneralServer::HandOverForClose(Shared& shared,
                                        const std::shared_ptr<TNMGeneralServer>& connection) {
    using Clock = std::chrono::steady_clock;
    const int limitMs = connection->afterAcknowledgementLimit_;
    const Clock::time_point until =
        limitMs > 0 ? Clock::now() + std::chrono::milliseconds(limitMs) : Clock::time_point::max();
    std::lock_guard lock(shared.closingMutex);
    if (shared.closingStopped)
        return false;
    // Listed before it is watched: the accept thread finds every connection
    // it hears of.
    shared.handedOver.push_back({until, connection});
    epoll_event watch{};
    watch.events = EPOLLIN | EPOLLRDHUP;
    watch.data.ptr = connection.get();
    if (epoll_ctl(shared.closingFd, EPOLL_CTL_ADD, connection->SocketHandle(), &watch) != 0) {
        shared.handedOver.pop_back();
        return false;
    }
    return true;
}

void TNMGeneralServer::TakeHandedOver(Shared& shared) {
    std::vector<Closing> taken;
    {
        std::lock_guard lock(shared.closingMutex);
        taken.swap(shared.handedOver);
    }
    for (Closing& closing : taken) {
        TNMGeneralServer& connection = *closing.connection;
        shared.closing.push_back(std::move(closing));
        connection.closingEntry_ = std::prev(shared.closing.end());
    }
}

void TNMGeneralServer::EndClosing(Shared& shared, TNMGeneralServer& connection) {
    const auto entry = connection.closingEntry_;
    // Freed here, on the accept thread, where it was made.
    const std::shared_ptr<TNMGeneralServer> owned = std::move(entry->connection);
    shared.closing.erase(entry);
    Finish(shared, owned);
}

int TNMGeneralServer::ServeClosing(Shared& shared, int& ended) {
    using Clock = std::chrono::steady_clock;
    epoll_event events[64];
    for (;;) {
        const int count = epoll_wait(shared.closingFd, events, std::size(events), 0);
        // After the wait: each connection it reports was handed over before.
        TakeHandedOver(shared);
        for (int i = 0; i < count; ++i) {
            auto& connection = *static_cast<TNMGeneralServer*>(events[i].data.ptr);
            bool closed = false;
            try {
                // A few reads at a time: a peer that keeps sending is reported
                // again, after the others.
                for (int read = 0; read < kClosingReadsPerTurn; ++read) {
                    const qsizetype got = connection.ReceiveSome();
                    if (got < 0)
                        break;
                    connection.TakeReceived(); // bytes after the text frame have no effect
                    if (got == 0) {
                        closed = true;
                        break;
                    }
                }
            } catch (const std::exception&) {
                closed = true; // reset
            }
            if (closed) {
                EndClosing(shared, connection);
                ++ended;
            }
        }
        if (count < static_cast<int>(std::size(events)))
            break;
    }
    const Clock::time_point now = Clock::now();
    while (!shared.closing.empty() && shared.closing.front().until <= now) {
        EndClosing(shared, *shared.closing.front().connection);
        ++ended;
    }
    if (shared.closing.empty() || shared.closing.front().until == Clock::time_point::max())
        return -1;
    return static_cast<int>(std::min<qint64>(
        INT_MAX,
        std::chrono::ceil<std::chrono::milliseconds>(shared.closing.front().until - now).count()));
}

void TNMGeneralServer::StopClosing(Shared& shared) {
    {
        std::lock_guard lock(shared.closingMutex);
        shared.closingStopped = true;
    }
    TakeHandedOver(shared);
    while (!shared.closing.empty())
        EndClosing(shared, *shared.closing.front().connection);
}

bool TNMGeneralServer::AcknowledgeAndDeliver(const QByteArray& acknowledgement,
                                             std::function<void()> job,
                                             const std::function<void()>& acknowledged) {
    using Queue = parlo::transport::DeliveryQueue;
    const std::shared_ptr<Shared> shared = listener_->shared_;
    // The delivery keeps this object alive until it is over, and the shared
    // part too: its handler may destroy the listening component.
    const auto delivery = Queue::MakeDelivery(
        std::move(job), [connection = shared_from_this(), shared](Queue::Outcome outcome) {
            connection->DeliveryOver(*shared, outcome == Queue::Outcome::Failed);
        });

    if (!TakeWaitingPlace())
        return false;
    qsizetype sent = 0;
    const auto sendSome = [&] {
        const ssize_t n = ::send(SocketHandle(), acknowledgement.constData() + sent,
                                 acknowledgement.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return Queue::Attempt::Failed;
        if (n > 0)
            sent += n;
        return sent == acknowledgement.size() ? Queue::Attempt::Completed : Queue::Attempt::Partial;
    };
    // Not queued after all: the place taken is free again.
    const auto giveUp = [&] {
        std::lock_guard lock(shared->listMutex);
        MoveShare(*shared, *this, Share::Held);
        return false;
    };
    for (;;) {
        const Queue::Queueing queueing = shared->queue.CompleteAndQueue(delivery, sendSome);
        if (queueing == Queue::Queueing::Queued)
            break;
        if (queueing == Queue::Queueing::Dropped)
            return giveUp();
        // The peer takes no more for now.
        try {
            if (WaitForSocket(true, 0, kAbortText) != WaitResult::Ready)
                return giveUp();
        } catch (...) {
            giveUp();
            throw;
        }
    }
    if (acknowledged)
        acknowledged();
    return true;
}

void TNMGeneralServer::DeliveryOver(Shared& shared, bool failed) {
    std::lock_guard lock(shared.listMutex);
    // A failure stays with this connection: it ends without waiting for the
    // peer any longer.
    if (failed && listed_) {
        Cancel();
        // Waiting for its peer's close on the accept thread: the socket is
        // still open while it is listed, and ends the wait at once.
        ::shutdown(SocketHandle(), SHUT_RDWR);
    }
    // A peer that keeps the connection open after its delivery holds it; an
    // ended one holds nothing. Its place among the waiting deliveries is free
    // for the next one.
    if (share_ != Share::Waiting)
        return;
    if (listed_) {
        MoveShare(shared, *this, Share::Held);
    } else {
        MoveShare(shared, *this, Share::None);
        --shared.waitingUnlisted;
    }
}

bool TNMGeneralServer::TakeWaitingPlace() {
    Shared& shared = *listener_->shared_;
    bool placed = false;
    const auto ready = [&] {
        std::lock_guard lock(shared.listMutex);
        if (!shared.queue.Acknowledging())
            return true; // stopped: not placed
        PeerShare& entry = shared.perAddress[RemoteAddress()];
        if (entry.waiting >= kMaxWaitingPerAddress) {
            if (std::find(entry.queued.begin(), entry.queued.end(), this) == entry.queued.end())
                entry.queued.push_back(this);
            return false;
        }
        std::erase(entry.queued, this);
        MoveShare(shared, *this, Share::Waiting);
        entry.WakeQueued(); // another place may be free too
        placed = true;
        return true;
    };
    // The wait counts against the message's own limit.
    using Clock = std::chrono::steady_clock;
    int limitMs = 0;
    if (ReadDeadline() != Clock::time_point::max()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(ReadDeadline() - Clock::now()).count();
        limitMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
    }
    if (limitMs > 0 || ReadDeadline() == Clock::time_point::max())
        WaitForWake(ready, limitMs);
    else
        ready();
    if (!placed) {
        std::lock_guard lock(shared.listMutex);
        const auto entry = shared.perAddress.find(RemoteAddress());
        if (entry != shared.perAddress.end()) {
            std::erase(entry->queued, this);
            entry->WakeQueued(); // a place this one was woken for is passed on
        }
    }
    return placed;
}

void TNMGeneralServer::Unlist(Shared& shared, const std::shared_ptr<TNMGeneralServer>& connection) {
    std::erase(shared.connections, connection);
    connection->listed_ = false;
    // A delivery still queued keeps its place until it is over.
    if (connection->share_ == Share::Waiting)
        ++shared.waitingUnlisted;
    else
        MoveShare(shared, *connection, Share::None);
}

void TNMGeneralServer::MoveShare(Shared& shared, TNMGeneralServer& connection, Share share) {
    const Share before = std::exchange(connection.share_, share);
    if (before == share)
        return;
    PeerShare& counts = shared.perAddress[connection.RemoteAddress()];
    const auto count = [&counts](Share of) -> int* {
        return of == Share::Held ? &counts.held : of == Share::Waiting ? &counts.waiting : nullptr;
    };
    if (int* from = count(before))
        --*from;
    if (int* to = count(share))
        ++*to;
    if (before == Share::Waiting)
        counts.WakeQueued();
    if (counts.held == 0 && counts.waiting == 0 && counts.queued.empty())
        shared.perAddress.remove(connection.RemoteAddress());
}

void TNMGeneralServer::RunDeliveries(const std::shared_ptr<Shared>& shared,
                                     TNMGeneralServer* listener, Until until) {
    // Handlers may destroy the listening component, and with it the caller's
    // reference.
    const QPointer<TNMGeneralServer> alive(listener);
    const auto keep = shared;
    keep->queue.Run(until == Until::Slice ? std::optional(kDeliverySliceMs) : std::nullopt,
                    [&alive](int contacts) { return alive && alive->RaiseContacts(contacts); });
}

void TNMGeneralServer::AbortConnection() {
    if (!shared_)
        return;
    std::lock_guard lock(shared_->listMutex);
    for (const auto& connection : shared_->connections)
        connection->Cancel();
}

void TNMGeneralServer::StopAccepting() {
    if (!shared_)
        return;
    if (acceptThread_.joinable()) {
        shared_->stopAccepting = true;
        eventfd_write(shared_->acceptWakeFd, 1);
        acceptThread_.join();
    }
    // Acknowledged connections are closed now instead of waiting for their
    // peers; none is handed over from now on.
    StopClosing(*shared_);
    CloseSocket();
    listening_ = false;
    shared_->queue.StopAcknowledging();
    // Messages that wait for a place will not get one.
    std::lock_guard lock(shared_->listMutex);
    for (const PeerShare& entry : std::as_const(shared_->perAddress))
        for (TNMGeneralServer* connection : entry.queued)
            connection->Wake();
}

void TNMGeneralServer::DeliverAcknowledged() {
    if (shared_)
        RunDeliveries(shared_, this, Until::Done);
}

void TNMGeneralServer::StopServing() {
    if (!shared_)
        return;
    StopAccepting();
    shared_->queue.Close();
    AbortConnection();
    {
        std::unique_lock lock(shared_->workersMutex);
        shared_->workersEnded.wait(lock, [&] { return shared_->workers == 0; });
    }
    shared_->pool.Stop();
    FreeReleased(*shared_);
}

void TNMGeneralServer::FreeReleased(Shared& shared) {
    std::vector<std::shared_ptr<TNMGeneralServer>> released;
    {
        std::lock_guard lock(shared.releasedMutex);
        released.swap(shared.released);
    }
    // Destroyed here, outside the lock.
}

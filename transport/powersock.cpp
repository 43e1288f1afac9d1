// SPDX-License-Identifier: GPL-3.0-or-later
#include "powersock.h"

#include "base/localuser.h"
#include "transport/winsockerror.h"

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxHostLength = 127;
constexpr qsizetype kReceiveChunk = 16383;
// How long GetLocalIP waits for its own name when the component has no TimeOut.
constexpr int kLocalNameLimit = 5000;

[[noreturn]] void throwSystemError(int error, SockFailure kind = SockFailure::SystemError) {
    throw ESockError(parlo::winsockErrorText(error), kind);
}

// A non-blocking IPv4 TCP socket, or -1 with errno set.
int newTcpSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

QByteArray dotted(quint32 networkOrder) {
    const quint32 a = ntohl(networkOrder);
    return QByteArray::number(a >> 24) + '.' + QByteArray::number((a >> 16) & 0xFF) + '.' +
           QByteArray::number((a >> 8) & 0xFF) + '.' + QByteArray::number(a & 0xFF);
}

// Every IPv4 address the system resolver gives for a name, in its order.
std::vector<quint32> lookUpIPv4(const QByteArray& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    std::vector<quint32> addresses;
    if (getaddrinfo(host.constData(), nullptr, &hints, &answer) != 0)
        return addresses;
    for (const addrinfo* entry = answer; entry; entry = entry->ai_next)
        addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(answer);
    return addresses;
}

// A lookup on a thread of its own, since the resolver blocks without a limit
// we can set. It signals doneFd when it has finished; one given up on
// finishes there unobserved.
struct Lookup {
    Lookup() : doneFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Lookup() {
        if (doneFd >= 0)
            ::close(doneFd);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    std::vector<quint32> Addresses() const {
        std::lock_guard lock(mutex);
        return addresses;
    }

    const int doneFd;
    mutable std::mutex mutex;
    std::vector<quint32> addresses;
};

std::shared_ptr<Lookup> startLookup(const QByteArray& host) {
    auto lookup = std::make_shared<Lookup>();
    if (lookup->doneFd < 0)
        throwSystemError(errno);
    try {
        std::thread([lookup, host] {
            auto addresses = lookUpIPv4(host);
            {
                std::lock_guard lock(lookup->mutex);
                lookup->addresses = std::move(addresses);
            }
            eventfd_write(lookup->doneFd, 1);
        }).detach();
    } catch (const std::system_error& e) {
        throwSystemError(e.code().value());
    }
    return lookup;
}

// A time limit in ms counted from its making; 0 or less means none.
class Deadline {
public:
    explicit Deadline(int ms)
        : limited_(ms > 0), end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {
    }
    // Milliseconds left for poll(): -1 without a limit, nothing once it has passed.
    std::optional<int> Remaining() const {
        if (!limited_)
            return -1;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end_ - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        return static_cast<int>(left.count());
    }

private:
    bool limited_;
    std::chrono::steady_clock::time_point end_;
};

// Waits until fd reports events or limitMs passes; true when it reported.
bool pollOne(int fd, short events, int limitMs) {
    const Deadline deadline(limitMs);
    for (;;) {
        const auto remaining = deadline.Remaining();
        if (!remaining)
            return false;
        pollfd entry{fd, events, 0};
        const int count = ::poll(&entry, 1, *remaining);
        if (count > 0)
            return true;
        if (count == 0 || errno != EINTR)
            return false;
    }
}

// The eventfd that wakes the nested loops of one thread, made at its first
// such wait. The outermost wait owns the notifier; every wait running on the
// thread checks its own flag when it fires.
struct LoopWake {
    int fd = -1;
    QSocketNotifier* notifier = nullptr;
    std::vector<const std::function<void()>*> waits;

    LoopWake() = default;
    ~LoopWake() {
        if (fd >= 0)
            ::close(fd);
    }
    LoopWake(const LoopWake&) = delete;
    LoopWake& operator=(const LoopWake&) = delete;

    // One wait's part, for its duration; waits nest, so they end in reverse.
    class Entry {
    public:
        Entry(LoopWake& wake, const std::function<void()>& check) : wake_(wake) {
            if (!wake_.notifier) {
                owned_.emplace(wake_.fd, QSocketNotifier::Read);
                wake_.notifier = &*owned_;
                QObject::connect(&*owned_, &QSocketNotifier::activated, &*owned_, [&wake] {
                    eventfd_t value;
                    eventfd_read(wake.fd, &value);
                    // A check may end a loop, never start or end a wait.
                    for (const auto* waitCheck : std::vector(wake.waits))
                        (*waitCheck)();
                });
            }
            wake_.waits.push_back(&check);
        }
        ~Entry() {
            wake_.waits.pop_back();
            if (owned_)
                wake_.notifier = nullptr;
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        LoopWake& wake_;
        std::optional<QSocketNotifier> owned_;
    };
};

LoopWake& loopWake() {
    thread_local LoopWake wake;
    return wake;
}

extern "C" void onWakeSignal(int) {}

void installWakeHandler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = onWakeSignal;
        sigemptyset(&action.sa_mask);
        sigaction(TPowersock::WakeSignal(), &action, nullptr);
    });
}

// The signal mask of a thread that keeps TPowersock::WakeSignal blocked
// between its waits (TPowersock::HoldWakeSignal).
struct HeldWakeSignal {
    bool held = false;
    sigset_t open;
};

HeldWakeSignal& heldWakeSignal() {
    thread_local HeldWakeSignal held;
    return held;
}

// Blocks TPowersock::WakeSignal on this thread for the life of the object,
// installing its handler first; Open is the mask for ppoll() that lets it in.
// On a thread that holds it blocked anyway, changes no mask.
class BlockedWakeSignal {
public:
    BlockedWakeSignal() {
        if (const HeldWakeSignal& held = heldWakeSignal(); held.held) {
            open_ = held.open;
            return;
        }
        installWakeHandler();
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, TPowersock::WakeSignal());
        pthread_sigmask(SIG_BLOCK, &wake, &before_);
        restore_ = true;
        open_ = before_;
        sigdelset(&open_, TPowersock::WakeSignal());
    }
    // A signal still pending runs the empty handler here.
    ~BlockedWakeSignal() {
        if (restore_)
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    BlockedWakeSignal(const BlockedWakeSignal&) = delete;
    BlockedWakeSignal& operator=(const BlockedWakeSignal&) = delete;

    const sigset_t& Open() const { return open_; }

private:
    sigset_t before_;
    sigset_t open_;
    bool restore_ = false;
};

bool isLoopback(quint32 networkOrder) {
    return (ntohl(networkOrder) >> 24) == 127;
}

// The first IPv4 address of an interface that is up and not loopback.
std::optional<quint32> firstInterfaceAddress() {
    for (const parlo::InterfaceAddress& entry : parlo::interfaceAddresses())
        if (entry.up && !entry.loopback)
            return entry.address;
    return std::nullopt;
}

} // namespace

const QByteArray TPowersock::kAbortText = "Socket send aborted";

TPowersock::TPowersock(QObject* Owner) : TPowersock(Owner, true) {}

TPowersock::TPowersock(QObject* Owner, bool createSocket)
    : QObject(createSocket ? Owner : nullptr), owner_(Owner),
      guard_(std::make_shared<WaitGuard>()) {
    if (createSocket) {
        socket_ = newTcpSocket();
        if (socket_ < 0)
            throw ESockError("Initializaton of windows sockets failed", SockFailure::SystemError);
    }
}

TPowersock::~TPowersock() {
    cancelled_ = true;
    guard_->alive = false;
    for (QEventLoop* loop : guard_->loops)
        loop->exit();
    CloseSocket();
}

void TPowersock::CreateSocket() {
    if (socket_ >= 0)
        return;
    socket_ = newTcpSocket();
    if (socket_ < 0)
        Fail(errno);
}

void TPowersock::AdoptSocket(int fd, const QByteArray& peer) {
    CloseSocket();
    socket_ = fd;
    receiveBuffer_.clear();
    if (peer.isEmpty())
        RememberPeer();
    else
        remoteAddress_ = peer;
}

QByteArray TPowersock::DottedAddress(quint32 networkOrder) {
    return dotted(networkOrder);
}

void TPowersock::CloseSocket() {
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    connected_ = false;
}

void TPowersock::Fail(int error, SockFailure kind) {
    lastErrorCode_ = error;
    throwSystemError(error, kind);
}

void TPowersock::StatusMessage(int level, const QByteArray& text) {
    if (level > reportLevel_)
        return;
    status_ = text;
    if (OnStatus)
        OnStatus(this, status_);
}

struct TPowersock::Waiter {
    pthread_t thread;
    // The eventfd of the thread's nested loops; -1 for a wait in ppoll().
    int loopFd = -1;

    void Interrupt() const {
        if (loopFd >= 0)
            eventfd_write(loopFd, 1);
        else
            pthread_kill(thread, WakeSignal());
    }
};

// Makes a wait reachable by Cancel for its duration. Waits nest only on one
// thread, so the one before is put back at the end. A component destroyed
// meanwhile is not touched again.
class TPowersock::WaitRegistration {
public:
    WaitRegistration(TPowersock& component, Waiter& waiter)
        : component_(component), guard_(component.guard_) {
        std::lock_guard lock(component_.wakeMutex_);
        previous_ = std::exchange(component_.waiter_, &waiter);
    }
    ~WaitRegistration() {
        if (!guard_->alive)
            return;
        std::lock_guard lock(component_.wakeMutex_);
        component_.waiter_ = previous_;
    }
    WaitRegistration(const WaitRegistration&) = delete;
    WaitRegistration& operator=(const WaitRegistration&) = delete;

private:
    TPowersock& component_;
    const std::shared_ptr<const WaitGuard> guard_;
    Waiter* previous_ = nullptr;
};

void TPowersock::Cancel() {
    cancelled_ = true;
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCount_;
        if (waiter_)
            waiter_->Interrupt();
    }
    woken_.notify_all();
}

void TPowersock::Wake() {
    {
        std::lock_guard lock(wakeMutex_);
        ++wakeCount_;
    }
    woken_.notify_all();
}

void TPowersock::ClearCancel() {
    cancelled_ = false;
}

void TPowersock::HoldWakeSignal() {
    HeldWakeSignal& held = heldWakeSignal();
    if (held.held)
        return;
    installWakeHandler();
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &wake, &before);
    held.open = before;
    sigdelset(&held.open, WakeSignal());
    held.held = true;
}

int TPowersock::WakeSignal() {
    return SIGRTMIN + 4;
}

bool TPowersock::WaitsInEventLoop() const {
    return thread() == QThread::currentThread() &&
           QAbstractEventDispatcher::instance(QThread::currentThread()) != nullptr;
}

TPowersock::WaitResult
TPowersock::RunNestedLoop(int timeoutMs, const QByteArray& destroyedText,
                          const std::function<void(QEventLoop&, WaitResult&)>& arm) {
    LoopWake& threadWake = loopWake();
    if (threadWake.fd < 0) {
        threadWake.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (threadWake.fd < 0)
            Fail(errno);
    }
    const auto guard = guard_;
    QEventLoop loop;
    // A loop that ends from outside (the application is quitting) ends the wait like Cancel.
    WaitResult result = WaitResult::Cancelled;
    // Called for every wake of the thread's eventfd, meant for this wait or
    // another one nested with it.
    const std::function<void()> check = [&] {
        if (guard->alive && cancelled_) {
            result = WaitResult::Cancelled;
            loop.quit();
        }
    };
    const LoopWake::Entry entry(threadWake, check);
    Waiter waiter{pthread_self(), threadWake.fd};
    const WaitRegistration registration(*this, waiter);
    if (cancelled_)
        return WaitResult::Cancelled;
    QTimer timer;
    if (timeoutMs > 0) {
        timer.setSingleShot(true);
        connect(&timer, &QTimer::timeout, &loop, [&] {
            result = WaitResult::TimedOut;
            loop.quit();
        });
        timer.start(timeoutMs);
    }
    arm(loop, result);
    guard->loops.push_back(&loop);
    loop.exec();
    if (!guard->alive) {
        if (destroyedText == kAbortText)
            throw EAbortError(destroyedText);
        throw ESockError(destroyedText, SockFailure::Cancelled);
    }
    guard->loops.pop_back();
    return result;
}

TPowersock::WaitResult TPowersock::PollWait(int fd, short events, int timeoutMs) {
    // Blocked here, the signal stays pending until ppoll() lets it through:
    // a Cancel between the check of the flag and ppoll() is not lost.
    const BlockedWakeSignal blocked;
    Waiter waiter{pthread_self()};
    const WaitRegistration registration(*this, waiter);
    const Deadline deadline(timeoutMs);
    for (;;) {
        if (cancelled_)
            return WaitResult::Cancelled;
        const auto remaining = deadline.Remaining();
        if (!remaining)
            return WaitResult::TimedOut;
        pollfd entry{fd, events, 0};
        timespec limit{*remaining / 1000, (*remaining % 1000) * 1000000L};
        const int count = ::ppoll(&entry, 1, *remaining < 0 ? nullptr : &limit, &blocked.Open());
        if (count < 0) {
            // EINTR: the signal of a Cancel, or one left from an earlier wait.
            if (errno == EINTR)
                continue;
            throwSystemError(errno);
        }
        if (cancelled_)
            return WaitResult::Cancelled;
        if (entry.revents)
            return WaitResult::Ready;
    }
}

TPowersock::WaitResult TPowersock::WaitForSocket(bool forWrite, int timeoutMs,
                                                 const QByteArray& destroyedText) {
    if (!WaitsInEventLoop())
        return PollWait(socket_, forWrite ? POLLOUT : POLLIN, timeoutMs);
    QSocketNotifier notifier(socket_, forWrite ? QSocketNotifier::Write : QSocketNotifier::Read);
    return RunNestedLoop(timeoutMs, destroyedText, [&](QEventLoop& loop, WaitResult& result) {
        connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
            notifier.setEnabled(false);
            result = WaitResult::Ready;
            loop.quit();
        });
    });
}

TPowersock::WaitResult TPowersock::WaitForWake(const std::function<bool()>& done, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = timeoutMs > 0
                                      ? Clock::now() + std::chrono::milliseconds(timeoutMs)
                                      : Clock::time_point::max();
    for (;;) {
        // Taken before `done` is asked: a Wake after it is seen, and one
        // before it came after what `done` sees.
        std::unique_lock lock(wakeMutex_);
        const quint64 seen = wakeCount_;
        lock.unlock();
        if (done())
            return WaitResult::Ready;
        if (cancelled_)
            return WaitResult::Cancelled;
        if (Clock::now() >= end)
            return WaitResult::TimedOut;
        lock.lock();
        const auto woken = [&] { return wakeCount_ != seen; };
        if (end == Clock::time_point::max())
            woken_.wait(lock, woken);
        else
            woken_.wait_until(lock, end, woken);
    }
}

quint32 TPowersock::ResolveHost(const QByteArray& host) {
    // Anything the classic inet_addr accepts is an address: no lookup, no limit.
    const in_addr_t direct = inet_addr(host.constData());
    if (direct != INADDR_NONE)
        return direct;

    StatusMessage(8, "Resolve Host");
    const auto firstOf = [](const std::vector<quint32>& addresses) {
        return addresses.empty() ? INADDR_NONE : addresses.front();
    };
    if (!WaitsInEventLoop()) {
        // A thread of its own may block: the system resolver has its own limits.
        const quint32 address = firstOf(lookUpIPv4(host));
        if (address != INADDR_NONE && OnHostResolved)
            OnHostResolved(this);
        return address;
    }

    const auto lookup = startLookup(host);
    QSocketNotifier done(lookup->doneFd, QSocketNotifier::Read);
    const WaitResult result =
        RunNestedLoop(timeOut_, "Host Lookup Canceled", [&](QEventLoop& loop, WaitResult& outcome) {
            connect(&done, &QSocketNotifier::activated, &loop, [&] {
                done.setEnabled(false);
                outcome = WaitResult::Ready;
                loop.quit();
            });
        });
    if (result == WaitResult::TimedOut) {
        AbortConnection();
        throw ESockError("Host Lookup Timed Out", SockFailure::LookupTimedOut);
    }
    if (result == WaitResult::Cancelled)
        throw ESockError("Host Lookup Canceled", SockFailure::Cancelled);
    const quint32 address = firstOf(lookup->Addresses());
    if (address != INADDR_NONE && OnHostResolved)
        OnHostResolved(this);
    return address;
}

void TPowersock::ConnectToAddress(quint32 address) {
    CreateSocket();
    const int one = 1;
    // Two frames then a reply: without this, the second frame would wait for
    // the delayed acknowledgement of the first.
    setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<quint16>(port_));
    peer.sin_addr.s_addr = address;
    StatusMessage(8, "Connecting");
    if (::connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
        connected_ = true;
        RememberPeer();
        return;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        const int error = errno;
        CloseSocket();
        Fail(error, SockFailure::ConnectFailed);
    }

    const auto guard = guard_;
    WaitResult result;
    try {
        result = WaitForSocket(true, timeOut_, "Connection Canceled");
    } catch (...) {
        if (guard->alive)
            CloseSocket();
        throw;
    }
    int error = 0;
    if (result == WaitResult::Ready) {
        socklen_t length = sizeof error;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0) {
            connected_ = true;
            RememberPeer();
            if (OnConnect)
                OnConnect(this);
            return;
        }
    }
    // Leave nothing behind: the next Connect starts with a fresh socket.
    CloseSocket();
    lastErrorCode_ = error;
    if (result == WaitResult::TimedOut)
        AbortConnection();
    if (OnConnectionFailed)
        OnConnectionFailed(this);
    if (result == WaitResult::TimedOut)
        throw ESockError("Connection Timed out", SockFailure::ConnectTimedOut);
    if (result == WaitResult::Cancelled)
        throw ESockError("Connection Canceled", SockFailure::Cancelled);
    throw ESockError("Connection Failed", SockFailure::ConnectFailed);
}

void TPowersock::Connect() {
    ClearCancel();
    lastErrorCode_ = 0;
    if (connected_)
        throw ESockError("Already connected", SockFailure::AlreadyConnected);
    if (host_.isEmpty())
        throw ESockError("Null Remote Address", SockFailure::NoAddress);
    if (host_.size() > kMaxHostLength)
        Fail(ENAMETOOLONG, SockFailure::HostNotFound);

    bool askedInvalidHost = false;
    for (;;) {
        // A name cut at a 00 byte would be another name: treat it as unresolvable.
        const quint32 address = host_.contains('\0') ? INADDR_NONE : ResolveHost(host_);
        if (address != INADDR_NONE) {
            ConnectToAddress(address);
            return;
        }
        if (OnInvalidHost && !askedInvalidHost) {
            askedInvalidHost = true;
            bool handled = false;
            OnInvalidHost(handled);
            if (handled)
                continue;
        }
        throw ESockError("Null Remote Address", SockFailure::HostNotFound);
    }
}

void TPowersock::Disconnect() {
    StatusMessage(8, "Disconnecting");
    StatusMessage(4, "Request Close Socket");
    const bool wasOpen = socket_ >= 0;
    int result = 0;
    if (wasOpen) {
        result = ::close(socket_);
        socket_ = -1;
    }
    const int error = errno;
    connected_ = false;
    receiveBuffer_.clear();
    if (wasOpen && result != 0 && error != EINTR)
        throwSystemError(error);
    if (wasOpen && guard_->alive && OnDisconnect)
        OnDisconnect(this);
}

void TPowersock::Write(const QByteArray& s) {
    StatusMessage(8, "Write");
    const qsizetype nul = s.indexOf('\0');
    const QByteArrayView bytes(s.constData(), nul < 0 ? s.size() : nul);
    qsizetype sent = 0;
    const auto guard = guard_;
    while (sent < bytes.size()) {
        if (cancelled_) {
            cancelled_ = false;
            throw EAbortError(kAbortText);
        }
        if (socket_ < 0)
            Fail(ENOTCONN);
        StatusMessage(4, "Sending Buffer");
        const size_t piece = std::min<qsizetype>(bytes.size() - sent, kReceiveChunk);
        const ssize_t n = ::send(socket_, bytes.data() + sent, piece, MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            Fail(errno);
        if (n < 0 && errno == EINTR)
            continue;
        if (WaitForSocket(true, 0, kAbortText) == WaitResult::Cancelled) {
            cancelled_ = false;
            throw EAbortError(kAbortText);
        }
    }
}

qsizetype TPowersock::ReceiveSome() {
    char chunk[kReceiveChunk];
    for (;;) {
        const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
        if (n > 0) {
            receiveBuffer_.append(chunk, n);
            return n;
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return -1;
        Fail(errno);
    }
}

QByteArray TPowersock::Read(quint16 n) {
    StatusMessage(8, "Read( " + QByteArray::number(n) + " )");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end =
        readLimit_ > 0
            ? std::min(readDeadline_, Clock::now() + std::chrono::milliseconds(readLimit_))
            : readDeadline_;
    while (receiveBuffer_.size() < n) {
        if (cancelled_) {
            cancelled_ = false;
            throw EAbortError(kAbortText);
        }
        if (socket_ < 0)
            Fail(ENOTCONN);
        const qsizetype got = ReceiveSome();
        if (got > 0)
            continue;
        if (got == 0) {
            CloseSocket();
            if (guard_->alive && OnDisconnect)
                OnDisconnect(this);
            throw ESockError("Connection closed by peer", SockFailure::ClosedByPeer);
        }
        int waitMs = 0; // no limit
        if (end != Clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                throw ESockError("Read Timed out", SockFailure::ReadTimedOut);
            waitMs = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        const WaitResult result = WaitForSocket(false, waitMs, kAbortText);
        if (result == WaitResult::Cancelled) {
            cancelled_ = false;
            throw EAbortError(kAbortText);
        }
        if (result == WaitResult::TimedOut)
            throw ESockError("Read Timed out", SockFailure::ReadTimedOut);
    }
    QByteArray result = receiveBuffer_.left(n);
    receiveBuffer_.remove(0, n);
    return result;
}

QByteArray TPowersock::TakeReceived() {
    return std::exchange(receiveBuffer_, QByteArray());
}

QByteArray TPowersock::GetLocalIP() const {
    // A laptop off its network often cannot resolve its own name, or its DNS
    // server never answers: then the interface address is the answer, as it
    // is when the name resolves to loopback only. Peers must never be told
    // loopback, or they would answer themselves.
    const QByteArray name = parlo::hostName();
    std::vector<quint32> addresses;
    if (!name.isEmpty()) {
        const auto lookup = startLookup(name);
        if (pollOne(lookup->doneFd, POLLIN, timeOut_ > 0 ? timeOut_ : kLocalNameLimit))
            addresses = lookup->Addresses();
    }
    const auto outside = std::find_if_not(addresses.begin(), addresses.end(), isLoopback);
    if (outside != addresses.end())
        return dotted(*outside);
    if (const auto fromInterface = firstInterfaceAddress())
        return dotted(*fromInterface);
    // No network at all: only this computer can be reached.
    return dotted(addresses.empty() ? htonl(INADDR_LOOPBACK) : addresses.front());
}

QByteArray TPowersock::InterfaceIP() {
    return dotted(firstInterfaceAddress().value_or(htonl(INADDR_LOOPBACK)));
}

void TPowersock::RememberPeer() {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET)
        remoteAddress_ = dotted(peer.sin_addr.s_addr);
    else
        remoteAddress_.clear();
}

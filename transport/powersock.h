// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/exception.h"

#include <QByteArray>
#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QEventLoop;
class QSocketNotifier;

// What made a transport step fail, for callers that act on a failure rather
// than show its text.
enum class SockFailure {
    // A system call failed; LastErrorCode, where the component sets it, holds the errno.
    SystemError,
    // The connection attempt was answered with an error (refused, unreachable);
    // LastErrorCode holds the errno.
    ConnectFailed,
    // No host was given.
    NoAddress,
    // The host name gives no IPv4 address; LastErrorCode is ENAMETOOLONG for
    // one too long to look up.
    HostNotFound,
    LookupTimedOut,
    ConnectTimedOut,
    // Bytes asked for by Read did not all arrive within its limit.
    ReadTimedOut,
    // The peer closed the connection before Read had all it asked for.
    ClosedByPeer,
    // Cancel, or the component's destruction, ended a wait.
    Cancelled,
    // A send or connect was asked for while one was in progress.
    AlreadyConnected,
    // A sender or text that no frame can carry; refused before connecting.
    InvalidPayload,
    // Raised above the transport by a caller that gives no kind.
    Other,
};

// Failures of the transport: the text it always had, and its kind.
class ETransportError : public Exception {
public:
    ETransportError(QByteArray message, SockFailure kind)
        : Exception(std::move(message)), kind_(kind) {}
    SockFailure Kind() const noexcept { return kind_; }

private:
    SockFailure kind_;
};

// Failures of the socket layer. Their English texts never reach the user.
class ESockError : public ETransportError {
public:
    ESockError(QByteArray message, SockFailure kind) : ETransportError(std::move(message), kind) {}
    explicit ESockError(QByteArray message)
        : ETransportError(std::move(message), SockFailure::Other) {}
};

// A wait in Read or Write was cancelled.
class EAbortError : public ETransportError {
public:
    explicit EAbortError(QByteArray message)
        : ETransportError(std::move(message), SockFailure::Cancelled) {}
};

using TNotifyEvent = std::function<void(QObject* Sender)>;
using THandlerEvent = std::function<void(bool& Handled)>;
using TOnStatus = std::function<void(QObject* Sender, const QByteArray& Status)>;

// The socket base of the transport components: one TCP socket, the waits on
// it, and the status texts and events that its steps report.
//
// Every wait is driven by events, never by fixed-interval polling. A wait on
// the thread that owns the component (the GUI thread) runs a nested Qt event
// loop woken by the socket, a timer or Cancel, so windows stay alive and
// other handlers run meanwhile. A wait on any other thread (a server's
// connection worker) blocks in ppoll() on the socket alone.
//
// A component holds one descriptor, its socket. Cancel reaches a wait in
// ppoll() with kWakeSignal sent to the waiting thread, which lets it through
// only inside ppoll(); a wait in a nested loop through one eventfd per thread,
// made at that thread's first such wait; a WaitForWake through a condition
// variable.
class TPowersock : public QObject {
    Q_OBJECT
public:
    explicit TPowersock(QObject* Owner);
    ~TPowersock() override;

    // The component that frees this one; null for a component owned by no one.
    QObject* Owner() const { return owner_; }

    const QByteArray& Host() const { return host_; }
    void SetHost(const QByteArray& host) { host_ = host; }
    int Port() const { return port_; }
    void SetPort(int port) { port_ = port; }
    // Limit in ms for the host lookup and, separately, for connecting; 0: none of ours.
    int TimeOut() const { return timeOut_; }
    void SetTimeOut(int timeOut) { timeOut_ = timeOut; }
    int ReportLevel() const { return reportLevel_; }
    void SetReportLevel(int level) { reportLevel_ = level; }
    // How long one Read may wait in all for the bytes it asks for; 0: forever.
    int ReadLimit() const { return readLimit_; }
    void SetReadLimit(int ms) { readLimit_ = ms; }
    // The errno behind the last failure of Connect, Read or Write; 0 when
    // that failure had none (a time-out, a cancel, a name not found).
    int LastErrorCode() const { return lastErrorCode_; }

    // The last status text that passed ReportLevel.
    const QByteArray& Status() const { return status_; }
    bool Connected() const { return connected_; }

    virtual void Connect();
    virtual void Disconnect();
    // Does nothing here; called when a lookup or connection attempt times out.
    virtual void AbortConnection() {}

    // Hands the bytes up to the first 00 byte to the network. Senders refuse
    // a 00 byte before they connect, so none ever reaches this.
    void Write(const QByteArray& s);
    // Exactly the next n bytes received.
    QByteArray Read(quint16 n);
    // Makes the current or next wait fail; safe from any thread.
    void Cancel();

    // The real-time signal that interrupts a wait in ppoll(). Its handler,
    // installed at the first such wait, does nothing; the signal is sent
    // only to a thread waiting there.
    static int WakeSignal();
    // For a thread that waits again and again (a server's worker): keeps
    // WakeSignal blocked on it from now on, outside its waits too, so that a
    // wait changes no signal mask. A signal left pending then ends the next
    // wait early, which every wait allows for.
    static void HoldWakeSignal();

    // This computer's IPv4 address in dotted decimal: the first address its
    // host name resolves to that is not loopback; else, when the name gives
    // none within TimeOut (5 s without one), the first interface that is up.
    QByteArray GetLocalIP() const;
    // What GetLocalIP answers without looking up this computer's name: the
    // first interface's address, or loopback. Never waits.
    static QByteArray InterfaceIP();

    // The address of the last connected peer in dotted decimal, or empty. For
    // a server's connection object it is set before its worker starts and
    // never changes, so any thread may read it.
    const QByteArray& RemoteAddress() const { return remoteAddress_; }

    TNotifyEvent OnConnect;
    TNotifyEvent OnDisconnect;
    TNotifyEvent OnConnectionFailed;
    TNotifyEvent OnHostResolved;
    THandlerEvent OnInvalidHost;
    TOnStatus OnStatus;

protected:
    // A component that will adopt an accepted socket gets none of its own.
    TPowersock(QObject* Owner, bool createSocket);

    enum class WaitResult { Ready, TimedOut, Cancelled };

    // Shared between the component and the frames of its running waits, so a
    // component destroyed from inside its own nested loop ends those waits
    // without them touching it again.
    struct WaitGuard {
        bool alive = true;
        std::vector<QEventLoop*> loops;
    };
    std::shared_ptr<const WaitGuard> Guard() const { return guard_; }

    // Waits until the socket is readable (or writable), the time runs out or
    // Cancel is called. timeoutMs <= 0 waits without limit. When the component
    // is destroyed meanwhile, fails with ESockError(destroyedText) of kind
    // Cancelled, or with EAbortError when that is the abort text.
    WaitResult WaitForSocket(bool forWrite, int timeoutMs, const QByteArray& destroyedText);
    // Waits, holding no lock, until `done` holds after a Wake, Cancel is called
    // or the time runs out; timeoutMs <= 0 waits without limit. Only for
    // threads without a Qt event loop of this component.
    WaitResult WaitForWake(const std::function<bool()>& done, int timeoutMs);
    // Wakes a WaitForWake without cancelling it; safe from any thread, also
    // with locks held that `done` takes.
    void Wake();

    bool Cancelled() const { return cancelled_; }
    void ClearCancel();
    void StatusMessage(int level, const QByteArray& text);

    int SocketHandle() const { return socket_; }
    // Takes over an accepted socket; `peer` is its remote address when known.
    void AdoptSocket(int fd, const QByteArray& peer = {});
    // "%d.%d.%d.%d" of an address in network order.
    static QByteArray DottedAddress(quint32 networkOrder);
    void CloseSocket();
    void SetConnected(bool connected) { connected_ = connected; }
    // Takes what has arrived beyond the last Read, leaving the buffer empty.
    QByteArray TakeReceived();
    // One recv into the receive buffer: >0 bytes read, 0 peer closed, -1 would block.
    // Throws ESockError for a broken connection.
    qsizetype ReceiveSome();
    // A moment after which every Read fails, whatever ReadLimit allows.
    void SetReadDeadline(std::chrono::steady_clock::time_point deadline) {
        readDeadline_ = deadline;
    }
    std::chrono::steady_clock::time_point ReadDeadline() const { return readDeadline_; }
    // Records error for LastErrorCode and throws its ESockError.
    [[noreturn]] void Fail(int error, SockFailure kind = SockFailure::SystemError);
    // Marks the start of destruction: no more events are raised.
    void BeginDestruction() { guard_->alive = false; }

    static const QByteArray kAbortText;

private:
    // How Cancel reaches the wait that runs now: the thread to signal, or
    // the eventfd of the thread's nested loops.
    struct Waiter;
    class WaitRegistration;

    bool WaitsInEventLoop() const;
    WaitResult RunNestedLoop(int timeoutMs, const QByteArray& destroyedText,
                             const std::function<void(QEventLoop&, WaitResult&)>& arm);
    WaitResult PollWait(int fd, short events, int timeoutMs);
    void CreateSocket();
    quint32 ResolveHost(const QByteArray& host);
    void ConnectToAddress(quint32 address);
    void RememberPeer();

    QObject* owner_;
    QByteArray host_;
    int port_ = 0;
    int timeOut_ = 0;
    int reportLevel_ = 0;
    int readLimit_ = 0;
    std::chrono::steady_clock::time_point readDeadline_ =
        std::chrono::steady_clock::time_point::max();
    int lastErrorCode_ = 0;
    QByteArray status_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> cancelled_{false};
    int socket_ = -1;
    // Guards waiter_ and wakeCount_; taken last, after any lock of a caller.
    std::mutex wakeMutex_;
    std::condition_variable woken_;
    quint64 wakeCount_ = 0;
    Waiter* waiter_ = nullptr;
    QByteArray receiveBuffer_;
    QByteArray remoteAddress_;
    std::shared_ptr<WaitGuard> guard_;
};

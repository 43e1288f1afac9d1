// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "powersock.h"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <thread>

class QSocketNotifier;

// The server base: listens, accepts on a thread of its own and serves every
// accepted connection on a worker thread, from a pool, through a connection
// object of the listening component's class. Deliveries and the component's
// events run on the GUI thread; accepting never waits for it.
//
// One class, two roles, decided by the owner: a component owned by anything
// but a server listens; one owned by a server is a connection object.
class TNMGeneralServer : public TPowersock, public std::enable_shared_from_this<TNMGeneralServer> {
    Q_OBJECT
public:
    explicit TNMGeneralServer(QObject* Owner);
    ~TNMGeneralServer() override;

    // Called once the owner has created and set up its components: starts listening.
    virtual void AfterLoad();
    // Binds BindAddress:Port and listens; a failure is silent (see Listening).
    void Listen();
    bool Listening() const { return listening_; }
    // The errno of the last failed Listen, 0 when it worked.
    int ListenError() const { return listenError_; }
    // The port actually listened on (differs from Port when Port is 0).
    int ListeningPort() const;
    // The local IPv4 address to listen on; all addresses by default.
    const QByteArray& BindAddress() const { return bindAddress_; }
    void SetBindAddress(const QByteArray& address) { bindAddress_ = address; }

    // The accepted socket of the pending connection, or -1 when none is pending.
    int Accept(QByteArray* peerAddress = nullptr);
    // Stops the accept thread, closes the listening socket and acknowledges
    // nothing more; messages already acknowledged are still delivered.
    void StopAccepting();
    // Delivers at once, in order, every message acknowledged and not yet
    // delivered. For an orderly exit after StopAccepting.
    void DeliverAcknowledged();

    // How long a connection may take from its accept to its complete text
    // frame and a place among its address's waiting deliveries, however it
    // spreads its bytes; 0: no limit. Past it, the serving ends as if the
    // peer had closed the connection.
    int MessageLimit() const { return messageLimit_; }
    void SetMessageLimit(int ms) { messageLimit_ = ms; }
    // How long a connection may stay open after its acknowledgement; 0: no limit.
    int AfterAcknowledgementLimit() const { return afterAcknowledgementLimit_; }
    void SetAfterAcknowledgementLimit(int ms) { afterAcknowledgementLimit_ = ms; }
    // A server never connects anywhere.
    void Connect() override {}
    // Cancels every connection object that is being served.
    void AbortConnection() override;
    // Serves one connection on its worker; nothing here.
    virtual void Serve() {}

    bool IsConnectionObject() const { return listener_ != nullptr; }
    // For a connection object: the listening component that created it.
    TNMGeneralServer* ListeningComponent() const { return listener_; }
    // Connection objects alive right now: being served, or holding a
    // delivery that has not run yet.
    int ConnectionCount() const;

    // Raised on the GUI thread for every accept attempt, before the delivery
    // of the connection it made.
    TNotifyEvent OnClientContact;

    // How many not yet accepted connections the system may queue. A queue of
    // one loses connections whenever a few peers send at the same moment (the
    // kernel drops or resets them before they are accepted); the system's
    // limit keeps every one.
    static constexpr int kListenBacklog = 4096;

    // Fair share. A real peer holds one connection at a time, for
    // milliseconds; a terminal server, or scripts sending in parallel from
    // one computer, stay far below these. No address may hold more than
    // kMaxConnectionsPerAddress at once (not counting those acknowledged and
    // waiting for their delivery: they wait on us), and the last
    // kNewAddressReserve places under the total are kept for addresses that
    // have none open, so that a new peer is served while others hold their
    // caps. The total is also bounded by half the soft descriptor limit at
    // Listen. Connections over a limit are closed at once.
    //
    // Acknowledged messages wait for the GUI thread, which may be slow; at
    // most kMaxWaitingPerAddress of one address wait at once. A further
    // complete message of that address is acknowledged only when one of them
    // has been delivered (within MessageLimit, else it is closed
    // unacknowledged), so one address has at most the sum of both caps open.
    static constexpr int kMaxConnectionsPerAddress = 128;
    static constexpr int kMaxWaitingPerAddress = 128;
    static constexpr int kMaxConnections = 8192;
    static constexpr int kNewAddressReserve = 256;
    // How long accepting rests after the system ran out of descriptors or
    // memory, unless a connection ends first.
    static constexpr int kExhaustedPauseMs = 250;

protected:
    // A new connection object of the concrete class, owned by this component.
    virtual std::shared_ptr<TNMGeneralServer> CreateConnectionObject();

    // On a connection object's worker: waits for a place among its address's
    // waiting deliveries, writes the acknowledgement and queues `job` for the
    // GUI thread, without waiting for it to run; true once acknowledged.
    // Deliveries run one at a time, never nested in one another, in the
    // order in which their acknowledgements were completed; each keeps its
    // connection object alive until it has run. `acknowledged` runs on the
    // worker once the acknowledgement is complete (the job may already run
    // then).
    bool AcknowledgeAndDeliver(const QByteArray& acknowledgement, std::function<void()> job,
                               const std::function<void()>& acknowledged = {});
    // On a connection object's worker, once its message is acknowledged:
    // after Serve the connection stays open until the peer closes it,
    // AfterAcknowledgementLimit passes or the server stops accepting, and
    // what still arrives is discarded. The accept thread waits for those
    // closes, all at once; the worker is free as soon as Serve returns.
    void KeepOpenUntilPeerCloses() { untilPeerCloses_ = true; }
    // Stops listening, drops undelivered messages, cancels every connection
    // object and waits for their workers. Safe to call more than once.
    void StopServing();

private:
    struct Shared;
    struct PeerShare;
    // An acknowledged connection waiting for its peer's close, and until when.
    struct Closing {
        std::chrono::steady_clock::time_point until;
        std::shared_ptr<TNMGeneralServer> connection;
    };
    // What a connection counts as in its address's share: held by the peer
    // (before its acknowledgement, or left open after its delivery), or
    // waiting for its delivery.
    enum class Share { None, Held, Waiting };
    enum class AcceptRound { Idle, More, Exhausted };

    // The accept thread: accepts, frees the connection objects whose workers
    // have ended, and rests when the system runs out of descriptors.
    void AcceptLoop();
    AcceptRound AcceptSome();
    // Accepts one pending connection: its socket, or -1 with error 0 when
    // none is pending and the errno otherwise.
    int AcceptOne(QByteArray* peerAddress, int& error);
    // Raises what the accept thread counted since the last call; false when
    // a handler destroyed the component.
    bool RaiseContacts(int count);
    // For a connection object: its delivery has run, failed or been dropped.
    void DeliveryOver(Shared& shared, bool failed);
    // Waits for a place among the waiting deliveries of this connection's
    // address and takes it; false when stopped, cancelled or out of time.
    bool TakeWaitingPlace();
    // Takes a connection off the list and off its peer's share; the caller
    // holds the list lock.
    static void Unlist(Shared& shared, const std::shared_ptr<TNMGeneralServer>& connection);
    // Moves a connection within its peer's share; the caller holds the list lock.
    static void MoveShare(Shared& shared, TNMGeneralServer& connection, Share share);
    void StartServing(int fd, const QByteArray& peer);
    static void RunWorker(std::shared_ptr<Shared> shared,
                          std::shared_ptr<TNMGeneralServer> connection);
    // Slice: from the event loop, which gets its turn after a while. Done:
    // until nothing acknowledged is left.
    enum class Until { Slice, Done };
    static void RunDeliveries(const std::shared_ptr<Shared>& shared, TNMGeneralServer* listener,
                              Until until);
    static void FreeReleased(Shared& shared);
    // Unlists a connection whose serving is over and closes its socket.
    static void Finish(Shared& shared, const std::shared_ptr<TNMGeneralServer>& connection);
    // From a worker: the accept thread waits for the peer's close; false
    // when it cannot (it stopped, or the socket cannot be watched).
    static bool HandOverForClose(Shared& shared,
                                 const std::shared_ptr<TNMGeneralServer>& connection);
    // On the accept thread: the connections handed over since the last call.
    static void TakeHandedOver(Shared& shared);
    // On the accept thread: ends the connections whose peers closed or whose
    // limit passed, adding them to `ended`; the milliseconds to the next
    // limit, or -1 for none.
    static int ServeClosing(Shared& shared, int& ended);
    static void EndClosing(Shared& shared, TNMGeneralServer& connection);
    // Once the accept thread has ended: closes every connection still
    // waiting for its peer, and takes no more.
    static void StopClosing(Shared& shared);

    TNMGeneralServer* listener_ = nullptr;
    std::shared_ptr<Shared> shared_;
    std::thread acceptThread_;
    QSocketNotifier* deliveryNotifier_ = nullptr;
    QByteArray bindAddress_ = "0.0.0.0";
    bool listening_ = false;
    // Connection objects: how they count in the listener's per-address
    // figures (guarded by the listener's list lock).
    Share share_ = Share::None;
    // Among the listener's connections (being served, or waiting for its
    // peer's close).
    bool listed_ = false;
    // Set by KeepOpenUntilPeerCloses; the worker's own.
    bool untilPeerCloses_ = false;
    // Where the accept thread keeps it while the peer's close is awaited.
    std::list<Closing>::iterator closingEntry_;
    int listenError_ = 0;
    // Read by the accept thread.
    std::atomic<int> messageLimit_{0};
    std::atomic<int> afterAcknowledgementLimit_{0};
    // Set before the accept thread starts.
    int connectionLimit_ = kMaxConnections;
    int newAddressReserve_ = kNewAddressReserve;
};

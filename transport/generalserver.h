#pragma once

#include "powersock.h"

#include <memory>

class QSocketNotifier;

// The server base: listens, accepts on the GUI thread and serves every
// accepted connection on a worker thread of its own, through a connection
// object of the listening component's class.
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
    // A server never connects anywhere.
    void Connect() override {}
    // Cancels every connection object that is being served.
    void AbortConnection() override;
    // Serves one connection on its worker; nothing here.
    virtual void Serve() {}

    bool IsConnectionObject() const { return listener_ != nullptr; }
    // For a connection object: the listening component that created it.
    TNMGeneralServer* ListeningComponent() const { return listener_; }
    // Connection objects alive right now.
    int ConnectionCount() const;

    TNotifyEvent OnClientContact;

    // How many not yet accepted connections the system may queue. A queue of
    // one loses connections whenever a few peers send at the same moment (the
    // kernel drops or resets them before they are accepted); the system's
    // limit keeps every one.
    static constexpr int kListenBacklog = 4096;

protected:
    // A new connection object of the concrete class, owned by this component.
    virtual std::shared_ptr<TNMGeneralServer> CreateConnectionObject();

    enum class DeliveryOutcome { Done, Failed, Dropped };
    // On a connection object's worker: writes the acknowledgement, then hands
    // `job` to the GUI thread and waits until it has run. Deliveries run one
    // at a time, never nested in one another, in the order in which their
    // acknowledgements were completed.
    DeliveryOutcome AcknowledgeAndDeliver(const QByteArray& acknowledgement,
                                          std::function<void()> job);
    // On a connection object's worker: discards what still arrives until the
    // peer closes, limitMs passes without a byte, or the object is cancelled.
    void WaitForPeerClose(int limitMs);
    // Stops listening, drops undelivered messages, cancels every connection
    // object and waits for their workers. Safe to call more than once.
    void StopServing();

private:
    struct Shared;
    struct Delivery;

    void AcceptPending();
    void StartServing(int fd, const QByteArray& peer);
    static void RunWorker(std::shared_ptr<Shared> shared,
                          std::shared_ptr<TNMGeneralServer> connection);
    static void RunDeliveries(const std::shared_ptr<Shared>& shared);
    static void FreeReleased(Shared& shared);

    TNMGeneralServer* listener_ = nullptr;
    std::shared_ptr<Shared> shared_;
    QSocketNotifier* acceptNotifier_ = nullptr;
    QSocketNotifier* deliveryNotifier_ = nullptr;
    QByteArray bindAddress_ = "0.0.0.0";
    bool listening_ = false;
    int listenError_ = 0;
};

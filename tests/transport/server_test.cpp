// SPDX-License-Identifier: GPL-3.0-or-later
#include "netpeer.h"
#include "transport/descriptorlimit.h"
#include "transport/nmmsg.h"
#include "transport/nmmsgserv.h"
#include "transport/workerpool.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>

using namespace testnet;

namespace {

// Drives a message server over real loopback TCP connections and checks what its clients and its
// handler see. The fixture's server lives on the GUI thread, where deliveries run whenever a test
// runs the event loop; clients mostly run on threads of their own and report back through futures
// or atomics. A client's acknowledgement comes before the delivery, so a test first checks the
// reply and then waits for the arrival. Later tests lower time or descriptor limits, or fill the
// per-address caps, and check that acknowledged messages still arrive once and in order.
const QByteArray kAck("OK              ");

// `sender` is kept for comparing pointers and is not followed after the handler returns. The
// peer's address is copied while the handler runs, when the connection object is at hand.
struct Arrival {
    QObject* sender;
    QByteArray from, text, peer;
};

struct Server : ::testing::Test {
    // Made without a parent, so this pointer is the one owner and a test may destroy the server
    // early with reset().
    std::unique_ptr<TNMMSGServ> server = std::make_unique<TNMMSGServ>(nullptr);
    std::vector<Arrival> arrivals;

    // The handler is in place before AfterLoad opens the port. Port 0 lets the system choose a
    // free one, so clients must ask port() for the number. A failed assertion here keeps the test
    // body from running.
    void SetUp() override {
        server->SetPort(0);
        server->OnMSG = [this](QObject* sender, const QByteArray& from, const QByteArray& text) {
            auto* connection = qobject_cast<TPowersock*>(sender);
            arrivals.push_back({sender, from, text, connection ? connection->RemoteAddress() : ""});
        };
        server->AfterLoad();
        ASSERT_TRUE(server->Listening());
    }
    int port() const { return server->ListeningPort(); }

    // Runs `script` on a client thread while the GUI thread serves.
    template <typename Script> auto asClient(Script script) {
        // The script gets a thread because Peer's calls block: made on the GUI thread, a wait for
        // something that needs the event loop would stop that loop. get() below hands on the
        // script's result or rethrows its exception. The loop runs for at most 20 s, so scripts
        // need time limits of their own.
        auto result = std::async(std::launch::async, std::move(script));
        processUntil(
            [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000);
        return result.get();
    }
    bool allReleased() {
        return processUntil([&] { return server->ConnectionCount() == 0; });
    }
};

// Sends one message, returns the reply, then closes.
QByteArray exchange(int port, const QByteArray& bytes) {
    // The socket closes when `peer` goes out of scope, after the reply was read, which lets the
    // server end the connection. A reply that is missing or cut short comes back as fewer than 16
    // bytes and so never equals kAck.
    Peer peer = Peer::connectTo(port);
    peer.send(bytes);
    return peer.receive(16);
}

} // namespace

TEST_F(Server, ListensOnTheMessagePortByDefault) {
    // A second server beside the fixture's, which sits on a port chosen by the system and so does
    // not take 6711. The test needs 6711 to be free on the machine.
    TNMMSGServ fixed(nullptr);
    EXPECT_EQ(fixed.Port(), 6711);
    EXPECT_EQ(fixed.ReportLevel(), 0);
    fixed.AfterLoad();
    ASSERT_TRUE(fixed.Listening());
    EXPECT_EQ(fixed.ListeningPort(), 6711);
    int delivered = 0;
    fixed.OnMSG = [&](QObject*, const QByteArray&, const QByteArray&) { ++delivered; };
    EXPECT_EQ(asClient([] { return exchange(6711, messageBytes("a", "b")); }), kAck);
    EXPECT_TRUE(processUntil([&] { return delivered == 1; }));
}

TEST_F(Server, DeliversWhatArrivesWhateverItsSegments) {
    struct Case {
        const char* name;
        QByteArray from, text;
        bool bytewise;
    };
    // 9999 is the largest length that four decimal digits can state. The bytewise case sends 4 +
    // 14 + 4 + 10 = 32 single bytes, so both length fields and both payloads reach the server in
    // pieces.
    const Case cases[] = {
        {"ordinary", "[10.0.0.7{PC7}] Bob", "Hi", false},
        {"both empty", "", "", false},
        {"cyrillic", "\xC2\xE0\xF1\xFF", "\xCF\xF0\xE8\xE2\xE5\xF2 !", false},
        {"longest text", "x", QByteArray(9999, 'q'), false},
        {"one byte per segment", "[1.2.3.4{A}] b", "split text", true},
    };
    for (const auto& c : cases) {
        arrivals.clear();
        const QByteArray reply = asClient([&] {
            Peer peer = Peer::connectTo(port());
            const QByteArray bytes = messageBytes(c.from, c.text);
            c.bytewise ? peer.sendBytewise(bytes) : peer.send(bytes);
            return peer.receive(16);
        });
        EXPECT_EQ(reply, kAck) << c.name;
        // The reply alone does not prove a delivery, since it is sent before the handler runs;
        // hence the separate wait.
        ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; })) << c.name;
        EXPECT_EQ(arrivals[0].from, c.from) << c.name;
        EXPECT_EQ(arrivals[0].text, c.text) << c.name;
        EXPECT_NE(arrivals[0].sender, server.get()) << "Sender is the connection object";
        EXPECT_EQ(arrivals[0].peer, "127.0.0.1");
        // Each case starts with no connection left over from the one before.
        EXPECT_TRUE(allReleased()) << c.name;
    }
}

TEST_F(Server, ReadsNothingAfterTheTextFrame) {
    EXPECT_EQ(asClient([&] {
                  // After "0001a0001b" comes what would pass for another sender frame, "xyz", and
                  // then bytes that form no length. A server that read on would take up the extra
                  // frame.
                  return exchange(port(),
                                  messageBytes("a", "b") + "0003xyz" + QByteArray(50000, 'j'));
              }),
              kAck);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_EQ(arrivals[0].text, "b");
    // Leaves time for a wrong second delivery to show before the count is checked again.
    processFor(100);
    EXPECT_EQ(arrivals.size(), 1u);
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, LenientLengthFieldsFromOtherPeers) {
    // "-001" is a length of -1, so the sender is empty and has no payload; "  02" is 2 and takes
    // "hi". In the next message $003 takes "abc" and 0x01 takes "z".
    EXPECT_EQ(asClient([&] { return exchange(port(), "-001  02hi"); }), kAck);
    EXPECT_EQ(asClient([&] { return exchange(port(), "$003abc0x01z"); }), kAck);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 2; }));
    EXPECT_EQ(arrivals[0].from, "");
    EXPECT_EQ(arrivals[0].text, "hi");
    EXPECT_EQ(arrivals[1].from, "abc");
    EXPECT_EQ(arrivals[1].text, "z");
}

TEST_F(Server, InvalidOrIncompleteMessagesAreNeitherAcknowledgedNorDelivered) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool closeFirst; // the client closes; otherwise the server must
    };
    // The first three hold a length field that cannot be parsed, so the server has to hang up by
    // itself. The last three are valid as far as they go and fail because the stream ends.
    const Case cases[] = {
        {"invalid sender field", "12ab0002hi", false},
        {"invalid text field", "0002me12  hi", false},
        {"blank field", "    0002hi", false},
        {"nothing at all", "", true},
        {"only the sender frame", "0002me", true},
        {"half a text", "0002me0005ab", true},
    };
    for (const auto& c : cases) {
        const auto outcome = asClient([&] {
            Peer peer = Peer::connectTo(port());
            peer.send(c.bytes);
            // Only the sending side is shut down: the server sees the end of the stream, while a
            // wrong acknowledgement could still be received.
            if (c.closeFirst) {
                ::shutdown(peer.fd(), SHUT_WR);
                return std::make_pair(peer.receive(16, 2000), true);
            }
            const QByteArray reply = peer.receive(16, 2000);
            // An empty reply may mean a close or just 2 s of silence. closedByPeer tells them
            // apart, because a closed connection keeps reporting its end on later reads.
            return std::make_pair(reply, reply.isEmpty() && peer.closedByPeer(100));
        });
        EXPECT_TRUE(outcome.first.isEmpty()) << c.name << ": no acknowledgement";
        EXPECT_TRUE(outcome.second) << c.name << ": the server closes";
        EXPECT_TRUE(allReleased()) << c.name;
    }
    // The component keeps accepting: the next valid message gets through.
    EXPECT_EQ(asClient([&] { return exchange(port(), messageBytes("ok", "next")); }), kAck);
    // `arrivals` was not cleared after the cases, so a count of one also shows that none of the
    // broken messages was delivered.
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_EQ(arrivals[0].text, "next");
}

TEST_F(Server, StalledPeerDoesNotHoldUpAnother) {
    Peer stalled = Peer::connectTo(port());
    // Announces five bytes and sends two, so the server is left waiting for the rest. The peer
    // stays open until the test ends, through the whole exchange timed below.
    stalled.send("0005ab");
    processFor(50);
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(asClient([&] { return exchange(port(), messageBytes("b", "fast")); }), kAck);
    EXPECT_LT(timer.elapsed(), 2000);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_EQ(arrivals[0].text, "fast");
}

// A connection being served costs the server its socket and nothing more.
TEST_F(Server, AServedConnectionHoldsOnlyItsSocket) {
    constexpr int kPeers = 32;
    const int before = openDescriptors();
    std::vector<Peer> stalled;
    // Connecting from the GUI thread does not block here: the system completes the handshake while
    // the connection is still in the listen queue.
    for (int i = 0; i < kPeers; ++i) {
        stalled.push_back(Peer::connectTo(port()));
        stalled.back().send("0005ab");
    }
    // The count is awaited before measuring, because a connection still in the listen queue has no
    // descriptor on the server's side yet.
    ASSERT_TRUE(processUntil([&] { return server->ConnectionCount() == kPeers; }));
    processFor(50);
    // Ours and the server's end of each connection.
    EXPECT_EQ(openDescriptors() - before, 2 * kPeers);
    stalled.clear();
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, MessagesWaitingForTheGuiThreadHoldNoSocketOnceTheirPeersClosed) {
    // The GUI thread is busy (no events run here): every message is
    // acknowledged anyway, each connection ends when its peer closes, and
    // the deliveries run afterwards, once each and in order.
    const int before = openDescriptors();
    constexpr int kMessages = 16;
    // A plain thread and join() instead of asClient, which would run the event loop and with it
    // the deliveries this test wants to keep waiting. The wait for the descriptors below sleeps
    // for the same reason.
    std::thread sender([&] {
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(exchange(port(), messageBytes("a", QByteArray::number(i))), kAck);
    });
    sender.join();
    QElapsedTimer waited;
    waited.start();
    while (openDescriptors() != before && waited.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(openDescriptors(), before) << "a waiting delivery kept its socket";
    // The descriptor count is back to its start while 16 connections are still counted: the socket
    // goes first, and the object stays until its message has been delivered.
    EXPECT_EQ(server->ConnectionCount(), kMessages) << "each waits with its connection object";
    EXPECT_TRUE(arrivals.empty());
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == kMessages; }));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(arrivals[i].text, QByteArray::number(i));
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, PeersThatStayAfterTheirAcknowledgementHoldNoWorker) {
    // Each waits for its close without a thread of its own; stopping closes
    // them at once.
    const auto threads = [] {
        // /proc/self/task has one directory for each thread of the process.
        return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    const qsizetype before = threads();
    constexpr int kPeers = 150;
    // Declared outside the script so that the connections stay open after it returns. The 150
    // peers split evenly, 75 to each address.
    std::vector<Peer> staying;
    asClient([&] {
        for (int i = 0; i < kPeers; ++i) {
            // Two addresses, each under its cap of held connections.
            staying.push_back(
                Peer::connectTo(port(), "127.0.0.1", i % 2 ? "127.0.0.2" : "127.0.0.3"));
            staying.back().send(messageBytes("a", QByteArray::number(i)));
            EXPECT_EQ(staying.back().receive(16), kAck);
        }
        return true;
    });
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == kPeers; }));
    processFor(100);
    EXPECT_EQ(server->ConnectionCount(), kPeers);
    // The pool may keep idle workers, so the bound follows its own limit and not the number of
    // peers; a thread for each peer would add 150.
    EXPECT_LE(threads() - before, parlo::transport::WorkerPool::kMaxIdle + 1)
        << "a thread per staying peer";
    server->StopAccepting();
    // No events run between the stop and these checks, so the closing must not depend on a later
    // turn of the event loop.
    for (Peer& peer : staying)
        EXPECT_TRUE(peer.closedByPeer(1000));
    EXPECT_EQ(server->ConnectionCount(), 0);
}

TEST_F(Server, APeerThatKeepsSendingAfterItsAcknowledgementHoldsUpNoOne) {
    std::atomic<bool> flooding{true};
    auto flood = std::async(std::launch::async, [&] {
        Peer peer = Peer::connectTo(port());
        peer.send(messageBytes("a", "flood"));
        EXPECT_EQ(peer.receive(16), kAck);
        const QByteArray chunk(64 * 1024, 'x');
        // Ends when the flag is cleared or when the server closes the connection and send() fails.
        // If the server stops reading, send() blocks once the buffers are full.
        while (flooding && peer.send(chunk)) {
        }
    });
    // Timing starts after the flood's own message was delivered, when the peer is in the phase
    // after its acknowledgement.
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    QElapsedTimer took;
    took.start();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(asClient([&] { return exchange(port(), messageBytes("b", "x")); }), kAck);
    EXPECT_LT(took.elapsed(), 2000) << "five messages waited for the flood";
    flooding = false;
    // get() is called on a client thread so that the GUI thread keeps running events; the flooding
    // thread may sit in a send() until the server acts on its connection.
    asClient([&] {
        flood.get();
        return true;
    });
}

TEST_F(Server, StalledFramesAndLingeringPeersEndAtTheirLimits) {
    // Both limits are set before anyone connects. The first ends the stalled and the dribbling
    // peer, which never complete a message in time; the second ends the lingering one, which was
    // acknowledged but does not close.
    server->SetMessageLimit(200);
    server->SetAfterAcknowledgementLimit(200);
    Peer stalled = Peer::connectTo(port());
    stalled.send("0005ab");
    // A byte every 50 ms keeps every single wait short; the whole message
    // still has to be complete within the limit.
    Peer dribbling = Peer::connectTo(port());
    auto dribbler = std::async(std::launch::async, [&] {
        // 4 + 9 + 4 + 5 = 22 bytes at 50 ms each take about 1.1 s, far over the 200 ms limit. Once
        // the server has closed, a later send() fails and sendBytewise returns false.
        return dribbling.sendBytewise(messageBytes("dribbling", "along"), 50000);
    });
    Peer lingering = Peer::connectTo(port());
    lingering.send(messageBytes("a", "b"));
    EXPECT_EQ(asClient([&] { return lingering.receive(16); }), kAck);
    EXPECT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_TRUE(allReleased());
    EXPECT_TRUE(asClient([&] { return stalled.closedByPeer(100); }));
    EXPECT_TRUE(asClient([&] { return lingering.closedByPeer(100); }));
    EXPECT_FALSE(asClient([&] { return dribbler.get(); })) << "the dribbling peer was served";
    // Just the lingering peer's message was complete, so it is the single arrival.
    EXPECT_EQ(arrivals.size(), 1u);
}

TEST_F(Server, AcknowledgesBeforeTheHandlerStarts) {
    std::atomic<bool> acknowledged{false};
    bool ackSeenInHandler = false;
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray&) {
        // The handler holds on until the client reports its acknowledgement. If the server sent
        // that only after the handler returned, this wait would run out after 5 s and record
        // false.
        ackSeenInHandler = processUntil([&] { return acknowledged.load(); });
    };
    auto client = std::async(std::launch::async, [&] {
        Peer peer = Peer::connectTo(port());
        peer.send(messageBytes("a", "b"));
        acknowledged = peer.receive(16) == kAck;
    });
    bool handlerRan = false;
    // A copy is taken because the wrapper below replaces OnMSG; calling the member from the
    // wrapper would call the wrapper again. The client is already running, but its message is
    // delivered only when processUntil runs events.
    const auto handler = server->OnMSG;
    server->OnMSG = [&](QObject* s, const QByteArray& f, const QByteArray& t) {
        handler(s, f, t);
        handlerRan = true;
    };
    // Waits for both sides: handlerRan is set after the inner handler has returned, and the client
    // must be done as well.
    processUntil([&] {
        return handlerRan && client.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    EXPECT_TRUE(handlerRan);
    EXPECT_TRUE(ackSeenInHandler);
}

TEST_F(Server, DeliversOneAtATimeInAcknowledgementOrderEvenWhenTheHandlerNests) {
    int depth = 0;
    int deepest = 0;
    std::vector<QByteArray> order;
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray& text) {
        // Raised on entry and lowered on exit, so a delivery that began inside the nested loop
        // would push `deepest` to 2.
        ++depth;
        deepest = std::max(deepest, depth);
        order.push_back(text);
        if (text == "first") {
            // As an automatic answer does: a nested loop inside the handler.
            QEventLoop loop;
            // The loop stays open for 400 ms. The other three messages start 50 ms after the first
            // reply, so they normally arrive while it is still running.
            QTimer::singleShot(400, &loop, &QEventLoop::quit);
            loop.exec();
        }
        --depth;
    };
    std::vector<QByteArray> replies;
    auto clients = std::async(std::launch::async, [&] {
        replies.push_back(exchange(port(), messageBytes("a", "first")));
        ::usleep(50000);
        for (const char* text : {"second", "third", "fourth"})
            replies.push_back(exchange(port(), messageBytes("a", text)));
    });
    processUntil([&] { return order.size() == 4; }, 10000);
    // Needs no event loop: four deliveries mean that four acknowledgements were already given.
    // After get() the client's `replies` can be read here without a lock.
    clients.get();
    EXPECT_EQ(replies, std::vector<QByteArray>(4, kAck)) << "acknowledged while the handler ran";
    EXPECT_EQ(order, (std::vector<QByteArray>{"first", "second", "third", "fourth"}));
    EXPECT_EQ(deepest, 1) << "a delivery started inside another";
}

TEST_F(Server, ManyConcurrentSendersAreAllDeliveredInAcknowledgementOrder) {
    std::mutex ackMutex;
    std::vector<QByteArray> ackOrder;
    std::vector<std::thread> senders;
    constexpr int kSenders = 24;
    for (int i = 0; i < kSenders; ++i) {
        // `i` is captured by value, since the loop changes it while the thread runs.
        senders.emplace_back([&, i] {
            const QByteArray text = QByteArray::number(i);
            Peer peer = Peer::connectTo(port());
            peer.send(messageBytes("s", text));
            // Record under a lock at the moment the reply was complete.
            if (peer.receive(16) == kAck) {
                std::lock_guard lock(ackMutex);
                ackOrder.push_back(text);
            }
        });
    }
    processUntil([&] { return arrivals.size() == kSenders; }, 20000);
    for (auto& t : senders)
        t.join();
    ASSERT_EQ(arrivals.size(), size_t(kSenders));
    std::vector<QByteArray> delivered;
    for (const auto& a : arrivals)
        delivered.push_back(a.text);
    // Client threads may record their replies in another order than the server gave them, so the
    // two lists are sorted before comparing. This checks that the same messages are in both, each
    // as often, and not their order.
    std::vector<QByteArray> sortedDelivered = delivered, sortedAcked = ackOrder;
    std::sort(sortedDelivered.begin(), sortedDelivered.end());
    std::sort(sortedAcked.begin(), sortedAcked.end());
    EXPECT_EQ(sortedDelivered, sortedAcked) << "every acknowledged message, exactly once";
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, ThrowingHandlerEndsOnlyItsOwnConnection) {
    server->OnMSG = [&](QObject* sender, const QByteArray& from, const QByteArray& text) {
        // The exception leaves the handler and must be caught on the server's side, or it would
        // reach the event loop.
        if (text == "boom")
            throw ESockError("handler failed");
        arrivals.push_back({sender, from, text, ""});
    };
    const bool closedAtOnce = asClient([&] {
        Peer peer = Peer::connectTo(port());
        peer.send(messageBytes("a", "boom"));
        // The peer keeps its socket open and only listens, so a close seen here comes from the
        // server. The acknowledgement still arrives, as it is sent before the handler runs.
        return peer.receive(16) == kAck && peer.closedByPeer(2000);
    });
    EXPECT_TRUE(closedAtOnce) << "the server closes instead of waiting for the peer";
    EXPECT_EQ(asClient([&] { return exchange(port(), messageBytes("a", "fine")); }), kAck);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_EQ(arrivals[0].text, "fine");
}

TEST_F(Server, WithoutAHandlerMessagesAreAcknowledgedAndDropped) {
    server->OnMSG = nullptr;
    EXPECT_EQ(asClient([&] { return exchange(port(), messageBytes("a", "b")); }), kAck);
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, ResetAfterTheAcknowledgementStillDelivers) {
    asClient([&] {
        Peer peer = Peer::connectTo(port());
        peer.send(messageBytes("a", "reset"));
        // The reply is awaited first, so the reset comes after the acknowledgement. From then on
        // the message is owed to the handler, whatever becomes of the connection.
        peer.receive(16);
        peer.abort();
        return 0;
    });
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    EXPECT_EQ(arrivals[0].text, "reset");
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, TakenPortIsSilent) {
    TNMMSGServ second(nullptr);
    second.SetPort(port());
    EXPECT_NO_THROW(second.AfterLoad());
    EXPECT_FALSE(second.Listening());
    // AfterLoad does not throw; the failure is read from Listening() and from the errno value kept
    // in ListenError().
    EXPECT_EQ(second.ListenError(), EADDRINUSE);
}

TEST_F(Server, ClientContactOncePerConnection) {
    int contacts = 0;
    server->OnClientContact = [&](QObject* sender) {
        EXPECT_EQ(sender, server.get());
        ++contacts;
    };
    for (int i = 1; i <= 3; ++i) {
        asClient([&] { return exchange(port(), messageBytes("a", "b")); });
        // Waits for at least i contacts, then gives a surplus one 50 ms to show before the exact
        // comparison.
        EXPECT_TRUE(processUntil([&] { return contacts >= i; }));
        processFor(50);
        EXPECT_EQ(contacts, i);
    }
}

namespace {

// Lowers the soft descriptor limit for the life of the object.
class LowerFileLimit {
public:
    explicit LowerFileLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &original_);
        // Only the soft value is changed. The hard one stays as it was, so the destructor may
        // raise the soft limit back without privileges. The limit covers the whole process and
        // stops new descriptors; those already open stay open.
        rlimit lowered = original_;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LowerFileLimit() { setrlimit(RLIMIT_NOFILE, &original_); }

private:
    rlimit original_{};
};

// Runs a QEventLoop of its own for ms milliseconds.
void runLoopFor(int ms) {
    // Unlike processFor, which polls with short sleeps, exec() blocks until something happens, so
    // the loop itself adds next to nothing to the CPU time measured around it.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU time of this process, all threads, in ms.
long cpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User and system time together: 1 s and 250000 µs make 1250 ms. Since all threads count, a
    // busy accept thread shows up as well.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

} // namespace

TEST_F(Server, OutOfDescriptorsItRestsAndThenServesTheWaitingPeers) {
    // Everything runs once first: UndefinedBehaviorSanitizer's first check
    // of a member call on a type opens a pipe, which would fail below.
    ASSERT_EQ(asClient([&] { return exchange(port(), messageBytes("a", "first")); }), kAck);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 1; }));
    ASSERT_TRUE(allReleased());
    // The nested loop and, below, a socket notifier are used once as well, so that whatever they
    // open on first use is open before the descriptors run out.
    runLoopFor(1);
    const int primerFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    QSocketNotifier(primerFd, QSocketNotifier::Read).setEnabled(false);
    ::close(primerFd);
    // The peers' sockets are made first: they connect once nothing is left,
    // so they wait in the listen queue.
    std::vector<Peer> waiting(20);
    for (Peer& peer : waiting)
        peer = Peer::unconnected();
    std::vector<int> filler;
    {
        // F_DUPFD_CLOEXEC from 0 returns the lowest free number, which is freed again at once. If
        // it is 40, the limit becomes 72 and the numbers 40 to 71 remain, so at most 32 files fill
        // the process up.
        const int highest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        ::close(highest);
        const LowerFileLimit limit(highest + 32);
        // Every descriptor left is taken.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            filler.push_back(fd);
        ASSERT_EQ(errno, EMFILE);
        // These connects succeed although the server cannot accept: the sockets exist already and
        // the system completes the handshakes in the listen queue.
        for (Peer& peer : waiting)
            ASSERT_TRUE(peer.connect(port()));

        const long before = cpuMs();
        runLoopFor(1000);
        // An accept that fails for want of a descriptor leaves the connection queued and the
        // listening socket readable. Retrying at once would burn about 1000 ms of CPU in this
        // second, hence the bound of 300.
        EXPECT_LT(cpuMs() - before, 300) << "accepting spun while out of descriptors";
        EXPECT_EQ(server->ConnectionCount(), 0);
        for (const int fd : filler)
            ::close(fd);
    }
    // Once descriptors are free again, the waiting peers are served.
    EXPECT_EQ(asClient([&] {
                  // This peer connected while no descriptor was left, so its reply shows that
                  // queued connections were kept and then taken up.
                  waiting.front().send(messageBytes("a", "after"));
                  return waiting.front().receive(16);
              }),
              kAck);
    ASSERT_TRUE(processUntil([&] { return arrivals.size() == 2; }));
    EXPECT_EQ(arrivals[1].text, "after");
}

TEST_F(Server, AnAddressAtItsCapAndTheReserveLeaveRoomForANewPeer) {
    // A listener whose descriptor limit allows a little more connections
    // than two addresses at their caps leave outside its reserve.
    const int cap = TNMGeneralServer::kMaxConnectionsPerAddress;
    // With a cap of 70, for example, total is 160 + 8 = 168, the reserve 168 / 8 = 21 and open
    // 147: the two full addresses take 140 and leave 7 for the third.
    const int total = 2 * cap * 8 / 7 + 8;
    const int open = total - total / 8; // the rest is the reserve
    ASSERT_GT(open, 2 * cap);
    std::unique_ptr<TNMMSGServ> small;
    {
        // The numbers above take the listener's total to be half the descriptor limit in force
        // while it starts. The old limit is back before the peers connect, as their own ends need
        // descriptors too.
        const LowerFileLimit limit(2 * total);
        small = std::make_unique<TNMMSGServ>(nullptr);
        small->SetPort(0);
        small->AfterLoad();
    }
    ASSERT_TRUE(small->Listening());
    int delivered = 0;
    small->OnMSG = [&](QObject*, const QByteArray&, const QByteArray&) { ++delivered; };
    std::vector<Peer> hogs;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        for (int i = 0; i < cap + 4; ++i)
            hogs.push_back(Peer::connectTo(small->ListeningPort(), "127.0.0.1", from));
    // Two addresses at their caps, the third stopped by the reserve.
    EXPECT_TRUE(processUntil([&] { return small->ConnectionCount() == open; }));
    processFor(100);
    EXPECT_EQ(small->ConnectionCount(), open);
    // The accept thread closes them as it takes them from the queue: under
    // a loaded sanitizer that may take a moment.
    const int overLimits = 3 * (cap + 4) - open;
    const int closed = asClient([&] {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            // Counted afresh on each pass. closedByPeer(0) does not wait, and a closed connection
            // keeps reporting its end, so those already seen are counted again.
            int count = 0;
            for (Peer& hog : hogs)
                count += hog.closedByPeer(0) ? 1 : 0;
            if (count >= overLimits || waited.elapsed() > 10000)
                return count;
            ::usleep(10000);
        }
    });
    EXPECT_EQ(closed, overLimits) << "connections over a limit are closed at once";

    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(asClient([&] {
                  Peer peer = Peer::connectTo(small->ListeningPort(), "127.0.0.1", "127.0.0.5");
                  peer.send(messageBytes("new", "peer"));
                  return peer.receive(16);
              }),
              kAck);
    // Far under the message limit it would wait without the reserve.
    EXPECT_LT(timer.elapsed(), 10000);
    EXPECT_TRUE(processUntil([&] { return delivered == 1; }));
}

TEST_F(Server, WaitingDeliveriesHaveACapOfTheirOwnPastWhichMessagesWaitForAPlace) {
    // While one delivery runs, a busy sender on one address sends message
    // after message. Those waiting for their delivery do not count against
    // its cap of held connections, but have a cap of their own: past it, its
    // next message is acknowledged once one of its deliveries has run.
    const int waitingCap = TNMGeneralServer::kMaxWaitingPerAddress;
    // Larger than either cap, so the burst passes the waiting cap for certain and would also pass
    // the cap of held connections if waiting messages counted there.
    const int burst = std::max(TNMGeneralServer::kMaxConnectionsPerAddress, waitingCap) + 8;
    std::atomic<int> acknowledged{0};
    int acknowledgedWhileFull = -1;
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray& text) {
        arrivals.push_back({nullptr, {}, text, {}});
        if (text == "first") {
            // Keeps the first delivery running until the waiting places are full. The 300 ms after
            // it give one acknowledgement too many the time to appear before the count is stored.
            processUntil([&] { return acknowledged == waitingCap; }, 20000);
            processFor(300);
            acknowledgedWhileFull = acknowledged;
        }
    };
    auto sender = std::async(std::launch::async, [&] {
        exchange(port(), messageBytes("a", "first"));
        for (int i = 0; i < burst; ++i) {
            Peer peer = Peer::connectTo(port(), "127.0.0.1", "127.0.0.2");
            peer.send(messageBytes("a", QByteArray::number(i)));
            // Each message waits for its reply before the next is sent, so a refusal ends the
            // burst and leaves `acknowledged` short of it.
            if (peer.receive(16) != kAck)
                break;
            ++acknowledged;
        }
    });
    EXPECT_TRUE(processUntil([&] { return arrivals.size() == 1u + burst; }, 20000));
    sender.get();
    EXPECT_EQ(acknowledgedWhileFull, waitingCap);
    EXPECT_EQ(acknowledged.load(), burst) << "a message past the cap was refused";
    ASSERT_EQ(arrivals.size(), 1u + burst);
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(arrivals[i + 1].text, QByteArray::number(i));
    EXPECT_TRUE(allReleased());
}

TEST_F(Server, AMessageThatGetsNoPlaceWithinTheMessageLimitIsClosedUnacknowledged) {
    server->SetMessageLimit(500);
    const int waitingCap = TNMGeneralServer::kMaxWaitingPerAddress;
    std::atomic<int> acknowledged{0};
    std::atomic<bool> lateEnded{false};
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray& text) {
        arrivals.push_back({nullptr, {}, text, {}});
        // No delivery ends before the late message's fate is settled, so no place can become free
        // for it.
        if (text == "first")
            processUntil([&] { return lateEnded.load(); }, 20000);
    };
    auto sender = std::async(std::launch::async, [&] {
        // From another address: a delivery that runs still has its place.
        Peer first = Peer::connectTo(port(), "127.0.0.1", "127.0.0.2");
        first.send(messageBytes("a", "first"));
        // Waiting for the reply puts "first" ahead of the others, so it is the one whose handler
        // blocks.
        first.receive(16);
        for (int i = 0; i < waitingCap; ++i)
            if (exchange(port(), messageBytes("a", "waits")) == kAck)
                ++acknowledged;
        Peer late = Peer::connectTo(port());
        late.send(messageBytes("a", "late"));
        // 5 s is well over the 500 ms message limit, so an empty reply followed by a close means
        // that the server gave up on the message.
        const QByteArray reply = late.receive(16, 5000);
        const bool closed = reply.isEmpty() && late.closedByPeer(100);
        lateEnded = true;
        return closed;
    });
    EXPECT_TRUE(processUntil([&] { return lateEnded.load(); }, 20000));
    EXPECT_TRUE(asClient([&] { return sender.get(); })) << "the late message was acknowledged";
    EXPECT_EQ(acknowledged.load(), waitingCap);
    // Has to come before the arrivals are counted: the waiting messages are delivered while this
    // runs the event loop.
    EXPECT_TRUE(allReleased());
    EXPECT_EQ(arrivals.size(), 1u + waitingCap);
    EXPECT_EQ(std::count_if(arrivals.begin(), arrivals.end(),
                            [](const Arrival& a) { return a.text == "late"; }),
              0);
}

namespace {

// Keeps `size` connections from one address busy with large messages, each
// numbered, until stopped or `limitMs` have passed: a connection that is
// acknowledged or closed unacknowledged is replaced at once.
struct Flood {
    std::vector<QByteArray> acknowledged; // in the order the replies came
    // Counts failed sends as well as connections that ended without a complete acknowledgement.
    int refused = 0;
    int mostOpenAtServer = 0;
};

Flood flood(int port, const char* from, int size, const std::atomic<bool>& stop, int limitMs,
            const std::function<int()>& openAtServer) {
    struct Pending {
        Peer peer;
        QByteArray id, reply;
    };
    Flood result;
    std::vector<Pending> open;
    int next = 0;
    QElapsedTimer timer;
    timer.start();
    const QByteArray sender(9999, 's');
    while (!stop && timer.elapsed() < limitMs) {
        while (static_cast<int>(open.size()) < size) {
            // The text starts with the id, as in "f12ttt…"; the first 't' marks where the id ends,
            // which is how the handler gets it back. With up to eight digits the text stays within
            // the 9999 bytes a frame can hold.
            Pending pending{
                Peer::connectTo(port, "127.0.0.1", from), "f" + QByteArray::number(next++), {}};
            // Both frames, about 20 KB; a connection closed before the
            // acknowledgement is refused and replaced.
            if (pending.peer.send(messageBytes(sender, pending.id + QByteArray(9990, 't'))))
                open.push_back(std::move(pending));
            else
                ++result.refused;
            result.mostOpenAtServer = std::max(result.mostOpenAtServer, openAtServer());
        }
        std::vector<pollfd> fds;
        for (const Pending& pending : open)
            fds.push_back({pending.peer.fd(), POLLIN, 0});
        ::poll(fds.data(), fds.size(), 10);
        // Runs backwards because entries are erased on the way: what lies after the erased one
        // moves down, while the lower indexes still match between `fds` and `open`.
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            Pending& pending = open[i];
            char chunk[16];
            const ssize_t got = ::recv(pending.peer.fd(), chunk, 16 - pending.reply.size(), 0);
            if (got > 0)
                pending.reply.append(chunk, got);
            // A full reply is recorded, a partial one keeps its connection for the next round, and
            // an end or error without a full reply counts as refused. In the first and last case
            // the erase below closes the socket and leaves a gap to refill.
            if (pending.reply == kAck)
                result.acknowledged.push_back(pending.id);
            else if (got > 0)
                continue;
            else
                ++result.refused;
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return result;
}

} // namespace

TEST_F(Server, AFloodFromOneAddressWhileDeliveriesAreSlowLeavesOthersAcknowledgedAtOnce) {
    // Both ends of up to 1500 connections are in this process, so the test needs far more
    // descriptors than a usual one.
    parlo::raiseDescriptorLimit();
    // Each delivery blocks the GUI thread for a while, as a sound or a long
    // history line may; there is always another one waiting.
    std::vector<QByteArray> delivered;
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray& text) {
        delivered.push_back(text.left(text.indexOf('t')));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    auto flooding = std::async(std::launch::async, [&] {
        // The callback reads the server's count from the flooding thread, right after each
        // connection made.
        return flood(port(), "127.0.0.2", 1500, stop, 60000,
                     [&] { return server->ConnectionCount(); });
    });
    // Another address sends a few messages, one after the other, each on a
    // new connection as the program's client does, once the flooding
    // address has reached its caps.
    struct Sent {
        QByteArray reply;
        qint64 ms;
    };
    auto other = std::async(std::launch::async, [&] {
        QElapsedTimer since;
        since.start();
        // Waits until the flood has filled both caps, the held connections and the waiting
        // deliveries, but no longer than 20 s.
        while (server->ConnectionCount() < TNMGeneralServer::kMaxConnectionsPerAddress +
                                               TNMGeneralServer::kMaxWaitingPerAddress &&
               since.elapsed() < 20000)
            ::usleep(10000);
        started = true;
        ::usleep(500000);
        std::vector<Sent> sent;
        for (int i = 0; i < 4; ++i) {
            QElapsedTimer timer;
            timer.start();
            Peer peer = Peer::connectTo(port(), "127.0.0.1", "127.0.0.3");
            peer.send(messageBytes("other", "o" + QByteArray::number(i) + "t"));
            // Values in braces are evaluated from left to right, so elapsed() is read after the
            // reply has arrived.
            sent.push_back({peer.receive(16, 20000), timer.elapsed()});
        }
        // Ends the flood and the GUI thread's wait below together.
        stop = true;
        return sent;
    });
    // The window's own events still run between deliveries.
    int ticks = 0;
    QTimer ticker;
    // Ticks count only once the flood is at its caps. They show that timers get a turn between
    // deliveries that each block the thread for 10 ms.
    QObject::connect(&ticker, &QTimer::timeout, [&] { ticks += started ? 1 : 0; });
    ticker.start(20);
    processUntil([&] { return stop.load(); }, 60000);
    ticker.stop();
    const std::vector<Sent> sent = other.get();
    const Flood flooded = flooding.get();
    // Everything acknowledged is delivered, then every connection ends.
    EXPECT_TRUE(processUntil([&] { return server->ConnectionCount() == 0; }, 30000));

    ASSERT_EQ(sent.size(), 4u);
    qint64 slowest = 0;
    for (const Sent& one : sent) {
        EXPECT_EQ(one.reply, kAck);
        EXPECT_LT(one.ms, 5000) << "the other address waited for the flood";
        slowest = std::max(slowest, one.ms);
    }
    std::printf("other address: slowest acknowledgement %lld ms; flood: %zu acknowledged, %d "
                "refused, at most %d connections open; timer ticks meanwhile: %d\n",
                static_cast<long long>(slowest), flooded.acknowledged.size(), flooded.refused,
                flooded.mostOpenAtServer, ticks);
    // Shows that the flood really ran into the limits; without a refusal the other checks would
    // say little.
    EXPECT_GT(flooded.refused, 0);
    EXPECT_GT(ticks, 0) << "the GUI thread did nothing but deliver while messages kept coming";
    // The other address's connections wait for their deliveries too.
    EXPECT_LE(flooded.mostOpenAtServer, TNMGeneralServer::kMaxConnectionsPerAddress +
                                            TNMGeneralServer::kMaxWaitingPerAddress +
                                            static_cast<int>(sent.size()))
        << "the flooding address went past its caps";

    // Nothing acknowledged is lost or delivered twice; the other address's
    // messages come in the order they were sent.
    std::vector<QByteArray> unique = delivered;
    // Sorting puts equal ids side by side for adjacent_find and is what binary_search below relies
    // on.
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::adjacent_find(unique.begin(), unique.end()), unique.end()) << "delivered twice";
    // Checked in one direction only: when the flood stops, it drops connections whose replies it
    // has not read, so more may have been delivered than it recorded.
    for (const QByteArray& id : flooded.acknowledged)
        EXPECT_TRUE(std::binary_search(unique.begin(), unique.end(), id)) << id.constData();
    std::vector<QByteArray> others;
    // Taken from `delivered`, not from the sorted copy, since the order of delivery is what is
    // checked.
    std::copy_if(delivered.begin(), delivered.end(), std::back_inserter(others),
                 [](const QByteArray& id) { return id.startsWith('o'); });
    EXPECT_EQ(others, (std::vector<QByteArray>{"o0", "o1", "o2", "o3"}));
}

TEST_F(Server, AfterStopAcceptingWhatWasAcknowledgedIsStillDelivered) {
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stopped{false};
    server->OnMSG = [&](QObject*, const QByteArray&, const QByteArray& text) {
        arrivals.push_back({nullptr, {}, text, {}});
        // Only the first delivery stops the server; those that follow are just recorded.
        if (stopped)
            return;
        // The other messages are acknowledged while this delivery runs, so
        // they wait for theirs; the late peer is connected but silent.
        processUntil([&] { return acknowledged == 3 && server->ConnectionCount() == 4; });
        server->StopAccepting();
        // Set after StopAccepting has returned, so the late peer sends its message strictly after
        // the stop.
        stopped = true;
    };
    auto late = std::async(std::launch::async, [&] {
        // Keeps the three peers open, so that together with the silent one the server counts four
        // connections.
        std::vector<Peer> peers;
        for (int i = 0; i < 3; ++i) {
            peers.push_back(Peer::connectTo(port()));
            peers.back().send(messageBytes("a", "acknowledged"));
            if (peers.back().receive(16) == kAck)
                ++acknowledged;
        }
        Peer latePeer = Peer::connectTo(port());
        while (!stopped)
            ::usleep(1000);
        latePeer.send(messageBytes("a", "late"));
        const bool lateAcknowledged = !latePeer.receive(16).isEmpty();
        // valid() is false when the connect is refused, so a false result means no acknowledgement
        // for the late message and no listener for a new peer.
        return lateAcknowledged || Peer::connectTo(port()).valid();
    });
    EXPECT_TRUE(processUntil([&] { return stopped.load(); }, 10000));
    // Runs the deliveries still waiting before it returns; the count is checked right after, with
    // no event loop in between.
    server->DeliverAcknowledged();
    EXPECT_EQ(arrivals.size(), 3u);
    EXPECT_FALSE(asClient([&] { return late.get(); })) << "acknowledged or accepted after the stop";
    // Destroying the server must not deliver anything again, so the count is checked a second
    // time.
    server.reset();
    ASSERT_EQ(arrivals.size(), 3u);
    for (const Arrival& arrival : arrivals)
        EXPECT_EQ(arrival.text, "acknowledged");
}

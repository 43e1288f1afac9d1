// SPDX-License-Identifier: GPL-3.0-or-later
#include "netpeer.h"
#include "transport/nmmsg.h"

#include <QTimer>
#include <atomic>
#include <cerrno>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

using namespace testnet;

namespace {

// Two letters padded with spaces to 16 bytes, the fixed length of a reply.
const QByteArray kAck("OK              ");

// A server that accepts one connection on its own thread and runs a script on it.
class ScriptedServer {
public:
    // The script runs on the server's thread, so whatever it shares with the test needs an atomic,
    // a promise or the join in the destructor. Without a valid connection the script is skipped,
    // and the variables it would set keep their first values.
    explicit ScriptedServer(std::function<void(Peer&)> script)
        : thread_([this, script = std::move(script)] {
              Peer peer = listener_.accept();
              if (peer.valid())
                  script(peer);
          }) {}
    // Waits for the script to end. After this the test may read what the script wrote, but a
    // script that waits for the test must be released first or the join waits as well. Variables
    // the script captures by reference must be declared before the server.
    ~ScriptedServer() { thread_.join(); }
    int port() const { return listener_.port(); }

private:
    // Declared before thread_ because members are built in this order: the thread uses the
    // listener as soon as it starts.
    Listener listener_;
    std::thread thread_;
};

// Reads exactly the frames of one message, as the real server does.
QByteArray readFrames(Peer& peer) {
    // A frame is four decimal digits and then that many bytes. For 0002me0002Hi, "0002" gives 2
    // and reads "me", then the next "0002" reads "Hi". The digits stay in the result, so tests
    // compare the whole wire text.
    QByteArray bytes = peer.receive(4);
    bytes += peer.receive(bytes.toInt());
    const QByteArray textLength = peer.receive(4);
    return bytes + textLength + peer.receive(textLength.toInt());
}

// Each test gets a new fixture and so a new client, but within one test the client keeps its
// sender name, read limit and handlers from one send to the next.
struct Client : ::testing::Test {
    TNMMsg client{nullptr};
    // Overwrites the time limit and report level as well as the address, so a test that wants
    // other values must set them after this call. The sender name, the read limit and the handlers
    // are left alone.
    void aimAt(int port, const QByteArray& host = "127.0.0.1") {
        client.SetHost(host);
        client.SetPort(port);
        client.SetTimeOut(20000);
        client.SetReportLevel(2);
    }
    // Sends and returns the failure text, or "" on success.
    QByteArray failureOf(const QByteArray& text) {
        // The class of the exception is lost here. Tests that depend on it call PostMsg
        // themselves.
        try {
            client.PostMsg(text);
            return {};
        } catch (const Exception& e) {
            return e.Message();
        }
    }
};

} // namespace

TEST_F(Client, StartsAtThePortWithNoLimits) {
    // Checked without aimAt, which would overwrite the port, the time limit and the report level.
    EXPECT_EQ(client.Port(), 6711);
    EXPECT_EQ(client.TimeOut(), 0);
    EXPECT_EQ(client.ReportLevel(), 0);
    EXPECT_TRUE(client.Host().isEmpty());
    EXPECT_TRUE(client.FromName().isEmpty());
    EXPECT_FALSE(client.Busy());
}

TEST_F(Client, WritesExactlyTheTwoFramesAndReturnsTheReply) {
    struct Case {
        QByteArray from, text, wire;
    };
    // Lengths count bytes, not characters: the first sender has 19, hence 0019, and empty texts
    // still send 0000. 9999 is the most that four digits can hold. The wire literals are split
    // after \xFF because a hexadecimal escape would otherwise take in the digits that follow.
    const Case cases[] = {
        {"[10.0.0.7{PC7}] Bob", "Hi", "0019[10.0.0.7{PC7}] Bob0002Hi"},
        {"", "Hi", "00000002Hi"},
        {"", "", "00000000"},
        {"\xC2\xE0\xF1\xFF", "\xCF\xF0\xE8\xE2\xE5\xF2",
         "0004\xC2\xE0\xF1\xFF"
         "0006\xCF\xF0\xE8\xE2\xE5\xF2"},
        {"me", QByteArray(9999, 'z'), "0002me9999" + QByteArray(9999, 'z')},
    };
    for (const auto& c : cases) {
        // Both results live outside the inner block. Its end joins the server thread, and only
        // then may the checks below read them.
        QByteArray received;
        bool clientClosed = false;
        {
            ScriptedServer server([&](Peer& peer) {
                received = readFrames(peer);
                peer.send(kAck);
                clientClosed = peer.closedByPeer();
                // Nothing else was written after the frames.
            });
            aimAt(server.port());
            // Set for each case, even when empty, since the client would otherwise send the sender
            // of the case before.
            client.SetFromName(c.from);
            EXPECT_EQ(client.PostMsg(c.text), kAck);
        }
        EXPECT_EQ(received, c.wire);
        EXPECT_TRUE(clientClosed) << "the client must close the connection it opened";
        EXPECT_FALSE(client.Connected());
        EXPECT_FALSE(client.Busy());
    }
}

TEST_F(Client, AnyReplyIsReturnedAsItIs) {
    ScriptedServer server([](Peer& peer) {
        readFrames(peer);
        // The reply ends after 16 bytes whatever they hold: 3 for NO!, 2 control bytes, 9 for the
        // space and "whatever", and 2 dots. The "extra bytes" must not be returned.
        peer.send("NO!\x01\x02 whatever..extra bytes");
    });
    aimAt(server.port());
    EXPECT_EQ(client.PostMsg("x"), QByteArray("NO!\x01\x02 whatever.."));
}

TEST_F(Client, MessageSentComesAfterTheTextFrameAndBeforeTheReply) {
    // Set on the server thread and polled from the handler on the test thread, hence atomic.
    std::atomic<bool> framesComplete{false};
    std::promise<void> replyAllowed;
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        framesComplete = true;
        // The reply is held back until the client says the message is sent:
        // a client that waited for the reply first would never get it.
        replyAllowed.get_future().wait_for(std::chrono::seconds(10));
        peer.send(kAck);
    });
    aimAt(server.port());
    int sentEvents = 0;
    client.OnMessageSent = [&](QObject* sender) {
        EXPECT_EQ(sender, &client);
        ++sentEvents;
        // Both frames are on the wire already.
        EXPECT_TRUE(processUntil([&] { return framesComplete.load(); }));
        // A promise can be set only once, so a second event would throw here as well as spoil the
        // count.
        replyAllowed.set_value();
    };
    EXPECT_EQ(client.PostMsg("Hi"), kAck);
    EXPECT_EQ(sentEvents, 1);
}

TEST_F(Client, MessageSentIsNotRaisedWhenConnectFails) {
    aimAt(closedPort());
    bool sent = false;
    client.OnMessageSent = [&](QObject*) { sent = true; };
    EXPECT_EQ(failureOf("x"), "Connection Failed");
    EXPECT_FALSE(sent);
}

TEST_F(Client, FailuresBeforeTheReplyLeaveTheClientReady) {
    struct Case {
        const char* name;
        std::function<void(Peer&)> script;
        QByteArray failure;
    };
    // A script that returns gives up its connection, which the client sees as a close. Five bytes
    // of a 16-byte reply count as no reply at all. For the reset the expected text is left empty,
    // which below means that some failure is required but its wording is left open.
    const Case cases[] = {
        {"closed before the reply", [](Peer& peer) { readFrames(peer); },
         "Connection closed by peer"},
        {"half a reply then close",
         [](Peer& peer) {
             readFrames(peer);
             peer.send("OK   ");
         },
         "Connection closed by peer"},
        {"reset before the reply",
         [](Peer& peer) {
             readFrames(peer);
             peer.abort();
         },
         ""},
    };
    for (const auto& c : cases) {
        {
            // The inner block joins this server's thread before the second server is started for
            // the same client.
            ScriptedServer server(c.script);
            aimAt(server.port());
            const QByteArray failure = failureOf("x");
            EXPECT_FALSE(failure.isEmpty()) << c.name;
            if (!c.failure.isEmpty()) {
                EXPECT_EQ(failure, c.failure) << c.name;
            }
        }
        // A client still busy or connected here would refuse the next send.
        EXPECT_FALSE(client.Busy()) << c.name;
        EXPECT_FALSE(client.Connected()) << c.name;
        // The same client sends the next message normally.
        ScriptedServer good([](Peer& peer) {
            readFrames(peer);
            peer.send(kAck);
        });
        aimAt(good.port());
        EXPECT_EQ(failureOf("next"), "") << c.name;
    }
}

TEST_F(Client, SilentPeerEndsTheSendAtTheReadLimit) {
    // Keeps the connection open and silent until the client has given up. If the script returned
    // earlier, the client would report a close instead of a timeout.
    std::promise<void> done;
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    aimAt(server.port());
    // The read limit is separate from the 20000 that aimAt sets, so the timeout seen here comes
    // from this value.
    client.SetReadLimit(200);
    EXPECT_EQ(failureOf("x"), "Read Timed out");
    // Lets the script return at once, so the server's destructor need not sit out the ten seconds.
    done.set_value();
    EXPECT_FALSE(client.Busy());
}

TEST_F(Client, DribbledAcknowledgementIsBoundInAll) {
    std::atomic<int> sentBytes{0};
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        // Each byte well within the limit, the whole far beyond it.
        for (const char byte : kAck) {
            // Sending fails once the client has closed its end, which stops the loop early.
            if (!peer.send(QByteArray(1, byte)))
                break;
            ++sentBytes;
            ::usleep(100000);
        }
    });
    aimAt(server.port());
    client.SetReadLimit(400);
    EXPECT_EQ(failureOf("x"), "Read Timed out");
    // Sixteen bytes at 100 ms apart take about 1.5 seconds, while the limit of 400 is reached
    // after about four. A limit that started again with each byte would let all 16 through. The
    // script may still be running here, so the counter is atomic.
    EXPECT_LT(sentBytes.load(), 16);
    EXPECT_FALSE(client.Busy());
}

TEST_F(Client, NulBytesAreRefusedBeforeConnecting) {
    // Nobody accepts during the sends. A connection made by mistake would wait in the listener's
    // queue and be found by the accept at the end.
    Listener listener;
    aimAt(listener.port());
    struct Case {
        QByteArray from, text, failure;
    };
    // The lengths are given because a plain literal would end at its first 00 byte: "before", the
    // 00 byte and "after" make 12.
    const Case cases[] = {
        {QByteArray("a\0b", 3), "text", "Sender contains a 00 byte"},
        {"me", QByteArray("before\0after", 12), "Text contains a 00 byte"},
        {"me", QByteArray(1, '\0'), "Text contains a 00 byte"},
    };
    for (const auto& c : cases) {
        client.SetFromName(c.from);
        EXPECT_EQ(failureOf(c.text), c.failure);
    }
    EXPECT_FALSE(listener.accept(200).valid()) << "it connected";
}

TEST_F(Client, PeerClosingRaisesOnDisconnectOnce) {
    ScriptedServer server([](Peer& peer) { readFrames(peer); });
    aimAt(server.port());
    int disconnects = 0;
    client.OnDisconnect = [&](QObject*) { ++disconnects; };
    EXPECT_EQ(failureOf("x"), "Connection closed by peer");
    // The client also closes its own side after the peer has gone, and that must not raise the
    // event a second time.
    EXPECT_EQ(disconnects, 1);
}

TEST_F(Client, RefusedPortFailsAndTheNextSendWorks) {
    aimAt(closedPort());
    EXPECT_EQ(failureOf("x"), "Connection Failed");
    EXPECT_FALSE(client.Connected());
    // The same client is used again, so anything the refused attempt left behind would show in the
    // second send.
    ScriptedServer server([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    aimAt(server.port());
    EXPECT_EQ(failureOf("x"), "");
}

TEST_F(Client, ConnectionAttemptIsLimitedByTimeOut) {
    // Kept alive through the whole send, so that the attempt neither succeeds nor is refused.
    const Unanswering full;
    aimAt(full.port());
    // Must follow aimAt, which would set the limit back to 20000.
    client.SetTimeOut(300);
    bool failedEvent = false;
    client.OnConnectionFailed = [&](QObject*) { failedEvent = true; };
    // A timeout has its own text but raises the same event as a refused connection.
    EXPECT_EQ(failureOf("x"), "Connection Timed out");
    EXPECT_TRUE(failedEvent);
    EXPECT_FALSE(client.Connected());
}

TEST_F(Client, HostChecks) {
    struct Case {
        QByteArray host;
        QByteArray failure;
    };
    // An empty host and a name that cannot be found give the same text; only the kind of the
    // failure tells them apart. Names under .invalid are reserved and never resolve in the public
    // DNS.
    const Case cases[] = {
        {"", "Null Remote Address"},
        {"no-such-computer.invalid", "Null Remote Address"},
        {QByteArray(128, 'a'), "10063: Name too long"},
    };
    for (const auto& c : cases) {
        // With a closed port, a host wrongly taken as valid would fail with "Connection Failed"
        // and be noticed.
        aimAt(closedPort(), c.host);
        client.SetTimeOut(5000);
        EXPECT_EQ(failureOf("x"), c.failure) << c.host.left(20).constData();
        EXPECT_FALSE(client.Busy());
    }
}

TEST_F(Client, NamesAreLookedUpAndAddressesAreNot) {
    ScriptedServer server([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    aimAt(server.port(), "localhost");
    int resolved = 0;
    client.OnHostResolved = [&](QObject*) { ++resolved; };
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_EQ(resolved, 1);

    // inet_addr's forms (here a single number) are addresses: no lookup.
    ScriptedServer second([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    aimAt(second.port(), "2130706433");
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_EQ(resolved, 1);
}

TEST_F(Client, InvalidHostHandlerIsAskedOnceAndMayMendTheHost) {
    ScriptedServer server([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    aimAt(server.port(), "no-such-computer.invalid");
    client.SetTimeOut(5000);
    int asked = 0;
    client.OnInvalidHost = [&](bool& handled) {
        ++asked;
        // The handler mends the host while PostMsg is still running, and the send goes on with the
        // new one.
        client.SetHost("127.0.0.1");
        handled = true;
    };
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_EQ(asked, 1);

    // The server has already served its one connection, but the second send fails at the name and
    // never gets as far as connecting.
    aimAt(server.port(), "no-such-computer.invalid");
    asked = 0;
    client.OnInvalidHost = [&](bool& handled) {
        ++asked;
        handled = true; // claims to have handled it but changes nothing
    };
    EXPECT_EQ(failureOf("x"), "Null Remote Address");
    // Setting `handled` buys one more try, not another question; otherwise this handler would be
    // asked for ever.
    EXPECT_EQ(asked, 1);
}

TEST_F(Client, PayloadsOverTheFieldAreRefusedBeforeConnecting) {
    Listener listener;
    aimAt(listener.port());
    // 10000 needs five digits, one more than the length field has.
    client.SetFromName(QByteArray(10000, 'f'));
    EXPECT_FALSE(failureOf("x").isEmpty());
    // The sender has to be valid again, or the second refusal would say nothing about the text.
    client.SetFromName("ok");
    EXPECT_FALSE(failureOf(QByteArray(10000, 't')).isEmpty());
    EXPECT_FALSE(listener.accept(200).valid()) << "nothing may be written";
    EXPECT_FALSE(client.Busy());
}

TEST_F(Client, BusyRefusesASecondSendAndLeavesTheFirstAlone) {
    QByteArray received;
    // The acknowledgement is held back for 200 ms and the timer fires after 50, so the second
    // PostMsg falls inside the first one's wait.
    ScriptedServer server([&](Peer& peer) {
        received = readFrames(peer);
        ::usleep(200000);
        peer.send(kAck);
        peer.closedByPeer();
    });
    aimAt(server.port());
    client.SetFromName("first");
    QByteArray secondFailure;
    bool busyDuringSend = false;
    // Runs inside the first send's wait, as a key press would.
    QTimer::singleShot(50, [&] {
        busyDuringSend = client.Busy();
        // Caught inside the handler because an exception must not pass through Qt's event loop,
        // and here it would also break off the first send.
        try {
            client.PostMsg("second");
        } catch (const ESockError& e) {
            secondFailure = e.Message();
        }
    });
    EXPECT_EQ(client.PostMsg("one"), kAck);
    EXPECT_TRUE(busyDuringSend);
    EXPECT_EQ(secondFailure, "Already connected");
    // The script stored this before it sent the acknowledgement that PostMsg has returned. The
    // frames hold only the first text.
    EXPECT_EQ(received, "0005first0003one");
    EXPECT_FALSE(client.Busy());
}

TEST_F(Client, EventLoopKeepsRunningDuringEveryWait) {
    std::promise<void> release;
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        release.get_future().wait_for(std::chrono::seconds(10));
        peer.send(kAck);
    });
    aimAt(server.port());
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        // Compared with == because the ticker goes on firing and the promise may be set only once.
        // The reply depends on the ticks, so a send that blocked the event loop would get none of
        // them before the script's ten seconds were over.
        if (++ticks == 5)
            release.set_value();
    });
    ticker.start(10);
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_GE(ticks, 5);
}

TEST_F(Client, CancelDuringTheReplyWaitAborts) {
    std::promise<void> done;
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    aimAt(server.port());
    // The timer fires in the event loop that PostMsg runs while it waits, so Cancel is called on
    // the client's own thread.
    QTimer::singleShot(100, [&] { client.Cancel(); });
    try {
        client.PostMsg("x");
        ADD_FAILURE() << "the send should have been aborted";
    } catch (const EAbortError& e) {
        EXPECT_EQ(e.Message(), "Socket send aborted");
    }
    done.set_value();
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(client.Busy());
}

// Every failure a send can meet carries its kind beside the text it always
// had, so callers act on the kind and show the text.
TEST_F(Client, EachFailureHasItsKindAndItsText) {
    // A case names only the fields that differ from these defaults, in the order they are declared
    // here, as designated initialisers require.
    struct Case {
        const char* name;
        // The peer's script; none: the port is closed.
        std::function<void(Peer&)> script = {};
        QByteArray host = "127.0.0.1";
        QByteArray text = "x";
        // Has a default so that the short limit of one case does not stay in force for the cases
        // after it.
        int readLimit = TNMMsg::kAcknowledgementLimit;
        int cancelAfterMs = 0;
        // Nothing: the send succeeds and returns the reply as it is.
        std::optional<SockFailure> kind = {};
        // The text of the failure or, for a case without a kind, the reply that PostMsg must
        // return.
        QByteArray message = {};
        int errorCode = 0;
    };
    // Sends nothing and waits for the client to close, so no promise is needed to release the
    // script.
    const auto silent = [](Peer& peer) {
        readFrames(peer);
        peer.closedByPeer(3000);
    };
    const Case cases[] = {
        {.name = "refused port",
         .kind = SockFailure::ConnectFailed,
         .message = "Connection Failed",
         .errorCode = ECONNREFUSED},
        {.name = "no host",
         .host = "",
         .kind = SockFailure::NoAddress,
         .message = "Null Remote Address"},
        {.name = "invalid name",
         .host = "no-such-computer.invalid",
         .kind = SockFailure::HostNotFound,
         .message = "Null Remote Address"},
        {.name = "name too long",
         .host = QByteArray(128, 'a'),
         .kind = SockFailure::HostNotFound,
         .message = "10063: Name too long",
         .errorCode = ENAMETOOLONG},
        {.name = "silent peer",
         .script = silent,
         .readLimit = 200,
         .kind = SockFailure::ReadTimedOut,
         .message = "Read Timed out"},
        {.name = "peer closes before the reply",
         .script = [](Peer& peer) { readFrames(peer); },
         .kind = SockFailure::ClosedByPeer,
         .message = "Connection closed by peer"},
        {.name = "peer closes within the reply",
         .script =
             [](Peer& peer) {
                 readFrames(peer);
                 peer.send("OK   ");
             },
         .kind = SockFailure::ClosedByPeer,
         .message = "Connection closed by peer"},
        {.name = "cancelled during the reply wait",
         .script = silent,
         .cancelAfterMs = 100,
         .kind = SockFailure::Cancelled,
         .message = "Socket send aborted"},
        {.name = "text over the length field",
         .text = QByteArray(10000, 'x'),
         .kind = SockFailure::InvalidPayload,
         .message = "Text longer than 9999 bytes"},
        {.name = "text with a 00 byte",
         .text = QByteArray("a\0b", 3),
         .kind = SockFailure::InvalidPayload,
         .message = "Text contains a 00 byte"},
        // Not a failure of the transport: the caller judges the reply.
        {.name = "wrong acknowledgement",
         .script =
             [](Peer& peer) {
                 readFrames(peer);
                 peer.send("NO              ");
             },
         .message = "NO              "},
    };
    for (const auto& c : cases) {
        // Built in place with emplace because the server's thread holds its address, so it cannot
        // be moved. It is destroyed at the end of each turn, which joins the thread.
        std::optional<ScriptedServer> server;
        if (c.script)
            server.emplace(c.script);
        // The cases with a bad text have no script and so meet a closed port. That they report
        // InvalidPayload and not ConnectFailed shows that the text is checked before connecting.
        aimAt(server ? server->port() : closedPort(), c.host);
        client.SetTimeOut(5000);
        client.SetReadLimit(c.readLimit);
        if (c.cancelAfterMs > 0)
            QTimer::singleShot(c.cancelAfterMs, [this] { client.Cancel(); });
        try {
            const QByteArray reply = client.PostMsg(c.text);
            EXPECT_FALSE(c.kind) << c.name << ": no failure";
            EXPECT_EQ(reply, c.message) << c.name;
        } catch (const ETransportError& e) {
            // An empty expected kind equals no kind, so a case that should succeed fails here if
            // the send throws.
            EXPECT_EQ(e.Kind(), c.kind) << c.name;
            EXPECT_EQ(e.Message(), c.message) << c.name;
            EXPECT_EQ(client.LastErrorCode(), c.errorCode) << c.name;
            // The kind goes with the class callers already catch.
            const bool aborted = dynamic_cast<const EAbortError*>(&e) != nullptr;
            EXPECT_EQ(aborted, c.kind == SockFailure::Cancelled) << c.name;
        }
        EXPECT_FALSE(client.Busy()) << c.name;
    }
}

TEST_F(Client, DestroyedWhileItsSendWaits) {
    std::promise<void> done;
    ScriptedServer server([&](Peer& peer) {
        readFrames(peer);
        done.get_future().wait_for(std::chrono::seconds(10));
    });
    // A plain pointer, since the object is deleted by the timer in the middle of its own send and
    // must not be deleted again by an owner.
    auto* owned = new TNMMsg(nullptr);
    owned->SetHost("127.0.0.1");
    owned->SetPort(server.port());
    QTimer::singleShot(100, [&] { delete owned; });
    // The client is gone when its wait ends. PostMsg has to leave by the exception without
    // touching a member, and the test must not use the pointer afterwards.
    EXPECT_THROW(owned->PostMsg("x"), EAbortError);
    done.set_value();
}

TEST_F(Client, StatusTextsPassOnlyUpToReportLevel) {
    ScriptedServer server([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    aimAt(server.port());
    QList<QByteArray> statuses;
    client.OnStatus = [&](QObject*, const QByteArray& status) { statuses << status; };
    // Raised after aimAt, which sets 2. At 4 the texts about sending and closing pass, while
    // "Connecting" is still held back.
    client.SetReportLevel(4);
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_TRUE(statuses.contains("Sending Buffer"));
    EXPECT_TRUE(statuses.contains("Request Close Socket"));
    EXPECT_FALSE(statuses.contains("Connecting"));

    statuses.clear();
    ScriptedServer second([](Peer& peer) {
        readFrames(peer);
        peer.send(kAck);
    });
    // Sets the level back to 2. The handler is still in place, so the empty list is due to the
    // level alone.
    aimAt(second.port());
    EXPECT_EQ(failureOf("x"), "");
    EXPECT_TRUE(statuses.isEmpty()) << "the program's level 2 reports nothing";
}

TEST(LocalAddress, IsDottedWithoutLeadingZeros) {
    TNMMsg client(nullptr);
    const QByteArray ip = client.GetLocalIP();
    const QList<QByteArray> parts = ip.split('.');
    ASSERT_EQ(parts.size(), 4) << ip.constData();
    for (const QByteArray& part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        EXPECT_TRUE(ok && value >= 0 && value <= 255) << ip.constData();
        // Writing the number back finds leading zeros: "010" reads as 10 and comes back as "10",
        // which differs.
        EXPECT_EQ(QByteArray::number(value), part) << ip.constData();
    }
}

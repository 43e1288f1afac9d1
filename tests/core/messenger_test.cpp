// SPDX-License-Identifier: GPL-3.0-or-later
// The program core alone, without a widget: only a QCoreApplication. Its
// server takes port 6711 (the binary runs in a network namespace of its
// own), the peers are real sockets, and what the core does is read from its
// signals, its lines and its address book.

#include "base/codepage.h"
#include "base/localuser.h"
#include "base/registry.h"
#include "core/messenger.h"
#include "support/editsettings.h"
#include "support/settingsfile.h"
#include "transport/netpeer.h"
#include "transport/nmmsg.h"
#include "transport/nmmsgserv.h"
#include "transport/protocol.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <unistd.h>

// Readable failure messages.
static void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << '"' << parlo::fromCp1251(bytes).toStdString() << '"';
}
static void PrintTo(const TConversationLine& line, std::ostream* out) {
    static const char* const kinds[] = {"Sent", "Failed", "Received"};
    *out << kinds[static_cast<int>(line.kind)] << ' ';
    PrintTo(line.Shown(), out);
}
static void PrintTo(const TAddressBook::Row& row, std::ostream* out) {
    *out << '{';
    PrintTo(row.computer, out);
    *out << ", ";
    PrintTo(row.ip, out);
    *out << '}';
}

namespace {

using namespace testnet;
using Kind = TConversationLine::Kind;
using Lines = std::vector<TConversationLine>;

constexpr int kPort = parlo::protocol::kPort;
const QByteArray kAck(parlo::protocol::kAcknowledgement, parlo::protocol::kAcknowledgementSize);

QByteArray cp(const char* utf8) {
    return parlo::toCp1251(QString::fromUtf8(utf8));
}

TConversationLine received(const QByteArray& who, const QByteArray& text) {
    return {Kind::Received, who, text};
}
TConversationLine sent(const QByteArray& who, const QByteArray& text) {
    return {Kind::Sent, who, text};
}
TConversationLine failureNotice() {
    return {Kind::Failed, {}, TMessenger::kFailureLine};
}

std::string linkTarget(const char* path) {
    char target[128];
    const ssize_t n = ::readlink(path, target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// This process has a network namespace of its own, made for it (its parent
// is in another), with nothing but loopback: changing its routes touches
// nothing else and no packet can leave it.
bool inPrivateNetwork() {
    const std::string mine = linkTarget("/proc/self/ns/net");
    const std::string parents =
        linkTarget(("/proc/" + std::to_string(::getppid()) + "/ns/net").c_str());
    if (mine.empty() || parents.empty() || mine == parents)
        return false;
    const auto interfaces = parlo::interfaceAddresses();
    return std::all_of(interfaces.begin(), interfaces.end(),
                       [](const parlo::InterfaceAddress& entry) { return entry.loopback; });
}

// Peers on other computers, as this one sees them: a local route makes the
// namespace's loopback take these addresses, yet they belong to no
// interface, so the core takes them for foreign and answers them.
constexpr const char* kFarPeer = "10.231.9.8";
constexpr const char* kOtherFarPeer = "10.231.9.9";

bool farPeersReachable() {
    static const bool reachable = [] {
        if (!inPrivateNetwork())
            return false;
        return QProcess::execute("ip",
                                 {"route", "replace", "local", "10.231.9.0/24", "dev", "lo"}) == 0;
    }();
    return reachable;
}

constexpr const char* kNoFarPeers = "needs a private network namespace where routes may be added";

// A listening socket at any local address (Listener only takes 127.0.0.1).
class ListenerAt {
public:
    ListenerAt(const char* address, int port)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        setsockopt(fd_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr(address);
        at.sin_port = htons(static_cast<uint16_t>(port));
        listening_ = ::bind(fd_.fd(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
                     ::listen(fd_.fd(), 16) == 0;
    }
    bool listening() const { return listening_; }
    Peer accept(int timeoutMs = 10000) {
        pollfd p{fd_.fd(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return Peer();
        return Peer(::accept4(fd_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Peer fd_; // closes the socket
    bool listening_ = false;
};

// The sender and text of one message read off a connection.
struct Message {
    QByteArray from, text;
};
Message readMessage(Peer& peer) {
    Message m;
    m.from = peer.receive(peer.receive(4).toInt());
    m.text = peer.receive(peer.receive(4).toInt());
    return m;
}

// The core's lines as the history shows them.
Lines conversation(const TMessenger& core) {
    Lines shown;
    for (const TJournalLine& line : core.Lines())
        shown.push_back(line.line);
    return shown;
}

struct Messenger : ::testing::Test {
    SettingsFolder config; // before the core: nothing reads or writes the real home
    TMessenger core;
    Lines lines; // every LineAdded, in order

    Messenger() {
        QObject::connect(&core, &TMessenger::LineAdded, &core,
                         [this](const TConversationLine& line) { lines.push_back(line); });
    }

    void listen(const QByteArray& at = "0.0.0.0") {
        core.Server()->SetBindAddress(at);
        core.Listen();
        ASSERT_TRUE(core.Server()->Listening()) << core.ListenProblem().constData();
    }

    // One message as a peer at `from` sends it. Returns the peer's
    // acknowledgement once the core has had the message and its connection
    // has ended.
    QByteArray arrive(const QByteArray& sender, const QByteArray& text,
                      const char* from = "127.0.0.1") {
        auto done = std::async(std::launch::async, [=] {
            Peer peer = Peer::unconnected(from);
            if (!peer.connect(kPort))
                return QByteArray("not connected");
            peer.send(messageBytes(sender, text));
            return peer.receive(kAck.size());
        });
        processUntil(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000);
        const QByteArray ack = done.get();
        // The delivery follows the acknowledgement; the connection is
        // released once its handler has returned.
        EXPECT_TRUE(processUntil(
            [&] { return !core.Server() || core.Server()->ConnectionCount() == 0; }, 20000));
        return ack;
    }

    void setAutoAnswer(const QByteArray& from, const QByteArray& answer) {
        core.SetFromText(from);
        core.SetAnswerText(answer);
        core.SetAutoAnswering(true);
    }
};

// Port 6711 held by a scripted peer, which plays the recipient of every
// send; the core does not listen.
struct MessengerWithPeer : Messenger {
    Listener peer{16, kPort};

    // Serves the next send: its sender and text. `release`, when given, must
    // hold before the acknowledgement goes.
    std::future<Message> serveOne(const std::atomic<bool>* release = nullptr) {
        return std::async(std::launch::async, [this, release] {
            Peer client = peer.accept();
            Message m = readMessage(client);
            for (int i = 0; release && !*release && i < 10000; ++i)
                ::usleep(1000);
            client.send(kAck);
            client.closedByPeer();
            return m;
        });
    }
};

// --- Arrivals ---------------------------------------------------------------

TEST_F(Messenger, ArrivalsAreDroppedLearnedAndShownByTheirForm) {
    listen();
    QSignalSpy notified(&core, &TMessenger::NotifyUser);
    QSignalSpy learned(&core, &TMessenger::RecipientAdded);
    struct Case {
        QByteArray sender, text;
        const char* from; // the peer's real address
        bool showComputers;
        bool shown;
        QByteArray who;
        TAddressBook::Row row; // known after the arrival
        bool newRow;
    };
    const Case cases[] = {
        {"[10.0.0.7{PC7}] Bob", "%hello", "127.0.0.1", false, false, {}, {}, false},
        {"[10.0.0.7{PC7}] Bob", "", "127.0.0.1", false, false, {}, {}, false},
        {"[10.0.0.7{PC7}] Bob", "hi", "127.0.0.1", false, true, "Bob", {"PC7", "127.0.0.1"}, true},
        {"[10.0.0.7{PC7}] Bob",
         "again",
         "127.0.0.1",
         true,
         true,
         "{PC7} Bob",
         {"PC7", "127.0.0.1"},
         false},
        // The same computer from another address: a second row.
        {"[10.0.0.7{PC7}] Bob",
         "moved",
         "127.0.0.2",
         false,
         true,
         "Bob",
         {"PC7", "127.0.0.2"},
         true},
        {"[10.0.0.7] Ann", "x", "127.0.0.1", true, true, "{} Ann", {"", "127.0.0.1"}, true},
        // No decoration: the whole sender is shown and no address is learned.
        {"Bob", "plain", "127.0.0.3", true, true, "Bob", {"", ""}, false},
        {"[10.0.0.7{PC]X}] Bob", "y", "127.0.0.1", false, true, "}] Bob", {"P", "127.0.0.1"}, true},
        {cp("[10.0.0.7{ПК}] Иван"),
         cp("Привет"),
         "127.0.0.4",
         true,
         true,
         cp("{ПК} Иван"),
         {cp("ПК"), "127.0.0.4"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(parlo::fromCp1251(c.sender + " / " + c.text).toStdString());
        EditSettings(core)->ShowComputerNames = c.showComputers;
        const Lines before = lines;
        const qsizetype notifiedBefore = notified.count();
        const qsizetype learnedBefore = learned.count();
        EXPECT_EQ(arrive(c.sender, c.text, c.from), kAck) << "acknowledged even when dropped";
        Lines expected = before;
        if (c.shown)
            expected.push_back(received(c.who, c.text));
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(notified.count(), notifiedBefore + (c.shown ? 1 : 0));
        // The desktop is told of it as the history shows it.
        EXPECT_EQ(core.Unread().Count(), c.shown ? 1 : 0);
        if (c.shown) {
            EXPECT_EQ(core.Unread().Summary(), parlo::fromCp1251(c.who));
        }
        core.MarkSeen();
        ASSERT_EQ(learned.count(), learnedBefore + (c.newRow ? 1 : 0));
        if (c.newRow) {
            EXPECT_EQ(learned.last().at(0).toByteArray(), c.row.computer);
            EXPECT_EQ(learned.last().at(1).toInt(), 0);
        }
        if (c.shown) {
            EXPECT_TRUE(core.AddressBook()->Knows(c.row));
        }
    }
    EXPECT_EQ(conversation(core), lines);
    // Each pair once, in order of arrival, after the first empty row, under
    // the address the connection came from, whatever the sender claimed.
    const std::vector<TAddressBook::Row> rows = {
        {"", ""},          {"PC7", "127.0.0.1"}, {"PC7", "127.0.0.2"},
        {"", "127.0.0.1"}, {"P", "127.0.0.1"},   {cp("ПК"), "127.0.0.4"}};
    EXPECT_EQ(core.AddressBook()->Rows(), rows);
    // The first empty row was never learned: it has no To list item.
    EXPECT_EQ(core.Recipients(), (QList<QByteArray>{"PC7", "PC7", "", "P", cp("ПК")}));
    EXPECT_FALSE(core.AddressBook()->Knows({"PC7", "10.0.0.7"})) << "a claimed address";
    EXPECT_EQ(core.AddressBook()->Resolve("PC7"), "127.0.0.2") << "the later row wins";
}

TEST_F(Messenger, ArrivalsKeepComingFromManyPeersAtOnce) {
    listen();
    constexpr int kPeers = 8;
    std::vector<std::future<QByteArray>> peers;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(std::async(std::launch::async, [i] {
            const QByteArray from = "127.0.1." + QByteArray::number(i + 1);
            Peer peer = Peer::unconnected(from.constData());
            peer.connect(kPort);
            peer.send(messageBytes("[1.1.1.1{PC" + QByteArray::number(i) + "}] p",
                                   "n" + QByteArray::number(i)));
            return peer.receive(kAck.size());
        }));
    for (auto& peer : peers) {
        processUntil(
            [&] { return peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            20000);
        EXPECT_EQ(peer.get(), kAck);
    }
    ASSERT_TRUE(processUntil([&] { return lines.size() == kPeers; }, 20000));
    for (int i = 0; i < kPeers; ++i) {
        const QByteArray n = QByteArray::number(i);
        EXPECT_NE(std::find(lines.begin(), lines.end(), received("p", "n" + n)), lines.end()) << i;
        EXPECT_TRUE(core.AddressBook()->Knows({"PC" + n, "127.0.1." + QByteArray::number(i + 1)}));
    }
    EXPECT_EQ(core.AddressBook()->RowCount(), kPeers + 1);
}

// A flood of long lines: the conversation keeps its newest lines within its
// character bound, says how many went, and starts afresh once cleared.
TEST_F(Messenger, ConversationKeepsItsNewestLinesWithinItsBound) {
    QSignalSpy dropped(&core, &TMessenger::LinesDropped);
    const auto text = [](int i) { return QByteArray::number(i).leftJustified(9000, 'x'); };
    const auto characters = [&] {
        qint64 sum = 0;
        for (const TJournalLine& line : core.Lines())
            sum += line.Shown().size() + 1;
        return sum;
    };
    constexpr int kFlood = 1200;
    for (int i = 0; i < kFlood; ++i)
        core.Arrive(nullptr, "Bob", text(i));
    int droppedCount = 0;
    for (const QList<QVariant>& signal : dropped)
        droppedCount += signal.at(0).toInt();
    ASSERT_GT(droppedCount, 0);
    EXPECT_EQ(droppedCount + static_cast<int>(core.Lines().size()), kFlood);
    EXPECT_LE(characters(), THistoryBound::kDefaultLimits.characters);
    EXPECT_EQ(core.Lines().front().line.text, text(droppedCount)) << "the oldest went first";
    EXPECT_EQ(core.Lines().back().line.text, text(kFlood - 1));
    EXPECT_EQ(lines.size(), size_t(kFlood)) << "every line was reported";

    core.ClearLines();
    EXPECT_TRUE(core.Lines().empty());
    dropped.clear();
    // Fewer characters than the bound: nothing of them may go.
    constexpr int kAfter = 800;
    for (int i = 0; i < kAfter; ++i)
        core.Arrive(nullptr, "Bob", text(i));
    EXPECT_EQ(dropped.count(), 0);
    EXPECT_EQ(core.Lines().size(), size_t(kAfter));
}

// At a first start the book's one empty row has no To list item; the To
// list must still follow the book when it lets its oldest rows go.
TEST_F(Messenger, LearningPastTheBookBoundAfterAFirstStartKeepsTheToListInStep) {
    core.Start();
    ASSERT_TRUE(core.Recipients().isEmpty());
    int dropped = 0;
    QObject::connect(&core, &TMessenger::RecipientAdded, &core,
                     [&](const QByteArray&, int count) { dropped += count; });
    for (int i = 0; i < TAddressBook::kMaxRows; ++i)
        core.Arrive(nullptr, "[10.1.0.1{PC" + QByteArray::number(i) + "}] a", "hi");
    ASSERT_GT(dropped, 0);
    QList<QByteArray> computers;
    for (const TAddressBook::Row& row : core.AddressBook()->Rows())
        computers << row.computer;
    EXPECT_EQ(core.Recipients().size(), computers.size());
    EXPECT_EQ(core.Recipients().front(), computers.front());
    EXPECT_TRUE(core.Recipients() == computers);
}

// --- Automatic answer ---------------------------------------------------------

TEST_F(Messenger, OwnAddressesAreNeverAnsweredAutomatically) {
    // An answer to this computer would reach its own server, whose arrival
    // would be answered again, for ever.
    core.Start();
    listen();
    EditSettings(core)->LocalComputerName = "HOME";
    setAutoAnswer("auto", "I am away");
    QSignalSpy notified(&core, &TMessenger::NotifyUser);
    struct Case {
        QByteArray sender;
        const char* from;
    };
    const Case cases[] = {
        {"[127.0.0.1{HOME}] auto", "127.0.0.1"},
        {"[10.231.9.8{FAR}] Bob", "127.0.0.1"}, // claims a foreign address
        {"[10.231.9.8{FAR}] Bob", "127.0.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        ASSERT_TRUE(core.Client());
        core.Client()->SetHost({});
        const size_t before = lines.size();
        EXPECT_EQ(arrive(c.sender, "are you there?", c.from), kAck);
        processFor(100);
        EXPECT_EQ(lines.size(), before + 1) << "the arrival, and no answer";
        EXPECT_TRUE(core.Client()->Host().isEmpty()) << "no answer was even tried";
    }
    EXPECT_EQ(notified.count(), 0) << "nobody is told while answering automatically";
    EXPECT_EQ(core.Unread().Count(), 0) << "nothing waits to be seen either";
    EXPECT_TRUE(core.AutoAnswering());
}

TEST_F(Messenger, AutomaticAnswerGoesOncePerQuietPeriod) {
    if (!farPeersReachable())
        GTEST_SKIP() << kNoFarPeers;
    core.Start();
    listen(); // the answers come back here, from the far peers' addresses
    constexpr int kQuietMs = 3000;
    core.AutoAnswerGate() = TAutoAnswerGate(kQuietMs);
    EditSettings(core)->LocalComputerName = "HOME";
    setAutoAnswer("auto", "I am away");
    QSignalSpy notified(&core, &TMessenger::NotifyUser);
    QSignalSpy failed(&core, &TMessenger::SendFailed);
    const TConversationLine answer = received("auto", "I am away");
    const auto answers = [&] { return std::count(lines.begin(), lines.end(), answer); };

    struct Step {
        const char* what;
        QByteArray sender;
        const char* from;
        int waitMs; // before it
        bool answered;
    };
    const Step steps[] = {
        {"no decoration, nobody to answer", "Bob", kFarPeer, 0, false},
        {"first arrival", "[10.0.0.1{FAR}] Bob", kFarPeer, 0, true},
        {"within its quiet period", "[10.0.0.1{FAR}] Bob", kFarPeer, 0, false},
        {"another peer has a period of its own", "[10.0.0.2{FAR2}] Eve", kOtherFarPeer, 0, true},
        {"after the quiet period", "[10.0.0.1{FAR}] Bob", kFarPeer, kQuietMs + 100, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        processFor(s.waitMs);
        core.Client()->SetHost({});
        const auto answersBefore = answers();
        EXPECT_EQ(arrive(s.sender, s.what, s.from), kAck);
        if (s.answered) {
            EXPECT_EQ(core.Client()->Host(), s.from) << "answered where the peer really is";
            EXPECT_TRUE(processUntil([&] { return answers() == answersBefore + 1; }));
        } else {
            processFor(100);
            EXPECT_TRUE(core.Client()->Host().isEmpty());
            EXPECT_EQ(answers(), answersBefore);
        }
    }
    // The answers came back over the network, decorated, and were not
    // answered in turn: their address had just been answered.
    EXPECT_EQ(answers(), 3);
    EXPECT_EQ(lines.size(), std::size(steps) + 3);
    EXPECT_TRUE(core.AddressBook()->Knows({"HOME", kFarPeer}));
    EXPECT_EQ(notified.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_TRUE(core.AutoAnswering());
}

// One client: an arrival while a send is under way is answered once that
// send has ended, instead of being dropped.
TEST_F(Messenger, ArrivalDuringASendIsAnsweredWhenTheSendEnds) {
    if (!farPeersReachable())
        GTEST_SKIP() << kNoFarPeers;
    core.Start();
    listen("127.0.0.1"); // the far peers' port is theirs
    ListenerAt far(kFarPeer, kPort);
    ListenerAt other(kOtherFarPeer, kPort);
    ASSERT_TRUE(far.listening() && other.listening());
    EditSettings(core)->LocalComputerName = "HOME";
    setAutoAnswer("me", "I am away");
    std::atomic<bool> release{false};
    // The send by hand waits for its acknowledgement until the arrival came.
    auto held = std::async(std::launch::async, [&] {
        Peer client = far.accept();
        Message m = readMessage(client);
        for (int i = 0; !release && i < 20000; ++i)
            ::usleep(1000);
        client.send(kAck);
        client.closedByPeer();
        return m;
    });
    auto answer = std::async(std::launch::async, [&] {
        Peer client = other.accept(30000);
        Message m = readMessage(client);
        client.send(kAck);
        client.closedByPeer();
        return m;
    });
    // In the send's wait: the user ticks "Auto" again, and a message comes.
    QTimer::singleShot(0, &core, [&] {
        core.SetAutoAnswering(true);
        std::thread([&] {
            Peer peer = Peer::unconnected(kOtherFarPeer);
            if (peer.connect(kPort)) {
                peer.send(messageBytes("[10.0.0.2{FAR2}] Eve", "are you there?"));
                peer.receive(kAck.size());
            }
            release = true;
        }).detach();
    });
    EXPECT_TRUE(core.SendLine(kFarPeer, "by hand"));
    EXPECT_EQ(held.get().text, "by hand");
    ASSERT_TRUE(processUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000));
    EXPECT_EQ(answer.get().text, "I am away") << "answered once the send had ended";
    EXPECT_TRUE(core.AutoAnswering());
}

TEST_F(Messenger, AutomaticAnswerThatFailsIsSilent) {
    if (!farPeersReachable())
        GTEST_SKIP() << kNoFarPeers;
    core.Start();
    listen("127.0.0.1"); // nothing listens at the far peer's address
    setAutoAnswer("auto", "I am away");
    QSignalSpy failed(&core, &TMessenger::SendFailed);
    EXPECT_EQ(arrive("[10.0.0.1{FAR}] Bob", "hi", kFarPeer), kAck);
    EXPECT_EQ(core.Client()->Host(), kFarPeer) << "the answer was tried";
    EXPECT_FALSE(core.Client()->Busy());
    EXPECT_EQ(lines, Lines{received("Bob", "hi")}) << "no failure notice";
    EXPECT_EQ(failed.count(), 0);
    EXPECT_TRUE(core.AutoAnswering());
}

// An automatic answer made from a core whose client was never made (a start
// that could not make it, or no start at all) must still go: the client is
// made on demand for a send typed by hand.
TEST_F(Messenger, AutomaticAnswerGoesWithoutAClientMadeAtTheStart) {
    if (!farPeersReachable())
        GTEST_SKIP() << kNoFarPeers;
    listen();
    ASSERT_EQ(core.Client(), nullptr);
    setAutoAnswer("auto", "I am away");
    EXPECT_EQ(arrive("[10.0.0.1{FAR}] Bob", "hi", kFarPeer), kAck);
    ASSERT_TRUE(core.Client()) << "no answer was tried";
    EXPECT_EQ(core.Client()->Host(), kFarPeer);
}

// --- Sending ------------------------------------------------------------------

TEST_F(Messenger, SendingToItselfShowsTheEchoThenTheArrival) {
    core.Start();
    listen();
    core.SetFromText(cp("Вася"));
    core.SetAutoAnswering(true);
    QSignalSpy autoAnswering(&core, &TMessenger::AutoAnsweringChanged);
    QSignalSpy failed(&core, &TMessenger::SendFailed);
    const QByteArray text = cp("Привет <b>x</b>");
    EXPECT_TRUE(core.SendLine("127.0.0.1", text));
    ASSERT_TRUE(processUntil([&] { return lines.size() == 2; }));
    EXPECT_EQ(lines, (Lines{sent(cp("Вася"), text), received(cp("Вася"), text)}));
    EXPECT_EQ(lines[0].Shown(), cp("Вася::Привет <b>x</b>"));
    EXPECT_EQ(failed.count(), 0);
    ASSERT_EQ(autoAnswering.count(), 1) << "a send by hand ends automatic answering";
    EXPECT_FALSE(autoAnswering.first().at(0).toBool());
    // The arrival learned this computer under the address it came from.
    EXPECT_TRUE(core.AddressBook()->Knows({core.Settings().LocalComputerName, "127.0.0.1"}));
}

TEST_F(MessengerWithPeer, FailedSendSaysSoAndEndsAutomaticAnswering) {
    core.SetFromText("me");
    // Not sendable (the system would read some of them as this computer),
    // or not found: none may reach the peer.
    const QByteArray recipients[] = {
        "no-such-computer.invalid", "", "127.0.0.1 (Bob's PC)", "0", "0.0.0.0", "255.255.255.255"};
    for (const QByteArray& to : recipients) {
        SCOPED_TRACE(to.constData());
        core.SetAutoAnswering(true);
        QSignalSpy autoAnswering(&core, &TMessenger::AutoAnsweringChanged);
        QSignalSpy failed(&core, &TMessenger::SendFailed);
        const Lines before = lines;
        EXPECT_FALSE(core.SendLine(to, "hello"));
        Lines expected = before;
        expected.push_back(sent("me", "hello"));
        expected.push_back(failureNotice());
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(lines.back().Shown(), cp("Сообщение не отправлено !"));
        ASSERT_EQ(failed.count(), 1);
        EXPECT_FALSE(failed.first().at(0).toByteArray().isEmpty()) << "the reason is given";
        ASSERT_EQ(autoAnswering.count(), 1);
        EXPECT_FALSE(core.AutoAnswering());
    }
    EXPECT_FALSE(peer.accept(100).valid()) << "nothing reached the peer";
}

TEST_F(Messenger, SendToAPortNobodyListensOnFails) {
    core.SetFromText("me");
    QSignalSpy failed(&core, &TMessenger::SendFailed);
    EXPECT_FALSE(core.SendLine("127.0.0.1", "anyone?"));
    EXPECT_EQ(lines, (Lines{sent("me", "anyone?"), failureNotice()}));
    EXPECT_EQ(failed.count(), 1);
    ASSERT_TRUE(core.Client());
    EXPECT_EQ(core.Client()->Host(), "127.0.0.1");
    EXPECT_FALSE(core.Client()->Busy());
}

TEST_F(MessengerWithPeer, SenderIsDecoratedWithAddressComputerAndName) {
    core.SetFromText(cp("Анна"));
    EditSettings(core)->LocalComputerName = "PC-7";
    // The address looked up in the background, once it is there.
    const QByteArray address = TPowersock(nullptr).GetLocalIP();
    const QByteArray decorated = "[" + address + "{PC-7}] " + cp("Анна");
    ASSERT_TRUE(processUntil([&] { return core.DecoratedSender() == decorated; }, 10000))
        << core.DecoratedSender().constData();
    auto served = serveOne();
    EXPECT_TRUE(core.SendLine("127.0.0.1", "hello"));
    const Message m = served.get();
    EXPECT_EQ(m.from, decorated);
    EXPECT_EQ(m.text, "hello");
    TNMMsg* client = core.Client();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->FromName(), decorated);
    EXPECT_EQ(client->TimeOut(), TMessenger::kSendTimeOut);
    EXPECT_EQ(client->TimeOut(), 20000);
    EXPECT_EQ(client->ReportLevel(), 2);
    EXPECT_EQ(client->Port(), 6711);
    EXPECT_EQ(client->Host(), "127.0.0.1");
    EXPECT_EQ(lines, Lines{sent(cp("Анна"), "hello")}) << "no failure notice";
}

TEST_F(MessengerWithPeer, RecipientIsResolvedThroughTheAddressBook) {
    core.SetFromText("me");
    struct Case {
        const char* name;
        std::vector<TAddressBook::Row> rows;
        QByteArray to, host;
        bool reaches; // the peer on 127.0.0.1
    };
    const Case cases[] = {
        {"row with address", {{"PC1", "127.0.0.1"}}, "PC1", "127.0.0.1", true},
        {"later row wins",
         {{"PC1", "10.9.9.9"}, {"PC1", "127.0.0.1"}, {"PC1", ""}},
         "PC1",
         "127.0.0.1",
         true},
        {"rows without address", {{"localhost", ""}}, "localhost", "localhost", true},
        {"case matters", {{"PC1", "10.9.9.9"}}, "pc1", "pc1", false},
        {"empty box, empty cell", {{"", "127.0.0.1"}}, "", "127.0.0.1", true},
        {"address typed", {{"", ""}}, "127.0.0.1", "127.0.0.1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.ReplaceLists({}, c.rows);
        auto served = c.reaches ? serveOne() : std::future<Message>();
        EXPECT_EQ(core.SendLine(c.to, c.name), c.reaches);
        EXPECT_EQ(core.Client()->Host(), c.host);
        if (served.valid()) {
            EXPECT_EQ(served.get().text, c.name);
        }
    }
}

TEST_F(MessengerWithPeer, SecondSendDuringASendFailsAndLeavesTheFirstAlone) {
    core.SetFromText("me");
    std::atomic<bool> secondDone{false};
    auto served = serveOne(&secondDone);
    bool busy = false;
    bool second = true;
    // Runs inside the first send's wait for its acknowledgement, which the
    // peer holds back until the second send is over.
    QTimer::singleShot(0, &core, [&] {
        busy = core.Client() && core.Client()->Busy();
        second = core.SendLine("127.0.0.1", "second");
        secondDone = true;
    });
    EXPECT_TRUE(core.SendLine("127.0.0.1", "first"));
    EXPECT_TRUE(busy);
    EXPECT_FALSE(second);
    EXPECT_EQ(served.get().text, "first");
    EXPECT_EQ(lines, (Lines{sent("me", "first"), sent("me", "second"), failureNotice()}));
    EXPECT_EQ(core.Client()->Host(), "127.0.0.1");
    EXPECT_FALSE(peer.accept(100).valid()) << "the second send never went";
}

// --- Exit and start -------------------------------------------------------------

TEST_F(Messenger, ExitHandsOverWhatWasAcknowledgedAndTakesNothingMore) {
    core.Start();
    listen();
    QSignalSpy notified(&core, &TMessenger::NotifyUser);
    constexpr int kMessages = 5;
    std::vector<Peer> peers;
    Peer partial;
    // Acknowledged one after another while this thread runs no event loop:
    // every delivery still waits for it at the exit.
    auto acks = std::async(std::launch::async, [&] {
        std::vector<QByteArray> got;
        for (int i = 0; i < kMessages; ++i) {
            Peer peer = Peer::connectTo(kPort);
            peer.send(messageBytes("[1.1.1.1{A}] a", "m" + QByteArray::number(i)));
            got.push_back(peer.receive(kAck.size()));
            peers.push_back(std::move(peer));
        }
        // One still sending: only its sender frame is there.
        partial = Peer::connectTo(kPort);
        partial.send(messageBytes("[1.1.1.1{A}] a", "late").left(18));
        return got;
    });
    for (const QByteArray& ack : acks.get())
        EXPECT_EQ(ack, kAck);
    EXPECT_TRUE(lines.empty());

    EXPECT_NO_THROW(core.Exit());
    Lines expected;
    for (int i = 0; i < kMessages; ++i)
        expected.push_back(received("a", "m" + QByteArray::number(i)));
    EXPECT_EQ(lines, expected) << "in the order of their acknowledgements";
    EXPECT_EQ(notified.count(), kMessages);
    EXPECT_EQ(core.Server(), nullptr);
    partial.send(messageBytes("[1.1.1.1{A}] a", "late").mid(18));
    EXPECT_TRUE(partial.receive(kAck.size(), 5000).isEmpty()) << "not acknowledged";
    EXPECT_FALSE(Peer::connectTo(kPort).valid()) << "nobody listens any more";
    processFor(100);
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(config.read().contains("Parlau")) << "the settings were saved";
}

TEST_F(Messenger, FirstStartHasNoRecipientsAndTheStartValues) {
    QSignalSpy replaced(&core, &TMessenger::ListsReplaced);
    QSignalSpy applied(&core, &TMessenger::SettingsApplied);
    EXPECT_NO_THROW(core.Start());
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_TRUE(core.Recipients().isEmpty()) << "the book's one empty row has no item";
    EXPECT_EQ(core.AddressBook()->Rows(), std::vector<TAddressBook::Row>{{}});
    EXPECT_EQ(core.Settings().BackgroundColor, clBtnFace);
    EXPECT_FALSE(core.Settings().LocalComputerName.isEmpty()) << "this computer's name";
    EXPECT_TRUE(core.Client());
}

TEST_F(Messenger, SettingsSavedByExitComeBackWithStart) {
    core.Start();
    listen();
    TSettings preferences = core.Settings();
    preferences.LocalComputerName = "PC-7";
    preferences.BackgroundColor = 0x102030;
    preferences.IncomingFont = {"DejaVu Sans", 14, 0xABCDEF, 0, 204};
    preferences.OutgoingFont = {"Liberation Serif", 9, 0xFF0000, 0, 0};
    preferences.TraySound = "/sounds/tray.wav";
    preferences.OpenSound = cp("/звуки/open.wav");
    preferences.TraySoundEnabled = true;
    preferences.OpenSoundEnabled = true;
    preferences.ShowComputerNames = true;
    core.ApplyPreferences(preferences);
    core.SetPlacement(-7, 11, 640, 480);
    core.SetFromText(cp("Анна"));
    core.SetToText("PC7");
    core.ReplaceLists({"Boris"}, {{"PC7", "10.0.0.7"}, {"PC8", ""}});
    core.AddSenderName(cp("Анна"));
    core.AddRecipient("PC9");
    EXPECT_EQ(arrive("[10.0.0.5{PC5}] x", "hi", "127.0.0.5"), kAck);
    const TSettings saved = core.StoredSettings();
    const QList<QByteArray> recipients = core.Recipients();
    ASSERT_EQ(saved.AddressBook,
              (std::vector<TAddressBook::Row>{
                  {"PC7", "10.0.0.7"}, {"PC8", ""}, {"PC9", ""}, {"PC5", "127.0.0.5"}}));
    EXPECT_EQ(saved.FromList, (QList<QByteArray>{"Boris", cp("Анна")}));
    EXPECT_NO_THROW(core.Exit());

    // A new start reads the file afresh: nothing may have stayed unsaved.
    TRegistry::ResetStore();
    TMessenger next;
    QSignalSpy applied(&next, &TMessenger::SettingsApplied);
    QSignalSpy replaced(&next, &TMessenger::ListsReplaced);
    EXPECT_NO_THROW(next.Start());
    EXPECT_EQ(applied.count(), 1);
    EXPECT_EQ(replaced.count(), 0) << "stored lists are applied with the rest";
    const TSettings& back = next.Settings();
    EXPECT_EQ(back.LocalComputerName, "PC-7");
    EXPECT_EQ(back.IncomingFont, preferences.IncomingFont);
    EXPECT_EQ(back.OutgoingFont, preferences.OutgoingFont);
    EXPECT_EQ(back.OpenSound, preferences.OpenSound);
    EXPECT_EQ(back.FromText, cp("Анна"));
    EXPECT_EQ(back.Left, -7);
    EXPECT_EQ(back.Height, 480);
    EXPECT_TRUE(next.StoredSettings() == saved) << "every value comes back";
    EXPECT_EQ(next.AddressBook()->Rows(), saved.AddressBook);
    EXPECT_EQ(next.Recipients(), recipients);
    EXPECT_EQ(next.SenderNames(), saved.FromList);
    EXPECT_EQ(next.AddressBook()->Resolve("PC5"), "127.0.0.5");
}

} // namespace

// --- The conversation kept ---------------------------------------------------

namespace {

// The history's text as the core keeps it: each line, and its line end
// unless that was deleted.
QByteArray historyText(const TMessenger& core) {
    QByteArray text;
    for (const TJournalLine& line : core.Lines())
        text += line.Shown() + (line.EndsLine() ? "\n" : "");
    return text;
}

QByteArray storedText() {
    QByteArray problem;
    const QByteArray text =
        TConversationJournal::Read(TConversationJournal::DefaultFolder(), &problem).Text();
    EXPECT_EQ(problem, "");
    return text;
}

} // namespace

// The acknowledgement leaves only once the message is in the journal: a
// peer that has it finds the message there before the window had a turn.
TEST_F(Messenger, AcknowledgedMeansWrittenToTheJournal) {
    listen("127.0.0.1");
    auto done = std::async(std::launch::async, [] {
        Peer peer = Peer::unconnected("127.0.0.1");
        if (!peer.connect(kPort))
            return QByteArray("not connected");
        peer.send(messageBytes("[1.1.1.1{PC}] Ann", "kept before the answer"));
        if (peer.receive(kAck.size()) != kAck)
            return QByteArray("not acknowledged");
        return storedText();
    });
    ASSERT_TRUE(processUntil(
        [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        20000));
    EXPECT_EQ(done.get(), "Ann::kept before the answer\n");
    ASSERT_TRUE(processUntil([&] { return lines.size() == 1; }, 20000));
}

// The next start shows what the history showed, in the same order: arrivals
// from peers sending at once, a sent line and its failure notice, and a
// deletion across a line end.
TEST_F(Messenger, NextStartShowsTheConversationAsItWas) {
    listen("127.0.0.1");
    constexpr int kPeers = 4;
    constexpr int kEach = 15;
    std::vector<std::future<int>> peers;
    for (int p = 0; p < kPeers; ++p)
        peers.push_back(std::async(std::launch::async, [p] {
            int acknowledged = 0;
            for (int i = 0; i < kEach; ++i) {
                Peer peer = Peer::unconnected("127.0.0.1");
                if (!peer.connect(kPort))
                    break;
                peer.send(
                    messageBytes("[1.1.1.1{PC}] p" + QByteArray::number(p), QByteArray::number(i)));
                acknowledged += peer.receive(kAck.size()) == kAck;
            }
            return acknowledged;
        }));
    for (auto& peer : peers) {
        processUntil(
            [&] { return peer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            30000);
        EXPECT_EQ(peer.get(), kEach);
    }
    ASSERT_TRUE(processUntil([&] { return lines.size() == kPeers * kEach; }, 20000));
    std::map<QByteArray, QList<QByteArray>> said;
    for (const TConversationLine& line : lines)
        said[line.who] << line.text;
    for (int p = 0; p < kPeers; ++p)
        EXPECT_EQ(said["p" + QByteArray::number(p)].size(), kEach) << "each peer's lines, in order";
    for (auto& [who, texts] : said)
        for (int i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i], QByteArray::number(i)) << who.constData();
    for (size_t i = 1; i < core.Lines().size(); ++i)
        EXPECT_LT(core.Lines()[i - 1].seq, core.Lines()[i].seq) << "shown in the journal's order";

    core.SetFromText("me");
    EXPECT_FALSE(core.SendLine("127.0.0.2", "to nobody")); // nothing listens there
    const QByteArray before = historyText(core);
    ASSERT_TRUE(before.endsWith("me::to nobody\n" + TMessenger::kFailureLine + '\n'));
    const qsizetype firstEnd = before.indexOf('\n');
    core.CutLines(3, firstEnd + 4, before.size());
    const QByteArray after = historyText(core);
    EXPECT_EQ(after, before.left(3) + before.mid(firstEnd + 4));

    core.Exit();
    EXPECT_EQ(storedText(), after);
    TMessenger next;
    EXPECT_EQ(historyText(next), after);
    ASSERT_EQ(next.Lines().size(), core.Lines().size());
    for (size_t i = 0; i < next.Lines().size(); ++i)
        EXPECT_EQ(next.Lines()[i].line.kind, core.Lines()[i].line.kind) << "the font by kind";
}

// Deleting maps the history's positions onto the conversation even when the
// history let go of older lines; emptying it lasts too, and a line sent
// afterwards is all the next start shows.
TEST_F(Messenger, DeletionsAndEmptyingLastAcrossAStart) {
    for (int i = 0; i < 4; ++i)
        core.Arrive(nullptr, "Bob", "line" + QByteArray::number(i));
    const QByteArray whole = historyText(core);
    // A history without its first line: position 0 is the second's start.
    core.CutLines(0, 5, whole.size() - QByteArray("Bob::line0\n").size());
    EXPECT_EQ(historyText(core), "Bob::line0\nline1\nBob::line2\nBob::line3\n");
    EXPECT_EQ(storedText(), historyText(core)) << "written at once";
    core.ClearLines();
    EXPECT_EQ(storedText(), "");
    core.Arrive(nullptr, "Ann", "after");
    core.Exit();
    TMessenger next;
    EXPECT_EQ(historyText(next), "Ann::after\n");
    EXPECT_EQ(next.JournalProblem(), "");
}

// A second copy with the same home finds the journal taken: it says so, and
// works on without keeping the conversation.
TEST_F(Messenger, SecondCopyWithTheSameHomeSaysTheJournalIsTaken) {
    core.Arrive(nullptr, "Bob", "mine");
    TMessenger second;
    EXPECT_TRUE(second.JournalProblem().contains("in use by another copy"))
        << second.JournalProblem().constData();
    EXPECT_TRUE(second.JournalProblem().endsWith("the conversation is not kept"));
    second.Arrive(nullptr, "Ann", "not kept");
    EXPECT_EQ(historyText(second), "Ann::not kept\n");
    EXPECT_EQ(storedText(), "Bob::mine\n");
}

// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-send to many computers at once, end to end: real listeners on
// loopback addresses of a private network namespace, and its packet filter
// refusing or silently dropping the others.

#include "base/registry.h"
#include "core/settingsstore.h"
#include "support/settingsfile.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// The build passes the directory in as a macro; both parlo-send and parlo-listen are started from
// it.
const QString kBin = QStringLiteral(PARLO_BIN_DIR);

struct SendRun {
    // The tests expect 0 when every line was delivered, 1 when a host failed or the run was
    // interrupted, and 2 for a usage error.
    int exitCode = -1;
    QByteArray out, err;
    // Splitting at line ends leaves an empty piece after the last one; dropping empty pieces makes
    // the size equal the number of printed lines.
    QList<QByteArray> lines() const {
        QList<QByteArray> all = out.split('\n');
        all.removeAll(QByteArray());
        return all;
    }
};

// Runs parlo-send to its end and blocks meanwhile, so when it returns the output is complete and
// the listener can be asked what arrived. Pass env to point the child at another settings folder;
// the test's own environment stays unchanged.
SendRun send(const QStringList& args, const QByteArray& input = {},
             const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(kBin + "/parlo-send", args);
    process.waitForStarted();
    if (!input.isEmpty())
        process.write(input);
    // Ends standard input even when nothing was written. A run that reads its hosts or text from
    // there would otherwise wait for more until the limit below.
    process.closeWriteChannel();
    process.waitForFinished(60000);
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

// parlo-listen on 127.0.0.1 only, so other loopback addresses are free for
// peers that behave otherwise.
class Listener {
public:
    // Returns as soon as the port accepts a connection, so a test may send right after creating
    // the object. It gives up after 200 tries of at most 50 ms plus a 10 ms pause, about 12
    // seconds, without reporting it; the test's own checks then fail. The probe sends no bytes,
    // and the exact message counts in the tests rely on it not being printed as a message.
    Listener() {
        process_.start(kBin + "/parlo-listen", {"--json", "--bind", "127.0.0.1"});
        process_.waitForStarted();
        for (int i = 0; i < 200; ++i) {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", 6711);
            if (probe.waitForConnected(50))
                return;
            ::usleep(10000);
        }
    }
    // The wait lets the process end and free the port before the next test starts a listener of
    // its own on the same address.
    ~Listener() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    // Every message printed so far, after a moment for late ones.
    QList<QByteArray> messages() {
        // Also lets QProcess take in new output. It returns at the first data or after 300 ms, so
        // a call without news costs that long.
        process_.waitForReadyRead(300);
        received_ += process_.readAllStandardOutput();
        QList<QByteArray> lines = received_.split('\n');
        lines.removeAll(QByteArray());
        return lines;
    }

private:
    QProcess process_;
    // Collects output over the listener's whole life. Each call to messages() therefore returns
    // the full list again, and index 2 means the third message however often it was called before.
    QByteArray received_;
};

// Answers every message to ADDRESS:6711 with `reply`.
class OddPeer {
public:
    // Binds and listens before the thread starts, so connections are accepted by the kernel once
    // the constructor returns. An empty reply makes a peer that takes the message and closes
    // without an answer.
    OddPeer(const char* address, QByteArray reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        // Allows the bind while connections of an earlier run on this address are still in
        // TIME_WAIT.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(6711);
        at.sin_addr.s_addr = inet_addr(address);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        ::listen(fd_, 16);
        thread_ = std::thread([this] {
            for (;;) {
                // The 100 ms limit is what lets the thread notice stop_: the flag is looked at
                // when no connection is waiting. Connections are served one after another, and the
                // listen queue holds the rest.
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) {
                    if (stop_)
                        return;
                    continue;
                }
                const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                // The whole message, until the sender waits in silence: a
                // close with bytes unread would reset, not close.
                char buffer[256];
                // The peer does not parse the message. It takes 200 ms without new bytes, or the
                // sender closing its side, as the end.
                pollfd c{connection, POLLIN, 0};
                while (::poll(&c, 1, 200) > 0 && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
                }
                ::send(connection, reply_.constData(), reply_.size(), MSG_NOSIGNAL);
                ::usleep(50000);
                ::close(connection);
            }
        });
    }
    // The order matters: the thread uses fd_ until it has seen stop_, so the descriptor may be
    // closed only after the join. Expect a wait of up to about 100 ms for the poll to run out.
    ~OddPeer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

private:
    QByteArray reply_;
    int fd_ = -1;
    // Written by the test's thread and read by the peer's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// 127.0.2.0/24 drops every packet to the port; 127.0.3.0/24 resets.
bool filterReady() {
    // Being static, the rules are loaded once per process and the tests share the result; loading
    // them again would append the same rules to the chain a second time. A missing nft or a
    // refused load gives a status other than 0, and the callers then skip.
    static const bool ready =
        std::system("command -v nft >/dev/null && nft -f - <<'EOF'\n"
                    "table inet parlo_test {\n"
                    "  chain out {\n"
                    "    type filter hook output priority 0;\n"
                    "    ip daddr 127.0.2.0/24 tcp dport 6711 drop\n"
                    "    ip daddr 127.0.3.0/24 tcp dport 6711 reject with tcp reset\n"
                    "  }\n"
                    "}\n"
                    "EOF") == 0;
    return ready;
}

// A line that is not a JSON object gives an empty object, so the comparisons that follow fail with
// a readable message.
QJsonObject json(const QByteArray& line) {
    return QJsonDocument::fromJson(line).object();
}

} // namespace

TEST(ManyHosts, EveryOutcomeInInputOrderAndEachAddressOnce) {
    if (!filterReady())
        GTEST_SKIP() << "no nft here to drop and refuse packets";
    Listener listener;
    OddPeer refusing("127.0.4.1", "NO THANKS       ");
    OddPeer closing("127.0.4.2", "");
    struct Expected {
        QString host;
        QString outcome;
        // A QJsonValue, not a string, because a failed lookup has no address and must print null,
        // which differs from "".
        QJsonValue address;
        QString detail;
    };
    const Expected expected[] = {
        {"127.0.0.1", "delivered", "127.0.0.1", ""},
        {"127.0.2.1", "timed out", "127.0.2.1", "connection timed out"},
        {"127.0.3.1", "refused", "127.0.3.1", "connection refused"},
        {"127.0.0.9", "refused", "127.0.0.9", "connection refused"},
        {"no-such-computer.invalid", "lookup failed", QJsonValue::Null, "host not found"},
        {"127.0.4.1", "not acknowledged", "127.0.4.1", "the reply was 'NO THANKS       '"},
        {"127.0.4.2", "not acknowledged", "127.0.4.2",
         "connection closed before the acknowledgement"},
        {"localhost", "delivered", "127.0.0.1", ""}, // another name of the first
        {"127.0.0.1", "delivered", "127.0.0.1", ""}, // the same name again
        {"127.0.2.2", "timed out", "127.0.2.2", "connection timed out"},
        {"127.0.2.3", "timed out", "127.0.2.3", "connection timed out"},
        {"127.0.2.4", "timed out", "127.0.2.4", "connection timed out"},
    };
    QStringList args{"--json", "--timeout", "2000", "--raw-from", "--from", "ops"};
    for (const Expected& e : expected)
        args << e.host;
    args << "all hands";
    QElapsedTimer timer;
    timer.start();
    const SendRun run = send(args);
    const qint64 elapsed = timer.elapsed();
    EXPECT_EQ(run.exitCode, 1);
    const QList<QByteArray> lines = run.lines();
    // Must stop the test on a mismatch, because the loop below indexes lines by the size of the
    // table.
    ASSERT_EQ(lines.size(), std::size(expected)) << run.out.constData();
    for (size_t i = 0; i < std::size(expected); ++i) {
        const QJsonObject line = json(lines[static_cast<qsizetype>(i)]);
        EXPECT_EQ(line["host"].toString(), expected[i].host) << i;
        EXPECT_EQ(line["outcome"].toString(), expected[i].outcome) << i;
        EXPECT_EQ(line["address"], expected[i].address) << i;
        EXPECT_EQ(line["detail"].toString(), expected[i].detail) << i;
        // The time differs from run to run, so only its type can be checked.
        EXPECT_TRUE(line["ms"].isDouble()) << i;
    }
    EXPECT_EQ(run.err, "parlo-send: 3 delivered, 9 failed, 12 total\n");
    // One message for three lines that named one address.
    const QList<QByteArray> messages = listener.messages();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(json(messages[0])["text"].toString(), "all hands");
    // Four silent hosts at once: one wait of half the limit, not four.
    EXPECT_LT(elapsed, 3900);
}

TEST(ManyHosts, PlainReportAndHostsFromFilesAndStandardInput) {
    Listener listener;
    QTemporaryDir dir;
    QFile list(dir.filePath("office.txt"));
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write("# the office\n127.0.0.1   # Anna\n\n127.0.0.8\r\n");
    // QFile buffers what is written. Closing puts it on disk before parlo-send opens the list.
    list.close();
    const SendRun fromFile = send({"--hosts", list.fileName(), "localhost", "hi"});
    EXPECT_EQ(fromFile.exitCode, 1);
    const QList<QByteArray> lines = fromFile.lines();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines[0].startsWith("localhost\tdelivered\t")) << lines[0].constData();
    EXPECT_TRUE(lines[0].endsWith(" ms")) << lines[0].constData();
    EXPECT_TRUE(lines[1].startsWith("127.0.0.1\tdelivered\t")) << lines[1].constData();
    EXPECT_TRUE(lines[2].startsWith("127.0.0.8\trefused\t")) << lines[2].constData();
    // The fields are host, outcome and time, separated by tabs; a failure adds the detail as a
    // fourth.
    EXPECT_TRUE(lines[2].endsWith(" ms\tconnection refused")) << lines[2].constData();
    EXPECT_EQ(fromFile.err, "parlo-send: 2 delivered, 1 failed, 3 total\n");

    const SendRun fromInput =
        send({"--hosts", "-", "--parallel", "1", "hi"}, "127.0.0.1\nlocalhost\n");
    EXPECT_EQ(fromInput.exitCode, 0) << fromInput.err.constData();
    EXPECT_EQ(fromInput.lines().size(), 2);
    EXPECT_EQ(fromInput.err, "parlo-send: 2 delivered, 0 failed, 2 total\n");

    // With a list, the one argument is the text; without one, standard input.
    const SendRun textArgument = send({"--hosts", list.fileName(), "127.0.0.1"});
    // Two lines are the two hosts of the file. Had the argument been taken as a host, there would
    // be a third line or an error.
    EXPECT_EQ(textArgument.lines().size(), 2);
    const SendRun textInput = send({"--hosts", list.fileName()}, "from stdin\n");
    EXPECT_EQ(textInput.lines().size(), 2);
    // Each run reached the one listening address once.
    ASSERT_EQ(listener.messages().size(), 4);
    // Four runs gave four messages, so index 2 is the third run, whose text merely looks like an
    // address. The next one shows that the line end from standard input is not sent.
    EXPECT_EQ(json(listener.messages().value(2))["text"].toString(), "127.0.0.1");
    EXPECT_EQ(json(listener.messages().value(3))["text"].toString(), "from stdin");
}

TEST(ManyHosts, UsageErrorsSendNothing) {
    Listener listener;
    QTemporaryDir dir;
    // The file is closed, and so fully written, when f goes out of scope at the return; the caller
    // gets the path of a finished file.
    const auto file = [&](const char* name, const QByteArray& text) {
        QFile f(dir.filePath(name));
        f.open(QIODevice::WriteOnly);
        f.write(text);
        return f.fileName();
    };
    // The first line is a good host that would be reached. The error in the second must stop the
    // run before anything goes to the first.
    const QString twoWords = file("two.txt", "127.0.0.1\n127.0.0.1 127.0.0.2\n");
    const QString empty = file("empty.txt", "# nobody yet\n");
    QProcessEnvironment noBook = QProcessEnvironment::systemEnvironment();
    // Points the settings at a folder that does not exist, so an address book of the user running
    // the tests cannot change the result.
    noBook.insert("XDG_CONFIG_HOME", dir.filePath("nowhere"));
    struct Case {
        const char* name;
        QStringList args;
        QByteArray err; // what standard error begins with
        // When left empty, send() writes nothing and the child sees the end of standard input at
        // once.
        QByteArray input = {};
    };
    const Case cases[] = {
        {"hosts and text both from standard input",
         {"--hosts", "-"},
         "parlo-send: --hosts - reads the hosts from standard input, so the text must be",
         "127.0.0.1\n"},
        {"no host", {"--json"}, "parlo-send: expected HOST"},
        {"parallel 0", {"--parallel", "0", "127.0.0.1", "x"}, "parlo-send: invalid --parallel"},
        {"parallel word",
         {"--parallel", "all", "127.0.0.1", "x"},
         "parlo-send: invalid --parallel"},
        {"missing list", {"--hosts", dir.filePath("none.txt"), "x"}, "parlo-send: cannot read"},
        {"two hosts on a line",
         {"--hosts", twoWords, "x"},
         "parlo-send: " + twoWords.toUtf8() + ":2: more than one host on a line\n"},
        {"empty list", {"--hosts", empty, "x"}, "parlo-send: no host to send to\n"},
        {"no address book", {"--address-book", "x"}, "parlo-send: there is no address book"},
        {"empty text", {"127.0.0.1", "127.0.0.2", ""}, "parlo-send: the text is empty"},
        {"text from standard input too long",
         {"--hosts", twoWords},
         "parlo-send: ",
         QByteArray(50000, 'y')},
    };
    for (const Case& c : cases) {
        const SendRun run = send(c.args, c.input, noBook);
        EXPECT_EQ(run.exitCode, 2) << c.name << ": " << run.err.constData();
        EXPECT_TRUE(run.err.startsWith(c.err)) << c.name << ": " << run.err.constData();
        EXPECT_TRUE(run.out.isEmpty()) << c.name;
    }
    // One check after the loop covers every case, since messages() returns all that arrived since
    // the listener started.
    EXPECT_TRUE(listener.messages().isEmpty());
}

// A single host gets no report line and no summary: success is silent, and a failure is one line
// on standard error that names the address and port.
TEST(ManyHosts, OneHostPrintsNoReport) {
    Listener listener;
    const SendRun one = send({"127.0.0.1", "x"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_TRUE(one.out.isEmpty());
    EXPECT_TRUE(one.err.isEmpty());
    const SendRun failed = send({"127.0.0.7", "x"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_TRUE(failed.out.isEmpty());
    EXPECT_EQ(failed.err, "parlo-send: 127.0.0.7:6711: connection refused\n");
}

// "Tell everyone in the address book", from the file the program keeps.
TEST(ManyHosts, EveryoneInTheAddressBook) {
    if (!filterReady())
        GTEST_SKIP() << "no nft here to refuse packets";
    Listener listener;
    SettingsFolder config;
    TSettings settings;
    settings.AddressBook = {{"ANNA-PC", "127.0.0.1"},
                            {"localhost", ""},
                            {"GONE-PC", "127.0.3.9"},
                            {"ANNA-PC", "127.0.0.1"}};
    SaveSettings(settings);
    TRegistry::ResetStore();
    // Content and time are taken after the save and before the run, so the last two checks show
    // that sending only read the file.
    const QByteArray file = config.read();
    const QDateTime saved = QFileInfo(config.file()).lastModified();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", config.path());

    const SendRun run = send({"--address-book", "--json", "Server restarts at 18:00"}, {}, env);
    EXPECT_EQ(run.exitCode, 1) << run.err.constData();
    const QList<QByteArray> lines = run.lines();
    ASSERT_EQ(lines.size(), 3) << run.out.constData();
    EXPECT_EQ(json(lines[0])["host"].toString(), "ANNA-PC");
    EXPECT_EQ(json(lines[0])["outcome"].toString(), "delivered");
    EXPECT_EQ(json(lines[1])["host"].toString(), "localhost");
    EXPECT_EQ(json(lines[1])["outcome"].toString(), "delivered");
    EXPECT_EQ(json(lines[1])["address"].toString(), "127.0.0.1");
    EXPECT_EQ(json(lines[2])["host"].toString(), "GONE-PC");
    EXPECT_EQ(json(lines[2])["outcome"].toString(), "refused");
    EXPECT_EQ(listener.messages().size(), 1);
    EXPECT_EQ(config.read(), file);
    EXPECT_EQ(QFileInfo(config.file()).lastModified(), saved);
}

// An interrupt starts nothing more; what runs ends or times out, a second
// one cancels it; the report covers every line either way.
TEST(ManyHosts, InterruptPrintsThePartialReport) {
    if (!filterReady())
        GTEST_SKIP() << "no nft here to drop packets";
    Listener listener;
    struct Case {
        int signal;
        int count;
        QByteArray running; // the outcome of the two silent hosts
    };
    const Case cases[] = {
        {SIGINT, 1, "timed out"},
        {SIGTERM, 1, "timed out"},
        {SIGINT, 2, "interrupted"},
    };
    for (const Case& c : cases) {
        QProcess process;
        process.start(kBin + "/parlo-send",
                      {"--parallel", "2", "--timeout", "3000", "127.0.0.1", "127.0.2.1",
                       "127.0.2.2", "127.0.0.2", "127.0.0.1", "127.0.0.3", "x"});
        // Must stop the test on failure: processId() would then be 0, and kill() with 0 signals
        // the whole process group, this test included.
        ASSERT_TRUE(process.waitForStarted());
        process.closeWriteChannel();
        // The first host answers at once; the next two are then in flight.
        while (!process.canReadLine() && process.waitForReadyRead(10000)) {
        }
        ::usleep(100000);
        // The pause between signals keeps them apart, since a second signal of the same kind
        // merges with one still pending.
        for (int i = 0; i < c.count; ++i) {
            ::kill(static_cast<pid_t>(process.processId()), c.signal);
            ::usleep(100000);
        }
        ASSERT_TRUE(process.waitForFinished(10000)) << c.signal;
        EXPECT_EQ(process.exitCode(), 1);
        QList<QByteArray> outcomes;
        for (const QByteArray& line : process.readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                outcomes << line.split('\t').value(1);
        EXPECT_EQ(outcomes, (QList<QByteArray>{"delivered", c.running, c.running, "not sent",
                                               "delivered", "not sent"}))
            << "signal " << c.signal << " x" << c.count;
        EXPECT_EQ(process.readAllStandardError(),
                  "parlo-send: interrupted: 2 delivered, 2 failed, 2 not sent, 6 total\n");
    }
    // One message for each of the three runs, although every run reports two lines as delivered.
    EXPECT_EQ(listener.messages().size(), 3);
}

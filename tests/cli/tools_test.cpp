// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-send and parlo-listen end to end, as a script or an admin uses them.

#include "transport/netpeer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <signal.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kBin = QStringLiteral(PARLO_BIN_DIR);

// The buffer is zeroed and gethostname gets one byte less than its size, so the name ends in a NUL
// even when it had to be cut.
QString hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return QString::fromLatin1(name);
}

struct Sent {
    int exitCode;
    QByteArray err;
};

// Runs parlo-send to its end and blocks the test meanwhile, for at most 30 s. An empty input and
// no input come to the same for the program: it finds its standard input at an end at once.
Sent send(const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    process.start(kBin + "/parlo-send", args);
    process.waitForStarted();
    if (!input.isNull())
        process.write(input);
    // Without this the program would wait for more input: the end of standard input is what tells
    // it that the text is complete.
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return {process.exitCode(), process.readAllStandardError()};
}

// Keeps one parlo-listen process running for a scope. It is another type than testnet::Listener,
// which plays a listening peer inside the test process itself.
class Listener {
public:
    // Runs parlo-listen with args, or `program` with args when given; its
    // standard output goes to outputFile when given.
    explicit Listener(QStringList args = {}, const QString& program = {},
                      const QString& outputFile = {}) {
        // The redirection has to come before start(), because QProcess applies it while launching
        // the program. With it in place line() has nothing to read.
        if (!outputFile.isEmpty())
            process_.setStandardOutputFile(outputFile);
        process_.start(program.isEmpty() ? kBin + "/parlo-listen" : program, args);
        process_.waitForStarted();
        // Ready once its port answers.
        for (int i = 0; i < 200; ++i) {
            // A probe connects and is dropped without sending a frame, so it adds no line to the
            // output. A round takes at most 50 ms of connecting and 10 ms of sleep, so 200 rounds
            // give up after about 12 s. The constructor reports nothing in that case; the
            // expectations of the test then fail.
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", port(args));
            if (probe.waitForConnected(50))
                return;
            // A program that has already ended will not open its port, so further probing would
            // only lose time.
            if (process_.state() != QProcess::Running)
                return;
            ::usleep(10000);
        }
    }
    // Waiting for the end matters as much as the signal: many tests use the default port 6711, and
    // the next listener could not bind it while this process is still there.
    ~Listener() {
        if (process_.state() == QProcess::Running) {
            process_.terminate();
            process_.waitForFinished(5000);
        }
    }
    // The next line printed, without its line end.
    QByteArray line(int timeoutMs = 5000) {
        // One read may bring only part of a line, so this waits until a whole line is buffered.
        // The timeout applies to each wait, not to the sum of them. When it runs out the result is
        // what has arrived so far, empty if nothing has; tests use that to show that nothing was
        // printed.
        while (!process_.canReadLine() && process_.waitForReadyRead(timeoutMs)) {
        }
        return process_.readLine().chopped(process_.canReadLine() ? 0 : 0).trimmed();
    }
    QProcess& process() { return process_; }

private:
    // The --port of the arguments, also inside a shell command line.
    static quint16 port(const QStringList& args) {
        // Joining and splitting again finds the option in both forms. The arguments "-c" and
        // "parlo-listen --port 7003 | head -n 1" become single words, among them "--port" and
        // "7003" next to each other.
        const QStringList words = args.join(' ').split(' ');
        const auto at = words.indexOf("--port");
        // Without the option, or with no word after it, this falls back to 6711, the port the
        // programs use by default.
        return at >= 0 && at + 1 < words.size() ? words.at(at + 1).toUShort() : 6711;
    }
    QProcess process_;
};

} // namespace

TEST(Tools, CyrillicTextTravelsAndPrintsAsUtf8) {
    Listener listener;
    // There is no --raw-from here, so parlo-send puts its address and host name in front of the
    // name. The listener prints that sender, "::" and the text.
    const Sent sent =
        send({"--from", QString::fromUtf8("Вася"), "127.0.0.1", QString::fromUtf8("Привет, мир!")});
    EXPECT_EQ(sent.exitCode, 0) << sent.err.constData();
    // The host name resolves to loopback only in this private namespace.
    EXPECT_EQ(QString::fromUtf8(listener.line()),
              "[127.0.0.1{" + hostName() + "}] " + QString::fromUtf8("Вася::Привет, мир!"));
}

TEST(Tools, StandardInputLosesOneNewlineAndControlsAreEscaped) {
    Listener listener;
    // The input ends in two newlines. One is taken as the end of the input, the other belongs to
    // the text and is printed as a backslash and "n". The newline in the middle and the escape
    // character are spelled out as well, so a message stays on one line and cannot steer the
    // terminal.
    EXPECT_EQ(
        send({"--raw-from", "--from", "ops", "127.0.0.1"}, "line1\nline2\x1b[2J\n\n").exitCode, 0);
    EXPECT_EQ(listener.line(), "ops::line1\\nline2\\x1b[2J\\n");
}

TEST(Tools, JsonLinesCarryUnicodeAndThePeer) {
    Listener listener({"--json", "--port", "7000"});
    EXPECT_EQ(send({"--port", "7000", "--raw-from", "--from", QString::fromUtf8("Пётр"),
                    "127.0.0.1", QString::fromUtf8("<b>x</b> \"q\"\ttab")})
                  .exitCode,
              0);
    // Parsing undoes the JSON escapes of the quotes and the tab, so the comparisons below are with
    // the text as it was given to parlo-send. The angle brackets have to come through as plain
    // characters.
    const QJsonObject line = QJsonDocument::fromJson(listener.line()).object();
    EXPECT_EQ(line["from"].toString(), QString::fromUtf8("Пётр"));
    EXPECT_EQ(line["text"].toString(), QString::fromUtf8("<b>x</b> \"q\"\ttab"));
    EXPECT_EQ(line["peer"].toString(), "127.0.0.1");
}

TEST(Tools, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    Listener listener({"--json"});
    // The euro sign has a place in Windows-1251 and survives. The other two characters have none
    // and give one question mark each, even the emoji, which is two code units in UTF-16.
    EXPECT_EQ(
        send({"--raw-from", "--from", "x", "127.0.0.1", QString::fromUtf8("€ ok 漢 😀")}).exitCode,
        0);
    EXPECT_EQ(QJsonDocument::fromJson(listener.line()).object()["text"].toString(),
              QString::fromUtf8("€ ok ? ?"));
}

// Exit code 2 stands for arguments or input that parlo-send refuses before sending, 1 for a send
// that was tried and failed. All cases run while one listener is up, so a message that slipped
// through would show in its output.
TEST(Tools, SendFailuresAndUsageErrors) {
    Listener listener({"--json"});
    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        QByteArray err; // what standard error begins with
        QByteArray input = "";
    };
    // These arguments carry no text, so parlo-send takes it from standard input. The cases built
    // on them differ in the bytes they feed in.
    const QStringList raw{"--raw-from", "--from", "x", "127.0.0.1"};
    // The NUL case gives the length 12 explicitly (6 + 1 + 5 bytes), since a QByteArray made from
    // the bare literal would end at "before". The three bytes CF F0 E8 appear twice: they are not
    // valid UTF-8 and are refused, but with --cp1251 they are the letters that the listener has to
    // print below.
    const Case cases[] = {
        {"refused",
         {"--port", "1", "127.0.0.1", "x"},
         1,
         "parlo-send: 127.0.0.1:1: connection refused\n"},
        {"unknown name",
         {"no-such-computer.invalid", "x"},
         1,
         "parlo-send: no-such-computer.invalid:6711: host not found\n"},
        {"no host", {}, 2, "parlo-send: "},
        {"bad port", {"--port", "http", "127.0.0.1", "x"}, 2, "parlo-send: "},
        {"port 0", {"--port", "0", "127.0.0.1", "x"}, 2, "parlo-send: "},
        {"text too long", {"127.0.0.1", QString(10000, 'a')}, 2, "parlo-send: "},
        {"sender too long",
         {"--raw-from", "--from", QString(10000, 'f'), "127.0.0.1", "x"},
         2,
         "parlo-send: "},
        {"unknown option", {"--frob", "127.0.0.1", "x"}, 2, "parlo-send: "},
        {"help-all is not offered", {"--help-all"}, 2, "parlo-send: "},
        {"empty text", {"127.0.0.1", ""}, 2, "parlo-send: the text is empty"},
        {"hidden text", {"127.0.0.1", "%x"}, 2, "parlo-send: the program shows no message"},
        {"NUL", raw, 2, "parlo-send: the text contains a NUL byte",
         QByteArray("before\0after", 12)},
        {"Windows-1251 given as UTF-8", raw, 2, "parlo-send: standard input is not valid UTF-8",
         "\xCF\xF0\xE8"},
        {"endless input", raw, 2, "parlo-send: the text is longer than 9999 bytes",
         QByteArray(200000, 'y')},
        {"empty input", raw, 2, "parlo-send: the text is empty", "\n"},
        {"Windows-1251 when said so", QStringList{"--cp1251"} + raw, 0, "", "\xCF\xF0\xE8\n"},
    };
    for (const auto& c : cases) {
        const Sent sent = send(c.args, c.input);
        EXPECT_EQ(sent.exitCode, c.exitCode) << c.name << ": " << sent.err.constData();
        // Only the beginning is compared, because the rest of a usage error may be longer. For the
        // last case the expected text is empty and matches whatever is there; its exit code is the
        // check.
        EXPECT_TRUE(sent.err.startsWith(c.err)) << c.name << ": " << sent.err.constData();
    }
    // Only the one send that was meant to go reached the listener.
    EXPECT_EQ(QJsonDocument::fromJson(listener.line()).object()["text"].toString(),
              QString::fromUtf8("При"));
    // A second line would mean that one of the refused sends had reached the listener after all.
    // 300 ms of silence are taken as proof that there is none.
    EXPECT_TRUE(listener.line(300).isEmpty());
}

TEST(Tools, ListenerThatCannotBindSaysSo) {
    // The constructor returns once the port answers, so the second program finds the port taken
    // and there is no race between the two.
    Listener first;
    QProcess second;
    second.start(kBin + "/parlo-listen");
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_EQ(second.readAllStandardError(),
              "parlo-listen: cannot listen on 0.0.0.0:6711: Address already in use\n");
}

TEST(Tools, ListenerEndsAtOnceOnSignalsEvenWithPeersConnected) {
    for (const int signal : {SIGTERM, SIGINT}) {
        Listener listener;
        QTcpSocket idle;
        idle.connectToHost("127.0.0.1", 6711);
        ASSERT_TRUE(idle.waitForConnected(2000));
        // A frame is a four-digit length and then that many bytes. This one announces 5 and brings
        // 2, so the signal finds the listener with a connection in the middle of a frame.
        idle.write("0005ab");
        idle.waitForBytesWritten(1000);
        ::usleep(100000);
        ::kill(static_cast<pid_t>(listener.process().processId()), signal);
        ASSERT_TRUE(listener.process().waitForFinished(5000)) << "signal " << signal;
        // A process killed by an unhandled signal would count as a crash exit. A normal exit with
        // code 0 shows that the program handled the signal and left by itself.
        EXPECT_EQ(listener.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(listener.process().exitCode(), 0);
    }
}

// A computer whose own name does not resolve, or whose DNS server never
// answers: the sender is run in a UTS and mount namespace of its own, with
// its own host name and resolver, on a private network with one more
// interface than loopback.
TEST(Tools, SenderAddressIsTheInterfaceWhenTheHostNameDoesNotResolve) {
    // Adding an interface needs rights that an ordinary account lacks; the test is skipped then.
    // Both ends of the veth pair are brought up, since one end has no carrier while the other is
    // down.
    if (std::system("ip link add parlo0 type veth peer name parlo1 && "
                    "ip addr add 10.77.0.5/24 dev parlo0 && ip link set parlo0 up && "
                    "ip link set parlo1 up") != 0)
        GTEST_SKIP() << "cannot add a network interface here";
    QTemporaryDir dir;
    QFile resolver(dir.filePath("resolv.conf"));
    ASSERT_TRUE(resolver.open(QIODevice::WriteOnly));
    resolver.write("nameserver 127.0.0.1\n");
    resolver.close();

    // The listener stays in the namespaces of the test. The sender gets only new host name and
    // mount namespaces, not a network one, so both still share the same loopback.
    Listener listener;
    for (const bool silentServer : {false, true}) {
        // Without a server the lookup fails at once; a silent one would hold
        // the system resolver for 10 s.
        QUdpSocket server;
        // The bound socket is not read. Queries to port 53 then vanish in its buffer without an
        // answer, whereas with no socket there the system refuses them at once.
        if (silentServer) {
            ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 53));
        }
        QProcess sender;
        // The shell takes the resolver file as $0 and the parlo-send command line as $@. The mount
        // hides /etc/resolv.conf only in the new namespace, and exec replaces the shell, so the
        // exit code seen below is that of parlo-send.
        sender.start("unshare", {"-u", "-m", "sh", "-c",
                                 "hostname parlo-nowhere && mount --bind \"$0\" /etc/resolv.conf "
                                 "&& exec \"$@\"",
                                 resolver.fileName(), kBin + "/parlo-send", "--timeout", "1000",
                                 "--from", "ann", "127.0.0.1", "hi"});
        QElapsedTimer timer;
        timer.start();
        ASSERT_TRUE(sender.waitForFinished(30000));
        EXPECT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().constData();
        EXPECT_EQ(listener.line(), "[10.77.0.5{parlo-nowhere}] ann::hi")
            << "silent server: " << silentServer;
        // The limit lies between the 1 s of --timeout, with room for a slow start, and the 10 s of
        // the system resolver.
        if (silentServer) {
            EXPECT_LT(timer.elapsed(), 8000) << "the lookup of our own name ignored --timeout";
        }
    }
    EXPECT_EQ(std::system("ip link del parlo0"), 0);
}

TEST(Tools, VersionAndHelpNameTheProgram) {
    for (const QString& tool : QStringList{"parlo-send", "parlo-listen"}) {
        for (const QString& option : QStringList{"--version", "--help"}) {
            QProcess process;
            process.start(kBin + "/" + tool, {option});
            ASSERT_TRUE(process.waitForFinished(10000));
            EXPECT_EQ(process.exitCode(), 0) << qPrintable(tool + " " + option);
            const QString out = QString::fromUtf8(process.readAllStandardOutput());
            if (option == "--version") {
                EXPECT_EQ(out, tool + " " PARLO_VERSION "\n");
            } else {
                EXPECT_TRUE(out.startsWith("Usage: " + tool + " [options]")) << qPrintable(out);
                // The option is neither listed here nor accepted; the table of usage errors above
                // has the other half of this check.
                EXPECT_FALSE(out.contains("help-all")) << qPrintable(out);
            }
        }
    }
}

TEST(Tools, SendFailsOnAReplyOtherThanOkAndWithinItsTimeout) {
    testnet::Listener peer;
    // The sends below run one after the other, so the replies are handed out in this order: 16
    // spaces, the refusal, and a close without a reply. The last connection is a temporary,
    // dropped at the end of its statement.
    std::thread replying([&] {
        for (const QByteArray& reply : {QByteArray(16, ' '), QByteArray("NO THANKS       ")}) {
            testnet::Peer connection = peer.accept(10000);
            // Two frames, for the sender "x" and the text "y", of four length digits and one byte
            // each. Both are taken in before the reply, so the answer comes to a complete message.
            connection.receive(4 + 1 + 4 + 1, 2000);
            connection.send(reply);
        }
        // Takes the frames and closes without a reply.
        peer.accept(10000).receive(4 + 1 + 4 + 1, 2000);
    });
    const QStringList args{"--raw-from", "--from", "x", "--port", QString::number(peer.port()),
                           "127.0.0.1",  "y"};
    const Sent spaces = send(args);
    const Sent refusal = send(args);
    const Sent closing = send(args);
    // The thread has to be joined before the function ends, because destroying a joinable
    // std::thread ends the whole program.
    replying.join();
    const QByteArray where = "parlo-send: 127.0.0.1:" + QByteArray::number(peer.port()) + ": ";
    EXPECT_EQ(spaces.exitCode, 1);
    EXPECT_EQ(spaces.err, where + "not acknowledged; the reply was '                '\n");
    EXPECT_EQ(refusal.exitCode, 1);
    EXPECT_EQ(refusal.err, where + "not acknowledged; the reply was 'NO THANKS       '\n");
    EXPECT_EQ(closing.exitCode, 1);
    EXPECT_EQ(closing.err, where + "connection closed before the acknowledgement\n");

    // A peer that takes the frames and never answers: --timeout ends it all.
    QElapsedTimer timer;
    timer.start();
    // The replying thread has ended, so this fourth send gets no answer and only --timeout can
    // finish it. The 10 s below leave plenty of room over the 500 ms.
    const Sent silent = send(QStringList{"--timeout", "500"} + args);
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.err, where + "timed out after 500 ms\n");
    EXPECT_LT(timer.elapsed(), 10000);
}

TEST(Tools, ListenJsonEscapesC1ControlsAndTellsTheTime) {
    Listener listener({"--json"});
    const Sent sent = send({"--cp1251", "--raw-from", "--from", "x", "127.0.0.1"}, "a\x98[2Jb");
    ASSERT_EQ(sent.exitCode, 0) << sent.err.constData();
    const QByteArray line = listener.line();
    // This looks at the printed bytes, not at the parsed object: a raw U+0098 and its escape give
    // the same string after parsing, so only here can the two be told apart.
    EXPECT_TRUE(line.contains(R"("text":"a\u0098[2Jb")")) << line.constData();
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(object["text"].toString(), QString::fromUtf8("a\u0098[2Jb"));
    const QDateTime time = QDateTime::fromString(object["time"].toString(), Qt::ISODateWithMs);
    EXPECT_TRUE(time.isValid()) << line.constData();
    EXPECT_LT(std::abs(time.secsTo(QDateTime::currentDateTime())), 60);
    // The time has to end in a numeric offset such as +03:00. A time without an offset would leave
    // the reader to guess the zone.
    EXPECT_TRUE(object["time"].toString().contains(QRegularExpression("[+-]\\d\\d:\\d\\d$")));
}

TEST(Tools, ListenRefusesABindThatIsNoAddress) {
    // A host name is not accepted where an address is needed, and port 0 is refused as well. Both
    // count as usage errors with code 2, unlike a port in use, which gives 1.
    for (const QStringList& args : {QStringList{"--bind", "localhost"}, {"--port", "0"}}) {
        QProcess process;
        process.start(kBin + "/parlo-listen", args);
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), 2) << qPrintable(args.join(' '));
    }
}

// When a line cannot be written, the listener stops at once: nothing more is
// acknowledged that would be lost.
TEST(Tools, ListenStopsWhenItCannotWrite) {
    struct Case {
        const char* name;
        QStringList args;
        QString program, output;
        int sentBeforeFailure; // messages that reach the output or fail writing
        QByteArray err;
    };
    const QString listen = kBin + "/parlo-listen --port 7003";
    // In the first case head takes one line and leaves, so the second message meets a broken pipe.
    // PIPESTATUS, which is an array of bash, passes on the exit code of the listener instead of
    // that of head. In the second case /dev/full refuses the first line already.
    const Case cases[] = {
        {"closed pipe",
         {"-c", listen + " | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}"},
         "bash",
         {},
         2,
         "parlo-listen: cannot write to standard output: Broken pipe\n"},
        {"full disk",
         {"--port", "7003"},
         {},
         "/dev/full",
         1,
         "parlo-listen: cannot write to standard output: No space left on device\n"},
    };
    for (const auto& c : cases) {
        Listener listener(c.args, c.program, c.output);
        for (int i = 0; i < c.sentBeforeFailure; ++i) {
            // The message whose line cannot be written is still acknowledged; the failure shows
            // only when the listener writes. The promise is about the messages after it.
            EXPECT_EQ(send({"--port", "7003", "127.0.0.1", "m"}).exitCode, 0) << c.name;
            ::usleep(300000); // head has read its line and gone
        }
        ASSERT_TRUE(listener.process().waitForFinished(5000)) << c.name;
        EXPECT_EQ(listener.process().exitCode(), 1) << c.name;
        EXPECT_EQ(listener.process().readAllStandardError(), c.err) << c.name;
        const Sent next = send({"--port", "7003", "127.0.0.1", "m"});
        EXPECT_EQ(next.exitCode, 1) << c.name << ": the next send was acknowledged";
    }
}

// An orderly exit in the middle of a burst prints every message it acknowledged.
TEST(Tools, ListenPrintsEveryAcknowledgedMessageBeforeItExits) {
    // The delays let the signal fall at different stages of the burst, with few or many of the
    // messages already answered.
    for (const int delayMs : {5, 30, 80}) {
        Listener listener;
        constexpr int kSenders = 300;
        // The vector gets its full size here because atomics cannot be moved. Each thread writes
        // only its own element.
        std::vector<std::atomic<bool>> acknowledged(kSenders);
        std::vector<std::thread> senders;
        for (int i = 0; i < kSenders; ++i)
            senders.emplace_back([i, &acknowledged] {
                testnet::Peer peer = testnet::Peer::connectTo(6711);
                // Only the exact 16-byte reply counts. A connection that was refused, cut or left
                // without an answer keeps false, and its message must then be missing from the
                // output.
                if (peer.valid() &&
                    peer.send(testnet::messageBytes("burst", "m" + QByteArray::number(i))))
                    acknowledged[i] = peer.receive(16, 10000) == "OK              ";
            });
        ::usleep(delayMs * 1000);
        ::kill(static_cast<pid_t>(listener.process().processId()), SIGTERM);
        for (auto& sender : senders)
            sender.join();
        ASSERT_TRUE(listener.process().waitForFinished(10000));
        EXPECT_EQ(listener.process().exitCode(), 0);
        // Sets are compared because the order of lines from parallel connections is not fixed.
        // Equality works both ways: no acknowledged message is lost, and none is printed that its
        // sender believes lost.
        std::set<QByteArray> printed;
        for (const QByteArray& line : listener.process().readAllStandardOutput().split('\n'))
            if (!line.isEmpty())
                printed.insert(line);
        std::set<QByteArray> expected;
        for (int i = 0; i < kSenders; ++i)
            if (acknowledged[i])
                expected.insert("burst::m" + QByteArray::number(i));
        EXPECT_EQ(printed, expected) << "after " << delayMs << " ms: " << expected.size()
                                     << " acknowledged, " << printed.size() << " printed";
    }
}

// parlo-send and parlo-listen end to end, as a script or an admin uses them.

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace {

const QString kBin = QStringLiteral(PARLO_BIN_DIR);

QString hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return QString::fromLatin1(name);
}

struct Sent {
    int exitCode;
    QByteArray err;
};

Sent send(const QStringList& args, const QByteArray& input = {}) {
    QProcess process;
    process.start(kBin + "/parlo-send", args);
    process.waitForStarted();
    if (!input.isNull())
        process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(30000);
    return {process.exitCode(), process.readAllStandardError()};
}

class Listener {
public:
    explicit Listener(QStringList args = {}) {
        process_.start(kBin + "/parlo-listen", args);
        process_.waitForStarted();
        // Ready once its port answers.
        for (int i = 0; i < 200; ++i) {
            QTcpSocket probe;
            probe.connectToHost("127.0.0.1", port(args));
            if (probe.waitForConnected(50))
                return;
            if (process_.state() != QProcess::Running)
                return;
            ::usleep(10000);
        }
    }
    ~Listener() {
        if (process_.state() == QProcess::Running) {
            process_.terminate();
            process_.waitForFinished(5000);
        }
    }
    // The next line printed, without its line end.
    QByteArray line(int timeoutMs = 5000) {
        while (!process_.canReadLine() && process_.waitForReadyRead(timeoutMs)) {
        }
        return process_.readLine().chopped(process_.canReadLine() ? 0 : 0).trimmed();
    }
    QProcess& process() { return process_; }

private:
    static quint16 port(const QStringList& args) {
        const auto at = args.indexOf("--port");
        return at >= 0 ? args.at(at + 1).toUShort() : 6711;
    }
    QProcess process_;
};

} // namespace

TEST(Tools, CyrillicTextTravelsAndPrintsAsUtf8) {
    Listener listener;
    const Sent sent =
        send({"--from", QString::fromUtf8("Вася"), "127.0.0.1", QString::fromUtf8("Привет, мир!")});
    EXPECT_EQ(sent.exitCode, 0) << sent.err.constData();
    // The host name resolves to loopback only in this private namespace.
    EXPECT_EQ(QString::fromUtf8(listener.line()),
              "[127.0.0.1{" + hostName() + "}] " + QString::fromUtf8("Вася::Привет, мир!"));
}

TEST(Tools, StandardInputLosesOneNewlineAndControlsAreEscaped) {
    Listener listener;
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
    const QJsonObject line = QJsonDocument::fromJson(listener.line()).object();
    EXPECT_EQ(line["from"].toString(), QString::fromUtf8("Пётр"));
    EXPECT_EQ(line["text"].toString(), QString::fromUtf8("<b>x</b> \"q\"\ttab"));
    EXPECT_EQ(line["peer"].toString(), "127.0.0.1");
}

TEST(Tools, CharactersOutsideTheCodePageBecomeQuestionMarks) {
    Listener listener({"--json"});
    EXPECT_EQ(
        send({"--raw-from", "--from", "x", "127.0.0.1", QString::fromUtf8("€ ok 漢 😀")}).exitCode,
        0);
    EXPECT_EQ(QJsonDocument::fromJson(listener.line()).object()["text"].toString(),
              QString::fromUtf8("€ ok ? ?"));
}

TEST(Tools, SendFailuresAndUsageErrors) {
    Listener listener({"--json"});
    struct Case {
        const char* name;
        QStringList args;
        int exitCode;
        QByteArray err;
    };
    const Case cases[] = {
        {"refused", {"--port", "1", "127.0.0.1", "x"}, 1, "parlo-send: Connection Failed\n"},
        {"unknown name", {"no-such-computer.invalid", "x"}, 1, "parlo-send: Null Remote Address\n"},
        {"no host", {}, 2, ""},
        {"bad port", {"--port", "http", "127.0.0.1", "x"}, 2, ""},
        {"text too long", {"127.0.0.1", QString(10000, 'a')}, 2, ""},
        {"sender too long", {"--raw-from", "--from", QString(10000, 'f'), "127.0.0.1", "x"}, 2, ""},
        {"unknown option", {"--frob", "127.0.0.1", "x"}, 2, ""},
    };
    for (const auto& c : cases) {
        const Sent sent = send(c.args, "");
        EXPECT_EQ(sent.exitCode, c.exitCode) << c.name << ": " << sent.err.constData();
        if (!c.err.isEmpty())
            EXPECT_EQ(sent.err, c.err) << c.name;
        else
            EXPECT_TRUE(sent.err.startsWith("parlo-send: "))
                << c.name << ": " << sent.err.constData();
    }
    // Nothing of the refused sends reached the listener.
    EXPECT_TRUE(listener.line(300).isEmpty());
}

TEST(Tools, ListenerThatCannotBindSaysSo) {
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
        idle.write("0005ab");
        idle.waitForBytesWritten(1000);
        ::usleep(100000);
        ::kill(static_cast<pid_t>(listener.process().processId()), signal);
        ASSERT_TRUE(listener.process().waitForFinished(5000)) << "signal " << signal;
        EXPECT_EQ(listener.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(listener.process().exitCode(), 0);
    }
}

// A computer whose own name does not resolve, or whose DNS server never
// answers: the sender is run in a UTS and mount namespace of its own, with
// its own host name and resolver, on a private network with one more
// interface than loopback.
TEST(Tools, SenderAddressIsTheInterfaceWhenTheHostNameDoesNotResolve) {
    if (std::system("ip link add parlo0 type veth peer name parlo1 && "
                    "ip addr add 10.77.0.5/24 dev parlo0 && ip link set parlo0 up && "
                    "ip link set parlo1 up") != 0)
        GTEST_SKIP() << "cannot add a network interface here";
    QTemporaryDir dir;
    QFile resolver(dir.filePath("resolv.conf"));
    ASSERT_TRUE(resolver.open(QIODevice::WriteOnly));
    resolver.write("nameserver 127.0.0.1\n");
    resolver.close();

    Listener listener;
    for (const bool silentServer : {false, true}) {
        // Without a server the lookup fails at once; a silent one would hold
        // the system resolver for 10 s.
        QUdpSocket server;
        if (silentServer) {
            ASSERT_TRUE(server.bind(QHostAddress::LocalHost, 53));
        }
        QProcess sender;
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
        if (silentServer) {
            EXPECT_LT(timer.elapsed(), 8000) << "the lookup of our own name ignored --timeout";
        }
    }
    EXPECT_EQ(std::system("ip link del parlo0"), 0);
}

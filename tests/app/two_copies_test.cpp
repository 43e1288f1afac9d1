// SPDX-License-Identifier: GPL-3.0-or-later
// Two copies of the main window on two hosts: network namespaces joined by a
// veth pair. They talk both ways, learn each other, and answer each other
// automatically once each.

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString kDriver = QStringLiteral(FORMDRIVER);

int run(const QStringList& args) {
    return QProcess::execute("ip", args);
}

// A host of its own: a namespace with one end of the veth pair.
struct Hosts {
    QString a, b;
    bool ok = false;
    Hosts() {
        const QString id = QString::number(::getpid());
        a = "parlo-ta-" + id;
        b = "parlo-tb-" + id;
        const QString va = "ta" + id, vb = "tb" + id;
        ok = run({"netns", "add", a}) == 0 && run({"netns", "add", b}) == 0 &&
             run({"link", "add", va, "type", "veth", "peer", "name", vb}) == 0 &&
             run({"link", "set", va, "netns", a}) == 0 &&
             run({"link", "set", vb, "netns", b}) == 0 &&
             run({"-n", a, "addr", "add", "10.232.0.1/24", "dev", va}) == 0 &&
             run({"-n", b, "addr", "add", "10.232.0.2/24", "dev", vb}) == 0 &&
             run({"-n", a, "link", "set", va, "up"}) == 0 &&
             run({"-n", b, "link", "set", vb, "up"}) == 0 &&
             run({"-n", a, "link", "set", "lo", "up"}) == 0 &&
             run({"-n", b, "link", "set", "lo", "up"}) == 0;
    }
    ~Hosts() {
        run({"netns", "del", a});
        run({"netns", "del", b});
    }
};

class Copy {
public:
    Copy(const QString& netns, const QString& computer) {
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CONFIG_HOME", config_.path());
        environment.insert("XDG_DATA_HOME", config_.path());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(environment);
        process_.start("ip", {"netns", "exec", netns, kDriver});
        ready_ = readLine() == "READY";
        command("computer " + computer);
    }
    ~Copy() {
        command("quit");
        if (!process_.waitForFinished(5000))
            process_.kill();
    }
    bool ready() const { return ready_; }
    void command(const QString& line) {
        process_.write(line.toUtf8() + '\n');
        process_.waitForBytesWritten(1000);
    }
    QStringList query(const QString& what) {
        command(what);
        QStringList lines;
        for (QString line = readLine(); line != "END" && !line.isNull(); line = readLine())
            lines << line.mid(2);
        return lines;
    }
    // Waits until the history has at least n lines.
    QStringList historyOf(int n) {
        QStringList lines;
        for (int i = 0; i < 100 && (lines = query("history")).size() < n; ++i)
            ::usleep(50000);
        return lines;
    }

private:
    QString readLine() {
        while (!process_.canReadLine())
            if (!process_.waitForReadyRead(10000))
                return {};
        return QString::fromUtf8(process_.readLine()).chopped(1);
    }
    QTemporaryDir config_;
    QProcess process_;
    bool ready_ = false;
};

} // namespace

TEST(TwoCopies, TalkLearnAndAnswerEachOtherOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    Hosts hosts;
    ASSERT_TRUE(hosts.ok);
    Copy a(hosts.a, "PC-A");
    Copy b(hosts.b, "PC-B");
    ASSERT_TRUE(a.ready() && b.ready());
    a.command("from Anna");
    b.command("from Boris");

    // A knows B only by address; B learns A from the arrival.
    a.command("to 10.232.0.2");
    a.command(QString::fromUtf8("send Привет, Борис"));
    EXPECT_EQ(b.historyOf(1), QStringList{QString::fromUtf8("Anna::Привет, Борис")});
    EXPECT_TRUE(b.query("book").contains("PC-A|10.232.0.1"));

    // B answers by computer name, through what it learned.
    b.command("to PC-A");
    b.command("send Hi Anna");
    EXPECT_EQ(a.historyOf(2),
              (QStringList{QString::fromUtf8("Anna::Привет, Борис"), "Boris::Hi Anna"}));
    EXPECT_TRUE(a.query("book").contains("PC-B|10.232.0.2"));

    // Both on "Auto": each answers the other once, and no more within the
    // quiet period; neither window comes up and the input lines keep their text.
    b.command("type pong");
    b.command("auto on");
    a.command("to PC-B");
    a.command("sendauto ping");
    EXPECT_EQ(b.historyOf(4).count("Anna::ping"), 2) << "the message and A's one answer";
    ::usleep(1500000);
    EXPECT_EQ(b.query("history").count("Anna::ping"), 2) << "B's answer is not answered again";
    EXPECT_EQ(a.query("history").count("Boris::pong"), 1) << "A's answer is not answered again";
    EXPECT_TRUE(b.query("state").contains("input=pong")) << "the input line keeps its text";
}

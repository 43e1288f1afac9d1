// Floods the program's main window with arrivals and measures how many it
// handles per second, next to a bare message server that only prints what
// arrives (as parlo-listen does), in the same run. Then times appending to a
// long history. Runs in a private network namespace: the window listens on
// port 6711.
//
//   parlo-bench-app [--senders N] [--messages M] [--lines L]

#include "app/mainwindow.h"
#include "platform/codepage.h"
#include "transport/nmmsgserv.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTextEdit>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

QByteArray frame(const QByteArray& payload) {
    return QByteArray::number(payload.size()).rightJustified(4, '0') + payload;
}

// One message on a connection of its own, as peers send them.
bool sendOne(quint16 port, const QByteArray& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
              ::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
    char reply[16];
    size_t got = 0;
    while (ok && got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        ok = n > 0;
        got += ok ? size_t(n) : 0;
    }
    ::close(fd);
    return ok;
}

struct Flood {
    double seconds;
    int failed;
};

// N senders, M messages each; returns once `handled` reaches N*M.
Flood flood(quint16 port, int senders, int messages, const std::function<int()>& handled) {
    std::atomic<int> failed{0};
    QElapsedTimer clock;
    clock.start();
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            const QByteArray from = "[10.0.0." + QByteArray::number(s + 1) + "{PC" +
                                    QByteArray::number(s + 1) + "}] Sender";
            for (int m = 0; m < messages; ++m) {
                const QByteArray text = parlo::toCp1251(
                    QString::fromUtf8("Сообщение номер %1 от отправителя %2").arg(m).arg(s));
                if (!sendOne(port, frame(from) + frame(text)))
                    ++failed;
            }
        });
    const int total = senders * messages;
    while (handled() + failed < total && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = clock.nsecsElapsed() / 1e9;
    for (auto& t : threads)
        t.join();
    return {seconds, failed};
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    parser.addOptions({{"senders", "Concurrent senders.", "N", "8"},
                       {"messages", "Messages per sender.", "M", "250"},
                       {"lines", "History length for the append timing.", "L", "10000"}});
    parser.process(app);
    const int senders = parser.value("senders").toInt();
    const int messages = parser.value("messages").toInt();
    const int lines = parser.value("lines").toInt();
    const int total = senders * messages;

    // The bare server, with parlo-listen's own work per message.
    TNMMSGServ bare(nullptr);
    bare.SetPort(16713);
    int bareHandled = 0;
    FILE* sink = std::fopen("/dev/null", "w");
    bare.OnMSG = [&](QObject*, const QByteArray& from, const QByteArray& text) {
        const QByteArray line = (parlo::fromCp1251(from) + "::" + parlo::fromCp1251(text)).toUtf8();
        std::fwrite(line.constData(), 1, line.size(), sink);
        std::fputc('\n', sink);
        std::fflush(sink);
        ++bareHandled;
    };
    bare.AfterLoad();

    TForm1 form;
    form.show();
    const auto historyLines = [&] { return form.RichEdit1->document()->blockCount() - 1; };
    if (!bare.Listening() || !form.NMMSGServ1->Listening()) {
        std::fprintf(stderr, "parlo-bench-app: cannot listen (run it in a network namespace)\n");
        return 1;
    }

    const Flood reference = flood(16713, senders, messages, [&] { return bareHandled; });
    const Flood program = flood(6711, senders, messages, historyLines);
    std::printf("arrivals handled, %d senders x %d messages:\n", senders, messages);
    std::printf("  bare server:  %8.0f msgs/s (%d failed)\n", total / reference.seconds,
                reference.failed);
    std::printf("  main window:  %8.0f msgs/s (%d failed, %d history lines)\n",
                total / program.seconds, program.failed, historyLines());
    std::printf("  ratio main window / bare server: %.2f (goal: at least 0.5)\n",
                reference.seconds / program.seconds);

    // Appending to a long history: the time of single appends around line
    // 100 and line L, each the median of 21.
    form.RichEdit1->clear();
    TFont font;
    std::vector<double> early, late;
    QElapsedTimer clock;
    for (int i = 1; i <= lines; ++i) {
        const QByteArray line = "Sender::line " + QByteArray::number(i) + " of a long conversation";
        clock.start();
        form.AppendHistoryLine(line, font);
        const double us = clock.nsecsElapsed() / 1e3;
        if (i >= 90 && i <= 110)
            early.push_back(us);
        if (i >= lines - 20)
            late.push_back(us);
        if (i % 500 == 0)
            QCoreApplication::processEvents(); // let the view lay out and paint as it would
    }
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    std::printf("history append: line 100 %.1f us, line %d %.1f us, ratio %.2f (goal: at most 2)\n",
                median(early), lines, median(late), median(late) / median(early));
    std::fclose(sink);
    form.HideOnClose = false;
    return 0;
}

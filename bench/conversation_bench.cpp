// SPDX-License-Identifier: GPL-3.0-or-later
// The conversation kept on disk: the program core's arrivals per second with
// its journal and without, in the same run, from 8 and from 64 senders, and
// the time each sender waits for its acknowledgement; then the start of the
// window with a full journal, the lock-free read that `parlo --history` does,
// and the heap a full history takes. Runs in a private network namespace:
// the core listens on port 6711. Prints figures; asserts nothing.
//
//   parlo-bench-conversation [--messages M] [--rounds R] [--lines L]

#include "base/codepage.h"
#include "base/registry.h"
#include "core/journal.h"
#include "core/messenger.h"
#include "inprocess.h"
#include "transport/nmmsgserv.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::frame;
using bench::heapMiB;
using bench::sendOne;

struct Flood {
    double perSecond;
    double p99Ms;
    double p50Ms;
    int failed;
    double guiUs; // CPU time of the GUI thread per message
    double allUs; // of the whole process (senders included) per message
};

double cpuUs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// `senders` senders of `messages` messages each to a listening core; ends
// when the core has shown them all.
Flood flood(TMessenger& core, int senders, int messages) {
    int shown = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&core, &TMessenger::LineAdded, &core, [&] { ++shown; });
    if (!core.Server() || !core.Server()->Listening()) {
        std::fprintf(stderr, "parlo-bench-conversation: cannot listen (run it in a network "
                             "namespace)\n");
        std::exit(1);
    }
    std::atomic<int> failed{0};
    std::vector<std::vector<double>> waits(senders);
    QElapsedTimer clock;
    clock.start();
    const double guiBefore = cpuUs(CLOCK_THREAD_CPUTIME_ID);
    const double allBefore = cpuUs(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s)
        threads.emplace_back([&, s] {
            const QByteArray from = "[10.0.0." + QByteArray::number(s % 250 + 1) + "{PC" +
                                    QByteArray::number(s) + "}] Sender";
            for (int m = 0; m < messages; ++m) {
                const QByteArray text = parlo::toCp1251(
                    QString::fromUtf8("Сообщение номер %1 от отправителя %2").arg(m).arg(s));
                QElapsedTimer wait;
                wait.start();
                if (!sendOne(6711, frame(from) + frame(text), 0x7f000002 + quint32(s)))
                    ++failed;
                waits[s].push_back(wait.nsecsElapsed() / 1e6);
            }
        });
    const int total = senders * messages;
    bench::runEventsUntil([&] { return shown + failed >= total; }, 300000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    const double guiUs = (cpuUs(CLOCK_THREAD_CPUTIME_ID) - guiBefore) / total;
    const double allUs = (cpuUs(CLOCK_PROCESS_CPUTIME_ID) - allBefore) / total;
    QObject::disconnect(counting);
    for (auto& t : threads)
        t.join();
    std::vector<double> all;
    for (const auto& w : waits)
        all.insert(all.end(), w.begin(), w.end());
    std::sort(all.begin(), all.end());
    return {total / seconds, all[all.size() * 99 / 100], all[all.size() / 2], failed, guiUs, allUs};
}

// The core alone, keeping its conversation in `journalFolder` or (empty) not.
Flood floodCore(const QString& journalFolder, int senders, int messages) {
    TMessenger core(nullptr, journalFolder);
    core.Server()->SetBindAddress("127.0.0.1");
    core.Listen();
    const Flood result = flood(core, senders, messages);
    core.Exit();
    return result;
}

// The whole program's window, with its journal under `dataHome`; one that
// is not a folder keeps none.
Flood floodWindow(const QString& dataHome, int senders, int messages) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    TRegistry::ResetStore();
    TForm1 form;
    const Flood result = flood(*form.Core, senders, messages);
    form.HideOnClose = false;
    return result;
}

void report(const char* what, int senders, int messages, const std::vector<Flood>& with,
            const std::vector<Flood>& without) {
    if (with.empty() && without.empty())
        return;
    const auto median = [](const std::vector<Flood>& floods) {
        if (floods.empty())
            return 0.0; // not measured
        std::vector<double> rates;
        for (const Flood& f : floods)
            rates.push_back(f.perSecond);
        std::sort(rates.begin(), rates.end());
        return rates[rates.size() / 2];
    };
    const auto worst = [](const std::vector<Flood>& floods) {
        double p99 = 0;
        int failed = 0;
        for (const Flood& f : floods) {
            p99 = std::max(p99, f.p99Ms);
            failed += f.failed;
        }
        return std::pair(p99, failed);
    };
    const double w = median(with), wo = median(without);
    std::printf("%s, %2d senders, %d messages, median of %zu: with the journal %6.0f msgs/s, "
                "without %6.0f msgs/s, ratio %.2f (goal: at least 0.8); p99 wait %.2f ms with, "
                "%.2f ms without (worst round); failed: %d with, %d without\n",
                what, senders, messages, with.size(), w, wo, w / wo, worst(with).first,
                worst(without).first, worst(with).second, worst(without).second);
    // The machine's speed drifts within seconds (other guests of its host):
    // each round's two floods run back to back, so their own ratio is the
    // steadier figure.
    if (with.size() == without.size()) {
        std::vector<double> ratios;
        for (size_t i = 0; i < with.size(); ++i)
            ratios.push_back(with[i].perSecond / without[i].perSecond);
        std::sort(ratios.begin(), ratios.end());
        std::printf("    ratio of each round's two floods: median %.2f, from %.2f to %.2f\n",
                    ratios[ratios.size() / 2], ratios.front(), ratios.back());
    }
    const auto rounds = [](const std::vector<Flood>& floods) {
        QByteArray text;
        for (const Flood& f : floods)
            text += QByteArray::number(f.perSecond, 'f', 0) + " (" +
                    QByteArray::number(f.p50Ms, 'f', 2) + " / " +
                    QByteArray::number(f.p99Ms, 'f', 1) + " ms, " +
                    QByteArray::number(f.guiUs, 'f', 0) + " / " +
                    QByteArray::number(f.allUs, 'f', 0) + " us) ";
        return text;
    };
    std::printf("    each round, msgs/s (median / p99 wait, CPU per message of the GUI thread / of "
                "all): "
                "with %s; without %s\n",
                rounds(with).constData(), rounds(without).constData());
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QCommandLineParser parser;
    parser.addOptions(
        {{"messages", "Messages in each flood.", "M", "8000"},
         {"rounds", "Floods with and without the journal, alternating.", "R", "3"},
         {"lines", "Lines of the full journal; 0: none of that part.", "L", "100000"},
         {"senders", "Senders of each flood, a comma-separated list.", "LIST", "8,64"},
         {"floods",
          "Which floods: a comma-separated list of core-with, core-without, "
          "window-with and window-without (to profile one alone).",
          "LIST", "core-with,core-without,window-with,window-without"}});
    parser.process(app);
    const int messages = parser.value("messages").toInt();
    const int rounds = parser.value("rounds").toInt();
    const int lines = parser.value("lines").toInt();
    const QStringList kinds = parser.value("floods").split(',');
    std::vector<int> senderCounts;
    for (const QString& n : parser.value("senders").split(','))
        senderCounts.push_back(std::max(1, n.toInt()));
    // Thousands of short connections from one address: closed ones must not
    // use up its ports (this namespace's own setting).
    if (QFile reuse("/proc/sys/net/ipv4/tcp_tw_reuse"); reuse.open(QIODevice::WriteOnly))
        reuse.write("1");
    // On the disk the home is on, as the program's own journal.
    QTemporaryDir temp(QDir::homePath() + "/.conversation-bench-XXXXXX");
    const QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());

    const QString notAFolder = config.path() + "/not-a-folder";
    QFile(notAFolder).open(QIODevice::WriteOnly);
    for (const int senders : senderCounts) {
        std::vector<Flood> coreWith, coreWithout, windowWith, windowWithout;
        for (int r = 0; r < rounds; ++r) {
            const QString round = QString::number(senders) + '-' + QString::number(r);
            // Every other round the flood without the journal goes first, so
            // that a drift of the machine's speed favours neither.
            const bool withFirst = r % 2 == 0;
            for (const bool with : {withFirst, !withFirst}) {
                if (with && kinds.contains("core-with"))
                    coreWith.push_back(
                        floodCore(temp.path() + "/core" + round, senders, messages / senders));
                if (!with && kinds.contains("core-without"))
                    coreWithout.push_back(floodCore(QString(), senders, messages / senders));
            }
            for (const bool with : {withFirst, !withFirst}) {
                if (with && kinds.contains("window-with"))
                    windowWith.push_back(
                        floodWindow(temp.path() + "/window" + round, senders, messages / senders));
                if (!with && kinds.contains("window-without"))
                    windowWithout.push_back(floodWindow(notAFolder, senders, messages / senders));
            }
        }
        report("program core", senders, messages, coreWith, coreWithout);
        report("main window ", senders, messages, windowWith, windowWithout);
    }
    if (lines <= 0)
        return 0;

    // A full journal, made by many writers at once (group commit).
    const QString data = temp.path() + "/data";
    const QString folder = data + "/parlo";
    {
        TConversationJournal journal(folder);
        journal.Open();
        std::vector<std::thread> writers;
        for (int t = 0; t < 64; ++t)
            writers.emplace_back([&, t] {
                for (int i = t; i < lines; i += 64)
                    journal.Append({TConversationLine::Kind::Received, "[10.0.0.1{PC1}] Sender",
                                    "message " + QByteArray::number(i) + " of a long day's talk"},
                                   "10.0.0.1");
            });
        for (auto& w : writers)
            w.join();
        journal.Close();
    }
    QElapsedTimer clock;
    clock.start();
    QByteArray problem;
    const QByteArray text =
        parlo::fromCp1251(TConversationJournal::Read(folder, &problem).Text()).toUtf8();
    std::printf("read as parlo --history does, %lld lines: %.3f s\n",
                static_cast<long long>(text.count('\n')), clock.nsecsElapsed() / 1e9);

    qputenv("XDG_DATA_HOME", QFile::encodeName(data));
    TRegistry::ResetStore();
    const double heapBefore = heapMiB();
    clock.start();
    auto form = std::make_unique<TForm1>();
    const double started = clock.nsecsElapsed() / 1e9;
    std::printf("window start with a full journal: %.3f s to listening with %d history lines "
                "shown (goal: under 1.5); heap %.1f MiB more than before\n",
                started, form->RichEdit1->document()->blockCount() - 1, heapMiB() - heapBefore);
    form->HideOnClose = false;
    clock.start();
    form.reset();
    std::printf("exit with its compaction: %.3f s\n", clock.nsecsElapsed() / 1e9);

    // The same history without a journal, as before it was kept.
    const QTemporaryDir none;
    qputenv("XDG_DATA_HOME", QFile::encodeName(none.path() + "/not-a-folder"));
    QFile(none.path() + "/not-a-folder").open(QIODevice::WriteOnly);
    TRegistry::ResetStore();
    const double heapBare = heapMiB();
    auto bare = std::make_unique<TForm1>();
    for (int i = 0; i < lines; ++i)
        bare->NMMSGServ1MSG(nullptr, "[10.0.0.1{PC1}] Sender",
                            "message " + QByteArray::number(i) + " of a long day's talk");
    std::printf("the same history without a journal: heap %.1f MiB more than before\n",
                heapMiB() - heapBare);
    bare->HideOnClose = false;
    return 0;
}

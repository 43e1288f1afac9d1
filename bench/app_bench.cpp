// SPDX-License-Identifier: GPL-3.0-or-later
// Floods the program's main window with arrivals and measures how many it
// handles per second, next to a bare message server that only prints what
// arrives (as parlo-listen does), in the same run. Then times appending to a
// long history, and the history at its bound. First it times a start and an
// exit with a large address book and learning at that size. Runs in a
// private network namespace: the window listens on port 6711.
//
//   parlo-bench-app [--senders N] [--messages M] [--lines L] [--rows R]

#include "base/codepage.h"
#include "base/registry.h"
#include "core/settingsstore.h"
#include "inprocess.h"
#include "transport/nmmsgserv.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QComboBox>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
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

using bench::frame;
using bench::heapMiB;
using bench::sendOne;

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
    bench::runEventsUntil([&] { return handled() + failed >= total; }, 120000);
    const double seconds = clock.nsecsElapsed() / 1e9;
    for (auto& t : threads)
        t.join();
    return {seconds, failed};
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

double millisecondsOf(const std::function<void()>& work) {
    QElapsedTimer clock;
    clock.start();
    work();
    return clock.nsecsElapsed() / 1e6;
}

// A start and an orderly exit of the window with `rows` address book rows
// in its settings file, and learning new computers at that size.
void addressBook(int rows) {
    const QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    TRegistry::ResetStore();
    TSettings stored;
    stored.AddressBook.clear();
    for (int i = 0; i < rows; ++i)
        stored.AddressBook.push_back(
            {"PC-" + QByteArray::number(i), "10." + QByteArray::number(i >> 16) + '.' +
                                                QByteArray::number((i >> 8) & 255) + '.' +
                                                QByteArray::number(i & 255)});
    SaveSettings(stored);
    const qint64 fileSize = QFile(TRegistry::FileName()).size();

    TRegistry::ResetStore();
    TSettingsLoad loaded;
    const double storeLoad = millisecondsOf([&] { loaded = LoadSettings({}); });
    const double storeSave = millisecondsOf([&] { SaveSettings(loaded.settings); });

    // The whole start as the program does it: the file read afresh.
    TRegistry::ResetStore();
    std::unique_ptr<TForm1> form;
    const double start = millisecondsOf([&] { form = std::make_unique<TForm1>(); });
    const int loadedRows = form->AddressBook->RowCount();
    const int toItems = form->ComboBox2->count();

    // Learning: an arrival from a computer not seen before, at this size.
    std::vector<double> learn;
    for (int i = 0; i < 101; ++i) {
        const QByteArray from =
            "[10.200.0." + QByteArray::number(i) + "{NEW-" + QByteArray::number(i) + "}] Someone";
        learn.push_back(millisecondsOf([&] { form->NMMSGServ1MSG(nullptr, from, "hello"); }));
    }
    form->HideOnClose = false;
    const double exit = millisecondsOf([&] { form.reset(); });
    std::printf("address book of %d rows (%lld KiB file), %d rows and %d To items loaded:\n", rows,
                static_cast<long long>(fileSize / 1024), loadedRows, toItems);
    std::printf("  store load %.0f ms, store save %.0f ms\n", storeLoad, storeSave);
    std::printf("  window start with it %.0f ms, exit with its save %.0f ms (goal: well under "
                "1000 each)\n",
                start, exit);
    std::printf("  learning a new computer: %.2f ms (median of 101 arrivals)\n", median(learn));
    TRegistry::ResetStore();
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
                       {"lines", "History length for the append timing.", "L", "10000"},
                       {"rows", "Address book rows for the start and exit timing.", "R",
                        QString::number(TAddressBook::kMaxRows)},
                       {"bound", "History bound for the flood of one peer.", "B",
                        QString::number(TForm1::kHistoryLines)},
                       {"long", "Lines of the longest kind to append.", "N", "2000"}});
    parser.process(app);
    const int senders = parser.value("senders").toInt();
    const int messages = parser.value("messages").toInt();
    const int lines = parser.value("lines").toInt();
    const int total = senders * messages;

    addressBook(parser.value("rows").toInt());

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
    std::printf("history append: line 100 %.1f us, line %d %.1f us, ratio %.2f (goal: at most 2)\n",
                median(early), lines, median(late), median(late) / median(early));

    // At the bound: the history keeps its newest lines; appends past it cost
    // what they cost at it, and the memory stays where it was.
    form.RichEdit1->clear();
    const int bound = parser.value("bound").toInt();
    form.SetHistoryLimit(bound);
    const int past = bound + bound / 2;
    std::vector<double> atStart, atBound, pastBound;
    double memoryAtBound = 0;
    const double memoryBefore = heapMiB();
    for (int i = 1; i <= past; ++i) {
        const QByteArray line = "[10.0.0.1{PC1}] Sender::message " + QByteArray::number(i) +
                                " of a flood from one peer";
        clock.start();
        form.AppendHistoryLine(line, font);
        const double us = clock.nsecsElapsed() / 1e3;
        const int sample = std::min(1000, bound / 10);
        if (i > 100 && i <= 100 + sample)
            atStart.push_back(us);
        if (i > bound - sample && i <= bound)
            atBound.push_back(us);
        if (i > past - sample)
            pastBound.push_back(us);
        if (i == bound)
            memoryAtBound = heapMiB();
        if (i % 500 == 0)
            QCoreApplication::processEvents();
    }
    const double memoryPast = heapMiB();
    std::printf("history bound %d lines: append after line 100 %.1f us, at %d %.1f us, at %d "
                "%.1f us (medians)\n",
                bound, median(atStart), bound, median(atBound), past, median(pastBound));
    std::printf("  heap in use: %.1f MiB before, %.1f MiB at %d lines, %.1f MiB at %d lines; "
                "%d lines kept\n",
                memoryBefore, memoryAtBound, bound, memoryPast, past,
                form.RichEdit1->document()->blockCount() - 1);

    // The longest lines a peer can send (a 9,999-byte sender and a 9,999-byte
    // text): the history keeps to its character and height bounds, appends
    // stay as fast at the bound as before it, and the memory stays flat.
    form.RichEdit1->clear();
    form.N2Click(nullptr);
    form.SetHistoryLimits(THistoryBound::kDefaultLimits);
    const QByteArray longFrom = "[10.0.0.9{" + QByteArray(9986, 'c') + "}] ";
    const QByteArray longText(9999, 't');
    const int longLines = parser.value("long").toInt();
    std::vector<double> longEarly, longLate;
    double longMemoryMid = 0;
    QElapsedTimer longClock;
    longClock.start();
    for (int i = 1; i <= longLines; ++i) {
        clock.start();
        form.AppendHistoryLine(longFrom + longText, font);
        const double us = clock.nsecsElapsed() / 1e3;
        if (i > 10 && i <= 60)
            longEarly.push_back(us);
        if (i > longLines - 50)
            longLate.push_back(us);
        if (i == longLines / 2)
            longMemoryMid = heapMiB();
        if (i % 20 == 0)
            QCoreApplication::processEvents();
    }
    const THistoryBound& kept = form.HistoryBound();
    std::printf("history of the longest lines (%lld characters each), %d appended in %.1f s:\n",
                static_cast<long long>(longFrom.size() + longText.size() + 2), longLines,
                longClock.nsecsElapsed() / 1e9);
    std::printf("  append after line 10 %.0f us, at line %d %.0f us (medians of 50)\n",
                median(longEarly), longLines, median(longLate));
    std::printf("  %d lines kept, %lld characters, estimated height %lld px, laid out %.0f px\n",
                kept.Lines(), static_cast<long long>(kept.Characters()),
                static_cast<long long>(kept.Height()), form.RichEdit1->document()->size().height());
    std::printf("  heap in use: %.1f MiB at line %d, %.1f MiB at line %d\n", longMemoryMid,
                longLines / 2, heapMiB(), longLines);

    std::fclose(sink);
    form.HideOnClose = false;
    return 0;
}

// SPDX-License-Identifier: GPL-3.0-or-later
// The conversation journal alone: appends per second with group commit from
// 1, 8 and 64 threads, and the time to open a full journal. Prints figures;
// asserts nothing. usage: parlo-bench-journal [FOLDER]  (a temporary folder
// on the same disk as the home by default)
#include "core/journal.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time (user and system) and context switches of the whole process.
struct Usage {
    double cpu = 0;
    long switches = 0;
    // The counters run from process start, so one reading means nothing alone; callers subtract
    // two.
    static Usage Now() {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        // Folds microseconds into seconds: 2 s and 500000 us give 2.5.
        const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
        return {s(u.ru_utime) + s(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw};
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Qt replaces XXXXXX with a unique suffix and deletes the folder with its contents when temp
    // is destroyed, so each run starts empty. An argument names the parent folder, which must
    // already exist.
    QTemporaryDir temp(argc > 1 ? QString::fromLocal8Bit(argv[1]) + "/journal-bench-XXXXXX"
                                : QDir::homePath() + "/.journal-bench-XXXXXX");
    if (!temp.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const QByteArray text(60, 'x');
    for (const int threads : {1, 8, 64}) {
        // A folder per thread count, so no round opens the records of the one before.
        const QString folder = temp.path() + "/t" + QString::number(threads);
        TConversationJournal journal(folder);
        journal.Open();
        // Both threaded rounds total 16000 appends: 8 x 2000 and 64 x 250. A count that does not
        // divide 16000 would lose the remainder.
        const int each = threads == 1 ? 2000 : 16000 / threads;
        // Each thread appends only to its own inner vector, and the outer one keeps its size while
        // they run, so no lock is needed to distort the timings.
        std::vector<std::vector<double>> latencies(threads);
        const Usage before = Usage::Now();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) {
                    const auto before = std::chrono::steady_clock::now();
                    journal.Append({TConversationLine::Kind::Received, "sender", text},
                                   "127.0.0.1");
                    // The elapsed time is computed before push_back runs, so growth of the vector
                    // is left out of this latency, though it still counts in the total time.
                    latencies[t].push_back(seconds(std::chrono::steady_clock::now() - before));
                }
            });
        for (std::thread& w : workers)
            w.join();
        // Taken after the joins, so it spans thread creation through the last append.
        const double took = seconds(std::chrono::steady_clock::now() - start);
        const Usage after = Usage::Now();
        const double appends = threads * each;
        std::vector<double> all;
        for (const auto& l : latencies)
            all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        // Nearest-rank index into the sorted waits: 2000 samples give index 1980, 16000 give
        // 15840. The factor 1000 turns seconds into milliseconds.
        const double p99 = all[all.size() * 99 / 100] * 1000;
        std::printf("%2d threads: %6d appends in %.2f s = %7.0f appends/s, %lld flushes "
                    "(%.1f records each), p99 %.2f ms, CPU %.0f us and %.1f context switches "
                    "per append\n",
                    threads, threads * each, took, appends / took,
                    static_cast<long long>(journal.Flushes()), appends / double(journal.Flushes()),
                    p99, (after.cpu - before.cpu) / appends * 1e6,
                    double(after.switches - before.switches) / appends);
    }
    // A full journal: 100,000 lines of 60 characters, then compaction.
    {
        const QString folder = temp.path() + "/full";
        {
            TConversationJournal journal(folder);
            journal.Open();
            std::vector<std::thread> workers;
            for (int t = 0; t < 64; ++t)
                workers.emplace_back([&] {
                    // Integer division gives 1562, and the extra one makes 1563 x 64 = 100032
                    // lines; without it the total would stop at 99968.
                    for (int i = 0; i < 100000 / 64 + 1; ++i)
                        journal.Append({TConversationLine::Kind::Received, "sender", text},
                                       "127.0.0.1");
                });
            for (std::thread& w : workers)
                w.join();
            // Started once all writers have joined, so only Close is timed.
            const auto start = std::chrono::steady_clock::now();
            journal.Close();
            std::printf("compaction at close: %.3f s\n",
                        seconds(std::chrono::steady_clock::now() - start));
        }
        // Started before the constructor, so building the object counts as part of opening. The
        // writing journal has already gone out of scope.
        auto start = std::chrono::steady_clock::now();
        TConversationJournal journal(folder);
        const size_t lines = journal.Open().Lines().size();
        std::printf("open with %zu lines: %.3f s\n", lines,
                    seconds(std::chrono::steady_clock::now() - start));
        // Closed before the clock restarts, so its cost falls in neither the open nor the read
        // figure.
        journal.Close();
        start = std::chrono::steady_clock::now();
        QByteArray problem;
        const size_t read = TConversationJournal::Read(folder, &problem).Lines().size();
        std::printf("read only, %zu lines: %.3f s\n", read,
                    seconds(std::chrono::steady_clock::now() - start));
    }
    return 0;
}

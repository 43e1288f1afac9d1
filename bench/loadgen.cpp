// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-bench-load: the load generator of the benchmark.
//
// Load mode: N concurrent senders, each sending M messages one after the other
// with a new TCP connection per message, as real peers do: connect, write the
// sender frame, write the text frame, read the 16-byte acknowledgement, close.
// Latency runs from the start of the connect to the last acknowledgement byte.
//
// Idle mode (--idle K): opens K connections that send nothing or half a
// frame, keeps them open for --hold-s seconds and reports the CPU time the
// server process (--server-pid) spent meanwhile, from /proc/PID/stat.
//
// Prints one line of key=value pairs for bench/run.sh to read.

#include "wire.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <latch>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using bench::Clock;
using bench::Io;

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    int senders = 8;
    int messages = 100;
    int warmup = 100;
    int timeoutMs = 5000;
    int deadlineS = 20;
    int idle = 0;
    int holdS = 10;
    // Idle connections per source address (127.1.x.y), as many peers would
    // hold them; 0: all from the one default address.
    int perAddress = 0;
    pid_t serverPid = 0;
    std::string label;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "parlo-bench-load: %s\n"
                 "usage: parlo-bench-load --port N [--address A] [--senders N] [--messages M]\n"
                 "         [--warmup W] [--timeout-ms MS] [--deadline-s S] [--server-pid PID]\n"
                 "         [--label TEXT]\n"
                 "       parlo-bench-load --port N --idle K [--hold-s S] [--per-address P]\n"
                 "         --server-pid PID\n",
                 why);
    std::exit(2);
}

int intArgument(int argc, char** argv, int& i) {
    if (i + 1 >= argc)
        usage("missing value");
    char* end = nullptr;
    const long value = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || value < 0 || value > 1000000)
        usage("bad number");
    return static_cast<int>(value);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--port")
            o.port = intArgument(argc, argv, i);
        else if (a == "--address" && i + 1 < argc)
            o.address = argv[++i];
        else if (a == "--senders")
            o.senders = intArgument(argc, argv, i);
        else if (a == "--messages")
            o.messages = intArgument(argc, argv, i);
        else if (a == "--warmup")
            o.warmup = intArgument(argc, argv, i);
        else if (a == "--timeout-ms")
            o.timeoutMs = intArgument(argc, argv, i);
        else if (a == "--deadline-s")
            o.deadlineS = intArgument(argc, argv, i);
        else if (a == "--idle")
            o.idle = intArgument(argc, argv, i);
        else if (a == "--hold-s")
            o.holdS = intArgument(argc, argv, i);
        else if (a == "--per-address")
            o.perAddress = intArgument(argc, argv, i);
        else if (a == "--server-pid")
            o.serverPid = intArgument(argc, argv, i);
        else if (a == "--label" && i + 1 < argc)
            o.label = argv[++i];
        else
            usage("unknown argument");
    }
    if (o.port <= 0 || o.port > 65535)
        usage("--port is required");
    if (o.senders < 1 || o.timeoutMs < 1 || o.deadlineS < 1)
        usage("senders, timeout and deadline must be positive");
    if (o.idle > 0 && o.serverPid <= 0)
        usage("--idle needs --server-pid");
    return o;
}

// Realistic payloads: decorated senders as the program builds them, and
// texts of 40 to 100 bytes, Latin and Windows-1251 Cyrillic.
const char* const kNames[] = {"Bob", "Alice", "\xc8\xe2\xe0\xed", "Maria K.", "admin"};
const char* const kTexts[] = {
    "Are you coming to the meeting at three? Room 4, second floor.",
    "The build is green again, you can pull main now.",
    "\xcf\xf0\xe8\xe2\xe5\xf2\x21\x20\xce\xe1\xe5\xe4\x20\xf1\xe5\xe3\xee\xe4\xed\xff\x20\xe2\x20"
    "\x31\x33\x3a\x30\x30\x20\xe2\x20\xef\xe5\xf0\xe5\xe3\xee\xe2\xee\xf0\xed\xee\xe9\x2c\x20\xed"
    "\xe5\x20\xe7\xe0\xe1\xf3\xe4\xfc\x20\xed\xee\xf3\xf2\xe1\xf3\xea\x2e",
    "Printer on the third floor is out of paper again, who has the key to the store room?",
    "\xce\xf2\xf7\xb8\xf2\x20\xe7\xe0\x20\xea\xe2\xe0\xf0\xf2\xe0\xeb\x20\xeb\xe5\xe6\xe8\xf2\x20"
    "\xe2\x20\xee\xe1\xf9\xe5\xe9\x20\xef\xe0\xef\xea\xe5\x2c\x20\xef\xee\xf1\xec\xee\xf2\xf0\xe8"
    "\x20\xe4\xee\x20\xef\xff\xf2\xed\xe8\xf6\xfb\x2c\x20\xef\xee\xe6\xe0\xeb\xf3\xe9\xf1\xf2\xe0"
    "\x2e",
};

std::string senderFrame(int sender) {
    const int host = 2 + sender % 250;
    const std::string decorated = "[10.0.0." + std::to_string(host) + "{PC" + std::to_string(host) +
                                  "}] " + kNames[sender % std::size(kNames)];
    return bench::frame(decorated);
}

std::string textFrame(int sender, int message) {
    return bench::frame(kTexts[(sender + message) % std::size(kTexts)]);
}

sockaddr_in target(const Options& o) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(o.port));
    if (::inet_pton(AF_INET, o.address.c_str(), &to.sin_addr) != 1)
        usage("bad --address");
    return to;
}

// A non-blocking socket connected to `to` within the deadline, or -1 with
// `outcome` saying why.
// `from`, when not 0, is the local address (network order) to connect from.
int connectTo(const sockaddr_in& to, Clock::time_point deadline, Io& outcome, in_addr_t from = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        outcome = Io::Failed;
        return -1;
    }
    if (from != 0) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = from;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            outcome = Io::Failed;
            ::close(fd);
            return -1;
        }
    }
    // As the program's client: two frames, then the reply, without Nagle delays.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) {
            outcome = Io::Failed;
            ::close(fd);
            return -1;
        }
        outcome = bench::waitFor(fd, POLLOUT, deadline);
        int error = 0;
        socklen_t length = sizeof error;
        if (outcome == Io::Ok &&
            (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))
            outcome = Io::Failed;
        if (outcome != Io::Ok) {
            ::close(fd);
            return -1;
        }
    }
    outcome = Io::Ok;
    return fd;
}

// SocketError: connect (refused...) or another call failed; Reset: the
// connection was reset before the acknowledgement was read;
// Closed: the server closed it before the 16 bytes came.
enum class Outcome { Ok, SocketError, TimedOut, Reset, Closed, BadReply };

struct Result {
    Outcome outcome;
    double ms;
};

Result sendOne(const sockaddr_in& to, const std::string& sender, const std::string& text,
               int timeoutMs) {
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(timeoutMs);
    const auto finish = [&](Outcome outcome) {
        return Result{outcome,
                      std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    };
    Io io;
    const int fd = connectTo(to, deadline, io);
    if (fd < 0)
        return finish(io == Io::TimedOut ? Outcome::TimedOut : Outcome::SocketError);
    // Each frame in one write, as the program's client writes them.
    io = bench::sendAll(fd, sender, deadline);
    if (io == Io::Ok)
        io = bench::sendAll(fd, text, deadline);
    char reply[bench::kAcknowledgementSize];
    if (io == Io::Ok)
        io = bench::receiveExactly(fd, reply, sizeof reply, deadline);
    const Result result =
        finish(io == Io::TimedOut ? Outcome::TimedOut
               : io == Io::Reset  ? Outcome::Reset
               : io == Io::Closed ? Outcome::Closed
               : io != Io::Ok     ? Outcome::SocketError
               : std::memcmp(reply, bench::kAcknowledgement, sizeof reply) != 0 ? Outcome::BadReply
                                                                                : Outcome::Ok);
    ::close(fd); // the client is the side that closes
    return result;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
}

long long counterDelta(const std::map<std::string, long long>& before,
                       const std::map<std::string, long long>& after, const std::string& name) {
    const auto a = after.find(name);
    const auto b = before.find(name);
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

int runLoad(const Options& o) {
    const sockaddr_in to = target(o);

    // Warm-up: one sender, not counted; brings the server's paths and thread
    // stacks into use without bursting its listen queue.
    for (int i = 0; i < o.warmup; ++i)
        sendOne(to, senderFrame(i), textFrame(i, i), o.timeoutMs);

    struct PerSender {
        std::vector<Result> results;
    };
    std::vector<PerSender> per(static_cast<std::size_t>(o.senders));
    std::latch ready(o.senders + 1);
    std::atomic<bool> pastDeadline{false};
    Clock::time_point start;
    const double cpuBefore = o.serverPid > 0 ? bench::processCpuMs(o.serverPid) : -1;
    const auto netBefore = bench::tcpCounters();

    std::vector<std::thread> threads;
    for (int s = 0; s < o.senders; ++s) {
        threads.emplace_back([&, s] {
            auto& mine = per[static_cast<std::size_t>(s)].results;
            mine.reserve(static_cast<std::size_t>(o.messages));
            const std::string sender = senderFrame(s);
            ready.arrive_and_wait();
            for (int m = 0; m < o.messages && !pastDeadline.load(std::memory_order_relaxed); ++m)
                mine.push_back(sendOne(to, sender, textFrame(s, m), o.timeoutMs));
        });
    }
    start = Clock::now();
    const auto deadline = start + std::chrono::seconds(o.deadlineS);
    ready.arrive_and_wait();
    // The run stops by itself: no sender starts a message after the deadline.
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool allJoined = false;
    std::thread watchdog([&] {
        std::unique_lock lock(doneMutex);
        if (!doneChanged.wait_until(lock, deadline, [&] { return allJoined; }))
            pastDeadline.store(true);
    });
    for (auto& t : threads)
        t.join();
    const double elapsedS = std::chrono::duration<double>(Clock::now() - start).count();
    {
        std::lock_guard lock(doneMutex);
        allJoined = true;
    }
    doneChanged.notify_all();
    watchdog.join();
    const bool hitDeadline = pastDeadline.load();
    const auto netAfter = bench::tcpCounters();
    const double cpuAfter = o.serverPid > 0 ? bench::processCpuMs(o.serverPid) : -1;

    std::vector<double> latencies;
    long long ok = 0, socketError = 0, timedOut = 0, reset = 0, closed = 0, badReply = 0;
    long long over100ms = 0, over1s = 0;
    for (const auto& p : per)
        for (const Result& r : p.results) {
            switch (r.outcome) {
            case Outcome::Ok:
                ++ok;
                latencies.push_back(r.ms);
                if (r.ms >= 100)
                    ++over100ms;
                if (r.ms >= 1000)
                    ++over1s;
                break;
            case Outcome::SocketError:
                ++socketError;
                break;
            case Outcome::TimedOut:
                ++timedOut;
                break;
            case Outcome::Reset:
                ++reset;
                break;
            case Outcome::Closed:
                ++closed;
                break;
            case Outcome::BadReply:
                ++badReply;
                break;
            }
        }
    std::sort(latencies.begin(), latencies.end());
    const long long attempted = ok + socketError + timedOut + reset + closed + badReply;
    const long long planned = static_cast<long long>(o.senders) * o.messages;

    std::printf(
        "label=%s senders=%d planned=%lld attempted=%lld ok=%lld socket_error=%lld "
        "timed_out=%lld reset=%lld closed=%lld bad_reply=%lld elapsed_s=%.3f hit_deadline=%d "
        "msgs_per_s=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f over_100ms=%lld "
        "over_1s=%lld listen_overflows=%lld listen_drops=%lld syn_retrans=%lld "
        "syncookies_sent=%lld syncookies_failed=%lld rsts_sent=%lld",
        o.label.empty() ? "-" : o.label.c_str(), o.senders, planned, attempted, ok, socketError,
        timedOut, reset, closed, badReply, elapsedS, hitDeadline ? 1 : 0,
        elapsedS > 0 ? static_cast<double>(ok) / elapsedS : 0.0, percentile(latencies, 50),
        percentile(latencies, 99), latencies.empty() ? 0.0 : latencies.back(), over100ms, over1s,
        counterDelta(netBefore, netAfter, "ListenOverflows"),
        counterDelta(netBefore, netAfter, "ListenDrops"),
        counterDelta(netBefore, netAfter, "TCPSynRetrans"),
        counterDelta(netBefore, netAfter, "SyncookiesSent"),
        counterDelta(netBefore, netAfter, "SyncookiesFailed"),
        counterDelta(netBefore, netAfter, "OutRsts"));
    if (cpuBefore >= 0 && cpuAfter >= 0)
        std::printf(" server_cpu_ms=%.0f server_cpu_us_per_msg=%.1f", cpuAfter - cpuBefore,
                    ok > 0 ? (cpuAfter - cpuBefore) * 1000.0 / static_cast<double>(ok) : 0.0);
    std::printf("\n");
    return 0;
}

// Waits until the server holds at least `expected` more descriptors than at
// the start (baseFds), one per accepted connection at least, and then until
// their number has stayed the same for steadyMs (a server may take more than
// one per connection), or limitMs passes; returns how many more it holds.
int waitForAccepts(pid_t pid, int baseFds, int expected, int limitMs, int steadyMs = 0) {
    const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
    int have = bench::processFds(pid) - baseFds;
    auto steadySince = Clock::now();
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = bench::processFds(pid) - baseFds;
        if (now != have)
            steadySince = Clock::now();
        have = now;
        if (have >= expected && Clock::now() - steadySince >= std::chrono::milliseconds(steadyMs))
            break;
    }
    return have;
}

int runIdle(const Options& o) {
    const sockaddr_in to = target(o);
    const int baseFds = bench::processFds(o.serverPid);
    if (baseFds < 0) {
        std::fprintf(stderr, "parlo-bench-load: no process %d\n", static_cast<int>(o.serverPid));
        return 1;
    }
    // Half of them send nothing, half stop in the middle of the sender frame.
    const std::string partial = senderFrame(7).substr(0, 9);
    std::vector<int> fds;
    int failed = 0;
    const auto setupStart = Clock::now();
    for (int i = 0; i < o.idle; ++i) {
        Io io;
        const int peer = o.perAddress > 0 ? i / o.perAddress : -1;
        const in_addr_t from = peer < 0 ? 0 : htonl((127u << 24) | (1u << 16) | (1u + peer));
        const int fd =
            connectTo(to, Clock::now() + std::chrono::milliseconds(o.timeoutMs), io, from);
        if (fd < 0) {
            ++failed;
            continue;
        }
        if (i % 2 == 1)
            bench::sendAll(fd, partial, Clock::now() + std::chrono::milliseconds(o.timeoutMs));
        fds.push_back(fd);
        // In steps that the listen queue holds, each accepted before the next.
        if (fds.size() % 128 == 0)
            waitForAccepts(o.serverPid, baseFds, static_cast<int>(fds.size()), 5000);
    }
    const int fdDelta =
        waitForAccepts(o.serverPid, baseFds, static_cast<int>(fds.size()), 10000, 300);
    const double setupS = std::chrono::duration<double>(Clock::now() - setupStart).count();

    // Let the last accepts settle before the window opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpuBefore = bench::processCpuMs(o.serverPid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.holdS));
    const double cpuAfter = bench::processCpuMs(o.serverPid);
    const double heldS = std::chrono::duration<double>(Clock::now() - t0).count();
    const int threadsDuring = bench::processThreads(o.serverPid);
    const long rssDuring = bench::processStatus(o.serverPid, "VmRSS:");
    for (const int fd : fds)
        ::close(fd);
    // What stays once every connection has ended (pooled workers idle).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int threadsAfter = bench::processThreads(o.serverPid);
    const long rssAfter = bench::processStatus(o.serverPid, "VmRSS:");
    if (cpuBefore < 0 || cpuAfter < 0) {
        std::fprintf(stderr, "parlo-bench-load: cannot read /proc/%d/stat\n",
                     static_cast<int>(o.serverPid));
        return 1;
    }
    const double cpuMs = cpuAfter - cpuBefore;
    std::printf("label=%s idle_connections=%d connect_failed=%d server_fds=%d threads=%d "
                "rss_kib=%ld threads_after=%d rss_after_kib=%ld "
                "setup_s=%.2f held_s=%.2f server_cpu_ms=%.0f server_cpu_percent=%.2f\n",
                o.label.empty() ? "-" : o.label.c_str(), static_cast<int>(fds.size()), failed,
                fdDelta, threadsDuring, rssDuring, threadsAfter, rssAfter, setupS, heldS, cpuMs,
                cpuMs / (heldS * 1000.0) * 100.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Thousands of idle connections need as many descriptors.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const Options o = parse(argc, argv);
    return o.idle > 0 ? runIdle(o) : runLoad(o);
}

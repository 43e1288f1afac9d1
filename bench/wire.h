// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the benchmark programs share: the message wire protocol in
// plain POSIX terms, waits with deadlines, and a few readings from /proc.
// No Qt and nothing of transport/: the benchmark measures that code from the
// outside, the way a peer on the network sees it.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr char kAcknowledgement[] = "OK              ";
inline constexpr std::size_t kAcknowledgementSize = 16;
inline constexpr std::size_t kMaxPayload = 9999;

// "%.4d" and the payload, as the sending side writes a frame.
inline std::string frame(std::string_view payload) {
    char field[8];
    std::snprintf(field, sizeof field, "%.4d", static_cast<int>(payload.size()));
    std::string out(field, 4);
    out.append(payload);
    return out;
}

// The reader's conversion of a four-byte length field: leading blanks, then a
// signed decimal number (never octal) or a hexadecimal one introduced by $, x,
// X, 0x or 0X without a sign; anything else is invalid.
inline std::optional<int32_t> parseLengthField(std::string_view field) {
    std::size_t i = 0;
    while (i < field.size() && field[i] == ' ')
        ++i;
    std::string_view rest = field.substr(i);
    int base = 10;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X')) {
        base = 16;
        rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        base = 16;
        rest.remove_prefix(2);
    } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty())
        return std::nullopt;
    int64_t value = 0;
    for (const char c : rest) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

inline int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// Closed: the peer closed in order; Reset: the connection was reset (ECONNRESET, EPIPE).
enum class Io { Ok, Closed, Reset, Failed, TimedOut };

inline Io errnoOutcome(int error) {
    return error == ECONNRESET || error == EPIPE ? Io::Reset : Io::Failed;
}

// Waits until fd is readable (or writable) or the deadline passes.
inline Io waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, remainingMs(deadline));
        if (n > 0)
            return Io::Ok;
        if (n == 0)
            return Io::TimedOut;
        if (errno != EINTR)
            return Io::Failed;
    }
}

// Writes all of bytes on a non-blocking socket.
inline Io sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errnoOutcome(errno);
        if (const Io w = waitFor(fd, POLLOUT, deadline); w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

// Reads exactly size bytes on a non-blocking socket.
inline Io receiveExactly(int fd, char* out, std::size_t size, Clock::time_point deadline) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return Io::Closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return errnoOutcome(errno);
        if (const Io w = waitFor(fd, POLLIN, deadline); w != Io::Ok)
            return w;
    }
    return Io::Ok;
}

// /proc/PID/stat: utime + stime of the whole process, in milliseconds; -1
// when it cannot be read.
inline double processCpuMs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After ')': state is field 3 of the man page; utime is 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(ticks);
}

// A number field of /proc/PID/status ("Threads:", "VmRSS:" in KiB), or -1.
inline long processStatus(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + key.size());
    return -1;
}

// The number of threads of the process.
inline int processThreads(pid_t pid) {
    return static_cast<int>(processStatus(pid, "Threads:"));
}

// The number of open descriptors of the process, or -1.
inline int processFds(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error);
    if (error)
        return -1;
    return static_cast<int>(std::distance(it, std::filesystem::directory_iterator()));
}

// The TCP counters of this network namespace: TcpExt of /proc/net/netstat
// (ListenOverflows, ListenDrops, TCPSynRetrans, SyncookiesSent, ...) and Tcp
// of /proc/net/snmp (OutRsts, ...), by name.
inline std::map<std::string, long long> tcpCounters() {
    std::map<std::string, long long> counters;
    for (const char* file : {"/proc/net/netstat", "/proc/net/snmp"}) {
        std::ifstream in(file);
        std::string names, values;
        while (std::getline(in, names) && std::getline(in, values)) {
            const std::size_t colon = names.find(':');
            if (colon == std::string::npos)
                continue;
            const std::string group = names.substr(0, colon);
            if (group != "TcpExt" && group != "Tcp")
                continue;
            std::istringstream n(names.substr(colon + 1)), v(values.substr(colon + 1));
            std::string name;
            long long value;
            while (n >> name && v >> value)
                counters[name] = value;
        }
    }
    return counters;
}

} // namespace bench

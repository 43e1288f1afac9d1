// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// For the benchmarks that run the program in their own process: one message
// as a peer sends it, and the heap in use.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <arpa/inet.h>
#include <functional>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {

inline QByteArray frame(const QByteArray& payload) {
    return QByteArray::number(payload.size()).rightJustified(4, '0') + payload;
}

// One message on a connection of its own to the loopback's `port`, from
// `source` (a loopback address: one per sender, as on a network); true once
// it is acknowledged.
inline bool sendOne(quint16 port, const QByteArray& bytes, quint32 source = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is picked at connect, for the pair of addresses: a bind alone
    // must find one free of every TIME_WAIT of this address, and after some
    // ten thousand messages from it each search takes long.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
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

// Runs the calling thread's events, sleeping while there are none, until
// `done` holds or `limitMs` have passed. (processEvents with a time limit
// never sleeps: it would spin a core away from the threads measured.)
inline void runEventsUntil(const std::function<bool()>& done, int limitMs) {
    QTimer tick; // what senders count without an event is seen too
    tick.start(10);
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < limitMs)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Heap memory in use in MiB: what the process holds, unlike its resident
// size, which keeps the high-water mark of earlier phases.
inline double heapMiB() {
    return static_cast<double>(mallinfo2().uordblks) / (1024 * 1024);
}

} // namespace bench

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Scripted network peers for the transport tests: plain blocking POSIX
// sockets, used from threads of their own so the component under test keeps
// the GUI thread.

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testnet {

// Runs the event loop until pred holds or timeoutMs passes; returns pred().
inline bool processUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::usleep(500);
    }
    return pred();
}

// Runs the event loop for ms milliseconds.
inline void processFor(int ms) {
    processUntil([] { return false; }, ms);
}

// The descriptors this process has open.
inline int openDescriptors() {
    int count = 0;
    if (DIR* folder = opendir("/proc/self/fd")) {
        while (const dirent* entry = readdir(folder))
            count += entry->d_name[0] != '.';
        closedir(folder);
    }
    return count - 1; // the folder's own
}

// One end of a TCP connection, blocking, with a time limit on every wait.
class Peer {
public:
    Peer() = default;
    explicit Peer(int fd) : fd_(fd) {}
    Peer(Peer&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Peer& operator=(Peer&& other) noexcept {
        close();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    ~Peer() { close(); }

    // `from`, when given, is the local address to connect from (any of 127/8).
    static Peer connectTo(int port, const char* address = "127.0.0.1", const char* from = nullptr) {
        Peer peer = unconnected(from);
        if (!peer.connect(port, address))
            peer.close();
        return peer;
    }

    // A socket not yet connected, bound to `from` when given; invalid when
    // that fails.
    static Peer unconnected(const char* from = nullptr) {
        Peer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        setsockopt(peer.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(from);
            if (::bind(peer.fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
                peer.close();
        }
        return peer;
    }

    bool connect(int port, const char* address = "127.0.0.1") {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = inet_addr(address);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    }

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const QByteArray& bytes) {
        qsizetype sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n =
                ::send(fd_, bytes.constData() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }

    // Sends one byte per segment, with a pause so each travels alone.
    bool sendBytewise(const QByteArray& bytes, int pauseUs = 300) {
        for (const char byte : bytes) {
            if (!send(QByteArray(1, byte)))
                return false;
            ::usleep(pauseUs);
        }
        return true;
    }

    // Up to n bytes: fewer when the peer closes or timeoutMs passes in silence.
    QByteArray receive(qsizetype n, int timeoutMs = 5000) {
        QByteArray bytes;
        while (bytes.size() < n) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                break;
            char chunk[4096];
            const ssize_t got =
                ::recv(fd_, chunk, std::min<qsizetype>(sizeof chunk, n - bytes.size()), 0);
            if (got <= 0)
                break;
            bytes.append(chunk, got);
        }
        return bytes;
    }

    // True when the peer closed (EOF or reset) within timeoutMs.
    bool closedByPeer(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

    // Closes with a reset instead of an orderly shutdown.
    void abort() {
        const linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }

    void close() {
        if (fd_ >= 0)
            ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// A listening socket on 127.0.0.1, on an ephemeral port unless one is given.
class Listener {
public:
    explicit Listener(int backlog = 16, int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at);
        ::listen(fd_, backlog);
        socklen_t length = sizeof at;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
        port_ = ntohs(at.sin_port);
    }
    ~Listener() { ::close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }

    Peer accept(int timeoutMs = 5000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return Peer();
        return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A listener that never accepts, its queue full: a further connection
// attempt to it gets no answer at all and waits.
class Unanswering {
public:
    Unanswering() : listener_(0) {
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(listener_.port()));
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            queued_.emplace_back(fd);
        }
        processFor(100);
    }
    int port() const { return listener_.port(); }

private:
    Listener listener_;
    std::vector<Peer> queued_;
};

// A port on 127.0.0.1 where nobody listens.
inline int closedPort() {
    Listener listener;
    return listener.port();
}

// The complete frames of one message.
inline QByteArray messageBytes(const QByteArray& sender, const QByteArray& text) {
    auto frame = [](const QByteArray& payload) {
        return QByteArray::number(payload.size()).rightJustified(4, '0') + payload;
    };
    return frame(sender) + frame(text);
}

} // namespace testnet

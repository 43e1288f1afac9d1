// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-bench-ref: the raw reference servers of the benchmark.
//
// The least a server of the message wire protocol can do: read the two
// frames, write the 16-byte acknowledgement, wait for the peer's close. No
// Qt, no delivery to a GUI thread, nothing printed per message. Two designs:
//
// --mode threads (default): as TNMMSGServ, a blocking accept loop and one
//   detached thread per accepted connection, with the same small stack as
//   parlo-listen's workers (--stack-kib, 256), so that the comparison is fair.
// --mode epoll: one thread, non-blocking sockets and level-triggered epoll,
//   each connection a small state machine; what a server need not exceed.
//
// usage: parlo-bench-ref --port N [--bind ADDR] [--backlog N|SOMAXCONN]
//          [--mode threads|epoll] [--stack-kib K]
// Ends with status 0 on SIGINT or SIGTERM.

#include "wire.h"

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <thread>
#include <unordered_map>

namespace {

// As the program's server: a frame that stalls, or a peer that does not
// close after the acknowledgement, ends the connection after 60 s.
constexpr auto kIdleLimit = std::chrono::seconds(60);

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) {
    stopping = 1;
}

// One frame: the four-byte length field, then the payload. False when the
// connection ended or the field is invalid.
bool readFrame(int fd, std::string& payload) {
    char field[4];
    if (bench::receiveExactly(fd, field, sizeof field, bench::Clock::now() + kIdleLimit) !=
        bench::Io::Ok)
        return false;
    const auto length = bench::parseLengthField(std::string_view(field, sizeof field));
    if (!length)
        return false;
    payload.clear();
    if (*length <= 0)
        return true;
    payload.resize(static_cast<std::size_t>(*length));
    return bench::receiveExactly(fd, payload.data(), payload.size(),
                                 bench::Clock::now() + kIdleLimit) == bench::Io::Ok;
}

void serve(int fd) {
    std::string sender, text;
    if (readFrame(fd, sender) && readFrame(fd, text) &&
        bench::sendAll(fd, std::string_view(bench::kAcknowledgement, bench::kAcknowledgementSize),
                       bench::Clock::now() + kIdleLimit) == bench::Io::Ok) {
        // Wait for the peer's close; bytes after the text frame have no effect.
        char sink[256];
        const auto until = bench::Clock::now() + kIdleLimit;
        for (;;) {
            const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
            if (n > 0)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            if (bench::waitFor(fd, POLLIN, until) != bench::Io::Ok)
                break;
        }
    }
    ::close(fd);
}

void* serveThread(void* fd) {
    serve(static_cast<int>(reinterpret_cast<intptr_t>(fd)));
    return nullptr;
}

int runThreads(int listener, std::size_t stackBytes) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stackBytes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR on a signal; anything else (EMFILE...): the next attempt as usual.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        pthread_t thread;
        if (pthread_create(&thread, &attributes, serveThread,
                           reinterpret_cast<void*>(static_cast<intptr_t>(fd))) != 0)
            ::close(fd);
    }
    pthread_attr_destroy(&attributes);
    return 0; // workers still serving end with the process
}

// One connection of the epoll server: the bytes so far until both frames are
// complete, then nothing but the wait for the close. (No 60 s limits here:
// they cost nothing while the peers behave, as they do in the benchmark.)
struct Connection {
    std::string received;
    bool acknowledged = false;
};

enum class Frames { Incomplete, Complete, Invalid };

// Whether `bytes` hold the two frames of a message.
Frames framesIn(std::string_view bytes) {
    std::size_t at = 0;
    for (int frame = 0; frame < 2; ++frame) {
        if (bytes.size() < at + 4)
            return Frames::Incomplete;
        const auto length = bench::parseLengthField(bytes.substr(at, 4));
        if (!length)
            return Frames::Invalid;
        at += 4 + static_cast<std::size_t>(std::max(*length, 0));
    }
    return bytes.size() >= at ? Frames::Complete : Frames::Incomplete;
}

int runEpoll(int listener) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event watch{};
    watch.events = EPOLLIN;
    watch.data.fd = listener;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &watch);
    std::unordered_map<int, Connection> connections;
    const auto end = [&](int fd) {
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections.erase(fd);
    };
    epoll_event events[256];
    while (!stopping) {
        const int count = ::epoll_wait(poller, events, std::size(events), 1000);
        for (int i = 0; i < count; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                for (int fresh; (fresh = ::accept4(listener, nullptr, nullptr,
                                                   SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    watch.data.fd = fresh;
                    ::epoll_ctl(poller, EPOLL_CTL_ADD, fresh, &watch);
                    connections[fresh];
                }
                continue;
            }
            Connection& connection = connections[fd];
            char chunk[4096];
            ssize_t n;
            while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
                if (!connection.acknowledged)
                    connection.received.append(chunk, static_cast<std::size_t>(n));
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                end(fd);
                continue;
            }
            if (connection.acknowledged)
                continue;
            const Frames frames = framesIn(connection.received);
            if (frames == Frames::Invalid) {
                end(fd);
            } else if (frames == Frames::Complete) {
                // 16 bytes always fit a fresh connection's send buffer.
                if (::send(fd, bench::kAcknowledgement, bench::kAcknowledgementSize,
                           MSG_NOSIGNAL) != static_cast<ssize_t>(bench::kAcknowledgementSize)) {
                    end(fd);
                    continue;
                }
                connection.acknowledged = true;
                connection.received.clear();
            }
        }
    }
    ::close(poller);
    return 0;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "parlo-bench-ref: %s\n"
                 "usage: parlo-bench-ref --port N [--bind ADDR] [--backlog N|SOMAXCONN]\n"
                 "         [--mode threads|epoll] [--stack-kib K]\n",
                 why);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    int backlog = 1;
    const char* bind = "127.0.0.1";
    std::string_view mode = "threads";
    int stackKib = 256;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc)
            usage("missing value");
        if (a == "--port")
            port = std::atoi(argv[++i]);
        else if (a == "--bind")
            bind = argv[++i];
        else if (a == "--mode")
            mode = argv[++i];
        else if (a == "--stack-kib")
            stackKib = std::atoi(argv[++i]);
        else if (a == "--backlog")
            backlog = std::string_view(argv[i + 1]) == "SOMAXCONN" ? (++i, SOMAXCONN)
                                                                   : std::atoi(argv[++i]);
        else
            usage("unknown argument");
    }
    if (port <= 0 || port > 65535 || backlog < 0)
        usage("--port is required");
    if ((mode != "threads" && mode != "epoll") || stackKib < 64)
        usage("bad --mode or --stack-kib");

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal interrupts accept().
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int listener =
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (mode == "epoll" ? SOCK_NONBLOCK : 0), 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, bind, &address.sin_addr) != 1)
        usage("bad --bind");
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, backlog) != 0) {
        std::fprintf(stderr, "parlo-bench-ref: cannot listen on %s:%d: %s\n", bind, port,
                     std::strerror(errno));
        return 1;
    }
    const int result = mode == "epoll"
                           ? runEpoll(listener)
                           : runThreads(listener, static_cast<std::size_t>(stackKib) * 1024);
    ::close(listener);
    return result;
}

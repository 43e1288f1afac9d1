// parlo-bench-ref: the raw reference server of the benchmark.
//
// The least a server of the message wire protocol can do, with the
// same design as TNMMSGServ but nothing else: a blocking accept loop and one
// detached thread per accepted connection that reads the two frames, writes
// the 16-byte acknowledgement and waits for the peer's close. No Qt, no event
// loop, no delivery to a GUI thread, nothing printed per message.
//
// usage: parlo-bench-ref --port N [--bind ADDR] [--backlog N|SOMAXCONN]
// Ends with status 0 on SIGINT or SIGTERM.

#include "wire.h"

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <thread>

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

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "parlo-bench-ref: %s\n"
                 "usage: parlo-bench-ref --port N [--bind ADDR] [--backlog N|SOMAXCONN]\n",
                 why);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    int backlog = 1;
    const char* bind = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (i + 1 >= argc)
            usage("missing value");
        if (a == "--port")
            port = std::atoi(argv[++i]);
        else if (a == "--bind")
            bind = argv[++i];
        else if (a == "--backlog")
            backlog = std::string_view(argv[i + 1]) == "SOMAXCONN" ? (++i, SOMAXCONN)
                                                                   : std::atoi(argv[++i]);
        else
            usage("unknown argument");
    }
    if (port <= 0 || port > 65535 || backlog < 0)
        usage("--port is required");

    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a signal interrupts accept().
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // EINTR on a signal; anything else (EMFILE...): the next attempt as usual.
            if (errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        try {
            std::thread(serve, fd).detach();
        } catch (...) {
            ::close(fd);
        }
    }
    ::close(listener);
    return 0; // workers still serving end with the process
}

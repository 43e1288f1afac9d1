// SPDX-License-Identifier: GPL-3.0-or-later
#include "netpeer.h"
#include "transport/nmmsg.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <thread>

using namespace testnet;

namespace {

// The limit of the waits that Cancel should end. A wait whose Cancel was
// not seen still ends there as cancelled (the flag is checked first), so
// the tests tell the two apart by the time taken.
constexpr int kLongMs = 10000;

using Clock = std::chrono::steady_clock;

bool beforeLimit(Clock::time_point start, int limitMs) {
    return Clock::now() - start < std::chrono::milliseconds(limitMs);
}

// The protected waits, opened for the tests.
class Probe : public TPowersock {
public:
    Probe() : TPowersock(nullptr) {}
    using TPowersock::WaitForWake;
    using TPowersock::WaitResult;
    using TPowersock::Wake;
};

enum class Wait { Connect, Write, Read };

struct WaitCase {
    const char* name;
    Wait wait;
};

const WaitCase kWaits[] = {
    {"connecting", Wait::Connect},
    {"sending", Wait::Write},
    {"reading", Wait::Read},
};

struct Ending {
    SockFailure kind = SockFailure::Other;
    bool beforeLimit = false;
};

// Runs one wait of `probe` on the calling thread until it fails.
// `started` is set once the step that waits has begun.
Ending runWait(Probe& probe, Wait wait, int port, std::atomic<bool>& started,
               std::atomic<Clock::rep>& lastStatus) {
    probe.SetHost("127.0.0.1");
    probe.SetPort(port);
    probe.SetTimeOut(kLongMs);
    probe.SetReadLimit(kLongMs);
    probe.SetReportLevel(8);
    const QByteArray trigger = wait == Wait::Connect ? "Connecting"
                               : wait == Wait::Write ? "Write"
                                                     : "Read( 1 )";
    probe.OnStatus = [&](QObject*, const QByteArray& status) {
        lastStatus = Clock::now().time_since_epoch().count();
        if (status == trigger)
            started = true;
    };
    const Clock::time_point start = Clock::now();
    try {
        probe.Connect();
        if (wait == Wait::Write)
            probe.Write(QByteArray(64 << 20, 'x')); // far beyond both buffers
        else
            probe.Read(1);
    } catch (const ETransportError& e) {
        return {e.Kind(), beforeLimit(start, kLongMs)};
    }
    return {};
}

// The peer each wait needs: none answering, or one that accepts and then
// neither reads nor writes.
struct Scene {
    explicit Scene(Wait wait) {
        if (wait == Wait::Connect) {
            unanswering.emplace();
            port = unanswering->port();
        } else {
            listener.emplace();
            port = listener->port();
            acceptor = std::thread([this] { peer = listener->accept(kLongMs); });
        }
    }
    ~Scene() {
        if (acceptor.joinable())
            acceptor.join();
    }
    std::optional<Unanswering> unanswering;
    std::optional<Listener> listener;
    std::thread acceptor;
    Peer peer;
    int port = 0;
};

// `probe` may be made by the waiting thread, before it starts. A send
// reports each piece it hands over, so quiet means waiting. A wait that
// Cancel did not end within kLongMs is ended by resetting the connection.
void cancelOnceStarted(std::optional<Probe>& probe, const std::atomic<bool>& started,
                       const std::atomic<Clock::rep>& lastStatus, const std::atomic<bool>& ended,
                       Scene& scene) {
    const auto quietFor = [&] {
        return Clock::now() - Clock::time_point(Clock::duration(lastStatus.load()));
    };
    while (!started || quietFor() < std::chrono::milliseconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe->Cancel();
    const Clock::time_point cancelled = Clock::now();
    while (!ended && beforeLimit(cancelled, kLongMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!ended && scene.acceptor.joinable()) {
        scene.acceptor.join();
        scene.peer.abort();
    }
}

} // namespace

// A worker's wait blocks in ppoll() on the socket alone; Cancel from another
// thread still ends it at once.
TEST(Powersock, CancelFromAnotherThreadEndsEveryWaitOfAWorker) {
    for (const WaitCase& c : kWaits) {
        SCOPED_TRACE(c.name);
        Scene scene(c.wait);
        std::atomic<bool> started{false};
        std::atomic<Clock::rep> lastStatus{0};
        std::optional<Probe> probe;
        std::atomic<bool> ended{false};
        Ending ending;
        std::thread worker([&] {
            probe.emplace();
            ending = runWait(*probe, c.wait, scene.port, started, lastStatus);
            ended = true;
        });
        cancelOnceStarted(probe, started, lastStatus, ended, scene);
        worker.join();
        EXPECT_EQ(ending.kind, SockFailure::Cancelled);
        EXPECT_TRUE(ending.beforeLimit) << "ended by its limit, not by Cancel";
    }
}

// A wait on the component's own thread runs a nested event loop; Cancel from
// another thread reaches it through the thread's wake-up descriptor.
TEST(Powersock, CancelFromAnotherThreadEndsEveryNestedLoopWait) {
    for (const WaitCase& c : kWaits) {
        SCOPED_TRACE(c.name);
        Scene scene(c.wait);
        std::atomic<bool> started{false};
        std::atomic<Clock::rep> lastStatus{0};
        std::optional<Probe> probe(std::in_place);
        std::atomic<bool> ended{false};
        std::thread canceller([&] { cancelOnceStarted(probe, started, lastStatus, ended, scene); });
        const Ending ending = runWait(*probe, c.wait, scene.port, started, lastStatus);
        ended = true;
        EXPECT_EQ(ending.kind, SockFailure::Cancelled);
        EXPECT_TRUE(ending.beforeLimit) << "ended by its limit, not by Cancel";
        canceller.join();
    }
}

// Sends waiting at once on workers, as parlo-send's runs and a server's
// connections do, hold one descriptor each: the socket.
TEST(Powersock, ConcurrentSendsHoldOnlyTheirSockets) {
    constexpr int kSends = 24;
    const Unanswering unanswering;
    const int before = openDescriptors();
    std::vector<std::unique_ptr<TNMMsg>> clients(kSends);
    std::vector<std::thread> workers;
    std::atomic<int> connecting{0};
    std::atomic<int> cancelled{0};
    for (int i = 0; i < kSends; ++i)
        workers.emplace_back([&, i] {
            clients[i] = std::make_unique<TNMMsg>(nullptr);
            clients[i]->SetHost("127.0.0.1");
            clients[i]->SetPort(unanswering.port());
            clients[i]->SetTimeOut(kLongMs);
            clients[i]->SetReportLevel(8);
            clients[i]->OnStatus = [&](QObject*, const QByteArray& status) {
                connecting += status == "Connecting";
            };
            const Clock::time_point start = Clock::now();
            try {
                clients[i]->PostMsg("x");
            } catch (const ETransportError& e) {
                if (e.Kind() == SockFailure::Cancelled && beforeLimit(start, kLongMs))
                    ++cancelled;
            }
        });
    while (connecting < kSends)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every one is in its connection wait, or about to be.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int during = openDescriptors();
    for (auto& client : clients)
        client->Cancel();
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(during - before, kSends) << "descriptors beyond one socket per send";
    EXPECT_EQ(cancelled, kSends);
    clients.clear();
    EXPECT_EQ(openDescriptors(), before);
}

// A component that is not waiting holds its socket and nothing else.
TEST(Powersock, AComponentHoldsOneDescriptor) {
    const int before = openDescriptors();
    std::vector<std::unique_ptr<TNMMsg>> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(std::make_unique<TNMMsg>(nullptr));
    EXPECT_EQ(openDescriptors() - before, 16);
}

// Cancel racing with the start of a wait, at every moment, never leaves the
// wait asleep, in ppoll() on a worker and in a nested loop alike. A lost
// wake-up shows as a read ending at its limit instead.
TEST(Powersock, CancelAtAnyMomentIsNeverLost) {
    for (const bool onWorker : {true, false}) {
        SCOPED_TRACE(onWorker ? "worker" : "nested loop");
        Listener listener;
        std::optional<Probe> probe;
        Peer peer;
        std::thread acceptor([&] { peer = listener.accept(kLongMs); });
        std::mt19937 random(7);
        constexpr int kRounds = 300;
        constexpr int kRoundLimitMs = 2000;
        int aborted = 0;
        const auto readOnce = [&] {
            const Clock::time_point start = Clock::now();
            try {
                probe->Read(1);
            } catch (const EAbortError&) {
                return beforeLimit(start, kRoundLimitMs);
            } catch (const ETransportError&) {
            }
            return false;
        };
        const auto cancelSoon = [&](int delayUs) {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            probe->Cancel();
        };
        const auto rounds = [&] {
            probe->SetHost("127.0.0.1");
            probe->SetPort(listener.port());
            probe->SetReadLimit(kRoundLimitMs);
            probe->Connect();
            for (int round = 0; round < kRounds && aborted == round; ++round) {
                std::thread canceller(cancelSoon, static_cast<int>(random() % 300));
                aborted += readOnce();
                canceller.join();
            }
        };
        if (onWorker) {
            std::thread worker([&] {
                probe.emplace();
                rounds();
            });
            worker.join();
        } else {
            probe.emplace();
            rounds();
        }
        acceptor.join();
        EXPECT_EQ(aborted, kRounds);
    }
}

// WaitForWake sleeps on no descriptor: a Wake after `done` changed is never
// lost, whenever it comes, and Cancel ends the wait too.
TEST(Powersock, WakeAfterTheConditionIsNeverLostAndCancelEndsTheWait) {
    Probe probe;
    std::atomic<int> round{0};
    std::atomic<int> seen{0};
    constexpr int kRounds = 2000;
    // A lost Wake shows as a round that lasts its whole limit.
    constexpr int kRoundLimitMs = 2000;
    std::atomic<bool> failed{false};
    std::thread worker([&] {
        for (int i = 1; i <= kRounds; ++i) {
            const Clock::time_point start = Clock::now();
            if (probe.WaitForWake([&] { return round >= i; }, kRoundLimitMs) !=
                    Probe::WaitResult::Ready ||
                !beforeLimit(start, kRoundLimitMs)) {
                failed = true;
                return;
            }
            seen = i;
        }
    });
    std::mt19937 random(11);
    for (int i = 1; i <= kRounds && !failed; ++i) {
        if (random() % 2)
            std::this_thread::yield();
        round = i;
        probe.Wake();
        while (seen < i && !failed)
            std::this_thread::yield();
    }
    worker.join();
    EXPECT_EQ(seen, kRounds);

    std::promise<Probe::WaitResult> result;
    const Clock::time_point start = Clock::now();
    std::thread waiting(
        [&] { result.set_value(probe.WaitForWake([] { return false; }, kLongMs)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    probe.Wake(); // wakes without ending it: `done` still fails
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    probe.Cancel();
    EXPECT_EQ(result.get_future().get(), Probe::WaitResult::Cancelled);
    EXPECT_TRUE(beforeLimit(start, kLongMs));
    waiting.join();
}

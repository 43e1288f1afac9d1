// SPDX-License-Identifier: GPL-3.0-or-later
// The sound player on a real sound card: a private PulseAudio server with a
// null sink, whose monitor parec records. A sound counts as played only when
// it is heard there, not when the player says it plays.
#include "base/codepage.h"
#include "desktop/mediaplayer.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A square-wave beep of 400 Hz, 8 kHz 8-bit mono, 0.3 s unless asked.
void writeBeep(const QString& path, const quint32 samples = 2400) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << quint32(8000) << quint32(8000) << quint16(1)
        << quint16(8);
    out.writeRawData("data", 4);
    out << samples;
    for (quint32 i = 0; i < samples; ++i)
        out << quint8(i % 20 < 10 ? 0xd0 : 0x30);
}

QByteArray randomBytes(const int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// The player's lines on standard error while this lives; they still show.
class SoundWarnings {
public:
    SoundWarnings() {
        active_ = this;
        previous_ = qInstallMessageHandler(&SoundWarnings::handle);
    }
    ~SoundWarnings() {
        qInstallMessageHandler(previous_);
        active_ = nullptr;
    }
    SoundWarnings(const SoundWarnings&) = delete;
    SoundWarnings& operator=(const SoundWarnings&) = delete;

    int count(const QString& text) const {
        const std::lock_guard lock(mutex_);
        return int(lines_.filter(text).size());
    }

private:
    static void handle(const QtMsgType type, const QMessageLogContext& context,
                       const QString& message) {
        SoundWarnings* const self = active_;
        if (!self)
            return;
        if (message.startsWith("sound: ")) {
            const std::lock_guard lock(self->mutex_);
            self->lines_.append(message);
        }
        self->previous_(type, context, message);
    }

    static inline std::atomic<SoundWarnings*> active_ = nullptr;
    QtMessageHandler previous_ = nullptr;
    mutable std::mutex mutex_;
    QStringList lines_;
};

// The time the caller spends inside the player's calls.
class CallerCost {
public:
    template <typename Calls> void time(Calls calls) {
        QElapsedTimer timer;
        timer.start();
        calls();
        const std::chrono::nanoseconds spent(timer.nsecsElapsed());
        total_ += spent;
        longest_ = std::max(longest_, spent);
        ++count_;
    }
    std::chrono::nanoseconds total() const { return total_; }
    void print(const char* what) const {
        const double seconds = std::chrono::duration<double>(total_).count();
        std::printf("[ measure  ] %s: %d calls of Open+Play, %.0f per second, longest %.3f ms\n",
                    what, count_, count_ / seconds,
                    std::chrono::duration<double, std::milli>(longest_).count());
    }

private:
    std::chrono::nanoseconds total_{0};
    std::chrono::nanoseconds longest_{0};
    int count_ = 0;
};

// A job for the player thread that holds it until released (or a minute has
// passed, so that a failed test still ends) and tells which thread it ran on.
struct StuckJob {
    std::shared_ptr<QSemaphore> release = std::make_shared<QSemaphore>();
    std::shared_ptr<std::promise<QThread*>> ranOn = std::make_shared<std::promise<QThread*>>();
    std::shared_future<QThread*> thread = ranOn->get_future().share();

    std::function<void()> job() const {
        return [release = release, ranOn = ranOn] {
            ranOn->set_value(QThread::currentThread());
            release->tryAcquire(1, 60000);
        };
    }
};

// One sound server for the whole process: Qt connects to it once.
class SoundCard {
public:
    SoundCard() {
        const QString pulseaudio = QStandardPaths::findExecutable("pulseaudio");
        const QString parec = QStandardPaths::findExecutable("parec");
        if (pulseaudio.isEmpty() || parec.isEmpty() || !dir_.isValid()) {
            missing_ = "needs pulseaudio and parec";
            return;
        }
        const QString socket = dir_.filePath("native");
        server_ = "unix:" + socket;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", dir_.path());
        environment.insert("XDG_RUNTIME_DIR", dir_.path());
        environment.remove("PULSE_SERVER");
        pulse_.setProcessEnvironment(environment);
        pulse_.setStandardErrorFile(dir_.filePath("pulseaudio.log"));
        pulse_.start(pulseaudio,
                     {"-n", "--daemonize=no", "--exit-idle-time=-1",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                      "--load=module-null-sink sink_name=nullsink"});
        if (!QTest::qWaitFor([&] { return answers(); }, 10000)) {
            missing_ = "the sound server did not start";
            return;
        }
        // Qt's sound backends read it when they first connect.
        qputenv("PULSE_SERVER", server_.toUtf8());
        recorder_.setStandardOutputFile(dir_.filePath("sound.raw"));
        recorder_.start(parec, {"-s", server_, "-d", "nullsink.monitor", "--format=s16le",
                                "--rate=8000", "--channels=1", "--latency-msec=50"});
        if (!QTest::qWaitFor(
                [&] {
                    return pactl({"list", "short", "source-outputs"}) != "";
                },
                10000))
            missing_ = "the recorder did not start";
    }
    ~SoundCard() {
        recorder_.kill();
        recorder_.waitForFinished();
        pulse_.kill();
        pulse_.waitForFinished();
    }

    const QString& missing() const { return missing_; }
    QString folder() const { return dir_.path(); }

    // Bytes recorded so far.
    qint64 recorded() const { return QFileInfo(dir_.filePath("sound.raw")).size(); }
    // Whether anything loud was recorded after the first `from` bytes.
    bool heardSince(qint64 from) const {
        QFile file(dir_.filePath("sound.raw"));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from & ~qint64(1)))
            return false;
        const QByteArray sound = file.readAll();
        for (qsizetype i = 0; i + 1 < sound.size(); i += 2) {
            const int sample = qint16(quint8(sound[i]) | quint8(sound[i + 1]) << 8);
            if (std::abs(sample) > 1000)
                return true;
        }
        return false;
    }
    // What the server has of its clients' streams, for failure messages.
    std::string streams() const { return pactl({"list", "sink-inputs"}).toStdString(); }

private:
    bool answers() const {
        QProcess stat;
        stat.start("pactl", {"-s", server_, "stat"});
        return stat.waitForFinished(5000) && stat.exitStatus() == QProcess::NormalExit &&
               stat.exitCode() == 0;
    }
    QString pactl(const QStringList& arguments) const {
        QProcess pactl;
        pactl.start("pactl", QStringList{"-s", server_} + arguments);
        pactl.waitForFinished(5000);
        return QString::fromUtf8(pactl.readAllStandardOutput()).trimmed();
    }

    QTemporaryDir dir_;
    QString server_;
    QString missing_;
    QProcess pulse_;
    QProcess recorder_;
};

class MediaPlayer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { card = std::make_unique<SoundCard>(); }
    static void TearDownTestSuite() { card.reset(); }

    void SetUp() override {
        if (!card->missing().isEmpty())
            GTEST_SKIP() << card->missing().toStdString();
        for (const char* name : {"one.wav", "two.wav"})
            writeBeep(card->folder() + '/' + name);
    }

    static QString path(const QString& name) { return card->folder() + '/' + name; }
    static QByteArray file(const QString& name) { return parlo::toCp1251(path(name)); }

    // Plays `name` from the card's folder and waits until it is heard.
    ::testing::AssertionResult playHeard(TMediaPlayer& player, const QString& name) {
        const qint64 from = card->recorded();
        player.Open(file(name));
        player.Play();
        if (QTest::qWaitFor([&] { return card->heardSince(from); }, 10000)) {
            // The rest of the beep, before the next one listens: a Play
            // while it lasts would rightly start none. Its end may be
            // reported late on a loaded machine.
            if (!QTest::qWaitFor([&] { return !player.Playing(); }, 10000))
                return ::testing::AssertionFailure()
                       << name.toStdString() << " was heard but its end never reported";
            QTest::qWait(300);
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << name.toStdString() << " was not heard; the server's streams:\n"
               << card->streams();
    }

    static std::unique_ptr<SoundCard> card;
};
std::unique_ptr<SoundCard> MediaPlayer::card;

// The arrival sound plays every time, on the same player and on a new one,
// whether the file is new to the player or the one it played last.
TEST_F(MediaPlayer, EveryPlayIsHeard) {
    TMediaPlayer player(nullptr);
    for (const char* name : {"one.wav", "two.wav", "two.wav", "one.wav", "two.wav", "one.wav"})
        EXPECT_TRUE(playHeard(player, name));
    EXPECT_EQ(player.PlayCount(), 6);
    for (int round = 0; round < 3; ++round) {
        TMediaPlayer fresh(nullptr);
        EXPECT_TRUE(playHeard(fresh, "one.wav")) << "a new player, round " << round;
    }
}

// A file that cannot be played does not stop the next one.
TEST_F(MediaPlayer, AfterAMissingFileTheNextIsHeard) {
    TMediaPlayer player(nullptr);
    player.Open(file("missing.wav"));
    player.Play();
    QTest::qWait(500);
    EXPECT_TRUE(playHeard(player, "one.wav"));
}

// A burst of arrivals, with the window's events handled between them as
// they come, costs the window next to nothing and plays one sound, not one
// per arrival.
TEST_F(MediaPlayer, ABurstPlaysOneSound) {
    writeBeep(path("long.wav"), 16000); // 2 s
    TMediaPlayer player(nullptr);
    const qint64 from = card->recorded();
    CallerCost cost;
    for (int i = 0; i < 1000; ++i) {
        cost.time([&] {
            player.Open(file("long.wav"));
            player.Play();
        });
        QCoreApplication::processEvents();
        QThread::usleep(500);
    }
    cost.print("burst with a .wav");
    EXPECT_LT(cost.total(), 10s); // only against a hang
    EXPECT_TRUE(QTest::qWaitFor([&] { return card->heardSince(from); }, 10000));
    QTest::qWait(2500);
    EXPECT_EQ(player.PlayCalls(), 1000);
    EXPECT_GE(player.PlayCount(), 1);
    EXPECT_LE(player.PlayCount(), 2);
}

// A file that cannot be played is reported once however often it is asked
// for, costs the caller no more than a good one, and plays as soon as a
// playable file takes its place under the same name.
TEST_F(MediaPlayer, AnUnplayableFileIsReportedOnceUntilItChanges) {
    struct Case {
        const char* name;
        bool exists;
        QByteArray contents;
    };
    const Case cases[] = {
        {"noise.wav", true, randomBytes(4000)},
        {"empty.wav", true, {}},
        {"gone.wav", false, {}},
    };
    for (const Case& unplayable : cases) {
        SCOPED_TRACE(unplayable.name);
        if (unplayable.exists) {
            QFile out(path(unplayable.name));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(unplayable.contents);
        }
        SoundWarnings warnings;
        TMediaPlayer player(nullptr);
        CallerCost cost;
        QElapsedTimer asking;
        asking.start();
        // Until well after the failure is known, so that later calls meet it.
        qint64 reportedAt = -1;
        while (asking.elapsed() < 20000 &&
               (reportedAt < 0 || asking.elapsed() < reportedAt + 1000)) {
            cost.time([&] {
                player.Open(file(unplayable.name));
                player.Play();
            });
            QCoreApplication::processEvents();
            QThread::usleep(500);
            if (reportedAt < 0 && warnings.count("sound: cannot play") > 0)
                reportedAt = asking.elapsed();
        }
        cost.print(qPrintable("burst with " + QString(unplayable.name)));
        EXPECT_EQ(warnings.count("sound: cannot play " + path(unplayable.name) + ": "), 1);
        EXPECT_EQ(player.PlayCount(), 0);

        // Later, a playable file in its place: the burst's last request is done.
        QTest::qWait(200);
        writeBeep(path(unplayable.name));
        EXPECT_TRUE(playHeard(player, unplayable.name));
        EXPECT_EQ(player.PlayCount(), 1);
        EXPECT_EQ(warnings.count("sound: "), 1);
    }
}

// A player thread that stops answering is left behind with one warning: the
// caller never waits for it, and the next sound plays on a new thread.
TEST_F(MediaPlayer, AStuckPlayerThreadIsLeftBehind) {
    SoundWarnings warnings;
    TMediaPlayer player(nullptr);
    player.SetAnswerTimeout(500ms);
    ASSERT_TRUE(playHeard(player, "one.wav")); // the media backend has started

    const StuckJob stuck;
    player.RunOnPlayerThread(stuck.job());
    CallerCost cost;
    QElapsedTimer waiting;
    waiting.start();
    for (int i = 0; warnings.count("did not answer") == 0 && waiting.elapsed() < 15000; ++i) {
        cost.time([&] {
            player.Open(file(i % 2 ? "one.wav" : "two.wav"));
            player.Play();
        });
        QTest::qWait(5);
    }
    cost.print("while the player thread is stuck");
    ASSERT_EQ(warnings.count("sound: the player did not answer in time"), 1);
    ASSERT_EQ(stuck.thread.wait_for(0s), std::future_status::ready);

    EXPECT_TRUE(playHeard(player, "two.wav"));
    EXPECT_EQ(player.PlayerThreads(), 2);
    const StuckJob next;
    player.RunOnPlayerThread(next.job());
    ASSERT_EQ(next.thread.wait_for(10s), std::future_status::ready);
    EXPECT_NE(next.thread.get(), stuck.thread.get());
    next.release->release();

    // The thread left behind ends once free, without playing what was queued
    // for it.
    const qint64 from = card->recorded();
    stuck.release->release();
    QTest::qWait(1000);
    EXPECT_FALSE(card->heardSince(from));
    EXPECT_EQ(warnings.count("sound: "), 1);
}

// Each thread left behind keeps its stuck player for good: after three the
// sound stays off rather than leave more.
TEST_F(MediaPlayer, AfterThreeStuckThreadsTheSoundStaysOff) {
    SoundWarnings warnings;
    TMediaPlayer player(nullptr);
    player.SetAnswerTimeout(300ms);
    std::vector<StuckJob> stuck(3);
    for (size_t round = 0; round < stuck.size(); ++round) {
        ASSERT_TRUE(playHeard(player, "one.wav")) << "round " << round;
        player.RunOnPlayerThread(stuck[round].job());
        player.Play(); // a request that waits behind the stuck one
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return warnings.count("did not answer") == int(round) + 1; }, 10000));
    }
    EXPECT_EQ(warnings.count("no more sounds"), 1);
    const qint64 from = card->recorded();
    player.Open(file("two.wav"));
    player.Play();
    QTest::qWait(1500);
    EXPECT_FALSE(card->heardSince(from));
    EXPECT_EQ(player.PlayerThreads(), 3);
    for (const StuckJob& job : stuck)
        job.release->release();
    QTest::qWait(200);
}

// Destroying the player returns promptly and silences it, whether a sound is
// playing or its thread is stuck.
TEST_F(MediaPlayer, DestructionReturnsPromptly) {
    writeBeep(path("long.wav"), 40000); // 5 s
    for (const bool threadStuck : {false, true}) {
        SCOPED_TRACE(threadStuck ? "thread stuck" : "playing");
        auto player = std::make_unique<TMediaPlayer>(nullptr);
        const qint64 from = card->recorded();
        player->Open(file("long.wav"));
        player->Play();
        ASSERT_TRUE(QTest::qWaitFor([&] { return card->heardSince(from); }, 10000));
        const StuckJob stuck;
        if (threadStuck) {
            player->RunOnPlayerThread(stuck.job());
            ASSERT_EQ(stuck.thread.wait_for(10s), std::future_status::ready);
        }
        QElapsedTimer destroying;
        destroying.start();
        player.reset();
        std::printf("[ measure  ] destruction, %s: %.1f ms\n",
                    threadStuck ? "thread stuck" : "playing", destroying.nsecsElapsed() / 1e6);
        EXPECT_LT(destroying.elapsed(), 10000); // only against a hang
        if (!threadStuck) {
            QTest::qWait(300); // what the sound server still had
            const qint64 after = card->recorded();
            QTest::qWait(1000);
            EXPECT_FALSE(card->heardSince(after)) << "the sound plays on";
        }
        stuck.release->release();
        QTest::qWait(threadStuck ? 6000 : 0); // the rest of the sound, before the next case listens
    }
}

} // namespace

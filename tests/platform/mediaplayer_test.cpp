// SPDX-License-Identifier: GPL-3.0-or-later
// The sound player on a real sound card: a private PulseAudio server with a
// null sink, whose monitor parec records. A sound counts as played only when
// it is heard there, not when the player says it plays.
#include "platform/codepage.h"
#include "platform/mediaplayer.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>

namespace {

// A square-wave beep, 0.3 s of 400 Hz, 8 kHz 8-bit mono.
void writeBeep(const QString& path) {
    constexpr quint32 samples = 2400;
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

    // Plays `name` from the card's folder and waits until it is heard.
    ::testing::AssertionResult playHeard(TMediaPlayer& player, const QString& name) {
        const qint64 from = card->recorded();
        player.Open(parlo::toCp1251(card->folder() + '/' + name));
        player.Play();
        if (QTest::qWaitFor([&] { return card->heardSince(from); }, 10000)) {
            QTest::qWait(800); // the rest of the beep, before the next one listens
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
    player.Open(parlo::toCp1251(card->folder() + "/missing.wav"));
    player.Play();
    QTest::qWait(500);
    EXPECT_TRUE(playHeard(player, "one.wav"));
}

} // namespace

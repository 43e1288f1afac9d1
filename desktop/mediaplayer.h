// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

class SoundWorker;

// Plays one sound at a time in the background; opening the next one stops
// the one before.
//
// The caller is the window that shows the messages, once per arriving
// message, so nothing here may cost it time: the media player lives on a
// thread of its own and every call only posts a request there. The media
// backend can take a second to open a file, and now and then hangs for good
// against its own reader thread; a player thread that does not answer a
// request within a few seconds is left behind and the next sound gets a new
// one.
//
// - Open of the file already open does nothing. Each sound loads its file
//   afresh on the player thread, so it plays the file as it is now.
// - Play while a sound is still playing does nothing: a burst of messages
//   gets one sound.
// - A file that cannot be played is reported once on standard error and
//   not tried again until its name, size or modification time changes.
class TMediaPlayer : public QObject {
    Q_OBJECT
public:
    explicit TMediaPlayer(QObject* Owner);
    // Waits a moment for the player thread to stop, never longer.
    ~TMediaPlayer() override;

    // FileName is Windows-1251 text. The player picks the decoder from the file.
    void Open(const QByteArray& FileName);
    void Play();
    void Close();

    // The file currently open, empty when none.
    const QByteArray& FileName() const { return fileName_; }
    // Sounds that began to play since creation, counted when the player
    // reports the sound under way (a moment after Play returns). A Play that
    // found a sound still playing, or a file that already failed, starts
    // none; neither does a file that cannot be decoded.
    int PlayCount() const { return playCount_; }
    // Play calls made with a file open, whether or not they started a sound:
    // what the caller asked for.
    int PlayCalls() const { return playCalls_; }
    // Player threads started since creation: one, unless some stopped answering.
    int PlayerThreads() const { return threadsMade_; }
    // A sound asked for is starting or under way, as far as the player has
    // been told: a Play now would start none.
    bool Playing() const { return playing_ != 0; }

    // How long the player thread may take to answer a request before it is
    // left behind. The first request on a new thread may take longer, since
    // the media backend starts then.
    void SetAnswerTimeout(std::chrono::milliseconds Timeout) { answerTimeout_ = Timeout; }
    // Runs Job on the player thread, as one more request under the same
    // watch; lets tests make the thread hang.
    void RunOnPlayerThread(std::function<void()> Job);

private:
    class PlayerThread;
    using Request = std::function<void(SoundWorker&, quint64 Id)>;

    void startThread();
    quint64 post(Request Job);
    void answered(quint64 Id);
    std::chrono::milliseconds answerTime() const;
    void leaveThread();
    bool givenUp() const;

    std::unique_ptr<PlayerThread> thread_;
    QTimer watchdog_;
    QElapsedTimer lastAnswer_;
    std::chrono::milliseconds answerTimeout_{5000};
    QByteArray fileName_;
    // Requests to the current thread are numbered from 1 and answered in order.
    quint64 posted_ = 0;
    quint64 answeredTo_ = 0;
    quint64 firstPlay_ = 0; // answers are quick once this one is answered
    quint64 playing_ = 0;   // the Play whose sound is under way, 0 when none
    int playCount_ = 0;
    int playCalls_ = 0;
    int threadsMade_ = 0;
    int threadsLeft_ = 0;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "mediaplayer.h"

#include "base/codepage.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QEvent>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <atomic>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace {

using namespace std::chrono_literals;

// The first sound of a player thread starts the media backend: it reads its
// plugin registry and connects to the sound server.
constexpr std::chrono::milliseconds kStartTimeout = 20s;
// How long the owner's destruction waits for the player thread to stop.
constexpr std::chrono::milliseconds kStopWait = 2s;
// While a sound plays, Play asks the thread for an answer at most this often,
// so that a thread which hangs between requests is noticed too.
constexpr std::chrono::milliseconds kPingInterval = 1s;
// Each thread left behind keeps its stuck player for good; after this many
// the sound stays off.
constexpr int kMaxThreadsLeft = 3;

// Requests and their answers cross between the threads as Qt's posted
// events, under Qt's own futex locks, which ThreadSanitizer sees only in a Qt
// built for it: these tell it of each hand-over. One mark for all, since the
// receiver cannot read where a request came from before it has taken it over.
constexpr char kHandOverMark = 0;
void handOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<char*>(&kHandOverMark));
#endif
}
void takeOver() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<char*>(&kHandOverMark));
#endif
}

// A sound file as it was when loaded; the player loads it again, or tries a
// file that failed again, once it has changed.
struct SoundFile {
    QString path;
    qint64 size = -1;
    QDateTime modified;

    static SoundFile of(const QString& path) {
        const QFileInfo info(path);
        return {path, info.exists() ? info.size() : -1, info.lastModified()};
    }
    bool operator==(const SoundFile&) const = default;
};

} // namespace

// The media player and what it plays; lives on the player thread, and only
// that thread calls it.
class SoundWorker : public QObject {
    Q_OBJECT
public:
    // One request posted from the owner's thread.
    class Request : public QEvent {
    public:
        static constexpr QEvent::Type kType = QEvent::User;
        explicit Request(std::function<void()> run) : QEvent(kType), run_(std::move(run)) {}
        void run() const { run_(); }

    private:
        std::function<void()> run_;
    };

    ~SoundWorker() override { takeOver(); } // deleted as its thread finishes

    bool event(QEvent* event) override {
        takeOver();
        if (event->type() != Request::kType)
            return QObject::event(event);
        static_cast<const Request*>(event)->run();
        return true;
    }

    void open(const QString& path) {
        stop();
        path_ = path;
    }
    void close() {
        stop();
        path_.clear();
        if (player_)
            player_->setSource(QUrl());
        loaded_ = {};
    }
    void play(quint64 attempt);

    // Set from the owner's thread when it lets this thread go: whatever was
    // still queued then is dropped.
    std::atomic_bool retired{false};

signals:
    void answered(quint64 request);
    // The sound of a Play request is under way.
    void started(quint64 attempt);
    // It ended, failed or was never started.
    void ended(quint64 attempt);
    void cannotPlay(const QString& path, const QString& reason);

private:
    // Every signal goes to the owner's thread.
    template <typename Signal, typename... Arguments>
    void tell(Signal signal, const Arguments&... arguments) {
        handOver();
        emit(this->*signal)(arguments...);
    }

    void makePlayer();
    void dropPlayer();
    void stop();
    void finish();
    void fail(const QString& reason);

    QMediaPlayer* player_ = nullptr; // a child; made for the first sound
    QString path_;
    SoundFile loaded_;
    SoundFile failed_;
    quint64 attempt_ = 0; // the Play being played, 0 when none
    bool underWay_ = false;
};

void SoundWorker::play(const quint64 attempt) {
    if (attempt_ != 0 || path_.isEmpty()) {
        tell(&SoundWorker::ended, attempt);
        return;
    }
    const SoundFile file = SoundFile::of(path_);
    if (file == failed_) { // reported already
        tell(&SoundWorker::ended, attempt);
        return;
    }
    attempt_ = attempt;
    if (!player_)
        makePlayer();
    // A player started again after the end of its sound, or given the next
    // file straight after it, now and then runs through the sound in
    // silence. A fresh pipeline for each sound does not.
    loaded_ = file;
    player_->setSource(QUrl());
    player_->setSource(QUrl::fromLocalFile(path_));
    // The backend may report a failure from inside either call.
    if (attempt_ == attempt)
        player_->play();
    if (attempt_ == attempt && player_->playbackState() != QMediaPlayer::PlayingState)
        finish();
}

void SoundWorker::makePlayer() {
    player_ = new QMediaPlayer(this);
    player_->setAudioOutput(new QAudioOutput(player_));
    connect(player_, &QMediaPlayer::mediaStatusChanged, this,
            [this](const QMediaPlayer::MediaStatus status) {
                if (status == QMediaPlayer::BufferedMedia && attempt_ != 0 && !underWay_) {
                    underWay_ = true;
                    tell(&SoundWorker::started, attempt_);
                } else if (status == QMediaPlayer::EndOfMedia ||
                           status == QMediaPlayer::InvalidMedia) {
                    finish();
                }
            });
    connect(player_, &QMediaPlayer::playbackStateChanged, this,
            [this](const QMediaPlayer::PlaybackState state) {
                if (state == QMediaPlayer::StoppedState)
                    finish();
            });
    connect(player_, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error, const QString& reason) { fail(reason); });
}

// A player that has failed stays playing in name, and the next source it is
// given takes it a second to load: a new one is quicker.
void SoundWorker::dropPlayer() {
    player_->disconnect(this);
    player_->deleteLater();
    player_ = nullptr;
    loaded_ = {};
}

void SoundWorker::stop() {
    if (player_)
        player_->stop();
    finish();
}

void SoundWorker::finish() {
    if (attempt_ == 0)
        return;
    const quint64 attempt = attempt_;
    attempt_ = 0;
    underWay_ = false;
    tell(&SoundWorker::ended, attempt);
}

// The backend reports one failure in several messages; the first tells most.
void SoundWorker::fail(const QString& reason) {
    const SoundFile file = loaded_;
    dropPlayer();
    if (attempt_ == 0)
        return; // late news of a sound already over
    failed_ = file;
    tell(&SoundWorker::cannotPlay, file.path, reason);
    finish();
}

// One player thread with its worker. Stopping it never waits long: a thread
// that does not stop in time is left behind rather than joined, since
// joining could hang the caller for good and deleting a running QThread ends
// the process. A thread left behind deletes its objects should it ever finish.
class TMediaPlayer::PlayerThread {
public:
    PlayerThread() {
        auto worker = std::make_unique<SoundWorker>();
        worker->moveToThread(thread_.get());
        // Deleted on its own thread as that one finishes.
        worker_ = worker.release();
        QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
        thread_->start();
    }
    ~PlayerThread() { stop(kStopWait); }
    PlayerThread(const PlayerThread&) = delete;
    PlayerThread& operator=(const PlayerThread&) = delete;

    SoundWorker* worker() const { return worker_; }

    void stop(const std::chrono::milliseconds wait) {
        if (!thread_)
            return;
        // The worker is still there: its thread finishes only after quit().
        worker_->retired = true;
        QObject::disconnect(worker_, nullptr, nullptr, nullptr);
        std::unique_ptr<QThread> thread = std::move(thread_);
        QObject::connect(thread.get(), &QThread::finished, thread.get(), &QObject::deleteLater);
        handOver();
        thread->quit();
        if (!thread->wait(QDeadlineTimer(wait)))
            thread.release(); // left behind, see above
    }

private:
    std::unique_ptr<QThread> thread_ = std::make_unique<QThread>();
    SoundWorker* worker_ = nullptr;
};

TMediaPlayer::TMediaPlayer(QObject* Owner) : QObject(Owner) {
    watchdog_.setSingleShot(true);
    connect(&watchdog_, &QTimer::timeout, this, &TMediaPlayer::leaveThread);
}

TMediaPlayer::~TMediaPlayer() = default;

void TMediaPlayer::Open(const QByteArray& FileName) {
    if (FileName == fileName_)
        return;
    if (FileName.isEmpty()) {
        Close();
        return;
    }
    fileName_ = FileName;
    playing_ = 0; // opening stops the sound before
    if (givenUp())
        return;
    if (!thread_) {
        startThread(); // opens fileName_
        return;
    }
    post([path = parlo::fromCp1251(FileName)](SoundWorker& worker, quint64) { worker.open(path); });
}

void TMediaPlayer::Play() {
    if (fileName_.isEmpty())
        return;
    ++playCalls_;
    if (givenUp())
        return;
    if (playing_ == 0) {
        playing_ = post([](SoundWorker& worker, const quint64 id) { worker.play(id); });
        if (firstPlay_ == 0)
            firstPlay_ = playing_;
        return;
    }
    // One sound for a burst of arrivals.
    if (answeredTo_ == posted_ && lastAnswer_.elapsed() >= kPingInterval.count())
        post([](SoundWorker&, quint64) {});
}

void TMediaPlayer::Close() {
    fileName_.clear();
    playing_ = 0;
    if (thread_)
        post([](SoundWorker& worker, quint64) { worker.close(); });
}

void TMediaPlayer::RunOnPlayerThread(std::function<void()> Job) {
    if (givenUp())
        return;
    if (!thread_)
        startThread();
    post([Job = std::move(Job)](SoundWorker&, quint64) { Job(); });
}

void TMediaPlayer::startThread() {
    thread_ = std::make_unique<PlayerThread>();
    const int thread = ++threadsMade_;
    posted_ = answeredTo_ = firstPlay_ = playing_ = 0;
    lastAnswer_.start();
    // Events a thread left behind had queued before it was let go carry an
    // old number and are dropped.
    const SoundWorker* worker = thread_->worker();
    const auto listen = [this, thread, worker](auto signal, auto handler) {
        connect(worker, signal, this, [this, thread, handler](const auto&... arguments) {
            takeOver();
            if (thread == threadsMade_)
                handler(arguments...);
        });
    };
    listen(&SoundWorker::answered, [this](const quint64 id) { answered(id); });
    listen(&SoundWorker::started, [this](quint64) { ++playCount_; });
    listen(&SoundWorker::ended, [this](const quint64 id) {
        if (id == playing_)
            playing_ = 0;
    });
    listen(&SoundWorker::cannotPlay, [](const QString& path, const QString& reason) {
        qWarning("sound: cannot play %s: %s", qPrintable(path), qPrintable(reason));
    });
    if (!fileName_.isEmpty())
        post([path = parlo::fromCp1251(fileName_)](SoundWorker& worker, quint64) {
            worker.open(path);
        });
}

quint64 TMediaPlayer::post(Request Job) {
    if (!thread_)
        startThread();
    const quint64 id = ++posted_;
    SoundWorker* worker = thread_->worker();
    auto request = std::make_unique<SoundWorker::Request>([worker, id, Job = std::move(Job)] {
        if (worker->retired)
            return;
        Job(*worker, id);
        handOver();
        emit worker->answered(id);
    });
    handOver();
    QCoreApplication::postEvent(worker, request.release()); // Qt deletes it once delivered
    if (!watchdog_.isActive())
        watchdog_.start(answerTime());
    return id;
}

void TMediaPlayer::answered(const quint64 Id) {
    answeredTo_ = Id;
    lastAnswer_.start();
    if (answeredTo_ == posted_)
        watchdog_.stop();
    else
        watchdog_.start(answerTime()); // the next request waited behind this one
}

std::chrono::milliseconds TMediaPlayer::answerTime() const {
    const bool started = firstPlay_ != 0 && answeredTo_ >= firstPlay_;
    return started ? answerTimeout_ : std::max(answerTimeout_, kStartTimeout);
}

void TMediaPlayer::leaveThread() {
    ++threadsLeft_;
    thread_->stop(0ms);
    thread_.reset();
    playing_ = 0;
    if (givenUp())
        qWarning("sound: the player did not answer in time %d times; no more sounds", threadsLeft_);
    else
        qWarning("sound: the player did not answer in time; the next sound gets a new one");
}

bool TMediaPlayer::givenUp() const {
    return threadsLeft_ >= kMaxThreadsLeft;
}

#include "mediaplayer.moc"

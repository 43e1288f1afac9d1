// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/exception.h"
#include "core/conversationline.h"
#include "core/historybound.h"

#include <QByteArray>
#include <QString>
#include <chrono>
#include <compare>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// The journal cannot be opened, written or made durable. The message names
// the file and the system's reason (Windows-1251 text).
class EJournalException : public Exception {
public:
    explicit EJournalException(QByteArray message, qint64 seq = 0)
        : Exception(std::move(message)), seq_(seq) {}
    // The number a failed line had taken, which no line will ever have; 0
    // when none was taken.
    qint64 Seq() const noexcept { return seq_; }

private:
    qint64 seq_;
};

// A place in the conversation as it was written, stable whatever was deleted
// since: the line's number and a position in its shown text as written.
// Position `length` of a line is its line end.
struct TJournalPoint {
    qint64 seq = 0;
    int offset = 0;
    auto operator<=>(const TJournalPoint&) const = default;
};

// A journalled line and what is left of it.
struct TJournalLine {
    // A run [from, to) of positions of the shown text as written.
    using Run = std::pair<int, int>;

    qint64 seq = 0;  // never reused; lines are in increasing order
    qint64 time = 0; // milliseconds since the epoch, UTC
    QByteArray peer; // the address it came from or went to
    // As written. Once part of the line was deleted, who and text are
    // empty: only the rest below is kept, so that deleted text goes.
    TConversationLine line;
    int length = 0; // of line.Shown() as written
    // Empty while the line is whole; else what is left, in order.
    std::vector<Run> kept;
    QByteArray rest; // the characters that are left, when kept is not empty

    bool Whole() const { return kept.empty(); }
    // The characters the history shows of the line (Windows-1251).
    QByteArray Shown() const { return Whole() ? line.Shown() : rest; }
    qsizetype ShownSize() const { return Whole() ? length : rest.size(); }
    // False when the line end was deleted: the next line goes on in the
    // same history line.
    bool EndsLine() const { return Whole() || kept.back().second > length; }
    bool operator==(const TJournalLine&) const = default;
};

// The conversation as the history shows it after the journalled commands,
// within the history's line and character bounds (the height is the
// window's concern). Also usable by the core as its own model: PointAt maps
// the history's character positions to journal points.
class TJournalHistory {
public:
    static constexpr THistoryBound::Limits kLimits{THistoryBound::kDefaultLimits.lines,
                                                   THistoryBound::kDefaultLimits.characters,
                                                   std::numeric_limits<qint64>::max()};
    explicit TJournalHistory(THistoryBound::Limits limits = kLimits) : bound_(limits) {}

    // A new last line; its seq must be above every seq seen. Returns how
    // many of the oldest lines the bound let go.
    int Add(TJournalLine line);
    // Deletes every character from `from` (included) to `to` (excluded).
    void Cut(TJournalPoint from, TJournalPoint to);
    // Deletes every line numbered below `before`.
    void Clear(qint64 before);

    const std::deque<TJournalLine>& Lines() const { return lines_; }
    // The number the next line will get at least.
    qint64 NextSeq() const { return nextSeq_; }
    void SetNextSeq(qint64 seq) { nextSeq_ = std::max(nextSeq_, seq); }
    // The point of a character position as the history counts it: every
    // character shown and every line end is one; past the end is the end.
    TJournalPoint PointAt(qint64 position) const;
    // The history's plain text, a line end after each line.
    QByteArray Text() const;

private:
    void Recount();

    std::deque<TJournalLine> lines_;
    THistoryBound bound_;
    qint64 nextSeq_ = 1;
    bool recount_ = false;
};

// The conversation journal: a file of records, one per line, that the
// history is replayed from at start. Every append is durable (written and
// flushed to the disk) before it returns; appends of several threads at
// once share their flushes. While open, the journal holds an exclusive lock,
// so that no second copy of the program writes it.
class TConversationJournal {
public:
    // $XDG_DATA_HOME/parlo, by default ~/.local/share/parlo.
    static QString DefaultFolder();
    static constexpr char kFileName[] = "conversation.journal";

    explicit TConversationJournal(QString folder = DefaultFolder(),
                                  THistoryBound::Limits limits = TJournalHistory::kLimits);
    ~TConversationJournal();
    TConversationJournal(const TConversationJournal&) = delete;
    TConversationJournal& operator=(const TConversationJournal&) = delete;

    // Creates the folder and the file, takes the lock and replays the file.
    // A torn last record is cut off; a damaged file is renamed aside and the
    // history starts empty, which Problem() then explains. Raises
    // EJournalException when the journal cannot be used at all (the lock
    // taken, the folder not writable).
    TJournalHistory Open();
    // What the user must be told about the last Open; empty when nothing.
    const QByteArray& Problem() const { return problem_; }

    // Each of these returns only once its record is durable, and raises
    // EJournalException (disk full, read-only, quota...) when it is not:
    // then the record counts as never written. Thread-safe.
    //
    // A line; returns its number.
    qint64 Append(const TConversationLine& line, const QByteArray& peer, qint64 time);
    qint64 Append(const TConversationLine& line, const QByteArray& peer);
    // A deletion of text from `from` to `to`; a whole line's line end is at
    // position `length`, and {seq of the next line, 0} is its start.
    void Cut(TJournalPoint from, TJournalPoint to);
    // Every line numbered below `before` is deleted; 0: every line
    // journalled so far.
    void Clear(qint64 before = 0);

    // Rewrites the file with only what the history keeps, through a
    // temporary file. Also done by Close and whenever the file holds twice
    // the bound's lines. Raises EJournalException when it fails; the old
    // file then stays.
    void Compact();
    // Compacts and releases the file and the lock; raises like Compact, but
    // the journal is closed all the same.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    QString FilePath() const;
    // How many flushes went to the disk since Open, for the figures.
    qint64 Flushes() const;

    // The history in `folder` as it would be replayed, without the lock and
    // without changing anything: for a second copy that only reads. A torn
    // last record is left out; `problem` gets what the user must be told.
    static TJournalHistory Read(const QString& folder, QByteArray* problem,
                                THistoryBound::Limits limits = TJournalHistory::kLimits);

private:
    struct Batch;
    enum class Seq { None, Take, Peek };
    // Puts head, a number (the next line's, taken or only read) and tail as
    // a record into the next flush and waits until it is durable. Returns
    // the number.
    qint64 Commit(const QByteArray& head, Seq seq, const QByteArray& tail);
    // Takes the writer's role, gathers and writes the open batch, then gives
    // the role up; `lock` holds mutex_ before, and is released after.
    void Flush(std::unique_lock<std::mutex>& lock);
    // The writer's part; the caller holds the writer's role.
    QByteArray WriteDurably(const QByteArray& bytes);
    // Gives the writer's role up, to Compact or Close or to a writer of the
    // open batch; `lock` holds mutex_ before, and is released after.
    void ReleaseWriter(std::unique_lock<std::mutex>& lock);
    void CompactLocked();
    void CloseFiles();
    QByteArray Failure(const char* what, int error) const;

    const QString folder_;
    const THistoryBound::Limits limits_;
    QByteArray problem_;
    int fd_ = -1;
    int lockFd_ = -1;

    // Below: guarded by mutex_. The writer (flushing_) alone touches the
    // file and size_ outside it.
    mutable std::mutex mutex_;
    std::condition_variable done_; // the writer's role was given up
    std::shared_ptr<Batch> open_;
    bool flushing_ = false;
    qint64 nextSeq_ = 1;
    qint64 size_ = 0;    // bytes of the file that are durable
    qint64 records_ = 0; // in the file, for the compaction threshold
    qint64 flushes_ = 0;
    // For gathering: writers of the last flush, how long it took, and a
    // wake-up for the writer that gathers when a record joins.
    qint64 lastBatch_ = 0;
    std::chrono::steady_clock::duration lastFlush_{};
    std::condition_variable joined_;
    bool dirtyTail_ = false; // a failed write may have left bytes past size_
};

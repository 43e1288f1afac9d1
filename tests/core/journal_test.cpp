// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/journal.h"
#include "support/childprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace testchild;

using Kind = TConversationLine::Kind;

// Gives the message of a journal exception, or an empty text when the call went through.
// Exceptions of other types pass on and fail the test.
template <typename F> QByteArray failureOf(F&& call) {
    try {
        call();
        return {};
    } catch (const EJournalException& e) {
        return e.Message();
    }
}

// One text with each byte value once, the NUL, the tab and the line ends included: whatever the
// file uses as a separator is in it and has to be escaped.
QByteArray allBytes() {
    QByteArray bytes;
    for (int b = 0; b < 256; ++b)
        bytes += char(b);
    return bytes;
}

// Each test gets a temporary home of its own. The folder "parlo" inside it does not exist at
// first; the journal or putFile creates it.
class Journal : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    QString folder() const { return home_.path() + "/parlo"; }
    QString file() const { return folder() + "/" + TConversationJournal::kFileName; }
    // Reads the file without the journal, so that a test sees the bytes on the disk. A missing
    // file gives the same empty result as an empty one.
    QByteArray fileBytes(const QString& name = {}) const {
        QFile f(name.isEmpty() ? file() : name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces the whole file, so a test can start from contents that the journal itself would not
    // write. No journal may be open on the folder at that time.
    void putFile(const QByteArray& bytes) const {
        QDir().mkpath(folder());
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(bytes), bytes.size());
    }
    // The order by name matters: "conversation.damaged-..." sorts before "conversation.journal"
    // and "conversation.lock", and tests pick the kept copies by their index.
    QStringList folderEntries() const {
        return QDir(folder()).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }
    // What a restarted program would show.
    TJournalHistory reload(THistoryBound::Limits limits = TJournalHistory::kLimits) {
        TConversationJournal journal(folder(), limits);
        TJournalHistory history = journal.Open();
        EXPECT_EQ(journal.Problem(), "");
        // Closing compacts the file, so a reload is not a mere look: afterwards the file has its
        // compacted form. Use fileBytes or Read to see what was there before.
        journal.Close();
        return history;
    }

    QTemporaryDir home_;
};

// The same history kept in memory, by the same rules: what a reload must give.
struct Mirror {
    TJournalHistory history;
    void add(qint64 seq, qint64 time, const QByteArray& peer, const TConversationLine& line) {
        // The length is that of the whole line as shown, before any part is cut: "Boris" and
        // "hello" make "Boris::hello", 12 characters. The last two members stay empty as long as
        // nothing has been cut from the line.
        history.Add({seq, time, peer, line, int(line.Shown().size()), {}, {}});
    }
};

// The deletions below count on this order, since the lines get the numbers 1 to 7 in the first
// step. Between them they have an empty sender, an empty text, text that looks like an escape but
// is not, Windows-1251 letters and a text longer than a page.
const TConversationLine kLines[] = {
    {Kind::Sent, "Boris", "hello"},
    {Kind::Failed, {}, "Message was not sent"},
    {Kind::Received, "192.168.0.5 (PC-1) Anna", "\xCF\xF0\xE8\xE2\xE5\xF2, \xEC\xE8\xF0 \xA8\xB8"},
    {Kind::Received, "tab\there", "line\none\r\ntwo\\n not an escape \\x41"},
    {Kind::Sent, "", ""},
    {Kind::Received, "every byte", allBytes()},
    {Kind::Sent, "x", QByteArray(5000, 'y')},
};

// Every kind of record, written and read back: lines of every kind with
// every byte, deletions inside a line and across lines, and a clearing.
TEST_F(Journal, EveryRecordKindRoundTrips) {
    // A step makes the same change to the journal and to the mirror, so that the two can be
    // compared after it.
    struct Step {
        const char* what;
        std::function<void(TConversationJournal&, Mirror&)> run;
    };
    std::vector<qint64> seqs;
    // The numbers that Append hands out go into the mirror as they are, and into seqs for the
    // later step that cuts near the end.
    const auto addAll = [&](TConversationJournal& j, Mirror& m) {
        qint64 time = 1700000000123;
        for (const TConversationLine& line : kLines) {
            const QByteArray peer = line.kind == Kind::Received ? "192.168.0.5" : "";
            const qint64 seq = j.Append(line, peer, time);
            m.add(seq, time, peer, line);
            seqs.push_back(seq);
            time += 1001;
        }
    };
    // A cut runs from the first point up to but not including the second; a point is a line number
    // and a position in that line as it was first shown. The points are captured by value because
    // they are gone once this function returns.
    const auto cut = [](TJournalPoint from, TJournalPoint to) {
        return [=](TConversationJournal& j, Mirror& m) {
            j.Cut(from, to);
            m.history.Cut(from, to);
        };
    };
    const Step steps[] = {
        {"lines", addAll},
        {"inside one line", cut({1, 2}, {1, 5})},
        {"across a line end", cut({2, 3}, {3, 4})},
        {"whole lines", cut({4, 0}, {5, 0})},
        {"a line end alone", cut({6, 268}, {6, 269})},
        {"into a part left", cut({1, 0}, {1, 3})},
        {"clearing",
         [](TConversationJournal& j, Mirror& m) {
             j.Clear();
             m.history.Clear(m.history.NextSeq());
         }},
        {"lines after clearing", addAll},
        {"to the end",
         [&](TConversationJournal& j, Mirror& m) {
             // The third line from the end has an empty sender and an empty text and is shown as
             // "::". Cutting from position 1 leaves one colon, and the end point is the number
             // that the next line would get.
             const TJournalPoint from{seqs[seqs.size() - 3], 1};
             j.Cut(from, {m.history.NextSeq(), 0});
             m.history.Cut(from, {m.history.NextSeq(), 0});
         }},
        {"lines after an open end", addAll},
    };
    // The mirror lives through all steps while the journal is opened and closed in each, so an
    // error in one step also shows in those after it.
    Mirror mirror;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            TConversationJournal journal(folder());
            journal.Open();
            step.run(journal, mirror);
            // Read while open, then as a restart would after a crash (no
            // compaction), then after the orderly close's compaction.
            QByteArray problem;
            const TJournalHistory read = TConversationJournal::Read(folder(), &problem);
            EXPECT_EQ(problem, "");
            EXPECT_EQ(read.Lines(), mirror.history.Lines());
            EXPECT_EQ(read.Text(), mirror.history.Text());
        }
        // The journal above is closed by now, so this opens the compacted file.
        const TJournalHistory after = reload();
        EXPECT_EQ(after.Lines(), mirror.history.Lines());
        EXPECT_EQ(after.Text(), mirror.history.Text());
        // Compaction drops what refers to numbers past the last line kept.
        EXPECT_GT(after.NextSeq(), after.Lines().empty() ? 0 : after.Lines().back().seq);
        EXPECT_LE(after.NextSeq(), mirror.history.NextSeq());
    }
    // A file a person can read: UTF-8 text, one record per line, no
    // control characters but the field tabs.
    const QByteArray bytes = fileBytes();
    EXPECT_TRUE(bytes.startsWith("parlo-journal\t1\n"));
    // Decoding puts replacement characters in place of invalid bytes, so the bytes come back
    // unchanged only if they were valid UTF-8.
    EXPECT_TRUE(QString::fromUtf8(bytes).toUtf8() == bytes);
    for (const char c : bytes)
        EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n') << int(c);
}

TEST_F(Journal, RecordsAreTheDocumentedLines) {
    {
        TConversationJournal journal(folder());
        journal.Open();
        // The time is one day and 3,723,004 ms, that is 1 h, 2 min, 3 s and 4 ms, which gives the
        // date and time in the record below. The letters are stored as UTF-8; the tab, the
        // backslash and the newline of the text become two characters each.
        journal.Append({Kind::Received, "Anna", "\xCF\xF0\xE8\xE2\xE5\xF2\tA\\B\n"}, "10.0.0.2",
                       86400000 + 3723004);
        journal.Append({Kind::Failed, {}, "Message was not sent"}, "", 0);
        // The cut begins after "An" of the first line and ends after "Mes" of the second, so it
        // also takes the line end between them.
        journal.Cut({1, 2}, {2, 3});
        const QByteArray bytes = fileBytes();
        EXPECT_TRUE(
            bytes.startsWith("parlo-journal\t1\n"
                             "R\t1\t1970-01-02T01:02:03.004Z\t10.0.0.2\tAnna\t"
                             "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\\tA\\\\B\\n\n"
                             "F\t2\t1970-01-01T00:00:00.000Z\t\t\tMessage was not sent\n"
                             "X\t"))
            << bytes.constData();
        // The deletion record carries the current time, which the test cannot know. That is why
        // only what stands before it and after it is compared.
        EXPECT_TRUE(bytes.endsWith("\t1:2\t2:3\n")) << bytes.constData();
    }
    // Compacted: the part left of the first line, the rest of the second.
    EXPECT_EQ(fileBytes(), "parlo-journal\t1\n"
                           "P\t1\t1970-01-02T01:02:03.004Z\tR\t10.0.0.2\t17\t0-2\tAn\n"
                           "P\t2\t1970-01-01T00:00:00.000Z\tF\t\t20\t3-21\tsage was not sent\n");
    EXPECT_EQ(reload().Text(), "Ansage was not sent\n");
}

// A deletion made at character positions of the history, turned into
// journal points, deletes exactly those characters: in memory, after a
// restart and after compaction.
TEST_F(Journal, DeletionsAtHistoryPositionsDeleteThoseCharacters) {
    // The fixed seed gives the same rounds in each run, so a failure can be repeated.
    std::mt19937 random(20);
    TConversationJournal journal(folder());
    journal.Open();
    TJournalHistory history;
    // A plain byte string serves as the model: what is cut from it by position has to be what the
    // journal points remove.
    QByteArray expected;
    for (int round = 0; round < 60; ++round) {
        const int adds = int(random() % 4);
        for (int i = 0; i < adds; ++i) {
            // Only the first five lines are drawn. They include an empty one, line ends inside the
            // text and letters above 127.
            const TConversationLine& line = kLines[random() % 5];
            const qint64 seq = journal.Append(line, "peer", 5);
            history.Add({seq, 5, "peer", line, int(line.Shown().size()), {}, {}});
            expected += line.Shown() + '\n';
        }
        ASSERT_EQ(history.Text(), expected);
        if (expected.isEmpty())
            continue;
        // The position after the last character is allowed too, so a cut may take everything. When
        // both numbers are the same it takes nothing, which has to work as well.
        const qint64 a = random() % (expected.size() + 1);
        const qint64 b = random() % (expected.size() + 1);
        const qint64 from = std::min(a, b), to = std::max(a, b);
        // Both points are found before anything is cut, because positions shift with the first
        // change while journal points do not.
        const TJournalPoint p = history.PointAt(from), q = history.PointAt(to);
        journal.Cut(p, q);
        history.Cut(p, q);
        expected.remove(from, to - from);
        ASSERT_EQ(history.Text(), expected) << "round " << round;
    }
    QByteArray problem;
    EXPECT_EQ(TConversationJournal::Read(folder(), &problem).Text(), expected);
    journal.Close();
    EXPECT_EQ(reload().Text(), expected);
    // Each reload compacts again, so this one reads a file that has already been rewritten more
    // than once. The lines themselves are compared now, with their numbers and ranges, not just
    // the text.
    EXPECT_EQ(reload().Lines(), history.Lines());
}

// Appends from many threads at once: each returns only with its record on
// the disk, and after a restart every returned record is there once, in
// the order each thread wrote them.
TEST_F(Journal, ConcurrentAppendsAreAllKeptOnceInEachThreadsOrder) {
    constexpr int kThreads = 8, kEach = 300;
    TConversationJournal journal(folder());
    journal.Open();
    // There is one list for each thread, made before the threads start, so they can write without
    // a lock.
    std::vector<std::vector<qint64>> returned(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                returned[t].push_back(journal.Append(
                    {Kind::Received, "thread " + QByteArray::number(t), QByteArray::number(i)},
                    "127.0.0." + QByteArray::number(t + 1)));
        });
    for (std::thread& thread : threads)
        thread.join();
    // Appends that arrive together may share a flush, so the number can be far lower than 2400.
    // One flush for each append is the most that is allowed; the printed line is for the reader of
    // the log.
    const qint64 flushes = journal.Flushes();
    std::printf("%d appends from %d threads took %lld flushes\n", kThreads * kEach, kThreads,
                static_cast<long long>(flushes));
    EXPECT_LE(flushes, kThreads * kEach);
    // As after a crash: no compaction first.
    QByteArray problem;
    const TJournalHistory read = TConversationJournal::Read(folder(), &problem);
    journal.Close();
    // The first history was read before the close, from the file as the appends left it. The
    // second comes from the compacted file and has to hold the same lines.
    for (const TJournalHistory& history : {read, reload()}) {
        std::map<QByteArray, std::vector<int>> seen;
        std::map<qint64, int> bySeq;
        for (const TJournalLine& line : history.Lines()) {
            seen[line.line.who].push_back(line.line.text.toInt());
            ++bySeq[line.seq];
        }
        ASSERT_EQ(history.Lines().size(), size_t(kThreads * kEach));
        for (int t = 0; t < kThreads; ++t) {
            std::vector<int> order(kEach);
            std::iota(order.begin(), order.end(), 0);
            // The texts of a thread are the numbers 0 to 299 in order, so this one comparison
            // finds a missing line, a doubled one and a swapped pair.
            EXPECT_EQ(seen["thread " + QByteArray::number(t)], order) << "thread " << t;
            for (const qint64 seq : returned[t])
                EXPECT_EQ(bySeq[seq], 1) << seq;
        }
    }
}

struct FileCase {
    const char* what;
    QByteArray text;
};

const QByteArray kGood = "parlo-journal\t1\n"
                         "S\t1\t2024-05-01T12:00:00.000Z\t\tBoris\thello\n"
                         "R\t2\t2024-05-01T12:00:01.000Z\t10.0.0.2\tAnna\thi\n";

// An append that never returned leaves a torn last record: it is cut off,
// the rest is kept, and the journal goes on after it.
TEST_F(Journal, TornLastRecordIsCutOff) {
    // A torn record may still end in a line end, as in the last three torn cases. It counts as
    // torn because it is the last one and cannot be read; the same bytes with a record after them
    // would be damage.
    const FileCase cases[] = {
        {"no line end", kGood + "R\t3\t2024-05-01T12:00:02.000Z\t10.0.0.2\tAnna\thow a"},
        {"only the type", kGood + "R"},
        {"cut in a UTF-8 character", kGood + "R\t3\t2024-05-01T12:00:02.000Z\t\tA\t\xD0\n"},
        {"cut in an escape", kGood + "R\t3\t2024-05-01T12:00:02.000Z\t\tA\tx\\\n"},
        {"too few fields", kGood + "R\t3\t2024-05-01T12:00:02.000Z\n"},
        {"nothing torn", kGood},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        putFile(c.text);
        {
            TConversationJournal journal(folder());
            const TJournalHistory history = journal.Open();
            EXPECT_EQ(journal.Problem(), "");
            EXPECT_EQ(history.Text(), "Boris::hello\nAnna::hi\n");
            // The torn bytes are gone as soon as the journal is open, before the first append. A
            // new record written behind them would join them to one unreadable line.
            EXPECT_EQ(fileBytes(), kGood);
            // The torn record had the number 3 but did not count, so the number is given to the
            // next line.
            EXPECT_EQ(journal.Append({Kind::Sent, "Boris", "again"}, ""), 3);
        }
        EXPECT_EQ(reload().Text(), "Boris::hello\nAnna::hi\nBoris::again\n");
        // No damaged copy is kept for a torn end, unlike for damage further up.
        EXPECT_EQ(folderEntries(), (QStringList{"conversation.journal", "conversation.lock"}));
    }
    // A header torn in its first write, or no file at all: a new journal.
    for (const QByteArray& start : {QByteArray(), QByteArray("parlo-jour")}) {
        putFile(start);
        TConversationJournal journal(folder());
        EXPECT_EQ(journal.Open().Lines().size(), 0u);
        EXPECT_EQ(journal.Problem(), "");
        // A header that was cut short holds no lines that could be lost, so it is replaced without
        // a message.
        EXPECT_EQ(fileBytes(), "parlo-journal\t1\n");
    }
}

// Damage before the last record: the file is put aside as it was, the
// journal starts empty, and the message says where the old one is.
TEST_F(Journal, DamagedFileIsPutAsideWithAMessage) {
    // A sound record after the damage is what sets these cases apart from a torn end. Its number
    // may leap from 2 to 9, since numbers only have to rise.
    const QByteArray tail = "S\t9\t2024-05-01T12:00:03.000Z\t\tBoris\tbye\n";
    struct Case {
        const char* what;
        QByteArray text;
        int line;
    };
    const Case cases[] = {
        {"garbage line", kGood + "garbage\n" + tail, 4},
        {"not UTF-8", kGood + "S\t3\t2024-05-01T12:00:02.000Z\t\tB\t\xCF\xF0\n" + tail, 4},
        {"raw control character", kGood + "S\t3\t2024-05-01T12:00:02.000Z\t\tB\ta\rb\n" + tail, 4},
        {"number going back", kGood + "S\t2\t2024-05-01T12:00:02.000Z\t\tB\tx\n" + tail, 4},
        {"no such day", kGood + "S\t3\t2024-02-30T12:00:02.000Z\t\tB\tx\n" + tail, 4},
        {"deletion backwards", kGood + "X\t2024-05-01T12:00:02.000Z\t2:0\t1:0\n" + tail, 4},
        {"part with wrong runs", kGood + "P\t3\t2024-05-01T12:00:02.000Z\tS\t\t5\t0-3\tab\n" + tail,
         4},
        {"an empty line", kGood + "\n" + tail, 4},
        {"another file", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Parlau]\n", 1},
        {"CR LF line ends", "parlo-journal\t1\r\n" + tail, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy put aside in the case before would otherwise be counted below, where exactly
        // three files are expected.
        QDir(folder()).removeRecursively();
        putFile(c.text);
        // The journal is held by pointer so that it can be closed in the middle of the round,
        // before the file is looked at and replaced.
        auto journal = std::make_unique<TConversationJournal>(folder());
        EXPECT_TRUE(journal->Open().Lines().empty());
        const QStringList entries = folderEntries();
        ASSERT_EQ(entries.size(), 3) << entries.join(' ').toStdString();
        const QString aside = entries[0];
        EXPECT_TRUE(aside.startsWith("conversation.damaged-")) << aside.toStdString();
        EXPECT_EQ(fileBytes(folder() + "/" + aside), c.text);
        const QByteArray problem = journal->Problem();
        journal.reset();
        // The reason in parentheses is taken from the message itself and put back, so its wording
        // is free. The rest, with the path, the line and the name of the kept copy, has to match
        // exactly.
        EXPECT_EQ(problem, "The conversation journal " + QFile::encodeName(file()) +
                               " is damaged at line " + QByteArray::number(c.line) + " (" +
                               problem.split('(').value(1).split(')').value(0) +
                               "); it was kept as " + QFile::encodeName(folder() + "/" + aside) +
                               " and the conversation starts empty");
        // A C record follows the header here, whereas a journal that starts without an old file
        // has the bare header.
        EXPECT_TRUE(fileBytes().startsWith("parlo-journal\t1\nC\t")) << fileBytes().constData();
        // A second copy that only reads says the same and changes nothing.
        putFile(c.text);
        QByteArray said;
        EXPECT_TRUE(TConversationJournal::Read(folder(), &said).Lines().empty());
        EXPECT_TRUE(said.contains(" is damaged at line " + QByteArray::number(c.line)))
            << said.constData();
        // Read must not move or repair the file: another copy of the program may have it open.
        EXPECT_EQ(fileBytes(), c.text);
    }
}

TEST_F(Journal, DamagedFilesGetFreeNames) {
    // The records after the garbage keep it from being taken for a torn end.
    const QByteArray damaged = kGood + "garbage\n" + kGood;
    // Three damaged files follow each other quickly, and each has to get a name of its own. Taking
    // a name in use would overwrite an earlier copy.
    for (int n = 1; n <= 3; ++n) {
        putFile(damaged);
        TConversationJournal journal(folder());
        journal.Open();
        EXPECT_NE(journal.Problem(), "");
    }
    const QStringList entries = folderEntries();
    // Three kept copies, the journal and the lock. The copies sort first, so the indexes 0 to 2
    // below are theirs.
    ASSERT_EQ(entries.size(), 5) << entries.join(' ').toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(fileBytes(folder() + "/" + entries[i]), damaged);
}

TEST_F(Journal, FolderAndFileArePrivateAndFollowXdgDataHome) {
    // With an umask of 0 the system takes no permission away, so what is found below is what the
    // journal asked for itself.
    const mode_t old = ::umask(0);
    {
        TConversationJournal journal(folder());
        journal.Open();
    }
    ::umask(old);
    // The folder has mode 0700 and the files 0600. Qt reports the rights of the owner a second
    // time as those of the current user, who is the owner here.
    EXPECT_EQ(QFileInfo(folder()).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                     QFile::ExeOwner | QFile::ReadUser |
                                                     QFile::WriteUser | QFile::ExeUser);
    for (const QString& name : {file(), folder() + "/conversation.lock"})
        EXPECT_EQ(QFileInfo(name).permissions(),
                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home_.path()));
    EXPECT_EQ(TConversationJournal::DefaultFolder(), folder());
    // A relative path in this variable is ignored, and the folder is then the same as with the
    // variable unset.
    qputenv("XDG_DATA_HOME", "relative/path");
    EXPECT_EQ(TConversationJournal::DefaultFolder(), QDir::homePath() + "/.local/share/parlo");
    qunsetenv("XDG_DATA_HOME");
    EXPECT_EQ(TConversationJournal::DefaultFolder(), QDir::homePath() + "/.local/share/parlo");
    // The variable is unset at this point, so it is only put back if it had a value before the
    // test.
    if (!saved.isNull())
        qputenv("XDG_DATA_HOME", saved);
}

// A second copy, as another process: flock holds across processes (and
// sessions and namespaces that share the file); reading still works.
TEST_F(Journal, SecondCopyCannotOpenWhileTheFirstHoldsTheLock) {
    TConversationJournal first(folder());
    first.Open();
    first.Append({Kind::Sent, "Boris", "mine"}, "");
    // Packs two answers into one text, since the child can only hand back bytes: what Open said, a
    // bar, and then what Read found. An empty part before the bar means that the journal could be
    // opened.
    const auto tryOpen = [this](QByteArray& said) {
        TConversationJournal second(folder());
        said = failureOf([&] { second.Open(); });
        QByteArray problem;
        said += "|" + TConversationJournal::Read(folder(), &problem).Text() + problem;
        return 0;
    };
    ChildEnd end = inChild(tryOpen);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.said, "The conversation journal " + QFile::encodeName(file()) +
                            " is in use by another copy of Parlo with the same home folder, "
                            "perhaps in another session or namespace|Boris::mine\n");
    // A second open in this process is another open file description: the
    // same answer.
    TConversationJournal again(folder());
    EXPECT_TRUE(failureOf([&] { again.Open(); }).contains(" is in use by another copy"));
    // The lock goes with the close, so the same attempt now gets through.
    first.Close();
    end = inChild(tryOpen);
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.said, "|Boris::mine\n");
}

// A full disk: appends fail with the reason and are not in the journal,
// every append that returned is, and once there is room it goes on.
TEST_F(Journal, FullDiskFailsAppendsAndLosesNoDurableRecord) {
    // The disk is mounted in a child with a namespace of its own, so the test process does not see
    // it. The reason for a failed mount comes back as what the child said.
    const ChildEnd end = inChild([&](QByteArray& why) {
        why = mountSmallDisk(home_.path(), 256);
        if (!why.isEmpty())
            return kNoNamespace;
        std::vector<qint64> kept;
        TConversationJournal journal(folder());
        journal.Open();
        {
            // Fills the disk in whole pages: what is left is what the
            // journal's last page has free.
            QFile filler(home_.path() + "/filler");
            // Without buffering a write fails at the moment the disk is full. With it the loop
            // below could end late, and the last bytes would fail unseen at the close.
            EXPECT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
            const QByteArray page(4096, 'f');
            while (filler.write(page) == page.size()) {
            }
        }
        const QByteArray text(300, 'm');
        QByteArray failure;
        int failures = 0;
        // The first appends may still fit into the last page of the journal. A page has 4096 bytes
        // and a record more than 300, so the failures come well before 200 tries. Going on to five
        // shows that a failed append does not upset the next.
        for (int i = 0; i < 200 && failures < 5; ++i) {
            const QByteArray got = failureOf([&] {
                // When Append throws, push_back is not reached, so kept holds just the numbers of
                // appends that returned.
                kept.push_back(journal.Append({Kind::Received, "Anna", text}, "10.0.0.2"));
            });
            if (!got.isEmpty()) {
                failure = got;
                ++failures;
            }
        }
        EXPECT_EQ(failures, 5);
        EXPECT_EQ(failure, "Cannot write the conversation journal " + QFile::encodeName(file()) +
                               ": No space left on device");
        // No record cut short is left: what is on the disk reads cleanly.
        QByteArray problem;
        // The count has to agree although the writes failed: whatever part of a record had reached
        // the file is gone again.
        EXPECT_EQ(TConversationJournal::Read(folder(), &problem).Lines().size(), kept.size());
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(fileBytes().endsWith("\n"));
        // Compaction at the close cannot write its copy: the file stays.
        EXPECT_TRUE(failureOf([&] { journal.Compact(); }).startsWith("Cannot compact"));
        EXPECT_TRUE(QFile::remove(home_.path() + "/filler"));
        // The journal has not been reopened; the failures before must not leave it unusable.
        for (int i = 0; i < 3; ++i)
            kept.push_back(journal.Append({Kind::Received, "Anna", "room again"}, "10.0.0.2"));
        journal.Close();
        const TJournalHistory history = reload();
        std::vector<qint64> seqs;
        for (const TJournalLine& line : history.Lines())
            seqs.push_back(line.seq);
        // The numbers match one by one and in order, so no failed append has come back and no
        // returned one is missing.
        EXPECT_EQ(seqs, kept);
        // Three of them were added after the filler was removed, so at least one append went
        // through on the full disk and had to survive it.
        EXPECT_GE(kept.size(), 4u);
        return 0;
    });
    if (end.code == kNoNamespace)
        GTEST_SKIP() << "needs a tmpfs of its own: " << end.said.constData();
    EXPECT_EQ(end.code, 0) << "see the child's failures above";
}

// A read-only file system: opening fails with the reason, reading works.
TEST_F(Journal, ReadOnlyFolderFailsToOpenWithTheReason) {
    const ChildEnd end = inChild([&](QByteArray& why) {
        why = mountSmallDisk(home_.path(), 256);
        if (!why.isEmpty())
            return kNoNamespace;
        {
            // The inner scope closes the journal before the remount. A file still open for writing
            // would make the system refuse to turn the disk read-only.
            TConversationJournal journal(folder());
            journal.Open();
            journal.Append({Kind::Sent, "Boris", "kept"}, "");
        }
        EXPECT_EQ(mount(nullptr, QFile::encodeName(home_.path()).constData(), nullptr,
                        MS_REMOUNT | MS_RDONLY, nullptr),
                  0)
            << std::strerror(errno);
        TConversationJournal journal(folder());
        EXPECT_EQ(failureOf([&] { journal.Open(); }), "Cannot open the conversation journal " +
                                                          QFile::encodeName(file()) +
                                                          ": Read-only file system");
        // A failed Open leaves the journal closed, and Append then throws instead of dropping the
        // line without a word.
        EXPECT_FALSE(journal.IsOpen());
        EXPECT_TRUE(failureOf([&] {
                        journal.Append({Kind::Sent, "B", "x"}, "");
                    }).endsWith(" is not open"));
        // Read does without the lock and without writing, so the text can still be shown from a
        // disk like this.
        QByteArray problem;
        EXPECT_EQ(TConversationJournal::Read(folder(), &problem).Text(), "Boris::kept\n");
        EXPECT_EQ(problem, "");
        // This folder does not exist yet, so the failure comes one step earlier and the message
        // names the folder, not the file.
        TConversationJournal elsewhere(home_.path() + "/other");
        EXPECT_EQ(failureOf([&] { elsewhere.Open(); }),
                  "Cannot create the folder " + QFile::encodeName(home_.path() + "/other") +
                      ": Read-only file system");
        return 0;
    });
    if (end.code == kNoNamespace)
        GTEST_SKIP() << "needs a tmpfs of its own: " << end.said.constData();
    EXPECT_EQ(end.code, 0) << "see the child's failures above";
}

// Deleted text is in the file until compaction, which the close runs, and
// gone from its bytes after it.
TEST_F(Journal, CompactionRemovesDeletedTextFromTheFile) {
    const QByteArray secret = "the secret word";
    struct Case {
        const char* what;
        std::function<void(TConversationJournal&, qint64 secretSeq)> remove;
        QByteArray after;
    };
    // In "Anna::the secret word" the text begins at 6 and "secret" takes 10 to 15, so cutting up
    // to 16 leaves two spaces. The cut across lines begins at 9, after "Boris::be", and joins that
    // with " word". The whole line goes with its line end by cutting up to position 0 of the next.
    const Case cases[] = {
        {"clearing", [](TConversationJournal& j, qint64) { j.Clear(); }, ""},
        {"the whole line",
         [](TConversationJournal& j, qint64 s) {
             j.Cut({s, 0}, {s + 1, 0});
         },
         "Boris::before\nBoris::after\n"},
        {"part of the line",
         [](TConversationJournal& j, qint64 s) {
             j.Cut({s, 10}, {s, 16});
         },
         "Boris::before\nAnna::the  word\nBoris::after\n"},
        {"across lines",
         [](TConversationJournal& j, qint64 s) {
             j.Cut({s - 1, 9}, {s, 16});
         },
         "Boris::be word\nBoris::after\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        {
            TConversationJournal journal(folder());
            journal.Open();
            journal.Append({Kind::Sent, "Boris", "before"}, "");
            const qint64 s = journal.Append({Kind::Received, "Anna", secret}, "10.0.0.2");
            journal.Append({Kind::Sent, "Boris", "after"}, "");
            c.remove(journal, s);
            // The deletion so far is only a further record; the text it refers to still stands in
            // the file.
            EXPECT_TRUE(fileBytes().contains("secret"));
        }
        // Leaving the scope closed the journal and thereby compacted it. This looks at the raw
        // bytes, because a reload would hide the text in either case.
        EXPECT_FALSE(fileBytes().contains("secret"));
        EXPECT_EQ(reload().Text(), c.after);
        // Compaction writes a copy first; none of it may stay behind, as it would be a further
        // file with the conversation.
        EXPECT_EQ(folderEntries(), (QStringList{"conversation.journal", "conversation.lock"}));
    }
}

// After a restart the history is within the same bounds as before it, and
// the file never grows past twice the bound's lines.
TEST_F(Journal, BoundHoldsAfterReloadAndTheFileStaysSmall) {
    struct Case {
        const char* what;
        THistoryBound::Limits limits;
        int lines;
        int length;
    };
    // The height limit is set to the largest number and plays no part. The first case passes its
    // line bound again and again, the second passes the one for characters, and the third stays
    // below both, so nothing may be dropped there.
    const Case cases[] = {
        {"lines", {50, 1000000, std::numeric_limits<qint64>::max()}, 537, 10},
        {"characters", {1000000, 2000, std::numeric_limits<qint64>::max()}, 300, 99},
        {"within both", {50, 1000000, std::numeric_limits<qint64>::max()}, 45, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        TJournalHistory expected(c.limits);
        qint64 most = 0;
        {
            TConversationJournal journal(folder(), c.limits);
            journal.Open();
            for (int i = 0; i < c.lines; ++i) {
                QByteArray text = QByteArray::number(i);
                text += QByteArray(c.length - text.size(), '.');
                const TConversationLine line{Kind::Received, "A", text};
                const qint64 seq = journal.Append(line, "p", 7);
                expected.Add({seq, 7, "p", line, int(line.Shown().size()), {}, {}});
                // The header has a line end too and is subtracted, which leaves the number of
                // records. It is taken after each append because compaction can make the file
                // shorter again later.
                most = std::max<qint64>(most, fileBytes().count('\n') - 1);
            }
            // The reader has to be given the same limits. With others it would drop lines at other
            // moments and end up with a different history.
            EXPECT_EQ(TConversationJournal::Read(folder(), nullptr, c.limits).Lines(),
                      expected.Lines());
        }
        EXPECT_LE(most, std::max<qint64>(2 * c.limits.lines + 1, 4 * c.limits.characters / 10));
        const TJournalHistory after = reload(c.limits);
        EXPECT_EQ(after.Lines(), expected.Lines());
        EXPECT_LE(qint64(after.Lines().size()), qint64(c.limits.lines));
        // The dot after the number makes the match exact, since the number alone would also fit
        // the start of a longer one.
        EXPECT_TRUE(
            after.Lines().back().line.text.startsWith(QByteArray::number(c.lines - 1) + '.'));
    }
    // The default bound: the newest 100,000 lines.
    {
        TJournalHistory history;
        for (int i = 1; i <= 100001; ++i)
            history.Add({i, 0, {}, {Kind::Sent, "a", "b"}, 4, {}, {}});
        EXPECT_EQ(history.Lines().size(), 90000u);
        EXPECT_EQ(history.Lines().back().seq, 100001);
    }
}

} // namespace

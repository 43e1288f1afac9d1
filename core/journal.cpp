// SPDX-License-Identifier: GPL-3.0-or-later
#include "journal.h"

#include "base/codepage.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QtDebug>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Stores the conversation as tab-separated text records, one per line, and rebuilds the history by
// applying them in order. Writers put their records in an open batch; one of them takes the
// writer's role, writes and syncs the batch, and the others sleep until it is done. The mutex
// guards batches and counters, while flushing_ gives one thread the file with the mutex free. Open
// must come before any write, as it takes the lock file and finds the end of the good records.
// Compaction replays the file, writes what is left to a new one and renames that over the old.
constexpr QByteArrayView kHeader = "parlo-journal\t1";
constexpr char kLockName[] = "conversation.lock";
// Lies in the journal's own folder, since a rename replaces a file in one step only within one
// file system.
constexpr char kTempName[] = "conversation.journal.tmp";

QByteArray errorText(int error) {
    char buffer[256];
    // The GNU strerror_r: thread-safe, returns the text.
    return QByteArray(strerror_r(error, buffer, sizeof buffer));
}

// For messages only: characters outside Windows-1251 are lost here, so file calls use
// QFile::encodeName instead.
QByteArray pathText(const QString& path) {
    return parlo::toCp1251(QDir::toNativeSeparators(path));
}

// Times as UTC, "2024-05-01T12:34:56.789Z": readable, and parsed without
// QDateTime, which would take most of a start-up's reading time.
qint64 daysFromCivil(qint64 y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the end of a year; January and
    // February belong to the year before.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The adjustment for negative years makes the division
    // round down.
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The fraction gives the days before a month counted from March: for May it is (153 * 2 + 2) /
    // 5 = 61, the days of March and April.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01, so that 1970-01-01 gives 0.
    return era * 146097 + static_cast<qint64>(doe) - 719468;
}

// Undoes daysFromCivil and splits the rest of the day by division. The clamp keeps the year at
// four digits, so the text has the 24 characters parseTime asks for.
QByteArray formatTime(qint64 msecs) {
    msecs = std::clamp<qint64>(msecs, 0, 253402300799999); // years 1970..9999
    qint64 days = msecs / 86400000;
    const qint64 inDay = msecs % 86400000;
    days += 719468;
    const qint64 era = days / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365: day 1460, the last of the first four years,
    // gives year 3 and not 4.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp is 0 for March and 10 for January; months 10 and 11 belong to the next calendar year,
    // which the line below adds.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const qint64 y = yoe + era * 400 + (m <= 2);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(y), m, d, static_cast<long long>(inDay / 3600000),
                  static_cast<long long>(inDay / 60000 % 60),
                  static_cast<long long>(inDay / 1000 % 60), static_cast<long long>(inDay % 1000));
    return text;
}

// Reads the digits by position and ignores the separators at first; the comparison with formatTime
// at the end settles those.
std::optional<qint64> parseTime(QByteArrayView text) {
    if (text.size() != 24)
        return std::nullopt;
    // Gives -1 at the first character that is not a digit, which the range checks below refuse.
    const auto number = [&](int from, int count) -> int {
        int value = 0;
        for (int i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const int y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
              mi = number(14, 2), s = number(17, 2), ms = number(20, 3);
    if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
        s < 0 || s > 59 || ms < 0)
        return std::nullopt;
    // A day past the end of its month runs on into the next: 2024-02-31 becomes 2 March, which
    // formatTime writes differently.
    const qint64 msecs =
        ((daysFromCivil(y, unsigned(mo), unsigned(d)) * 24 + h) * 60 + mi) * 60000 + s * 1000 + ms;
    // The same text back: no 31 February, and the separators where they belong.
    if (msecs < 0 || formatTime(msecs) != text)
        return std::nullopt;
    return msecs;
}

// What each Windows-1251 byte is in a field: UTF-8, or an escape for what
// would break the line or hide in it (controls, and U+0098, which the code
// page leaves unassigned).
struct Escaped {
    // Not zero-terminated: size tells how many bytes count. An escape with two hex digits fills
    // all four.
    char bytes[4];
    int size;
};

// Built on first use. A static local is initialised once even when several threads arrive
// together, which can happen because Append escapes its fields before it takes the lock.
const std::array<Escaped, 256>& escapeTable() {
    static const std::array<Escaped, 256> table = [] {
        std::array<Escaped, 256> t{};
        // Decodes the 256 byte values in one string, so that the character at position b is the
        // one byte b stands for.
        const QString unicode = parlo::fromCp1251([] {
            QByteArray all(256, '\0');
            for (int b = 0; b < 256; ++b)
                all[b] = char(b);
            return all;
        }());
        for (int b = 0; b < 256; ++b) {
            const char16_t u = unicode.at(b).unicode();
            Escaped& e = t[b];
            // Writes the code point, not the byte. The values that come here are below 0xA0, so
            // two digits are enough.
            const auto hex = [&e](unsigned v) {
                const char* const digits = "0123456789abcdef";
                e = {{'\\', 'x', digits[v >> 4], digits[v & 15]}, 4};
            };
            // The order matters: backslash, tab and line ends get their short escapes before the
            // general test for controls would catch them. The last two branches write UTF-8 by
            // hand; U+0430 becomes the bytes D0 B0.
            if (u == '\\')
                e = {{'\\', '\\'}, 2};
            else if (u == '\t')
                e = {{'\\', 't'}, 2};
            else if (u == '\n')
                e = {{'\\', 'n'}, 2};
            else if (u == '\r')
                e = {{'\\', 'r'}, 2};
            else if (u < 0x20 || (u >= 0x7F && u < 0xA0))
                hex(u);
            else if (u < 0x80)
                e = {{char(u)}, 1};
            else if (u < 0x800)
                e = {{char(0xC0 | (u >> 6)), char(0x80 | (u & 0x3F))}, 2};
            else
                e = {{char(0xE0 | (u >> 12)), char(0x80 | ((u >> 6) & 0x3F)),
                      char(0x80 | (u & 0x3F))},
                     3};
        }
        return t;
    }();
    return table;
}

// Tabs and line feeds inside a field come out as escapes, so splitting the file at line feeds and
// a record at tabs cannot cut a field in two.
void appendField(QByteArray& out, const QByteArray& field) {
    const auto& table = escapeTable();
    for (const char c : field) {
        // Without the cast a byte such as 0xE0 would be negative where char is signed, and would
        // index far outside the table.
        const Escaped& e = table[static_cast<unsigned char>(c)];
        out.append(e.bytes, e.size);
    }
}

// Upper case is accepted too, though escapeTable writes lower case.
int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A field back to Windows-1251; nothing when it is not strict UTF-8 with
// known escapes. A character the code page lacks (a file edited by hand)
// becomes '?', as everywhere else in the program.
std::optional<QByteArray> unescaped(QByteArrayView field) {
    // The escapes are ASCII: undone on the UTF-8 bytes, which Qt then
    // decodes strictly.
    QByteArray utf8;
    // An escape gives fewer bytes than it takes, so the field's size is enough for the result.
    utf8.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (c != '\\') {
            // appendField writes these controls as escapes, so a raw one means that the record did
            // not come from it.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return std::nullopt;
            utf8 += c;
            continue;
        }
        // A backslash that ends the field has nothing to escape.
        if (++i >= field.size())
            return std::nullopt;
        switch (field[i]) {
        case '\\':
            utf8 += '\\';
            break;
        case 't':
            utf8 += '\t';
            break;
        case 'n':
            utf8 += '\n';
            break;
        case 'r':
            utf8 += '\r';
            break;
        case 'x': {
            // Here i stands on the x, and both digits after it must lie within the field.
            if (i + 2 >= field.size())
                return std::nullopt;
            const int high = hexDigit(field[i + 1]), low = hexDigit(field[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // The number is a code point, so from 80 hex upwards it takes two UTF-8 bytes: 98 hex
            // becomes C2 98.
            utf8 += QString(QChar(char16_t(high * 16 + low))).toUtf8();
            i += 2;
            break;
        }
        default:
            return std::nullopt;
        }
    }
    // ConvertInitialBom keeps a U+FEFF at the start as a character; by default the decoder would
    // drop it unnoticed.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(utf8);
    if (decoder.hasError())
        return std::nullopt;
    return parlo::toCp1251(text);
}

// Digits only, with no sign and no spaces. Eighteen of them stay below the largest qint64, about
// 9.2e18, so the loop needs no overflow check.
std::optional<qint64> parseNumber(QByteArrayView text) {
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads what pointText writes, the line's number and the offset with a colon between. The offset
// is checked against the range of int before it is narrowed.
std::optional<TJournalPoint> parsePoint(QByteArrayView text) {
    const qsizetype colon = text.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    const auto seq = parseNumber(text.first(colon));
    const auto offset = parseNumber(text.sliced(colon + 1));
    if (!seq || !offset || *offset > std::numeric_limits<int>::max())
        return std::nullopt;
    return TJournalPoint{*seq, int(*offset)};
}

QByteArray pointText(TJournalPoint p) {
    return QByteArray::number(p.seq) + ':' + QByteArray::number(p.offset);
}

// The letters are part of the file format: changing one here without kindOf would make existing
// journals unreadable.
char kindLetter(TConversationLine::Kind kind) {
    switch (kind) {
    case TConversationLine::Kind::Sent:
        return 'S';
    case TConversationLine::Kind::Failed:
        return 'F';
    case TConversationLine::Kind::Received:
        return 'R';
    }
    // Not reached for the three kinds above; it gives the function a value for any other number.
    return 'S';
}

// Gives nothing for other letters, which is how applyRecord goes on to test for the other record
// types.
std::optional<TConversationLine::Kind> kindOf(QByteArrayView letter) {
    if (letter == "S")
        return TConversationLine::Kind::Sent;
    if (letter == "F")
        return TConversationLine::Kind::Failed;
    if (letter == "R")
        return TConversationLine::Kind::Received;
    return std::nullopt;
}

// The record of a line as the history keeps it: whole, or what is left.
QByteArray lineRecord(const TJournalLine& l) {
    // The order of the fields must match applyRecord, which reads them by position. Append builds
    // the whole-line form on its own and has to match as well.
    QByteArray out;
    if (l.Whole()) {
        out += kindLetter(l.line.kind);
        out += '\t' + QByteArray::number(l.seq) + '\t' + formatTime(l.time) + '\t';
        appendField(out, l.peer);
        out += '\t';
        appendField(out, l.line.who);
        out += '\t';
        appendField(out, l.line.text);
    } else {
        // The sender's name gets no field of its own in a part of a line, because a deletion may
        // have gone through it; rest holds what is left of name and text together.
        out += "P\t" + QByteArray::number(l.seq) + '\t' + formatTime(l.time) + '\t' +
               kindLetter(l.line.kind) + '\t';
        appendField(out, l.peer);
        out += '\t' + QByteArray::number(l.length) + '\t';
        for (const auto& [from, to] : l.kept)
            out += QByteArray::number(from) + '-' + QByteArray::number(to) + ',';
        // Takes off the comma after the last run, giving for example 0-5,8-11. There is a run to
        // take it from, as Cut erases a line that has none left.
        out.chop(1);
        out += '\t';
        appendField(out, l.rest);
    }
    out += '\n';
    return out;
}

// Characters of a run, the line end not counted.
int runCharacters(const TJournalLine::Run& run, int length) {
    // The offset equal to the length stands for the line end, so a run may reach length + 1. With
    // length 10, the run 8-11 has two characters and the line end, and 10-11 has no characters.
    return std::max(0, std::min(run.second, length) - run.first);
}

// One record applied to the history; the reason when it cannot be.
QByteArray applyRecord(QByteArrayView record, TJournalHistory& history) {
    // Views into the caller's data, not copies; unescaped makes the copies that go into the
    // history.
    std::vector<QByteArrayView> f;
    // A record without a tab still gives one field, so f[0] below exists.
    for (qsizetype from = 0;;) {
        const qsizetype tab = record.indexOf('\t', from);
        f.push_back(record.sliced(from, (tab < 0 ? record.size() : tab) - from));
        if (tab < 0)
            break;
        from = tab + 1;
    }
    const QByteArrayView type = f[0];
    if (const auto kind = kindOf(type)) {
        if (f.size() != 6)
            return "a line needs 6 fields";
        const auto seq = parseNumber(f[1]);
        const auto time = parseTime(f[2]);
        const auto peer = unescaped(f[3]);
        const auto who = unescaped(f[4]);
        const auto text = unescaped(f[5]);
        if (!seq || !time || !peer || !who || !text)
            return "a field of the line cannot be read";
        // Cut and Clear find lines by binary search on the number, which needs them in rising
        // order. Gaps are accepted.
        if (*seq < history.NextSeq())
            return "the line's number is not above the one before";
        TJournalLine line{*seq, *time, *peer, {*kind, *who, *text}, 0, {}, {}};
        // Counts the name and the separator too: Ann and Hi give 3 + 2 + 2 = 7.
        line.length = int(line.line.ShownSize());
        // Add may drop the oldest lines, so even a long file is replayed within the limits.
        history.Add(std::move(line));
        return {};
    }
    if (type == "P") {
        if (f.size() != 8)
            return "a part of a line needs 8 fields";
        const auto seq = parseNumber(f[1]);
        const auto time = parseTime(f[2]);
        const auto kind = kindOf(f[3]);
        const auto peer = unescaped(f[4]);
        const auto length = parseNumber(f[5]);
        const auto rest = unescaped(f[7]);
        // The cap on the length keeps length + 1, the end of a full run, within an int.
        if (!seq || !time || !kind || !peer || !length || !rest || *length > (1 << 30))
            return "a field of the part of a line cannot be read";
        if (*seq < history.NextSeq())
            return "the line's number is not above the one before";
        TJournalLine line{*seq, *time, *peer, {*kind, {}, {}}, int(*length), {}, *rest};
        int characters = 0;
        // Starting at -1 lets the first run begin at 0. Runs must leave a gap between them: after
        // 0-3 a run from 3 is refused and one from 4 is accepted.
        int last = -1;
        for (const QByteArrayView run : QByteArrayView(f[6]).toByteArray().split(',')) {
            const qsizetype dash = run.indexOf('-');
            const auto from = dash < 0 ? std::nullopt : parseNumber(run.first(dash));
            const auto to = dash < 0 ? std::nullopt : parseNumber(run.sliced(dash + 1));
            if (!from || !to || *from <= last || *to <= *from || *to > line.length + 1)
                return "the runs of the part of a line are not in order";
            line.kept.emplace_back(int(*from), int(*to));
            characters += runCharacters(line.kept.back(), line.length);
            last = int(*to);
        }
        // Cut takes characters out of rest by counting along the runs, so a mismatch would make it
        // remove the wrong ones.
        if (characters != line.rest.size())
            return "the part of a line does not match its runs";
        history.Add(std::move(line));
        return {};
    }
    if (type == "X") {
        if (f.size() != 4)
            return "a deletion needs 4 fields";
        const auto time = parseTime(f[1]);
        const auto from = parsePoint(f[2]);
        const auto to = parsePoint(f[3]);
        if (!time || !from || !to || !(*from < *to))
            return "a field of the deletion cannot be read";
        // Lines that the bound has dropped already are not found, and the deletion passes over
        // them.
        history.Cut(*from, *to);
        return {};
    }
    if (type == "C") {
        if (f.size() != 3)
            return "a clearing needs 3 fields";
        const auto time = parseTime(f[1]);
        const auto before = parseNumber(f[2]);
        if (!time || !before)
            return "a field of the clearing cannot be read";
        // The number also goes to SetNextSeq, so a journal with no lines left still tells where
        // numbering stood.
        history.Clear(*before);
        return {};
    }
    return "unknown record";
}

// The file read: the history, and where reading stopped.
struct Replay {
    explicit Replay(THistoryBound::Limits limits) : history(limits) {}
    TJournalHistory history;
    qint64 good = 0;    // bytes up to the end of the last good record
    qint64 records = 0; // good records, the header not counted
    bool torn = false;  // something after `good`, to be cut off
    int badLine = 0;    // a damaged line before the last one, 0 if none
    QByteArray why;
};

// Separates a torn end from damage. A last record without a line feed, or an unreadable one with
// nothing after it, is torn and can be cut off. An unreadable record with more data behind it is
// damage, and reading stops there with its line number.
Replay replay(const QByteArray& data, THistoryBound::Limits limits) {
    Replay r(limits);
    qsizetype pos = 0;
    for (int lineNo = 1; pos < data.size(); ++lineNo) {
        const qsizetype end = data.indexOf('\n', pos);
        const QByteArrayView line(data.constData() + pos, (end < 0 ? data.size() : end) - pos);
        if (lineNo == 1) {
            if (line != kHeader) {
                // Only the first write of the header itself can be torn.
                if (end < 0 && kHeader.startsWith(line)) {
                    // A file holding only the first few letters of the header comes here with good
                    // still 0, which makes Open write the header anew.
                    r.torn = true;
                    return r;
                }
                r.badLine = 1;
                r.why = "not a conversation journal";
                return r;
            }
        } else {
            if (end < 0) {
                // Refused even if it looks complete: without the line feed nothing shows that the
                // last field is all there.
                r.torn = true;
                return r;
            }
            QByteArray why = applyRecord(line, r.history);
            if (!why.isEmpty()) {
                if (end + 1 == data.size()) {
                    r.torn = true;
                    return r;
                }
                r.badLine = lineNo;
                r.why = std::move(why);
                return r;
            }
            ++r.records;
        }
        pos = end + 1;
        // Moves only after a record was applied, so cutting the file at good leaves whole records.
        r.good = pos;
    }
    return r;
}

// The size from fstat only reserves memory. Reading goes on until pread returns 0, and the bytes
// gathered so far give the next offset. On false, errno tells why.
bool readAll(int fd, QByteArray& data) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    data.resize(0);
    data.reserve(st.st_size);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data.append(buffer, n);
    }
}

// Goes on after a short write from where it stopped. On false errno is set, even when pwrite
// returned 0 and set none itself, because callers put it in their message.
bool writeAll(int fd, const QByteArray& bytes, qint64 at) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n =
            ::pwrite(fd, bytes.constData() + done, size_t(bytes.size() - done), at + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

// fsync where the file system has it.
bool synced(int fd, bool dataOnly) {
    // EINVAL is the answer for a file that does not support syncing; taken as a failure, it would
    // stop all writing there. fdatasync still writes a changed file size, without which appended
    // records could not be read back.
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 || errno == EINVAL;
}

// A rename or a new file lasts once its folder is synced.
bool syncFolder(const QString& folder) {
    const int fd =
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = synced(fd, false);
    // Saved because close may change errno, which the caller reads after a failure.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

QByteArray damagedText(const QString& path, const Replay& r) {
    return "The conversation journal " + pathText(path) + " is damaged at line " +
           QByteArray::number(r.badLine) + " (" + r.why + ")";
}

QByteArray headerRecord() {
    return kHeader.toByteArray() + '\n';
}

} // namespace

// ---------------------------------------------------------------------------

int TJournalHistory::Add(TJournalLine line) {
    // Cut and Clear leave the bound's totals out of date; they are rebuilt before a new line is
    // judged by them.
    if (recount_)
        Recount();
    nextSeq_ = std::max(nextSeq_, line.seq + 1);
    const qint64 characters = line.ShownSize() + (line.EndsLine() ? 1 : 0);
    lines_.push_back(std::move(line));
    // The height is passed as 0, so only lines and characters count towards the limits here.
    const int dropped = std::min<int>(bound_.Append(characters, 0), int(lines_.size()));
    lines_.erase(lines_.begin(), lines_.begin() + dropped);
    return dropped;
}

// Deletes from one point up to, but not including, another. Offsets count the characters of the
// line as first shown, with the line end after them, and keep their meaning after earlier cuts
// because the surviving runs are remembered.
void TJournalHistory::Cut(TJournalPoint from, TJournalPoint to) {
    if (!(from < to))
        return;
    auto it = std::lower_bound(lines_.begin(), lines_.end(), from.seq,
                               [](const TJournalLine& l, qint64 seq) { return l.seq < seq; });
    while (it != lines_.end() && it->seq <= to.seq) {
        TJournalLine& l = *it;
        const int end = l.length + 1;
        const int lo = l.seq == from.seq ? std::clamp(from.offset, 0, end) : 0;
        const int hi = l.seq == to.seq ? std::clamp(to.offset, 0, end) : end;
        // Nothing to cut here, for instance when the deletion ends at offset 0 of this line.
        if (lo >= hi) {
            ++it;
            continue;
        }
        // A whole line counts as a single run with its line end, so that it takes the same path as
        // a line that was cut before.
        const std::vector<TJournalLine::Run> runs =
            l.Whole() ? std::vector<TJournalLine::Run>{{0, end}} : l.kept;
        const QByteArray shown = l.Shown();
        std::vector<TJournalLine::Run> kept;
        QByteArray rest;
        qsizetype at = 0; // where the run's characters begin in `shown`
        for (const auto& [a, b] : runs) {
            // Offset x lies x - a characters into this run. Cutting 5 to 8 from Ann::Hello keeps
            // the runs 0-5 and 8-11, and rest becomes Ann::lo.
            const auto keep = [&](int x, int y) {
                if (x >= y)
                    return;
                kept.emplace_back(x, y);
                rest += shown.mid(at + (x - a), runCharacters({x, y}, l.length));
            };
            // First what the run has before the cut, then what it has after; keep ignores an empty
            // piece.
            keep(a, std::min(b, lo));
            keep(std::max(a, hi), b);
            at += runCharacters({a, b}, l.length);
        }
        recount_ = true;
        // A line of which only the line end is left still has a run and stays.
        if (kept.empty()) {
            it = lines_.erase(it);
            continue;
        }
        // What was deleted must not stay in memory to be written again.
        l.line.who.clear();
        l.line.text.clear();
        l.kept = std::move(kept);
        l.rest = std::move(rest);
        ++it;
    }
}

// Lines numbered from before onwards stay, even when they stand ahead of the clearing in the file.
void TJournalHistory::Clear(qint64 before) {
    const auto end =
        std::lower_bound(lines_.begin(), lines_.end(), before,
                         [](const TJournalLine& l, qint64 seq) { return l.seq < seq; });
    if (end != lines_.begin()) {
        lines_.erase(lines_.begin(), end);
        recount_ = true;
    }
    SetNextSeq(before);
}

// Left until the next Add, so that a series of cuts costs one recount.
void TJournalHistory::Recount() {
    bound_.Clear();
    for (const TJournalLine& l : lines_)
        bound_.Append(l.ShownSize() + (l.EndsLine() ? 1 : 0), 0);
    recount_ = false;
}

// Turns a position in Text() into a line number and an offset in the line as first shown, stepping
// over what was cut. With the runs 0-5 and 8-11 in the first line, position 6 is one into the
// second run and gives offset 9.
TJournalPoint TJournalHistory::PointAt(qint64 position) const {
    qint64 at = 0;
    for (const TJournalLine& l : lines_) {
        const auto whole = std::vector<TJournalLine::Run>{{0, l.length + 1}};
        for (const auto& [a, b] : l.Whole() ? whole : l.kept) {
            if (position < at + (b - a))
                return {l.seq, int(a + (position - at))};
            at += b - a;
        }
    }
    // Past the last line, the point is the start of the line still to come, so a deletion up to it
    // reaches the end of the history.
    return {nextSeq_, 0};
}

QByteArray TJournalHistory::Text() const {
    QByteArray text;
    for (const TJournalLine& l : lines_) {
        text += l.Shown();
        if (l.EndsLine())
            text += '\n';
    }
    return text;
}

// ---------------------------------------------------------------------------

struct TConversationJournal::Batch {
    // Filled under the mutex while the batch is open. Once Flush has exchanged it, nobody adds to
    // it and the bytes are read without the lock.
    QByteArray bytes;
    qint64 records = 0;
    bool done = false;
    // Stays empty when the write succeeded; otherwise each writer of the batch throws it.
    QByteArray error;
    // Its writers wait here: the end of a flush wakes only those it
    // concerns, and one writer of the next batch to write that.
    std::condition_variable written;
};

QString TConversationJournal::DefaultFolder() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules ignore a relative path here.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + "/.local/share";
    return base + "/parlo";
}

// Touches no file yet. The first batch is made here because Commit adds to open_ without testing
// for null.
TConversationJournal::TConversationJournal(QString folder, THistoryBound::Limits limits)
    : folder_(std::move(folder)), limits_(limits), open_(std::make_shared<Batch>()) {}

TConversationJournal::~TConversationJournal() {
    // An exception must not leave a destructor, so a failure to close is only logged.
    try {
        Close();
    } catch (const std::exception& e) {
        qWarning("journal: %s", e.what());
    }
}

QString TConversationJournal::FilePath() const {
    return folder_ + '/' + kFileName;
}

// Takes the error number as an argument, since building the text may itself change errno.
QByteArray TConversationJournal::Failure(const char* what, int error) const {
    return QByteArray(what) + ' ' + pathText(FilePath()) + ": " + errorText(error);
}

qint64 TConversationJournal::Flushes() const {
    const std::lock_guard lock(mutex_);
    return flushes_;
}

// Locks first, then reads, then mends the end, and sets the shared counters last. When it throws
// one of its errors, the files opened so far are closed, so Open can be tried again.
TJournalHistory TConversationJournal::Open() {
    if (IsOpen())
        throw EJournalException("The conversation journal " + pathText(FilePath()) +
                                " is open already");
    problem_.clear();
    const QByteArray folder = QFile::encodeName(folder_);
    // The folder holds the conversation: only the user may look in.
    QDir().mkpath(QFileInfo(folder_).path());
    // mkpath above made only the parents; the folder itself is made here to get its own mode. One
    // that exists already keeps its mode.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        throw EJournalException("Cannot create the folder " + pathText(folder_) + ": " +
                                errorText(errno));

    // A lock file of its own: the journal itself is replaced by compaction.
    // flock works across sessions and namespaces that see the same file.
    const QByteArray lockPath = folder + '/' + kLockName;
    lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock needs no write access, so a lock file that cannot be opened for writing is tried
    // read-only.
    if (lockFd_ < 0)
        lockFd_ = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC);
    if (lockFd_ < 0)
        throw EJournalException(Failure("Cannot open the lock of the conversation journal", errno));
    // LOCK_NB makes a second copy fail at once instead of waiting for the first to end. The lock
    // lasts as long as lockFd_ stays open.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        CloseFiles();
        if (error == EWOULDBLOCK)
            throw EJournalException(
                "The conversation journal " + pathText(FilePath()) +
                " is in use by another copy of Parlo with the same home folder, perhaps in "
                "another session or namespace");
        throw EJournalException(Failure("Cannot lock the conversation journal", error));
    }

    const QByteArray path = QFile::encodeName(FilePath());
    // Saves errno before CloseFiles can change it.
    const auto fail = [this](const char* what) {
        const int error = errno;
        CloseFiles();
        throw EJournalException(Failure(what, error));
    };
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0)
        fail("Cannot open the conversation journal");
    // The conversation is private, whatever the umask or an older mode.
    if (::fchmod(fd_, S_IRUSR | S_IWUSR) != 0)
        qWarning("journal: cannot restrict %s: %s", path.constData(), errorText(errno).constData());
    QByteArray data;
    if (!readAll(fd_, data))
        fail("Cannot read the conversation journal");
    Replay r = replay(data, limits_);
    data = QByteArray();

    if (r.badLine > 0) {
        // Put aside as it is, never emptied: the person may want it back.
        const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
        QString aside = folder_ + "/conversation.damaged-" + stamp;
        // A second damaged file in the same second gets -2, the next -3: rename would replace an
        // existing file without a word.
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = folder_ + "/conversation.damaged-" + stamp + '-' + QString::number(n);
        if (::rename(path.constData(), QFile::encodeName(aside).constData()) != 0)
            fail("Cannot put aside the damaged conversation journal");
        ::close(fd_);
        problem_ = damagedText(FilePath(), r) + "; it was kept as " + pathText(aside) +
                   " and the conversation starts empty";
        // O_EXCL makes this fail if a file of that name has appeared since the rename, rather than
        // write into it.
        fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0)
            fail("Cannot create the conversation journal");
        // An empty replay has good = 0, so the header is written below.
        r = Replay(limits_);
    } else if (r.torn) {
        // An append that never returned: nobody was told it was kept.
        if (::ftruncate(fd_, r.good) != 0 || !synced(fd_, true))
            fail("Cannot cut the torn end off the conversation journal");
    }
    // True for a new file, for a header cut short and after damage was put aside. The folder is
    // synced as well, or a crash could lose the new file's name.
    if (r.good == 0) {
        const QByteArray header = headerRecord();
        if (!writeAll(fd_, header, 0) || !synced(fd_, true) || !syncFolder(folder_))
            fail("Cannot write the conversation journal");
        r.good = header.size();
    }
    const std::lock_guard lock(mutex_);
    // The next batch is written at this offset, and a failed one is cut back to it.
    size_ = r.good;
    records_ = r.records;
    nextSeq_ = r.history.NextSeq();
    flushes_ = 0;
    dirtyTail_ = false;
    return std::move(r.history);
}

// Builds the record in two parts around the number, which Commit fills in under the lock. Escaping
// and formatting are done before that and hold up no other writer. Returns once the record is
// written and synced.
qint64 TConversationJournal::Append(const TConversationLine& line, const QByteArray& peer,
                                    qint64 time) {
    QByteArray head(1, kindLetter(line.kind));
    head += '\t';
    QByteArray tail = '\t' + formatTime(time) + '\t';
    appendField(tail, peer);
    tail += '\t';
    appendField(tail, line.who);
    tail += '\t';
    appendField(tail, line.text);
    tail += '\n';
    return Commit(head, Seq::Take, tail);
}

qint64 TConversationJournal::Append(const TConversationLine& line, const QByteArray& peer) {
    return Append(line, peer, QDateTime::currentMSecsSinceEpoch());
}

// Adds a record of the deletion; the deleted text itself stays in the file until the next
// compaction.
void TConversationJournal::Cut(TJournalPoint from, TJournalPoint to) {
    // An empty or reversed range must not be written: applyRecord refuses one, and with records
    // after it the file would count as damaged.
    if (!(from < to))
        return;
    Commit("X\t" + formatTime(QDateTime::currentMSecsSinceEpoch()) + '\t' + pointText(from) + '\t' +
               pointText(to) + '\n',
           Seq::None, {});
}

void TConversationJournal::Clear(qint64 before) {
    const QByteArray head = "C\t" + formatTime(QDateTime::currentMSecsSinceEpoch()) + '\t';
    // Peek writes the number the next line will get without using it up. If that is 8, the
    // clearing removes the lines up to 7, including those still waiting in the same batch.
    if (before <= 0)
        Commit(head, Seq::Peek, "\n");
    else
        Commit(head + QByteArray::number(before) + '\n', Seq::None, {});
}

// Adds a record to the open batch and returns when that batch is synced, or throws its error. The
// number and the place in the batch are taken under one lock, so numbers rise along the file as
// applyRecord demands.
qint64 TConversationJournal::Commit(const QByteArray& head, Seq seq, const QByteArray& tail) {
    std::unique_lock lock(mutex_);
    if (fd_ < 0)
        throw EJournalException("The conversation journal " + pathText(FilePath()) +
                                " is not open");
    // A number taken is not given back when the write fails; replay accepts the gap.
    const qint64 number = seq == Seq::Take ? nextSeq_++ : nextSeq_;
    open_->bytes += head;
    if (seq != Seq::None)
        open_->bytes += QByteArray::number(number);
    open_->bytes += tail;
    ++open_->records;
    // Flush puts a new batch in open_, so a writer needs its own hold on the one its record is in.
    const std::shared_ptr<Batch> mine = open_;
    if (mine->records == lastBatch_) {
        // The writer gathering waits for this many. Woken with the lock
        // free: woken while it is held, it would only sleep again on it.
        lock.unlock();
        joined_.notify_one();
        // The batch may have been flushed while the lock was free; the loop looks at done afresh.
        lock.lock();
    }
    // The first waiter that finds no flush running writes everything
    // gathered so far, its own record with the others'.
    while (!mine->done) {
        // A writer woken because the role is free, with its batch not yet done, comes round again
        // and takes the role itself.
        if (flushing_) {
            mine->written.wait(lock);
            continue;
        }
        // The batch flushed is this one: with the role free, the only batch
        // not yet done is the open one. What is read of it below, only this
        // thread wrote.
        Flush(lock);
        break;
    }
    // The exception carries the number of the line that was not kept, or 0 for a deletion or a
    // clearing.
    if (!mine->error.isEmpty())
        throw EJournalException(mine->error, seq == Seq::Take ? number : 0);
    return number;
}

// Entered with the lock held and the role free, and returns with the lock released. The lock is
// open during the write so that others can fill the next batch.
void TConversationJournal::Flush(std::unique_lock<std::mutex>& lock) {
    flushing_ = true;
    // Writers that came together last time are likely to come together
    // again (senders that answer each acknowledgement with the next
    // message): they get a moment, a quarter of a flush at most, to join
    // this one instead of waiting for the next.
    if (lastBatch_ > 1 && open_->records < lastBatch_) {
        const std::shared_ptr<Batch> gathering = open_;
        joined_.wait_for(lock, lastFlush_ / 4, [&] { return gathering->records >= lastBatch_; });
    }
    // From here on new records go to the next batch.
    const std::shared_ptr<Batch> batch = std::exchange(open_, std::make_shared<Batch>());
    lock.unlock();
    const auto started = std::chrono::steady_clock::now();
    QByteArray error = WriteDurably(batch->bytes);
    const auto took = std::chrono::steady_clock::now() - started;
    lock.lock();
    lastBatch_ = batch->records;
    // The cap limits the gathering wait above to 1 ms, even after a slow flush.
    lastFlush_ = std::min<std::chrono::steady_clock::duration>(took, std::chrono::milliseconds(4));
    batch->error = std::move(error);
    batch->done = true;
    ++flushes_;
    if (batch->error.isEmpty())
        records_ += batch->records;
    // The history keeps at most limits_.lines lines, so past twice as many records over half of
    // the file is no longer needed. With the default limits that is after 200000 records.
    if (batch->error.isEmpty() &&
        (records_ > 2 * qint64(limits_.lines) || size_ > 4 * limits_.characters)) {
        // Its writers wait for the compaction too: it is short, and rare.
        lock.unlock();
        // CompactLocked takes the mutex itself, hence the unlock before it. The batch is on disk
        // already, so a failure here is logged and its writers still succeed.
        try {
            CompactLocked();
        } catch (const std::exception& e) {
            qWarning("journal: %s", e.what());
        }
        lock.lock();
    }
    ReleaseWriter(lock);
    batch->written.notify_all(); // its writers may go
}

// Called by the holder of the writer's role, which keeps fd_ and size_ steady without the lock.
// size_ moves only after the sync, so after a failure the good part of the file ends where it did.
// Returns the error, empty on success.
QByteArray TConversationJournal::WriteDurably(const QByteArray& bytes) {
    // Commit tested this too, but Close may have run before this writer got the role.
    if (fd_ < 0)
        return "The conversation journal " + pathText(FilePath()) + " is not open";
    // Another try at removing what an earlier failed write left past size_.
    if (dirtyTail_ && ::ftruncate(fd_, size_) == 0)
        dirtyTail_ = false;
    if (!writeAll(fd_, bytes, size_) || !synced(fd_, true)) {
        const int error = errno;
        // A record cut short must not stand before the next ones.
        if (::ftruncate(fd_, size_) != 0)
            dirtyTail_ = true;
        return Failure("Cannot write the conversation journal", error);
    }
    // With size_ at 1000, leftovers reaching 1300 and a batch of 200 bytes, the file is cut at
    // 1200. Otherwise the leftovers would be read as records after the new ones.
    if (dirtyTail_) {
        // The bytes past the new records are what a failed write left.
        if (::ftruncate(fd_, size_ + bytes.size()) != 0 || !synced(fd_, true))
            return Failure("Cannot write the conversation journal", errno);
        dirtyTail_ = false;
    }
    size_ += bytes.size();
    return {};
}

// Takes the writer's role as Flush does, so no batch is written to the old file while the new one
// is made. Does nothing when the journal is not open.
void TConversationJournal::Compact() {
    std::unique_lock lock(mutex_);
    if (fd_ < 0)
        return;
    done_.wait(lock, [this] { return !flushing_; });
    flushing_ = true;
    lock.unlock();
    try {
        CompactLocked();
    } catch (...) {
        // The role has to be given back here too, or later writers would wait for ever.
        lock.lock();
        ReleaseWriter(lock);
        throw;
    }
    lock.lock();
    ReleaseWriter(lock);
}

// Called with the lock held and returns with it free. done_ wakes those who wait for the role in
// Compact and Close.
void TConversationJournal::ReleaseWriter(std::unique_lock<std::mutex>& lock) {
    flushing_ = false;
    done_.notify_all();
    // One writer of the open batch writes that. Woken once the lock is free,
    // for the same reason as in Commit.
    const std::shared_ptr<Batch> next = open_;
    // next is a copy, so the batch lives on even if another thread exchanges open_ once the lock
    // is free.
    lock.unlock();
    next->written.notify_one();
}

// What is held here is the writer's role, not the mutex: that is taken below for the swap, and
// entering with it held would deadlock. The history is rebuilt from the file, so the caller's own
// copy plays no part.
void TConversationJournal::CompactLocked() {
    QByteArray data;
    if (!readAll(fd_, data))
        throw EJournalException(Failure("Cannot read the conversation journal", errno));
    // Bytes past size_ are the remains of a failed write, not records.
    data.truncate(size_);
    Replay r = replay(data, limits_);
    data = QByteArray();
    // Replacing a file that cannot be read to its end would lose the rest, so it is left as it is.
    if (r.badLine > 0 || r.torn)
        throw EJournalException(damagedText(FilePath(), r) + "; it was not compacted");
    QByteArray text = headerRecord();
    const TJournalHistory& history = r.history;
    qint64 records = 0;
    if (history.Lines().empty()) {
        // Keeps the numbering going after everything was deleted.
        text += "C\t" + formatTime(QDateTime::currentMSecsSinceEpoch()) + '\t' +
                QByteArray::number(history.NextSeq()) + '\n';
        ++records;
    }
    // Deletions are applied already and need no records, so this is where deleted text leaves the
    // file. Lines keep their numbers, and points taken earlier still name the same places.
    for (const TJournalLine& line : history.Lines()) {
        text += lineRecord(line);
        ++records;
    }
    r = Replay(limits_); // the memory goes before the writing

    const QByteArray temp = QFile::encodeName(folder_ + '/' + kTempName);
    // O_TRUNC empties a temporary file that an interrupted compaction left behind.
    const int fd = ::open(temp.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Up to the rename the journal itself is untouched, so a failure costs only the temporary
    // file.
    const auto fail = [&](const char* what) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temp.constData());
        }
        throw EJournalException(QByteArray(what) + ' ' + pathText(FilePath()) + ": " +
                                errorText(error));
    };
    if (fd < 0)
        fail("Cannot compact the conversation journal");
    // Synced before the rename, or a crash could leave the journal's name on a file whose contents
    // never reached the disk.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !writeAll(fd, text, 0) || !synced(fd, false))
        fail("Cannot compact the conversation journal");
    if (::rename(temp.constData(), QFile::encodeName(FilePath()).constData()) != 0)
        fail("Cannot compact the conversation journal");
    // From here the new file is the journal, whatever the folder's sync says.
    const bool folderSynced = syncFolder(folder_);
    // Kept for the end: the descriptors must be swapped whether or not the folder was synced.
    const int folderError = errno;
    {
        const std::lock_guard lock(mutex_);
        ::close(fd_);
        // The old descriptor belongs to a file that no longer has a name, and records written to
        // it would be lost.
        fd_ = fd;
        size_ = text.size();
        records_ = records;
        dirtyTail_ = false;
    }
    if (!folderSynced)
        throw EJournalException(
            Failure("Cannot sync the folder of the conversation journal", folderError));
}

// Closes the files even when the compaction fails, so that the lock is not kept, and reports that
// failure last.
void TConversationJournal::Close() {
    if (!IsOpen())
        return;
    QByteArray failure;
    try {
        Compact();
    } catch (const EJournalException& e) {
        failure = e.Message();
    }
    {
        std::unique_lock lock(mutex_);
        // A writer may have taken the role after Compact gave it back; closing now would take the
        // descriptor away in the middle of its write.
        done_.wait(lock, [this] { return !flushing_; });
        CloseFiles();
    }
    if (!failure.isEmpty())
        throw EJournalException(failure);
}

// Works with either file not open, and the -1 makes a second call harmless.
void TConversationJournal::CloseFiles() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (lockFd_ >= 0)
        ::close(lockFd_); // releases the lock
    lockFd_ = -1;
}

// Takes no lock and mends nothing, so it can read while another copy has the journal open. A torn
// end is left out without a word, as it may be a record just being written. A missing file gives
// an empty history and no problem.
TJournalHistory TConversationJournal::Read(const QString& folder, QByteArray* problem,
                                           THistoryBound::Limits limits) {
    const QString path = folder + '/' + kFileName;
    if (problem)
        problem->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT && problem)
            *problem =
                "Cannot read the conversation journal " + pathText(path) + ": " + errorText(errno);
        return TJournalHistory(limits);
    }
    QByteArray data;
    const bool read = readAll(fd, data);
    // Saved before close can change it, for the message below.
    const int error = errno;
    ::close(fd);
    if (!read) {
        if (problem)
            *problem =
                "Cannot read the conversation journal " + pathText(path) + ": " + errorText(error);
        return TJournalHistory(limits);
    }
    Replay r = replay(data, limits);
    // The good records before the damage are not returned either, which matches the empty start
    // Open makes in this case.
    if (r.badLine > 0) {
        if (problem)
            *problem = damagedText(path, r);
        return TJournalHistory(limits);
    }
    return std::move(r.history);
}

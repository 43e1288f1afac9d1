// SPDX-License-Identifier: GPL-3.0-or-later
#include "regfile.h"

#include "base/codepage.h"

#include <QList>
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace parlo::regfile {
namespace {

constexpr char kHeader[] = "REGEDIT4";
// Where regedit breaks long hex data onto continuation lines.
constexpr int kWrapColumn = 76;
// The deepest a key may lie below its root, as in the Windows registry. Each
// key keeps its whole path, so a deeper chain of keys would take memory in
// the square of its length.
constexpr qsizetype kMaxDepth = 512;

bool isControl(char byte) {
    const auto code = static_cast<unsigned char>(byte);
    return code < 0x20 || code == 0x7F;
}

bool hasControl(const QByteArray& bytes) {
    return std::any_of(bytes.begin(), bytes.end(), isControl);
}

QByteArray quoted(const QByteArray& text) {
    if (!text.contains('\\') && !text.contains('"'))
        return '"' + text + '"';
    QByteArray out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char byte : text) {
        if (byte == '\\' || byte == '"')
            out += '\\';
        out += byte;
    }
    out += '"';
    return out;
}

// "hex(N):" and the bytes, wrapped with '\' continuations as regedit does.
QByteArray hexData(const QByteArray& prefix, const QByteArray& bytes) {
    QByteArray out = prefix;
    qsizetype column = prefix.size();
    constexpr char kDigits[] = "0123456789abcdef";
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
        column += 2;
        if (i + 1 == bytes.size())
            break;
        out += ',';
        ++column;
        if (column >= kWrapColumn) {
            out += "\\\r\n  ";
            column = 2;
        }
    }
    return out;
}

QByteArray valueLine(const Value& value) {
    QByteArray line = value.name.isEmpty() ? QByteArray("@") : quoted(value.name);
    line += '=';
    // Both string forms in hex carry the terminating NUL, as regedit writes them.
    switch (value.type) {
    case kString:
        if (!hasControl(value.data))
            return line + quoted(value.data);
        return hexData(line + "hex(1):", value.data + '\0');
    case kExpandString:
        return hexData(line + "hex(2):", value.data + '\0');
    case kDword:
        if (value.data.size() == 4) {
            const std::uint32_t number = dwordOf(value.data);
            return line + "dword:" + QByteArray::number(number, 16).rightJustified(8, '0');
        }
        break;
    case kBinary:
        return hexData(line + "hex:", value.data);
    }
    return hexData(line + "hex(" + QByteArray::number(value.type, 16) + "):", value.data);
}

bool isBlank(char byte) {
    return byte == ' ' || byte == '\t';
}

QByteArrayView trimmed(QByteArrayView text) {
    while (!text.isEmpty() && isBlank(text.front()))
        text = text.sliced(1);
    while (!text.isEmpty() && isBlank(text.back()))
        text.chop(1);
    return text;
}

QByteArray trimmed(const QByteArray& line) {
    const QByteArrayView kept = trimmed(QByteArrayView(line));
    // Most lines have nothing to trim: shared, not copied.
    return kept.size() == line.size() ? line : kept.toByteArray();
}

std::optional<std::uint32_t> hexNumber(QByteArrayView digits, int maxDigits) {
    if (digits.isEmpty() || digits.size() > maxDigits)
        return std::nullopt;
    bool ok = false;
    const auto number = digits.toUInt(&ok, 16);
    // toUInt accepts a sign and a "0x"; the file form never has them.
    const bool plain = std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
    });
    if (!ok || !plain)
        return std::nullopt;
    return number;
}

// Reads the lines of one file and keeps the number of the line being read.
class Reader {
public:
    // A UTF-8 byte order mark before the header is skipped.
    Reader(const QByteArray& text, const QByteArray& rootName)
        : text_(QByteArrayView(text).startsWith("\xEF\xBB\xBF") ? QByteArrayView(text).sliced(3)
                                                                : QByteArrayView(text)),
          rootName_(rootName) {}

    Hive read() {
        if (!nextLine() || trimmed(line_) != kHeader)
            fail("the file does not begin with REGEDIT4");
        while (nextLine()) {
            const QByteArray line = trimmed(line_);
            if (line.isEmpty() || line.startsWith(';'))
                continue;
            if (line.startsWith('['))
                section(line);
            else if (line.startsWith('"') || line.startsWith('@'))
                value(line);
            else
                fail("a line that is neither a section, a value nor a comment");
        }
        return std::move(hive_);
    }

private:
    // CR LF, LF and CR alone each end a line, as editors on the three kinds
    // of system write them. A file that ends with a line end has no last
    // line. Only the line being read is copied: the memory taken stays in
    // proportion to the file whatever its lines are like.
    bool nextLine() {
        if (pos_ >= text_.size())
            return false;
        qsizetype end = pos_;
        while (end < text_.size() && text_[end] != '\n' && text_[end] != '\r')
            ++end;
        line_ = text_.sliced(pos_, end - pos_).toByteArray();
        pos_ = end + 1;
        if (end + 1 < text_.size() && text_[end] == '\r' && text_[end + 1] == '\n')
            ++pos_;
        ++number_;
        return true;
    }

    [[noreturn]] void fail(const QByteArray& reason) const {
        // An empty file fails on its first line too.
        throw ParseError(static_cast<int>(std::max<qsizetype>(number_, 1)), reason);
    }

    void section(const QByteArray& line) {
        if (!line.endsWith(']'))
            fail("a section header without its closing ']'");
        const QByteArray name = line.mid(1, line.size() - 2);
        if (name.startsWith('-'))
            fail("deleting keys is not supported");
        const qsizetype slash = name.indexOf('\\');
        const QByteArray root = slash < 0 ? name : name.left(slash);
        if (fold(root) != fold(rootName_))
            fail("a key outside " + rootName_);
        const QByteArray path = slash < 0 ? QByteArray() : name.mid(slash + 1);
        if (!validKeyPath(path))
            fail("an invalid key name");
        hive_.create(path);
        current_ = hive_.find(path);
    }

    // Reads a quoted string that begins at pos; leaves pos after its closing quote.
    QByteArray quotedString(const QByteArray& line, qsizetype& pos) const {
        // Strings can be long: copy the runs between escapes at once.
        const QByteArrayView view(line);
        QByteArray text;
        qsizetype quote = line.indexOf('"', ++pos);
        qsizetype backslash = line.indexOf('\\', pos);
        for (;;) {
            if (quote < 0)
                fail("a string without its closing quote");
            if (backslash < 0 || backslash > quote) {
                text += view.sliced(pos, quote - pos);
                pos = quote + 1;
                return text;
            }
            text += view.sliced(pos, backslash - pos);
            pos = backslash + 1;
            if (pos == line.size() || (line[pos] != '\\' && line[pos] != '"'))
                fail("an escape other than \\\\ or \\\" in a string");
            text += line[pos++];
            if (quote < pos)
                quote = line.indexOf('"', pos);
            backslash = line.indexOf('\\', pos);
        }
    }

    void value(const QByteArray& line) {
        if (current_ == nullptr)
            fail("a value before the first section");
        qsizetype pos = 0;
        QByteArray name;
        if (line[0] == '@')
            pos = 1;
        else
            name = quotedString(line, pos);
        while (pos < line.size() && isBlank(line[pos]))
            ++pos;
        if (pos == line.size() || line[pos] != '=')
            fail("a value name without '=' after it");
        const QByteArray data = trimmed(line.mid(pos + 1));
        std::uint32_t type = 0;
        const QByteArray bytes = valueData(data, type);
        current_->set(name, type, bytes);
    }

    QByteArray valueData(const QByteArray& data, std::uint32_t& type) {
        if (data.startsWith('"')) {
            qsizetype pos = 0;
            QByteArray text = quotedString(data, pos);
            if (pos != data.size())
                fail("text after the closing quote of a string");
            type = kString;
            return text;
        }
        // Type names in any case, compared without a lowered copy of the data.
        const auto startsWith = [&data](const char* prefix) {
            const uint length = qstrlen(prefix);
            return data.size() >= length && qstrnicmp(data.constData(), prefix, length) == 0;
        };
        if (startsWith("dword:")) {
            const auto number = hexNumber(data.mid(6), 8);
            if (!number)
                fail("a dword that is not 1 to 8 hex digits");
            type = kDword;
            return dwordBytes(*number);
        }
        if (startsWith("hex:")) {
            type = kBinary;
            return hexBytes(data.mid(4));
        }
        if (startsWith("hex(")) {
            const qsizetype close = data.indexOf("):");
            const auto number = close < 0 ? std::nullopt : hexNumber(data.mid(4, close - 4), 8);
            if (!number)
                fail("a hex(N): type that is not a hex number");
            type = *number;
            QByteArray bytes = hexBytes(data.mid(close + 2));
            if ((type == kString || type == kExpandString) && bytes.endsWith('\0'))
                bytes.chop(1);
            return bytes;
        }
        if (data == "-")
            fail("deleting values is not supported");
        fail("value data that is neither a string, a dword nor hex bytes");
    }

    // Comma-separated two-digit hex bytes; a trailing '\' continues on the next line.
    QByteArray hexBytes(QByteArray list) {
        while (list.endsWith('\\')) {
            list.chop(1);
            if (!nextLine())
                fail("a continuation line is missing at the end of the file");
            list += trimmed(line_);
        }
        QByteArray bytes;
        if (trimmed(list).isEmpty())
            return bytes;
        // Item by item, without a list of them: each byte would cost far
        // more than its three characters.
        bytes.reserve(list.size() / 3 + 1);
        for (qsizetype begin = 0; begin <= list.size();) {
            qsizetype end = list.indexOf(',', begin);
            if (end < 0)
                end = list.size();
            const auto byte =
                hexNumber(trimmed(QByteArrayView(list).sliced(begin, end - begin)), 2);
            if (!byte)
                fail("hex data that is not comma-separated two-digit bytes");
            bytes += char(*byte);
            begin = end + 1;
        }
        return bytes;
    }

    QByteArrayView text_;
    QByteArray rootName_;
    qsizetype pos_ = 0;    // where the next line begins
    qsizetype number_ = 0; // of the line being read, from 1
    QByteArray line_;
    Hive hive_;
    Key* current_ = nullptr;
};

} // namespace

QByteArray dwordBytes(std::uint32_t number) {
    const char bytes[] = {char(number), char(number >> 8), char(number >> 16), char(number >> 24)};
    return QByteArray(bytes, 4);
}

std::uint32_t dwordOf(const QByteArray& bytes) {
    const auto* d = reinterpret_cast<const unsigned char*>(bytes.constData());
    return d[0] | d[1] << 8 | d[2] << 16 | std::uint32_t(d[3]) << 24;
}

QString fold(const QByteArray& name) {
    return fromCp1251(name).toCaseFolded();
}

QByteArray foldedKey(const QByteArray& name) {
    // Per byte: the first byte whose character folds to the same one. Case
    // folding is one character to one here, so two names are equal under
    // fold() exactly when their mapped bytes are; the indexes hash these
    // bytes instead of folded text, which large keys look up 200,000 times.
    static const std::array<char, 256> table = [] {
        std::array<char, 256> map{};
        std::array<QString, 256> folded;
        for (int byte = 0; byte < 256; ++byte) {
            folded[byte] = fold(QByteArray(1, static_cast<char>(byte)));
            int first = 0;
            while (folded[first] != folded[byte])
                ++first;
            map[byte] = static_cast<char>(first);
        }
        return map;
    }();
    QByteArray key(name.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < name.size(); ++i)
        key[i] = table[static_cast<unsigned char>(name[i])];
    return key;
}

const Value* Key::find(const QByteArray& name) const {
    const auto it = index_.constFind(foldedKey(name));
    return it == index_.cend() ? nullptr : &values_[*it - 1];
}

bool Key::set(const QByteArray& name, std::uint32_t type, const QByteArray& data) {
    // One lookup: a name not there yet comes in as 0.
    std::size_t& place = index_[foldedKey(name)];
    if (place == 0) {
        values_.push_back({name, type, data});
        place = values_.size();
        return true;
    }
    Value& value = values_[place - 1];
    if (value.type == type && value.data == data)
        return false;
    value.type = type;
    value.data = data;
    return true;
}

bool Key::remove(const QByteArray& name) {
    const auto it = index_.constFind(foldedKey(name));
    if (it == index_.cend())
        return false;
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*it - 1));
    index_.clear();
    for (std::size_t i = 0; i < values_.size(); ++i)
        index_.insert(foldedKey(values_[i].name), i + 1);
    return true;
}

Hive::Hive() {
    keys_.emplace_back(QByteArray());
    index_.insert(QByteArray(), 0);
}

Key* Hive::find(const QByteArray& path) {
    const auto it = index_.constFind(foldedKey(path));
    return it == index_.cend() ? nullptr : &keys_[*it];
}

const Key* Hive::find(const QByteArray& path) const {
    const auto it = index_.constFind(foldedKey(path));
    return it == index_.cend() ? nullptr : &keys_[*it];
}

int Hive::create(const QByteArray& path) {
    // The deepest key there already, looked for from below: in a file this
    // program saved, the parent of each section exists.
    qsizetype known = path.size();
    QByteArray parent;
    for (; known > 0; known = std::max<qsizetype>(path.lastIndexOf('\\', known - 1), 0)) {
        if (const Key* existing = find(path.left(known))) {
            parent = existing->path();
            break;
        }
    }
    if (known == path.size())
        return 0;
    int created = 0;
    for (qsizetype begin = known == 0 ? 0 : known + 1;;) {
        const qsizetype slash = path.indexOf('\\', begin);
        const qsizetype end = slash < 0 ? path.size() : slash;
        // Components that exist keep their case.
        const QByteArray component = path.mid(begin, end - begin);
        const QByteArray candidate = parent.isEmpty() ? component : parent + '\\' + component;
        index_.insert(foldedKey(candidate), keys_.size());
        keys_.emplace_back(candidate);
        parent = candidate;
        ++created;
        if (slash < 0)
            return created;
        begin = slash + 1;
    }
}

bool Hive::remove(const QByteArray& path) {
    const QByteArray folded = foldedKey(path);
    if (folded.isEmpty() || !index_.contains(folded))
        return false;
    const QByteArray below = folded + '\\';
    std::erase_if(keys_, [&](const Key& key) {
        const QByteArray name = foldedKey(key.path());
        return name == folded || name.startsWith(below);
    });
    reindex();
    return true;
}

void Hive::reindex() {
    index_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i)
        index_.insert(foldedKey(keys_[i].path()), i);
}

bool validKeyPath(const QByteArray& path) {
    if (path.isEmpty())
        return true;
    const QList<QByteArray> components = path.split('\\');
    return components.size() <= kMaxDepth &&
           std::none_of(components.begin(), components.end(),
                        [](const QByteArray& c) { return c.isEmpty() || hasControl(c); });
}

bool validValueName(const QByteArray& name) {
    return !hasControl(name);
}

Hive parse(const QByteArray& text, const QByteArray& rootName) {
    return Reader(text, rootName).read();
}

QByteArray serialize(const Hive& hive, const QByteArray& rootName) {
    QByteArray out = QByteArray(kHeader) + "\r\n";
    for (const Key& key : hive.keys()) {
        if (key.path().isEmpty() && key.values().empty())
            continue;
        out += "\r\n[" + rootName;
        if (!key.path().isEmpty())
            out += '\\' + key.path();
        out += "]\r\n";
        for (const Value& value : key.values())
            out += valueLine(value) + "\r\n";
    }
    return out + "\r\n";
}

} // namespace parlo::regfile

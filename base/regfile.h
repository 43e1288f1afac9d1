// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/exception.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <cstdint>
#include <vector>

// The keys and values of one registry root in memory, and their text form:
// a REGEDIT4 file that a person can read and a Windows registry can import.
namespace parlo::regfile {

// Windows' numbers for the value types; they appear in the hex(N) forms.
enum ValueType : std::uint32_t {
    kString = 1,       // REG_SZ
    kExpandString = 2, // REG_EXPAND_SZ
    kBinary = 3,       // REG_BINARY
    kDword = 4,        // REG_DWORD
};

struct Value {
    QByteArray name;        // Windows-1251 bytes, case as first written
    std::uint32_t type = 0; // a ValueType, or another Windows type kept as read
    QByteArray data;        // strings without their terminating NUL; DWORD little endian
};

// A DWORD's data: four bytes, little endian.
QByteArray dwordBytes(std::uint32_t number);
std::uint32_t dwordOf(const QByteArray& bytes); // bytes.size() == 4

// A key with its values in the order they were first written.
class Key {
public:
    explicit Key(QByteArray path) : path_(std::move(path)) {}

    // Below the root, components separated by '\'; empty for the root itself.
    const QByteArray& path() const { return path_; }
    const std::vector<Value>& values() const { return values_; }

    const Value* find(const QByteArray& name) const;
    // A new value goes last; an existing one keeps its place and its name's
    // case. False when the value was there with this type and data already.
    bool set(const QByteArray& name, std::uint32_t type, const QByteArray& data);
    bool remove(const QByteArray& name);

private:
    QByteArray path_;
    std::vector<Value> values_;
    QHash<QByteArray, std::size_t> index_; // foldedKey(name) -> position in values_ + 1
};

// Names compare case-insensitively, as in the Windows registry.
QString fold(const QByteArray& name);
// The same comparison as bytes: equal for two names exactly when fold() is.
QByteArray foldedKey(const QByteArray& name);

// Every key of one root in order of creation; the root itself comes first.
class Hive {
public:
    Hive();

    const std::vector<Key>& keys() const { return keys_; }
    Key* find(const QByteArray& path);
    const Key* find(const QByteArray& path) const;
    // Creates the key and any missing parent; returns the number of keys created.
    // Existing components keep their case.
    int create(const QByteArray& path);
    // Removes the key and every key below it; the root cannot be removed.
    bool remove(const QByteArray& path);
    Key& root() { return keys_.front(); }

private:
    void reindex();

    std::vector<Key> keys_;
    QHash<QByteArray, std::size_t> index_; // foldedKey(path) -> position in keys_
};

// A key path may not hold empty components or bytes a section header cannot
// carry, nor lie more than 512 keys deep.
bool validKeyPath(const QByteArray& path);
// A value name must fit between quotes on one line.
bool validValueName(const QByteArray& name);

// The text of a file that cannot be read back, with the line (from 1) where it fails.
class ParseError : public Exception {
public:
    ParseError(int line, QByteArray reason) : Exception(std::move(reason)), line_(line) {}
    int line() const { return line_; }

private:
    int line_;
};

// rootName is the name in the section headers, e.g. "HKEY_CURRENT_USER".
// Throws ParseError.
Hive parse(const QByteArray& text, const QByteArray& rootName);
// CRLF line ends; sections in order of creation; strings as raw bytes.
QByteArray serialize(const Hive& hive, const QByteArray& rootName);

} // namespace parlo::regfile

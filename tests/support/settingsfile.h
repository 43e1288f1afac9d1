// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Settings files as a user or an earlier version leaves them, for tests.

#include "base/registry.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <map>
#include <utility>
#include <vector>

// A complete stored main key; a value in `replaced` takes the place of the
// stored one, an empty text leaves the value out.
inline QByteArray mainKey(const std::map<QByteArray, QByteArray>& replaced = {}) {
    // Each value is stored in the file's own syntax, so a replacement must bring its own dword:
    // prefix or quotes. Numbers are eight hexadecimal digits: 00000064 is 100 for Left, 00000190
    // is 400 for Width. A vector, not a map, keeps the lines in the order written here.
    const std::vector<std::pair<QByteArray, QByteArray>> values = {{"Left", "dword:00000064"},
                                                                   {"Top", "dword:00000032"},
                                                                   {"Width", "dword:00000190"},
                                                                   {"Height", "dword:0000012c"},
                                                                   {"Color1", "dword:000000ff"},
                                                                   {"Size1", "dword:0000000a"},
                                                                   {"Name1", "\"DejaVu Sans\""},
                                                                   {"CharSet1", "dword:000000cc"},
                                                                   {"Color2", "dword:00ff0000"},
                                                                   {"Size2", "dword:0000000c"},
                                                                   {"Name2", "\"\""},
                                                                   {"CharSet2", "dword:00000000"},
                                                                   {"ColFon", "dword:00ffffff"},
                                                                   {"Sound1", "\"/tmp/a.wav\""},
                                                                   {"Sound2", "\"\""},
                                                                   {"S1", "dword:00000001"},
                                                                   {"S2", "dword:00000000"},
                                                                   {"App", "dword:00000002"},
                                                                   {"Name", "\"Boris\""},
                                                                   {"Cost", "\"PC7\""},
                                                                   {"NameComp", "\"MYPC\""}};
    QByteArray body = "[HKEY_CURRENT_USER\\Parlau]\r\n";
    for (const auto& [name, value] : values) {
        // Only names from the list above are looked up, so an entry of `replaced` under a name not
        // in the list changes nothing.
        const auto it = replaced.find(name);
        if (it == replaced.end())
            body += '"' + name + "\"=" + value + "\r\n";
        else if (!it->second.isEmpty())
            body += '"' + name + "\"=" + it->second + "\r\n";
    }
    // The blank line ends the key, so the bodies of several keys can be joined into one file.
    return body + "\r\n";
}

// The From list key with its Count and items.
inline QByteArray fromListKey(const QByteArray& count, const std::vector<QByteArray>& items) {
    // The count is written as the caller gives it and is not compared with the items, so a test
    // can store a count that disagrees with them. An empty count leaves the value out.
    QByteArray body = "[HKEY_CURRENT_USER\\Parlau\\Name]\r\n";
    if (!count.isEmpty())
        body += "\"Count\"=" + count + "\r\n";
    // Items are numbered from 0 and put in quotes without escaping: "Ann" and "Bob" become Name0
    // and Name1. A backslash or quote in an item must already be escaped.
    for (size_t i = 0; i < items.size(); ++i)
        body += "\"Name" + QByteArray::number(qulonglong(i)) + "\"=\"" + items[i] + "\"\r\n";
    return body + "\r\n";
}

// The address book key with its Count and (computer, IP) rows.
inline QByteArray addressBookKey(const QByteArray& count,
                                 const std::vector<std::pair<QByteArray, QByteArray>>& rows) {
    QByteArray body = "[HKEY_CURRENT_USER\\Parlau\\Name\\Cost]\r\n";
    if (!count.isEmpty())
        body += "\"Count\"=" + count + "\r\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const QByteArray n = QByteArray::number(qulonglong(i));
        body += "\"Cost" + n + "\"=\"" + rows[i].first + "\"\r\n\"IP" + n + "\"=\"" +
                rows[i].second + "\"\r\n";
    }
    return body + "\r\n";
}

// A settings folder of its own as XDG_CONFIG_HOME, and a store that reads
// it afresh, as a newly started program does.
class SettingsFolder {
public:
    SettingsFolder() {
        // The variable must be set before the reset, so that the store opened next looks in this
        // folder. It belongs to the whole process, so the folder made last is the one in effect.
        qputenv("XDG_CONFIG_HOME", dir_.path().toUtf8());
        TRegistry::ResetStore();
    }
    // This runs before dir_ is destroyed, so the store is reset while its folder still exists.
    ~SettingsFolder() { TRegistry::ResetStore(); }

    QString path() const { return dir_.path(); }
    QString file() const { return dir_.path() + "/parlo/user.reg"; }
    // A REGEDIT4 file with this body.
    void write(const QByteArray& body) const { writeRaw("REGEDIT4\r\n\r\n" + body); }
    // Writes the bytes without adding a header, for tests that need a different one, a damaged one
    // or none.
    void writeRaw(const QByteArray& bytes) const {
        // QFile does not create folders, so the open below would fail without this.
        QDir().mkpath(dir_.path() + "/parlo");
        QFile out(file());
        if (out.open(QIODevice::WriteOnly))
            out.write(bytes);
        // Closing flushes the bytes to disk before the store is reset and can read them.
        out.close();
        TRegistry::ResetStore();
    }
    QByteArray read() const {
        // A missing file and an empty one both give an empty array.
        QFile in(file());
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

private:
    QTemporaryDir dir_;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "hostlist.h"

#include "base/codepage.h"
#include "base/regfile.h"
#include "base/registry.h"

#include <QFile>
#include <QHash>
#include <algorithm>
#include <new>

namespace parlo::cli {

namespace {

// Where LoadSettings keeps the address book: below the From list's key.
constexpr char kBookKey[] = "Parlau\\Name\\Cost";
constexpr char kRoot[] = "HKEY_CURRENT_USER";
// A settings file is small; anything far larger is not one.
constexpr qint64 kMaxSettingsFile = 64 * 1024 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The numbered row a value name gives for a prefix, or -1. Only the plain
// decimal form names a row, as for the program: "Cost07" is not "Cost7".
int rowOf(const QByteArray& name, QByteArrayView prefix, int count) {
    if (name.size() <= prefix.size() ||
        qstrnicmp(name.constData(), prefix.data(), prefix.size()) != 0)
        return -1;
    const QByteArray digits = name.mid(prefix.size());
    bool number = false;
    const int row = digits.toInt(&number);
    return number && row >= 0 && row < count && QByteArray::number(row) == digits ? row : -1;
}

// A string value's bytes; a missing value or one of another type reads as
// empty, as the program reads it.
QByteArray stringOf(const regfile::Key& key, const QByteArray& name) {
    const regfile::Value* value = key.find(name);
    if (!value || (value->type != regfile::kString && value->type != regfile::kExpandString))
        return {};
    return value->data;
}

} // namespace

HostList parseHostList(const QByteArray& text, const QString& source) {
    HostList list;
    int lineNumber = 0;
    for (QByteArray line : text.split('\n')) {
        ++lineNumber;
        if (const qsizetype comment = line.indexOf('#'); comment >= 0)
            line.truncate(comment);
        const QByteArray host = line.trimmed();
        if (host.isEmpty())
            continue;
        if (std::any_of(host.begin(), host.end(), isBlank)) {
            list.error = QString("%1:%2: more than one host on a line").arg(source).arg(lineNumber);
            return list;
        }
        if (list.hosts.size() >= kMaxHosts) {
            list.error = QString("%1: more than %2 hosts").arg(source).arg(kMaxHosts);
            return list;
        }
        list.hosts.push_back({QString::fromLocal8Bit(host), host});
    }
    return list;
}

HostList addressBookHosts(const QByteArray& settingsText) {
    HostList list;
    regfile::Hive hive;
    try {
        hive = regfile::parse(settingsText, kRoot);
    } catch (const regfile::ParseError& e) {
        list.error = QString("is damaged at line %1: %2")
                         .arg(e.line())
                         .arg(QString::fromLocal8Bit(e.Message()));
        return list;
    }
    const regfile::Key* book = hive.find(kBookKey);
    if (!book)
        return list;
    int count = 0;
    if (const regfile::Value* value = book->find("Count");
        value && value->type == regfile::kDword && value->data.size() == 4)
        count = static_cast<int>(regfile::dwordOf(value->data));
    // Only rows that are there are read: a Count far beyond them costs nothing.
    std::vector<int> rows;
    for (const regfile::Value& value : book->values())
        for (const char* prefix : {"Cost", "IP"})
            if (const int row = rowOf(value.name, prefix, count); row >= 0)
                rows.push_back(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());

    // The program sends to a name at the IP of the last row that has one.
    std::vector<QByteArray> names;
    QHash<QByteArray, QByteArray> addressOf;
    for (const int row : rows) {
        const QByteArray computer = stringOf(*book, "Cost" + QByteArray::number(row));
        const QByteArray ip = stringOf(*book, "IP" + QByteArray::number(row));
        const QByteArray name = computer.isEmpty() ? ip : computer;
        if (name.isEmpty())
            continue;
        if (!addressOf.contains(name)) {
            names.push_back(name);
            addressOf.insert(name, name);
        }
        if (!ip.isEmpty())
            addressOf[name] = ip;
    }
    for (const QByteArray& name : names)
        list.hosts.push_back({fromCp1251(name), addressOf.value(name)});
    return list;
}

HostList readAddressBook() {
    const QString path = TRegistry::FileName();
    QFile file(path);
    if (!file.exists())
        return {{}, "there is no address book: " + path + " does not exist"};
    if (!file.open(QIODevice::ReadOnly))
        return {{}, "cannot read the address book in " + path + ": " + file.errorString()};
    if (file.size() > kMaxSettingsFile)
        return {{}, path + " is too large to be a settings file"};
    HostList list;
    try {
        list = addressBookHosts(file.readAll());
    } catch (const std::bad_alloc&) {
        list.error = "is too large to read";
    }
    if (!list.error.isEmpty())
        list.error = "the settings file " + path + ' ' + list.error + "; it was left as it is";
    else if (list.hosts.empty())
        list.error = "the address book in " + path + " holds no computer";
    return list;
}

} // namespace parlo::cli

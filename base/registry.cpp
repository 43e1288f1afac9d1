// SPDX-License-Identifier: GPL-3.0-or-later
#include "registry.h"

#include "base/codepage.h"
#include "base/regfile.h"
#include "localuser.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QtDebug>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace parlo::regfile;

namespace {

constexpr char kCurrentUser[] = "HKEY_CURRENT_USER";
constexpr char kComputerNameKey[] =
    "system\\currentcontrolset\\control\\computername\\computername";
constexpr char kComputerNameValue[] = "ComputerName";

QByteArray quotedName(const char* prefix, const QByteArray& name) {
    return prefix + (" '" + name + "'");
}

[[noreturn]] void failCreate(const QByteArray& key) {
    throw ERegistryException("Failed to create key " + key);
}

[[noreturn]] void failSet(const QByteArray& name) {
    throw ERegistryException(quotedName("Failed to set data for", name));
}

QByteArray pathText(const QString& path) {
    return parlo::toCp1251(QDir::toNativeSeparators(path));
}

// HKEY_CURRENT_USER of this process: the file's keys in memory, the changes
// not saved yet, and whether the file on disk must be kept aside first.
class Store {
public:
    static Store& instance() {
        static Store store;
        return store;
    }

    Hive& hive() {
        if (!hive_)
            load();
        return *hive_;
    }

    const std::optional<QByteArray>& pending() const { return pending_; }
    void setPending(std::optional<QByteArray> pending) { pending_ = std::move(pending); }
    // name: what a failed save reports, the first change not saved.
    void changed(const QByteArray& name) {
        if (!pending_)
            pending_ = name;
    }

    // Writes the whole file when something changed; false when that failed,
    // with the changes still pending and the file on disk as it was.
    bool save() {
        if (!pending_ || !hive_)
            return true;
        const QByteArray text = serialize(*hive_, kCurrentUser);
        const QString folder = QFileInfo(path_).path();
        if (!makeFolder(folder) || (broken_ && !keepBrokenAside()) || !replaceFile(text) ||
            !syncFolder(folder))
            return false;
        pending_.reset();
        return true;
    }

    void reset() {
        hive_.reset();
        pending_.reset();
        broken_ = false;
        path_.clear();
    }

private:
    void load() {
        path_ = TRegistry::FileName();
        hive_.emplace();
        QFile file(path_);
        if (!file.exists())
            return;
        if (!file.open(QIODevice::ReadOnly))
            failBroken(" cannot be read: " + parlo::toCp1251(file.errorString()));
        try {
            hive_ = parse(file.readAll(), kCurrentUser);
        } catch (const ParseError& error) {
            failBroken(" is damaged at line " + QByteArray::number(error.line()) + ": " +
                       error.Message());
        } catch (const std::bad_alloc&) {
            // Kept aside like a damaged file: otherwise the exit would save
            // an empty store over it.
            failBroken(" cannot be read: not enough memory");
        }
    }

    // The file is put aside at once, so that nothing the user had is lost
    // whatever happens next, and the report says where it went. When that
    // fails, the next save tries again.
    [[noreturn]] void failBroken(const QByteArray& what) {
        broken_ = true;
        QByteArray report = "The registry file " + pathText(path_) + what;
        if (const std::optional<QString> aside = keepBrokenAside(); aside && !aside->isEmpty())
            report += "; the old file was kept as " + pathText(*aside);
        throw ERegistryException(report);
    }

    // The folder holds the user's address book: only the user may look in.
    static bool makeFolder(const QString& folder) {
        if (QFileInfo(folder).isDir())
            return true;
        QDir().mkpath(QFileInfo(folder).path());
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST) {
            qWarning("registry: cannot create %s: %s", qPrintable(folder), std::strerror(errno));
            return false;
        }
        return QFileInfo(folder).isDir();
    }

    // The name the damaged file now has (empty when it was gone already), or
    // nothing when it could not be renamed.
    std::optional<QString> keepBrokenAside() {
        QString aside;
        if (QFileInfo::exists(path_)) {
            aside = path_ + ".broken";
            for (int n = 2; QFileInfo::exists(aside); ++n)
                aside = path_ + '.' + QString::number(n) + ".broken";
            if (::rename(QFile::encodeName(path_).constData(),
                         QFile::encodeName(aside).constData()) != 0) {
                qWarning("registry: cannot rename %s: %s", qPrintable(path_), std::strerror(errno));
                return std::nullopt;
            }
        }
        broken_ = false;
        return aside;
    }

    // The new text goes to a temporary file that replaces the old one only
    // once every byte of it is on the disk. Unbuffered, because QSaveFile
    // keeps a small file in its buffer and, when the flush inside commit()
    // fails on a full disk, renames the cut file over the old one anyway; it
    // also ignores the result of its own sync.
    bool replaceFile(const QByteArray& text) const {
        QSaveFile file(path_);
        const auto fail = [this](const QString& why) {
            qWarning("registry: cannot write %s: %s", qPrintable(path_), qPrintable(why));
            return false;
        };
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return fail(file.errorString());
        // The file holds the user's address book: only the user may read it,
        // whatever the umask or the mode an older file had.
        if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0)
            qWarning("registry: cannot restrict %s: %s", qPrintable(path_), std::strerror(errno));
        if (const qint64 written = file.write(text); written != text.size())
            return fail(
                written < 0
                    ? file.errorString()
                    : QStringLiteral("only %1 of %2 bytes written").arg(written).arg(text.size()));
        if (!synced(file.handle()))
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        if (!file.commit())
            return fail(file.errorString());
        return true;
    }

    // fsync, where the file system has it: a disk that fails to take the
    // data now fails the save.
    static bool synced(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

    // The rename lasts once the folder is synced. A folder that cannot be
    // opened for that (no read permission) still takes the save.
    static bool syncFolder(const QString& folder) {
        const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
        const bool ok = fd >= 0 && synced(fd);
        if (!ok)
            qWarning("registry: cannot sync %s: %s", qPrintable(folder), std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return ok || fd < 0;
    }

    std::optional<Hive> hive_;
    std::optional<QByteArray> pending_;
    QString path_;
    bool broken_ = false;
};

void saveOrFail() {
    Store& store = Store::instance();
    if (!store.save())
        failSet(*store.pending());
}

// The machine view: the computer-name key and the keys above it.
std::optional<QByteArray> machineKey(const QByteArray& path) {
    const QByteArray full(kComputerNameKey);
    const QString folded = fold(path);
    if (folded.isEmpty())
        return QByteArray();
    if (folded == fold(full) || fold(full).startsWith(folded + u'\\'))
        return full.left(path.size());
    return std::nullopt;
}

std::vector<Value> machineValues(const QByteArray& path) {
    if (fold(path) != fold(kComputerNameKey))
        return {};
    return {{kComputerNameValue, kString, parlo::hostName()}};
}

std::optional<Value> lookup(HKEY root, const QByteArray& path, const QByteArray& name) {
    if (root == HKEY_LOCAL_MACHINE) {
        for (const Value& value : machineValues(path))
            if (fold(value.name) == fold(name))
                return value;
        return std::nullopt;
    }
    const Key* key = Store::instance().hive().find(path);
    const Value* value = key ? key->find(name) : nullptr;
    return value ? std::optional<Value>(*value) : std::nullopt;
}

QByteArray lastComponent(const QByteArray& path) {
    return path.mid(path.lastIndexOf('\\') + 1);
}

// The keys directly below parent, by name.
QList<QByteArray> childNames(const QList<QByteArray>& paths, const QByteArray& parent) {
    const QString below = parent.isEmpty() ? QString() : fold(parent) + u'\\';
    QList<QByteArray> names;
    for (const QByteArray& path : paths) {
        const QString folded = fold(path);
        if (!path.isEmpty() && folded.startsWith(below) &&
            !folded.mid(below.size()).contains(u'\\'))
            names.append(lastComponent(path));
    }
    return names;
}

} // namespace

TRegistry::~TRegistry() {
    try {
        Store::instance().save();
    } catch (...) {
        // Destructors cannot report; the changes stay pending for the next save.
    }
}

void TRegistry::SetRootKey(HKEY root) {
    CloseKey();
    root_ = root;
}

QByteArray TRegistry::resolve(const QByteArray& key) const {
    QByteArray path;
    if (key.startsWith('\\'))
        path = key.mid(1);
    else if (key.isEmpty())
        path = currentPath_;
    else if (currentPath_.isEmpty())
        path = key;
    else
        path = currentPath_ + '\\' + key;
    while (path.endsWith('\\'))
        path.chop(1);
    return path;
}

bool TRegistry::OpenKey(const QByteArray& key, bool canCreate) {
    const QByteArray path = resolve(key);
    if (root_ == HKEY_LOCAL_MACHINE) {
        const auto found = machineKey(path);
        if (found)
            currentPath_ = *found;
        return found.has_value();
    }
    if (!validKeyPath(path)) {
        if (canCreate)
            failCreate(key);
        return false;
    }
    if (canCreate)
        CreateKey(key);
    const Key* found = Store::instance().hive().find(path);
    if (found)
        currentPath_ = found->path();
    return found != nullptr;
}

void TRegistry::CreateKey(const QByteArray& key) {
    const QByteArray path = resolve(key);
    if (root_ == HKEY_LOCAL_MACHINE) {
        if (!machineKey(path))
            failCreate(key);
        return;
    }
    if (!validKeyPath(path))
        failCreate(key);
    Store& store = Store::instance();
    Hive& hive = store.hive();
    if (hive.find(path))
        return;
    // The topmost missing key: removing it undoes the whole creation.
    QByteArray top;
    for (const QByteArray& component : path.split('\\')) {
        top += (top.isEmpty() ? "" : "\\") + component;
        if (!hive.find(top))
            break;
    }
    const auto before = store.pending();
    hive.create(path);
    store.changed(lastComponent(path));
    if (!store.save()) {
        hive.remove(top);
        store.setPending(before);
        failCreate(key);
    }
}

bool TRegistry::KeyExists(const QByteArray& key) const {
    const QByteArray path = resolve(key);
    if (root_ == HKEY_LOCAL_MACHINE)
        return machineKey(path).has_value();
    return validKeyPath(path) && Store::instance().hive().find(path) != nullptr;
}

bool TRegistry::DeleteKey(const QByteArray& key) {
    const QByteArray path = resolve(key);
    if (root_ == HKEY_LOCAL_MACHINE || !validKeyPath(path))
        return false;
    Store& store = Store::instance();
    if (!store.hive().remove(path))
        return false;
    store.changed(lastComponent(path));
    return true;
}

void TRegistry::CloseKey() {
    currentPath_.clear();
    saveOrFail();
}

QList<QByteArray> TRegistry::GetKeyNames() const {
    QList<QByteArray> paths;
    if (root_ == HKEY_LOCAL_MACHINE) {
        const QList<QByteArray> components = QByteArray(kComputerNameKey).split('\\');
        QByteArray path;
        for (const QByteArray& component : components) {
            path += (path.isEmpty() ? "" : "\\") + component;
            paths.append(path);
        }
    } else {
        for (const Key& key : Store::instance().hive().keys())
            paths.append(key.path());
    }
    return childNames(paths, currentPath_);
}

QList<QByteArray> TRegistry::GetValueNames() const {
    QList<QByteArray> names;
    const auto add = [&names](const std::vector<Value>& values) {
        names.reserve(static_cast<qsizetype>(values.size()));
        for (const Value& value : values)
            names.append(value.name);
    };
    if (root_ == HKEY_LOCAL_MACHINE)
        add(machineValues(currentPath_));
    else if (const Key* key = Store::instance().hive().find(currentPath_))
        add(key->values()); // not copied: a large key has 200,000 values
    return names;
}

bool TRegistry::ValueExists(const QByteArray& name) const {
    return lookup(root_, currentPath_, name).has_value();
}

TRegDataType TRegistry::GetDataType(const QByteArray& name) const {
    const auto value = lookup(root_, currentPath_, name);
    if (!value)
        return rdUnknown;
    switch (value->type) {
    case kString:
        return rdString;
    case kExpandString:
        return rdExpandString;
    case kDword:
        return rdInteger;
    case kBinary:
        return rdBinary;
    }
    return rdUnknown;
}

bool TRegistry::DeleteValue(const QByteArray& name) {
    if (root_ == HKEY_LOCAL_MACHINE)
        return false;
    Store& store = Store::instance();
    Key* key = store.hive().find(currentPath_);
    if (!key || !key->remove(name))
        return false;
    store.changed(name);
    return true;
}

QByteArray TRegistry::ReadString(const QByteArray& name) const {
    const auto value = lookup(root_, currentPath_, name);
    if (!value)
        return {};
    if (value->type != kString && value->type != kExpandString)
        throw ERegistryException(quotedName("Invalid data type for", name));
    return value->data;
}

int TRegistry::ReadInteger(const QByteArray& name) const {
    const auto value = lookup(root_, currentPath_, name);
    if (!value)
        throw ERegistryException(quotedName("Failed to get data for", name));
    if (value->type != kDword || value->data.size() != 4)
        throw ERegistryException(quotedName("Invalid data type for", name));
    return static_cast<int>(dwordOf(value->data));
}

void TRegistry::write(const QByteArray& name, unsigned type, const QByteArray& data) {
    if (root_ != HKEY_CURRENT_USER || !validValueName(name))
        failSet(name);
    Store& store = Store::instance();
    Key* key = store.hive().find(currentPath_);
    if (!key)
        failSet(name);
    if (key->set(name, type, data))
        store.changed(name);
}

void TRegistry::WriteString(const QByteArray& name, const QByteArray& value) {
    write(name, kString, value);
}

void TRegistry::WriteExpandString(const QByteArray& name, const QByteArray& value) {
    write(name, kExpandString, value);
}

void TRegistry::WriteInteger(const QByteArray& name, int value) {
    write(name, kDword, dwordBytes(static_cast<std::uint32_t>(value)));
}

QString TRegistry::FileName() {
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules ignore a relative path here.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + "/.config";
    return base + "/parlo/user.reg";
}

void TRegistry::ResetStore() {
    Store::instance().reset();
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "base/exception.h"

#include <QByteArray>
#include <QList>
#include <QString>

// The registry accessor the settings code talks to.
//
// HKEY_CURRENT_USER lives in one REGEDIT4 file,
// ${XDG_CONFIG_HOME:-$HOME/.config}/parlo/user.reg, read once per process on
// first use and shared by every TRegistry of the process (GUI thread only).
// HKEY_LOCAL_MACHINE is a read-only view holding exactly
// system\currentcontrolset\control\computername\computername with
// "ComputerName" = the host name; its parent keys exist, nothing else does.
//
// When writes reach the file: value writes and deletions change memory only.
// CloseKey, SetRootKey and the destructor save the whole file when something
// changed, so a settings save of any size costs one atomic file write: the
// file is replaced only once the new one is wholly on the disk, readable by
// the user only (0600). A save that fails, a full disk among other causes,
// leaves the old file as it was, raises "Failed to set data for '<first
// value not saved>'" and keeps the changes pending for the next save (the
// destructor cannot raise, so it keeps them silently). Creating a key saves
// at once, which makes an unwritable folder fail right there with "Failed to
// create key <key>" and leaves the key uncreated.
//
// The file's lines may end in CR LF, LF or CR alone, and a UTF-8 byte order
// mark before "REGEDIT4" is skipped. A file that cannot be parsed is renamed
// at once to "user.reg.broken" (or "user.reg.N.broken" when that exists) so
// nothing the user had is lost, and reported once, by the first call that
// reads the store, as an ERegistryException naming the file, the line and
// where the old file was kept; the store is then empty. When the rename
// fails, the next save tries it again before writing.
//
// Names of keys and values compare case-insensitively and keep the case they
// were created with. Keys lie at most 512 levels below the root, as in the
// Windows registry: a deeper one cannot be created, and a file that holds one
// is damaged. Strings are Windows-1251 bytes and are stored unchanged.
class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

enum HKEY : unsigned {
    HKEY_CURRENT_USER = 0x80000001u,
    HKEY_LOCAL_MACHINE = 0x80000002u,
};

enum TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

class TRegistry {
public:
    TRegistry() = default;
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    HKEY RootKey() const { return root_; }
    // Closes the current key first.
    void SetRootKey(HKEY root);
    // The open key below the root, without a leading '\'; empty when none is open.
    const QByteArray& CurrentPath() const { return currentPath_; }

    // A key beginning with '\' is taken from the root, any other from the open
    // key. Returns false when the key does not exist (and may not be created).
    bool OpenKey(const QByteArray& key, bool canCreate);
    // Creates missing keys; raises "Failed to create key <key>" when it cannot.
    void CreateKey(const QByteArray& key);
    bool KeyExists(const QByteArray& key) const;
    // Deletes the key with everything below it; false when there was none.
    bool DeleteKey(const QByteArray& key);
    // Saves pending changes (see above) and goes back to the root.
    void CloseKey();
    QList<QByteArray> GetKeyNames() const;

    QList<QByteArray> GetValueNames() const;
    bool ValueExists(const QByteArray& name) const;
    TRegDataType GetDataType(const QByteArray& name) const;
    bool DeleteValue(const QByteArray& name);

    // A missing value reads as empty text; a value that is not a string raises
    // "Invalid data type for '<name>'".
    QByteArray ReadString(const QByteArray& name) const;
    // REG_DWORD only: "Failed to get data for '<name>'" when missing,
    // "Invalid data type for '<name>'" otherwise.
    int ReadInteger(const QByteArray& name) const;
    bool ReadBool(const QByteArray& name) const { return ReadInteger(name) != 0; }

    // Raise "Failed to set data for '<name>'" on HKEY_LOCAL_MACHINE, without
    // an open key that still exists, or for a name with control bytes.
    void WriteString(const QByteArray& name, const QByteArray& value);
    void WriteExpandString(const QByteArray& name, const QByteArray& value);
    void WriteInteger(const QByteArray& name, int value);
    void WriteBool(const QByteArray& name, bool value) { WriteInteger(name, value ? 1 : 0); }

    // Where HKEY_CURRENT_USER is kept, from the environment of this moment.
    static QString FileName();
    // Forgets the store, pending changes included; the next call reads the
    // file again. For tests, which stand for a restart of the program with it.
    static void ResetStore();

private:
    QByteArray resolve(const QByteArray& key) const;
    void write(const QByteArray& name, unsigned type, const QByteArray& data);

    HKEY root_ = HKEY_CURRENT_USER;
    QByteArray currentPath_;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

// One copy of the program per user session. The first copy holds a lock
// file and listens on a local socket, both in a folder of the user's alone:
// the runtime folder, or else one of its own in the temporary folder. A copy
// started later finds the lock taken, tells the running copy through the
// socket to bring its window forward, and ends. Copies in different network
// namespaces (containers, test hosts) have ports of their own and do not
// count as the same.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` begins the file names of the lock and the socket.
    explicit TSingleInstance(const QString& name = QStringLiteral("parlo"),
                             QObject* parent = nullptr);
    ~TSingleInstance() override;

    // Takes the lock and listens: true when this is the first copy. Otherwise
    // asks the running copy to show itself and returns false. When that copy
    // holds the lock but does not answer, or belongs to another user, this
    // one runs as well: it is better than none. Without a private folder for
    // the lock this one runs unguarded; both are said on standard error.
    bool Claim();

    // Run in the first copy each time a later one starts.
    std::function<void()> OnActivate;

    // Empty before Claim() and when there is no private folder.
    QString LockPath() const;
    QString SocketPath() const;

private:
    enum class Answer { Handed, Stranger, None };
    Answer AskRunningCopy() const;

    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

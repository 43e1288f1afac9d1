// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <functional>
#include <memory>

// One copy of the program per user session. The first copy holds a lock
// file and listens on a local socket, both in the user's runtime folder; a
// copy started later finds the lock taken, tells the running copy through
// the socket to bring its window forward, and ends. Copies in different
// network namespaces (containers, test hosts) have ports of their own and
// do not count as the same.
class TSingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` begins the file names of the lock and the socket in the runtime folder.
    explicit TSingleInstance(const QString& name = QStringLiteral("parlo"),
                             QObject* parent = nullptr);
    ~TSingleInstance() override;

    // Takes the lock and listens: true when this is the first copy. Otherwise
    // asks the running copy to show itself and returns false. When that copy
    // holds the lock but does not answer, this one runs as well: it is
    // better than none.
    bool Claim();

    // Run in the first copy each time a later one starts.
    std::function<void()> OnActivate;

    QString LockPath() const;
    QString SocketPath() const;

private:
    bool AskRunningCopy() const;

    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#include "singleinstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace {

// How long a later copy tries to reach the running one, which may itself
// be just starting.
constexpr int kAskForMs = 3000;

QString runtimeFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder.isEmpty() ? QDir::tempPath() : folder;
}

// The network namespace this process runs in, e.g. "net:[4026531840]".
QString networkNamespace() {
    const QString link = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/net"));
    const qsizetype open = link.indexOf('['), close = link.indexOf(']');
    return open >= 0 && close > open ? link.mid(open + 1, close - open - 1) : QString();
}

} // namespace

TSingleInstance::TSingleInstance(const QString& name, QObject* parent)
    : QObject(parent), name_(name + '-' + networkNamespace()) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            socket->disconnectFromServer();
            socket->deleteLater();
            if (OnActivate)
                OnActivate();
        }
    });
}

TSingleInstance::~TSingleInstance() = default;

QString TSingleInstance::LockPath() const {
    return runtimeFolder() + '/' + name_ + ".lock";
}

QString TSingleInstance::SocketPath() const {
    return runtimeFolder() + '/' + name_ + ".socket";
}

bool TSingleInstance::Claim() {
    lock_ = std::make_unique<QLockFile>(LockPath());
    // A lock left by a copy that died is taken over.
    if (!lock_->tryLock(0)) {
        if (AskRunningCopy())
            return false;
        lock_.reset();
        return true;
    }
    // A socket left by a copy that died is in the way.
    QLocalServer::removeServer(SocketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(SocketPath());
    return true;
}

bool TSingleInstance::AskRunningCopy() const {
    const QDeadlineTimer deadline(kAskForMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(SocketPath());
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            // The connection itself is the request; its end is the answer.
            if (socket.state() == QLocalSocket::ConnectedState)
                socket.waitForDisconnected(static_cast<int>(deadline.remainingTime()));
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

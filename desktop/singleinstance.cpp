// SPDX-License-Identifier: GPL-3.0-or-later
#include "singleinstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a later copy tries to reach the running one, which may itself
// be just starting.
constexpr int kAskForMs = 3000;

void say(const QString& what) {
    std::fprintf(stderr, "parlo: %s\n", qPrintable(what));
}

// Makes `path` unless it exists; then why it is not a folder of this user's
// alone, or an empty string when it is. Once it passes nobody else can swap
// it where its parent is sticky or the system's, as /tmp and /run/user are.
QString whyNotPrivate(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return QString::fromLocal8Bit(std::strerror(errno));
    struct stat status {};
    if (::lstat(native.constData(), &status) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (S_ISLNK(status.st_mode))
        return QStringLiteral("a symbolic link");
    if (!S_ISDIR(status.st_mode))
        return QStringLiteral("not a folder");
    if (status.st_uid != ::geteuid())
        return QStringLiteral("owned by user %1").arg(status.st_uid);
    if ((status.st_mode & 0777) != 0700)
        return QStringLiteral("mode %1, not 0700").arg(status.st_mode & 0777, 4, 8, QChar('0'));
    return {};
}

// The folder for the lock and the socket: the runtime folder when it is
// ours alone, else one of our own in the temporary folder: per machine and
// emptied at boot like the runtime folder (a home folder may be shared by
// machines whose sockets do not reach each other). Never a shared folder:
// whoever listens there first would pass for the running copy.
// Empty when neither can be had; `trouble` then says why.
QString privateFolder(QStringList& trouble) {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString why = QDir::isAbsolutePath(runtime) ? whyNotPrivate(runtime)
                                                          : QStringLiteral("not an absolute path");
        if (why.isEmpty())
            return runtime;
        trouble << QStringLiteral("$XDG_RUNTIME_DIR %1: %2").arg(runtime, why);
    }
    const QString own = QDir::tempPath() + QStringLiteral("/parlo-%1").arg(::geteuid());
    const QString why = whyNotPrivate(own);
    if (why.isEmpty())
        return own;
    trouble << QStringLiteral("%1: %2").arg(own, why);
    return {};
}

// The user on the other end of a connected local socket, -1 when unknown.
qint64 peerUser(const QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0)
        return -1;
    return peer.uid;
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
    return folder_.isEmpty() ? QString() : folder_ + '/' + name_ + ".lock";
}

QString TSingleInstance::SocketPath() const {
    return folder_.isEmpty() ? QString() : folder_ + '/' + name_ + ".socket";
}

bool TSingleInstance::Claim() {
    QStringList trouble;
    folder_ = privateFolder(trouble);
    if (folder_.isEmpty()) {
        say(QStringLiteral("running without the one-copy guard, no private folder for it (%1)")
                .arg(trouble.join(QStringLiteral("; "))));
        return true;
    }
    if (!trouble.isEmpty())
        say(QStringLiteral("the one-copy guard is in %1 (%2)").arg(folder_, trouble.join("; ")));

    lock_ = std::make_unique<QLockFile>(LockPath());
    // A lock left by a copy that died is taken over.
    if (!lock_->tryLock(0)) {
        lock_.reset();
        return AskRunningCopy() != Answer::Handed;
    }
    // A socket left by a copy that died is in the way.
    QLocalServer::removeServer(SocketPath());
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(SocketPath());
    return true;
}

TSingleInstance::Answer TSingleInstance::AskRunningCopy() const {
    const QDeadlineTimer deadline(kAskForMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(SocketPath());
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            if (const qint64 user = peerUser(socket); user != ::geteuid()) {
                say(QStringLiteral("%1 is held by user %2, not by a copy of ours; starting")
                        .arg(SocketPath())
                        .arg(user));
                return Answer::Stranger;
            }
            // The connection itself is the request; its end is the answer.
            if (socket.state() == QLocalSocket::ConnectedState)
                socket.waitForDisconnected(static_cast<int>(deadline.remainingTime()));
            return Answer::Handed;
        }
        QThread::msleep(50);
    }
    return Answer::None;
}

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Work in a child process, and a small disk of its own there, for what must
// not touch the test process: limits, namespaces, a second copy.

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testchild {

struct ChildEnd {
    QByteArray said; // what the child gave back
    int code;        // its exit status, or -1 when a signal ended it
};

// The status a child returns when it could not make its namespace.
constexpr int kNoNamespace = 77;

// Runs `work` in a child process. It returns the child's exit status (1 when
// it raised) and may fill `said`. The child's gtest failures print as usual;
// the caller checks the exit status, for which the child adds 1 when any
// check failed.
inline ChildEnd inChild(const std::function<int(QByteArray& said)>& work) {
    int report[2];
    if (pipe(report) != 0)
        return {"no pipe", -1};
    const pid_t child = fork();
    if (child == 0) {
        alarm(120); // a hung child cannot hold the test
        close(report[0]);
        QByteArray said;
        int code = 1;
        try {
            code = work(said);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "raised: " << e.what();
        }
        (void)!write(report[1], said.constData(), static_cast<size_t>(said.size()));
        _exit(code != 0 ? code : ::testing::Test::HasFailure() ? 1 : 0);
    }
    close(report[1]);
    ChildEnd end{{}, -1};
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;)
        end.said.append(buffer, n);
    close(report[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        end.code = WEXITSTATUS(status);
    return end;
}

// Mounts a small tmpfs over `where` in a mount namespace of this process's
// own, so that a test can fill it. Without root, a user namespace gives the
// right to mount. Returns why it could not, or empty text.
inline QByteArray mountSmallDisk(const QString& where, int kib) {
    const auto failure = [](const char* what) {
        return what + QByteArray(": ") + std::strerror(errno);
    };
    if (unshare(CLONE_NEWNS) != 0) {
        const QByteArray uid = QByteArray::number(getuid());
        const QByteArray gid = QByteArray::number(getgid());
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failure("no mount namespace (unshare)");
        const auto put = [](const char* name, const QByteArray& text) {
            QFile f(name);
            return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
        };
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1") ||
            !put("/proc/self/gid_map", "0 " + gid + " 1"))
            return "cannot map the user into its namespace";
    }
    // Nothing mounted here may show outside.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("cannot make the mounts private");
    const QByteArray options = "size=" + QByteArray::number(kib) + "k,mode=0700";
    if (mount("tmpfs", QFile::encodeName(where).constData(), "tmpfs", 0, options.constData()) != 0)
        return failure("cannot mount a tmpfs");
    return {};
}

} // namespace testchild

// SPDX-License-Identifier: GPL-3.0-or-later
// One copy per session: the lock and the local socket in a folder of the
// user's alone, and no trust in a listener of another user.

#include "desktop/singleinstance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The second user of the tests, nobody.
constexpr uid_t kOtherUser = 65534;

// Runs this thread's event loop in slices of up to 20 ms for at most ten seconds. The condition is
// checked once more at the end, so success during the last slice still counts.
bool processUntil(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Why this test cannot act as another user; nothing when it can.
std::optional<std::string> noOtherUser() {
    if (::geteuid() != 0)
        return "needs root to act as a second user";
    // The change of user is tried in a child, because setresuid cannot be undone once all three
    // ids are given up and the test itself must stay root. Being root is not enough: in a user
    // namespace that does not map 65534 the call fails.
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 ? 0 : 1);
    int status = 0;
    // A child killed by a signal has no exit status to read, so WIFEXITED comes before
    // WEXITSTATUS.
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "cannot become user 65534 here";
    return std::nullopt;
}

// Another user's process that holds `lockPath` and accepts on `socketPath`,
// as a running copy would. It binds and locks before it gives up root, so it
// can sit in a folder of ours, where only root could put it.
class OtherUsersListener {
public:
    OtherUsersListener(const QString& socketPath, const QString& lockPath) {
        // The names are encoded before the fork, since the conversion allocates memory and the
        // child may not do that.
        const QByteArray socketFile = QFile::encodeName(socketPath);
        const QByteArray lockFile = QFile::encodeName(lockPath);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path that fills sun_path completely is refused too, which leaves room for the
        // terminating zero from the cleared structure. On this early return no child exists and
        // Listening() stays false.
        if (socketFile.size() >= qsizetype(sizeof address.sun_path))
            return;
        std::memcpy(address.sun_path, socketFile.constData(), socketFile.size());
        // The child sends one byte through this pipe once it is set up, so the constructor returns
        // with the listener either ready or known to have failed.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on: the parent has threads.
            const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
            const int lock = ::open(lockFile.constData(), O_CREAT | O_WRONLY, 0644);
            // The order matters. Lock, bind and the changes of owner need root; the groups must go
            // before the user id, because afterwards there is no right left to change them. listen
            // comes last because Linux shows a connecting peer the credentials the listener had
            // when it called listen, which must be those of user 65534.
            const bool ok =
                server >= 0 && lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0 &&
                ::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::fchown(lock, kOtherUser, kOtherUser) == 0 &&
                ::chown(socketFile.constData(), kOtherUser, kOtherUser) == 0 &&
                ::setgroups(0, nullptr) == 0 &&
                ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && ::listen(server, 8) == 0;
            const char answer = ok ? 1 : 0;
            if (::write(ready[1], &answer, 1) != 1 || !ok)
                ::_exit(1);
            // Each connection is accepted and closed at once without a reply. The loop has no end
            // of its own; the destructor kills the process.
            for (;;)
                if (const int peer = ::accept(server, nullptr, nullptr); peer >= 0)
                    ::close(peer);
        }
        ::close(ready[1]);
        // The write end is closed on this side by now, so a child that dies early causes an end of
        // file: poll returns, read gives 0 and the listener counts as not listening, without the
        // full ten seconds of waiting.
        pollfd wait{ready[0], POLLIN, 0};
        char answer = 0;
        listening_ = pid_ > 0 && ::poll(&wait, 1, 10000) == 1 &&
                     ::read(ready[0], &answer, 1) == 1 && answer == 1;
        ::close(ready[0]);
    }
    ~OtherUsersListener() {
        // Killing the child closes its lock and its socket, and waitpid then removes the zombie.
        // After an early return or a failed fork pid_ is -1, which kill would take as every
        // process it may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would kill and reap the same process a second time.
    OtherUsersListener(const OtherUsersListener&) = delete;
    OtherUsersListener& operator=(const OtherUsersListener&) = delete;

    bool Listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A folder that holds the lock and the socket must be this user's alone.
void expectPrivate(const QString& folder) {
    struct stat status {};
    // lstat does not follow links, so a link to a perfectly good folder still fails the directory
    // check below.
    ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &status), 0) << qPrintable(folder);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << qPrintable(folder);
    EXPECT_EQ(status.st_uid, ::geteuid()) << qPrintable(folder);
    EXPECT_EQ(status.st_mode & 0777, 0700u) << qPrintable(folder);
}

// The folder of a lock or socket path, printable.
std::string folderOf(const QString& path) {
    return QFileInfo(path).path().toStdString();
}

// Counts the program's prefix and not line ends, so that text from other writers on standard error
// does not disturb the result.
qsizetype linesSaid(const std::string& stderrText) {
    return QString::fromStdString(stderrText).count(QStringLiteral("parlo: "));
}

// `runtime` is the session's runtime folder; `shared` stands for the
// temporary folder that all users share.
struct SingleInstance : ::testing::Test {
    QTemporaryDir runtime;
    QTemporaryDir shared;
    QByteArray tmpdir;

    void SetUp() override {
        // Both folders were made with the fixture, before TMPDIR is changed below, so they lie in
        // the real temporary folder.
        ASSERT_TRUE(runtime.isValid() && shared.isValid());
        // QTemporaryDir makes folders with mode 0700; world-writable with the sticky bit is how a
        // shared /tmp looks.
        ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
        tmpdir = qgetenv("TMPDIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        qputenv("TMPDIR", shared.path().toUtf8());
    }
    void TearDown() override {
        // A null array means the variable was not set, which is not the same as set but empty, so
        // it is removed again and not set to an empty string.
        if (tmpdir.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpdir);
    }
    // The folder of our own in the temporary folder.
    QString ownFolder() const { return shared.path() + "/parlo-" + QString::number(::geteuid()); }
};

} // namespace

TEST_F(SingleInstance, LaterCopyHandsOverToTheFirst) {
    // The round with the runtime folder has to come first, because the variable stays unset once
    // the second round has removed it. `first` ends with each round and frees the name for the
    // next one.
    for (const bool withRuntimeFolder : {true, false}) {
        SCOPED_TRACE(withRuntimeFolder ? "runtime folder" : "no runtime folder");
        if (!withRuntimeFolder)
            qunsetenv("XDG_RUNTIME_DIR");
        TSingleInstance first(QStringLiteral("test"));
        int activations = 0;
        first.OnActivate = [&] { ++activations; };
        ASSERT_TRUE(first.Claim());
        const QString folder = withRuntimeFolder ? runtime.path() : ownFolder();
        EXPECT_EQ(folderOf(first.SocketPath()), folder.toStdString());
        EXPECT_EQ(folderOf(first.LockPath()), folder.toStdString());

        // The later copy is another process in life; a thread here.
        auto later = std::async(std::launch::async, [] {
            TSingleInstance copy(QStringLiteral("test"));
            return copy.Claim();
        });
        // Blocking in later.get() here would stall the hand-over: the first copy serves its socket
        // from this thread's event loop. The future is therefore polled with a zero wait while
        // events are processed.
        ASSERT_TRUE(processUntil(
            [&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_FALSE(later.get()) << "the later copy must end";
        // The later copy may return before the first has handled its message, so events are
        // processed until the activation is counted.
        EXPECT_TRUE(processUntil([&] { return activations == 1; }));
    }
}

TEST_F(SingleInstance, OtherNamesDoNotMeet) {
    TSingleInstance first(QStringLiteral("one"));
    ASSERT_TRUE(first.Claim());
    // Both copies are alive at the same time, so the name must lead to a separate lock and socket.
    TSingleInstance other(QStringLiteral("two"));
    EXPECT_TRUE(other.Claim());
}

// Where the lock and the socket go, for runtime folders and folders of our
// own that others may have prepared.
namespace {

// Nowhere means that neither folder was fit: both paths stay empty, and the copy runs without a
// lock or a socket.
enum class Place { Runtime, OwnFolder, Nowhere };

struct FolderCase {
    const char* name;
    bool needsOtherUser;
    // Sets XDG_RUNTIME_DIR and makes folders; `base` is a folder of ours.
    std::function<void(const QString& base, const QString& ownFolder)> prepare;
    Place place;
    bool said; // one line on standard error
};

void makeFolder(const QString& path, mode_t mode, uid_t owner = ::geteuid()) {
    const QByteArray native = QFile::encodeName(path);
    ASSERT_EQ(::mkdir(native.constData(), 0700), 0) << qPrintable(path);
    // mkdir's mode is cut by the umask, 0777 becoming 0755 under 022, so the exact mode is set in
    // a second step.
    ASSERT_EQ(::chmod(native.constData(), mode), 0);
    ASSERT_EQ(::chown(native.constData(), owner, owner), 0);
}

void setRuntime(const QString& path) {
    qputenv("XDG_RUNTIME_DIR", path.toUtf8());
}

// XDG_RUNTIME_DIR names a folder made with `mode` for `owner`.
auto runtimeFolderMade(mode_t mode, std::optional<uid_t> owner = std::nullopt) {
    // The values are captured by copy because the function is kept in the table below and runs
    // long after this call has returned.
    return [=](const QString& base, const QString&) {
        makeFolder(base + "/run", mode, owner.value_or(::geteuid()));
        setRuntime(base + "/run");
    };
}

// An unset or empty variable leads quietly to the folder of our own, and a missing absolute folder
// is still used. A relative path, a wrong mode, a link or a foreign owner also leads to our own
// folder, but with one line on standard error. If that one is unfit as well, no folder is left.
const FolderCase kFolderCases[] = {
    {"RuntimeFolderOfOurs", false, runtimeFolderMade(0700), Place::Runtime, false},
    {"RuntimeFolderMissing", false,
     [](const QString& base, const QString&) { setRuntime(base + "/run"); }, Place::Runtime, false},
    {"NoRuntimeFolder", false, [](const QString&, const QString&) { qunsetenv("XDG_RUNTIME_DIR"); },
     Place::OwnFolder, false},
    {"EmptyRuntimeFolder", false, [](const QString&, const QString&) { setRuntime({}); },
     Place::OwnFolder, false},
    {"RelativeRuntimeFolder", false, [](const QString&, const QString&) { setRuntime("run"); },
     Place::OwnFolder, true},
    {"RuntimeFolderOpenToAll", false, runtimeFolderMade(0777), Place::OwnFolder, true},
    {"RuntimeFolderALink", false,
     [](const QString& base, const QString&) {
         // The target is a fit folder by itself, so the link is the one reason to refuse it.
         makeFolder(base + "/real", 0700);
         ASSERT_TRUE(QFile::link(base + "/real", base + "/run"));
         setRuntime(base + "/run");
     },
     Place::OwnFolder, true},
    {"RuntimeFolderOfAnotherUser", true, runtimeFolderMade(0700, kOtherUser), Place::OwnFolder,
     true},
    {"OwnFolderALink", false,
     [](const QString& base, const QString& own) {
         qunsetenv("XDG_RUNTIME_DIR");
         makeFolder(base + "/real", 0700);
         ASSERT_TRUE(QFile::link(base + "/real", own));
     },
     Place::Nowhere, true},
    {"OwnFolderOfAnotherUser", true,
     [](const QString&, const QString& own) {
         qunsetenv("XDG_RUNTIME_DIR");
         makeFolder(own, 0777, kOtherUser);
     },
     Place::Nowhere, true},
    {"NeitherFolderFit", false,
     [](const QString& base, const QString& own) {
         runtimeFolderMade(0777)(base, own);
         // Ours, but readable by others, and that is enough to refuse it. Two folders are turned
         // down in this row, yet one line is expected.
         makeFolder(own, 0755);
     },
     Place::Nowhere, true},
};

void PrintTo(const FolderCase& row, std::ostream* out) {
    *out << row.name;
}

struct ClaimFolder : SingleInstance, ::testing::WithParamInterface<FolderCase> {};

} // namespace

TEST_P(ClaimFolder, OnlyAFolderOfOurOwn) {
    const FolderCase& row = GetParam();
    if (row.needsOtherUser)
        if (const auto why = noOtherUser())
            GTEST_SKIP() << *why;
    QTemporaryDir base(runtime.path() + "/base-XXXXXX");
    ASSERT_TRUE(base.isValid());
    // A failed ASSERT inside makeFolder leaves just that helper; this wrapper ends the test before
    // it judges a half-made setup.
    ASSERT_NO_FATAL_FAILURE(row.prepare(base.path(), ownFolder()));
    // Read after prepare, which is what sets or removes the variable.
    const QString runtimeFolder = qEnvironmentVariable("XDG_RUNTIME_DIR");

    // Capturing starts before the object is built, so a line from the constructor would be counted
    // too.
    testing::internal::CaptureStderr();
    TSingleInstance copy(QStringLiteral("test"));
    const bool runs = copy.Claim();
    const std::string said = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(runs) << "no other copy runs";
    EXPECT_EQ(linesSaid(said), row.said ? 1 : 0) << said;
    if (row.place == Place::Nowhere) {
        EXPECT_TRUE(copy.LockPath().isEmpty() && copy.SocketPath().isEmpty());
        // This matters for OwnFolderALink: a lock or socket created through the link would turn up
        // in the real folder.
        EXPECT_TRUE(QDir(base.path() + "/real").isEmpty()) << "nothing goes through a link";
        return;
    }
    const QString folder = row.place == Place::Runtime ? runtimeFolder : ownFolder();
    EXPECT_EQ(folderOf(copy.LockPath()), folder.toStdString());
    EXPECT_EQ(folderOf(copy.SocketPath()), folder.toStdString());
    EXPECT_TRUE(QFileInfo::exists(copy.SocketPath())) << "the first copy listens";
    // For RuntimeFolderMissing this also checks that the folder made on demand got mode 0700.
    expectPrivate(folder);
}

INSTANTIATE_TEST_SUITE_P(, ClaimFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleInstance, ListenerOfAnotherUserIsNoCopyOfOurs) {
    if (const auto why = noOtherUser())
        GTEST_SKIP() << *why;
    QString socketPath, lockPath;
    {
        // A real claim reveals the two paths. The scope then ends it, since the stranger takes the
        // lock without waiting and would fail if it were still held.
        TSingleInstance earlier(QStringLiteral("test"));
        ASSERT_TRUE(earlier.Claim());
        socketPath = earlier.SocketPath();
        lockPath = earlier.LockPath();
    }
    // bind fails on a path that already exists, so a socket file left behind has to go first.
    QFile::remove(socketPath);
    const OtherUsersListener stranger(socketPath, lockPath);
    ASSERT_TRUE(stranger.Listening());

    testing::internal::CaptureStderr();
    TSingleInstance copy(QStringLiteral("test"));
    // The stranger holds the lock and accepts connections, so neither a busy lock nor a successful
    // connect may pass as proof of a running copy; the owner has to be looked at.
    const bool runs = copy.Claim();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(runs) << "another user's listener passed for the running copy";
    EXPECT_EQ(linesSaid(said), 1) << said;
    EXPECT_NE(said.find("user 65534"), std::string::npos) << said;
}

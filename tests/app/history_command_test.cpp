// SPDX-License-Identifier: GPL-3.0-or-later
// parlo --history: the stored conversation printed as the history shows it
// after a start, without a window system and beside a running copy.

#include "base/codepage.h"
#include "core/journal.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

using Kind = TConversationLine::Kind;

struct Printed {
    // Stays -1 when the program did not finish in time or crashed, so such a run cannot be
    // mistaken for an exit status the tests expect.
    int status = -1;
    QString out;
    QString err;
};

// Gives each test an empty data folder and runs the real program against it. The journal is
// written in this process and read by a child, so the two meet through the files under folder().
class HistoryCommand : public ::testing::Test {
protected:
    QString folder() const { return home_.path() + "/parlo"; }

    // The program with no display at all: it must not need one.
    Printed print() const {
        QProcess parlo;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", home_.path());
        // With the xcb platform and no display, a program that tried to open a window system would
        // fail to start. That turns any need for a display into a wrong exit status here.
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", "");
        env.insert("WAYLAND_DISPLAY", "");
        parlo.setProcessEnvironment(env);
        parlo.start(QStringLiteral(PARLO), {"--history"});
        if (!parlo.waitForFinished(30000))
            return {};
        // The exit code counts after a normal exit alone; a crash is reported as -1.
        return {parlo.exitStatus() == QProcess::NormalExit ? parlo.exitCode() : -1,
                QString::fromUtf8(parlo.readAllStandardOutput()),
                QString::fromUtf8(parlo.readAllStandardError())};
    }

    static QByteArray cp(const char* utf8) { return parlo::toCp1251(QString::fromUtf8(utf8)); }

    QTemporaryDir home_;
};

TEST_F(HistoryCommand, NothingStoredPrintsNothingAndCreatesNothing) {
    const Printed printed = print();
    EXPECT_EQ(printed.status, 0) << printed.err.toStdString();
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    // Even the folder must be missing afterwards: printing an absent history may not create
    // storage.
    EXPECT_FALSE(QDir(folder()).exists());
}

// Written by one copy, printed while that copy still holds the journal,
// then again after it closed.
TEST_F(HistoryCommand, PrintsTheLinesAsTheHistoryShowsThemBesideARunningCopy) {
    {
        TConversationJournal journal(folder());
        journal.Open();
        journal.Append({Kind::Received, cp("Анна"), cp("Привет! Обед в 13:00?")}, "10.0.0.5");
        journal.Append({Kind::Sent, "Boris", "<b>not markup</b>"}, "");
        journal.Append({Kind::Failed, {}, cp("Сообщение не отправлено !")}, "");
        // Append returns the line's number, which the Cut below needs for its two ends.
        const qint64 doomed = journal.Append({Kind::Received, "Eve", "secret"}, "10.0.0.6");
        journal.Append({Kind::Received, "Ann", "last"}, "10.0.0.5");
        // The whole doomed line, its line end included.
        journal.Cut({doomed, 0}, {doomed + 1, 0});

        // The cut line of Eve is absent, the markup comes out as plain text, and the failed line
        // has no sender and so no "::" before it.
        const QString expected = QString::fromUtf8("Анна::Привет! Обед в 13:00?\n"
                                                   "Boris::<b>not markup</b>\n"
                                                   "Сообщение не отправлено !\n"
                                                   "Ann::last\n");
        // The journal is still open in this process, so the child has to read it beside its
        // holder.
        const Printed running = print();
        EXPECT_EQ(running.status, 0) << running.err.toStdString();
        EXPECT_EQ(running.out, expected) << "while the journal is held";
        journal.Close();
        const Printed closed = print();
        EXPECT_EQ(closed.status, 0);
        EXPECT_EQ(closed.out, expected) << "after the copy closed it";
        EXPECT_EQ(closed.err, "");
    }
}

TEST_F(HistoryCommand, DamagedJournalIsReportedAndLeftAsItIs) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    const QString path = folder() + "/" + TConversationJournal::kFileName;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray damaged = "not a journal at all\nsecond line\n";
    file.write(damaged);
    // Closed before the child starts, so the bytes have left the buffer and the child sees the
    // whole damaged text.
    file.close();

    const Printed printed = print();
    EXPECT_EQ(printed.status, 1) << "no success";
    EXPECT_EQ(printed.out, "");
    // The message must name the file, so that the user can find it.
    EXPECT_TRUE(printed.err.startsWith("parlo: ") && printed.err.contains(path))
        << printed.err.toStdString();
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), damaged) << "reading changes nothing";
}

} // namespace

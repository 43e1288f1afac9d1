// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A real main window for widget tests, with settings kept in a private
// folder, and helpers to answer modal dialogs from inside their own loop.

#include "base/codepage.h"
#include "desktop/desktoplook.h"
#include "transport/nmmsg.h"
#include "transport/protocol.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

// Readable failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* out) {
    PrintTo(parlo::fromCp1251(bytes), out);
}
inline void PrintTo(const TFont& font, std::ostream* out) {
    PrintTo(font.Name, out);
    *out << ' ' << font.Size << "pt colour " << std::hex << font.Color << " style " << font.Style
         << std::dec << " charset " << font.Charset;
}
inline void PrintTo(const TAddressBook::Row& row, std::ostream* out) {
    *out << '{';
    PrintTo(row.computer, out);
    *out << ", ";
    PrintTo(row.ip, out);
    *out << '}';
}

namespace formtest {

inline QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// A small fixed window with a close box only, as all the dialogs are.
inline void expectToolWindow(const QDialog& dialog, const char* title, QSize size) {
    EXPECT_EQ(dialog.windowTitle(), text(title));
    EXPECT_EQ(dialog.size(), size);
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowMinMaxButtonsHint));
}

// Set before the main window exists, so it never reads or writes the user's settings.
struct PrivateConfig {
    PrivateConfig() { qputenv("XDG_CONFIG_HOME", dir.path().toLocal8Bit()); }
    QTemporaryDir dir;
};

// The program's pictures (the fallback icon theme), as at its start; the
// language stays English.
struct DesktopLook {
    DesktopLook() {
        static const bool once = parlo::setUpDesktopLook(*qApp, QLocale(QLocale::English));
        (void)once;
    }
};

class MainWindowTest : public ::testing::Test {
protected:
    QByteArray HistoryText() const { return parlo::toCp1251(form1.RichEdit1->toPlainText()); }

    DesktopLook look;
    PrivateConfig config;
    TForm1 form1;
};

// Runs `answer` on the modal dialog that opens next, from inside its modal
// loop. The answer must close it; one left open is a failure and is closed.
template <class Dialog> void whenModal(std::function<void(Dialog&)> answer) {
    QTimer::singleShot(0, [answer = std::move(answer)] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no " << Dialog::staticMetaObject.className() << " is open";
            return;
        }
        answer(*dialog);
        if (dialog->isVisible()) {
            ADD_FAILURE() << Dialog::staticMetaObject.className() << " was left open";
            dialog->reject();
        }
    });
}

// The widget that Tab moves to from `widget`.
inline QWidget* nextTabStop(QWidget* widget) {
    QWidget* next = widget->nextInFocusChain();
    while (!(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

// Runs the event loop until `done` holds; gives up after a generous time so
// a fault fails the test instead of hanging it.
inline bool processUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// Sends one message to this host's listening main window over TCP, as a
// peer would, and waits until the main window has shown it.
inline void deliverMessage(const TForm1& form1, const QByteArray& text) {
    TNMMsg client(nullptr);
    client.SetHost("127.0.0.1");
    client.SetPort(parlo::protocol::kPort);
    client.SetTimeOut(10000);
    client.SetFromName("[127.0.0.1{PEER}] Ann");
    client.PostMsg(text);
    EXPECT_TRUE(processUntil(
        [&] { return parlo::toCp1251(form1.RichEdit1->toPlainText()).contains("Ann::" + text); }));
}

} // namespace formtest

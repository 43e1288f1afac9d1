// SPDX-License-Identifier: GPL-3.0-or-later
// A copy of the main window driven by lines on standard input, for tests
// that run several copies on several hosts:
//   computer NAME | from NAME | to NAME | type TEXT | send TEXT | auto on|off
//   sendauto TEXT (send it, then answer every arrival with it)
//   history | book | state | quit
// Replies "READY" once listening; "history", "book" and "state" answer with
// lines ("H:...", "B:computer|ip" or "S:name=value") and then "END".

#include "base/codepage.h"
#include "support/desktopshell.h"
#include "support/editsettings.h"
#include "transport/nmmsgserv.h"
#include "ui/mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTextEdit>
#include <cstdio>
#include <unistd.h>

namespace {

void reply(const QString& line) {
    const QByteArray utf8 = line.toUtf8() + '\n';
    std::fwrite(utf8.constData(), 1, utf8.size(), stdout);
    std::fflush(stdout);
}

void run(TForm1& form, const QString& line) {
    const QString command = line.section(' ', 0, 0);
    const QByteArray argument = parlo::toCp1251(line.section(' ', 1));
    char enter = 13;
    if (command == "computer") {
        EditSettings(*form.Core)->LocalComputerName = argument;
    } else if (command == "from") {
        TForm1::SetBoxText(form.ComboBox1, argument);
    } else if (command == "to") {
        TForm1::SetBoxText(form.ComboBox2, argument);
    } else if (command == "type") {
        form.Edit1->setText(parlo::fromCp1251(argument));
    } else if (command == "send" || command == "sendauto") {
        form.Edit1->setText(parlo::fromCp1251(argument));
        // "Auto" ticked as soon as the send has shown its line (sending by
        // hand clears it before): an answer that comes while the send waits
        // is answered when it ends.
        QMetaObject::Connection retick;
        if (command == "sendauto")
            retick = QObject::connect(form.Core, &TMessenger::LineAdded, &form,
                                      [&form](const TConversationLine& line) {
                                          if (line.kind == TConversationLine::Kind::Sent)
                                              form.CheckBox1->setChecked(true);
                                      });
        form.Edit1KeyPress(form.Edit1, enter);
        QObject::disconnect(retick);
        // The answer is whatever stands in the input line, and a send by hand
        // empties it: put the text back and tick "Auto" before any arrival.
        if (command == "sendauto") {
            form.Edit1->setText(parlo::fromCp1251(argument));
            form.CheckBox1->setChecked(true);
        }
    } else if (command == "auto") {
        form.CheckBox1->setChecked(argument == "on");
    } else if (command == "history") {
        for (const QString& text : form.RichEdit1->toPlainText().split('\n', Qt::SkipEmptyParts))
            reply("H:" + text);
        reply("END");
    } else if (command == "book") {
        for (const auto& row : form.AddressBook->Rows())
            reply("B:" + parlo::fromCp1251(row.computer) + '|' + parlo::fromCp1251(row.ip));
        reply("END");
    } else if (command == "state") {
        reply(QStringLiteral("S:visible=%1").arg(form.isVisible()));
        reply(QStringLiteral("S:shown=%1").arg(form.WindowShown));
        reply("S:input=" + form.Edit1->text());
        reply("END");
    } else if (command == "quit") {
        form.N3Click(nullptr);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    TForm1 form(std::make_shared<DesktopShell>());
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &form, [&] {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            input.setEnabled(false);
            form.N3Click(nullptr);
            return;
        }
        pending.append(chunk, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            run(form, line);
        }
    });
    reply(form.NMMSGServ1->Listening() ? "READY" : "NOT LISTENING");
    return QApplication::exec();
}

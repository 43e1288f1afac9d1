// SPDX-License-Identifier: GPL-3.0-or-later
// Parlo: a messenger for the local network.

#include "base/codepage.h"
#include "base/exception.h"
#include "base/processend.h"
#include "base/terminationsignals.h"
#include "core/journal.h"
#include "desktop/desktoplook.h"
#include "desktop/parloicon.h"
#include "desktop/singleinstance.h"
#include "desktop/trayicon.h"
#include "transport/descriptorlimit.h"
#include "ui/aboutwindow.h"
#include "ui/listsdialog.h"
#include "ui/mainwindow.h"
#include "ui/settingsdialog.h"

#include <QApplication>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

// The first termination signal asks for the exit command; the kernel then
// puts the default action back, so a second one ends the program at once,
// even when the exit is stuck.
void endOnSecondSignal() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_DFL &&
            action.sa_handler != SIG_IGN) {
            action.sa_flags |= SA_RESETHAND;
            sigaction(signal, &action, nullptr);
        }
    }
}

// The stored conversation as the history shows it after a start, as UTF-8
// text. Reads without taking the journal from a running copy; 1 when the
// journal could not be read whole (damaged, unreadable).
int printHistory() {
    QByteArray problem;
    try {
        const TJournalHistory history =
            TConversationJournal::Read(TConversationJournal::DefaultFolder(), &problem);
        const QByteArray text = parlo::fromCp1251(history.Text()).toUtf8();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    } catch (const Exception& e) {
        std::fprintf(stderr, "parlo: %s\n", parlo::fromCp1251(e.Message()).toUtf8().constData());
        return 1;
    }
    const bool printed = std::fflush(stdout) == 0;
    // A journal that could not be read whole is said, and is no success.
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "parlo: %s\n", parlo::fromCp1251(problem).toUtf8().constData());
        return 1;
    }
    return printed ? 0 : 1;
}

// --help, --version and --history are answered before any window system is
// touched.
// Returns the exit status when the command line asked for one of them.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (argument == "--version" || argument == "-v") {
            std::printf("parlo %s\n", PARLO_VERSION);
            return 0;
        }
        if (argument == "--history")
            return printHistory();
        if (argument == "--help" || argument == "-h") {
            std::printf("Usage: parlo [options]\n"
                        "A messenger for the local network: it receives messages on TCP port 6711\n"
                        "and keeps its settings in $XDG_CONFIG_HOME/parlo/user.reg.\n\n"
                        "Options:\n"
                        "  -h, --help     Displays this help and exits.\n"
                        "  -v, --version  Displays the version and exits.\n"
                        "  --history      Prints the stored conversation and exits.\n"
                        "  --show         Shows the window at start (the applications menu's\n"
                        "                 entry); without it the program starts in the\n"
                        "                 notification area when there is one.\n");
            return 0;
        }
    }
    return std::nullopt;
}

// The program from its application object to its last window; returns the
// exit status.
int run(int argc, char** argv) {
    // Started from the applications menu: the user wants the window.
    const bool showWindow = std::any_of(argv + 1, argv + argc, [](const char* argument) {
        return std::string_view(argument) == "--show";
    });
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlo"));
    // No display name: Qt would add " — Parlo" to every window title. The
    // desktop file name is the installed entry's (also the Wayland app id).
    QApplication::setDesktopFileName(QStringLiteral(PARLO_DESKTOP_ID));
    QApplication::setWindowIcon(parlo::ParloIcon());
    // Qt's own dialogs in the user's language; pictures from the fallback theme.
    parlo::setUpDesktopLook(app);
    // Hidden in the notification area is not closed: only the exit command ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    ::signal(SIGPIPE, SIG_IGN);
    parlo::raiseDescriptorLimit();

    // A second start in the same session brings the running copy forward.
    TSingleInstance instance;
    if (!instance.Claim())
        return 0;

    // A logout or a kill other than SIGKILL ends the program like the exit
    // command; one that comes while the window is still being made (an error
    // box may be open) ends it as soon as it is made.
    std::unique_ptr<TForm1> form1;
    bool endEarly = false;
    const auto exitCommand = [&form1, &endEarly] {
        if (form1) {
            form1->N3Click(nullptr);
            return;
        }
        // exit(), not quit(): quit would ask the half-made window to close.
        endEarly = true;
        QCoreApplication::exit(0);
    };
    // Nobody may be there to answer a box at a signal or a logout.
    bool unattended = false;
    const auto unattendedExit = [&form1, &unattended, exitCommand] {
        unattended = true;
        if (form1)
            form1->Unattended = true;
        exitCommand();
    };
    parlo::onTerminationSignals(&app, unattendedExit);
    endOnSecondSignal();
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &app, unattendedExit);

    try {
        form1 = std::make_unique<TForm1>();
    } catch (const Exception& e) {
        TForm1::ShowError(e.Message());
        return 1;
    } catch (const std::exception& e) {
        TForm1::ShowError(e.what());
        return 1;
    }
    // Destroyed in reverse order of creation when run returns.
    TForm2 form2(*form1->Core);
    TForm3 form3(*form1->Core);
    TForm4 form4;
    form1->Form2 = &form2;
    form1->Form3 = &form3;
    form1->Form4 = &form4;

    form1->Unattended = unattended;
    if (endEarly)
        return 0;
    instance.OnActivate = [&form1] {
        // Not while the program is ending.
        if (form1 && form1->HideOnClose)
            form1->TrayIcon1Click(nullptr);
    };
    if (const QByteArray problem = form1->ListenProblem(); !problem.isEmpty()) {
        TForm1::ShowError(problem);
        // The exit command may have come while the box was open.
        if (!form1->HideOnClose)
            return 0;
    }
    // Without a notification area the window is shown at start.
    if (form1->TrayIcon1->ApplicationShowMainForm()) {
        form1->show();
        form1->WindowShown = true;
    } else if (showWindow) {
        form1->TrayIcon1Click(nullptr);
    }
    QApplication::exec();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> status = answerCommandLine(argc, argv))
        return *status;
    parlo::endProcess(run(argc, argv));
}

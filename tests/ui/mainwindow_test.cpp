// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's handlers with real widgets (offscreen) and real sockets.
// Each test binary runs in a network namespace of its own, so the window's
// server may take port 6711.

#include "base/codepage.h"
#include "base/registry.h"
#include "desktop/colors.h"
#include "desktop/mediaplayer.h"
#include "desktop/trayicon.h"
#include "errorboxes.h"
#include "support/desktopshell.h"
#include "support/editsettings.h"
#include "transport/netpeer.h"
#include "transport/nmmsg.h"
#include "transport/nmmsgserv.h"
#include "ui/mainwindow.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>
#include <atomic>
#include <dlfcn.h>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace testnet;

namespace {

const QByteArray kAck("OK              ");

QByteArray cp(const char* utf8) {
    return parlo::toCp1251(QString::fromUtf8(utf8));
}

struct MainWindow : ::testing::Test {
    QTemporaryDir config;
    std::unique_ptr<TForm1> form;

    void SetUp() override {
        // Every window starts as on a new machine: no settings yet.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        TRegistry::ResetStore();
    }
    void TearDown() override {
        if (form)
            form->HideOnClose = false;
        form.reset();
        TRegistry::ResetStore();
    }
    void create() { form = std::make_unique<TForm1>(std::make_shared<DesktopShell>()); }

    QStringList history() const {
        QStringList lines = form->RichEdit1->toPlainText().split('\n');
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    // The colour each history line was written in.
    std::vector<QColor> lineColours() const {
        std::vector<QColor> colours;
        for (QTextBlock block = form->RichEdit1->document()->begin(); block.isValid();
             block = block.next())
            if (!block.text().isEmpty())
                colours.push_back(block.begin().fragment().charFormat().foreground().color());
        return colours;
    }
    void type(const QByteArray& text) { form->Edit1->setText(parlo::fromCp1251(text)); }
    void pressEnter() {
        char key = 13;
        form->Edit1KeyPress(form->Edit1, key);
    }
    void sendTo(const QByteArray& to, const QByteArray& text) {
        TForm1::SetBoxText(form->ComboBox2, to);
        type(text);
        pressEnter();
    }
    // A message as a peer on this machine sends it.
    void arrive(const QByteArray& from, const QByteArray& text) {
        auto done = std::async(std::launch::async, [&] {
            Peer peer = Peer::connectTo(6711);
            peer.send(messageBytes(from, text));
            return peer.receive(16);
        });
        processUntil(
            [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        EXPECT_EQ(done.get(), kAck);
        // The delivery follows the acknowledgement; the connection is
        // released once its handler has returned.
        EXPECT_TRUE(processUntil([&] { return form->NMMSGServ1->ConnectionCount() == 0; }, 20000));
    }
};

// The main window with port 6711 taken first by a scripted peer, which then
// plays the recipient of every send.
struct MainWindowWithPeer : MainWindow {
    std::unique_ptr<Listener> peer;
    void SetUp() override {
        MainWindow::SetUp();
        peer = std::make_unique<Listener>(16, 6711);
        create();
        ASSERT_FALSE(form->NMMSGServ1->Listening());
    }
    // Serves the next send; returns its sender and text.
    std::future<std::pair<QByteArray, QByteArray>> serveOne(int holdReplyMs = 0) {
        return std::async(std::launch::async, [this, holdReplyMs] {
            Peer client = peer->accept();
            QByteArray fromLength = client.receive(4);
            QByteArray from = client.receive(fromLength.toInt());
            QByteArray textLength = client.receive(4);
            QByteArray text = client.receive(textLength.toInt());
            ::usleep(holdReplyMs * 1000);
            client.send(kAck);
            client.closedByPeer();
            return std::make_pair(from, text);
        });
    }
};

} // namespace

TEST_F(MainWindow, StartsHiddenAsAnIconWithItsServerListening) {
    create();
    EXPECT_TRUE(form->NMMSGServ1->Listening());
    EXPECT_EQ(form->NMMSGServ1->ListeningPort(), 6711);
    EXPECT_FALSE(form->TrayIcon1->ApplicationShowMainForm()) << "started minimised";
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->WindowShown);
    EXPECT_TRUE(form->HideOnClose);
    EXPECT_EQ(form->geometry(), QRect(290, 169, 474, 270));
    EXPECT_EQ(form->minimumSize(), QSize(350, 125));
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form->windowTitle(), "Parlo");
    EXPECT_EQ(form->AddressBook->RowCount(), 1);
    EXPECT_EQ(form->Core->Settings().BackgroundColor, clBtnFace);
    EXPECT_EQ(form->RichEdit1->palette().color(QPalette::Base), parlo::toQColor(clBtnFace));
    EXPECT_FALSE(form->Core->Settings().LocalComputerName.isEmpty());
    ASSERT_TRUE(form->Core->Client());
    const QStringList menu = [&] {
        QStringList captions;
        for (QAction* a : {form->N1, form->N2, form->N5, form->N6, form->About1, form->N3})
            captions << a->text();
        return captions;
    }();
    EXPECT_EQ(menu,
              QString::fromUtf8("Копировать,Удалить,Настройка,Список,About,Выход").split(','));
    for (QAction* a : {form->N1, form->N2, form->N5, form->N6, form->About1, form->N3})
        EXPECT_FALSE(a->icon().isNull()) << a->text().toStdString();
}

TEST_F(MainWindow, SendingToItselfShowsTheEchoAndThenTheArrival) {
    create();
    EditSettings(*form->Core)->IncomingFont.Color = 0x0000FF; // red
    EditSettings(*form->Core)->OutgoingFont.Color = 0xFF0000; // blue
    TForm1::SetBoxText(form->ComboBox1, cp("Вася"));
    sendTo("127.0.0.1", cp("Привет <b>x</b>"));
    processUntil([&] { return history().size() == 2; });
    EXPECT_EQ(history(), QStringList({QString::fromUtf8("Вася::Привет <b>x</b>"),
                                      QString::fromUtf8("Вася::Привет <b>x</b>")}));
    EXPECT_TRUE(form->Edit1->text().isEmpty()) << "emptied after a successful send";
    const auto colours = lineColours();
    ASSERT_EQ(colours.size(), 2u);
    EXPECT_EQ(colours[0], QColor(0, 0, 0xFF)) << "echo in the outgoing font";
    EXPECT_EQ(colours[1], QColor(0xFF, 0, 0)) << "arrival in the incoming font";
    // The arrival learned this computer under the address it really came from.
    EXPECT_TRUE(form->AddressBook->Knows({form->Core->Settings().LocalComputerName, "127.0.0.1"}));
}

TEST_F(MainWindow, FailedSendKeepsTheTextAndSaysSo) {
    create();
    form->CheckBox1->setChecked(true);
    TForm1::SetBoxText(form->ComboBox1, "me");
    sendTo("no-such-computer.invalid", "keep me");
    EXPECT_EQ(history(),
              QStringList({"me::keep me", QString::fromUtf8("Сообщение не отправлено !")}));
    EXPECT_EQ(form->Edit1->text(), "keep me");
    EXPECT_FALSE(form->CheckBox1->isChecked()) << "Enter unticks Auto even when the send fails";
    const auto colours = lineColours();
    ASSERT_EQ(colours.size(), 2u);
    EXPECT_EQ(colours[0], colours[1]) << "the failure line is in the outgoing font";
}

TEST_F(MainWindow, EmptyRecipientWithoutAMatchingRowFails) {
    create();
    TForm1::SetBoxText(form->ComboBox1, "me");
    sendTo("", "");
    EXPECT_EQ(history(), QStringList({"me::", QString::fromUtf8("Сообщение не отправлено !")}));
}

// The system's parser reads "127.0.0.1 (Bob)" as 127.0.0.1 and "0" as this
// computer: a scripted peer on this computer must receive none of them.
TEST_F(MainWindowWithPeer, RecipientThatIsNoAddressOfAnyoneFailsUnsent) {
    TForm1::SetBoxText(form->ComboBox1, "me");
    const QByteArray failure = cp("Сообщение не отправлено !");
    for (const QByteArray to : {"127.0.0.1 (Bob's PC)", "0", "0.0.0.0", "255.255.255.255"}) {
        SCOPED_TRACE(to.constData());
        form->RichEdit1->clear();
        sendTo(to, "hello");
        EXPECT_EQ(history(), QStringList({"me::hello", parlo::fromCp1251(failure)}));
        EXPECT_EQ(form->Edit1->text(), "hello");
    }
    EXPECT_FALSE(peer->accept(100).valid()) << "nothing reached the peer";
    auto served = serveOne();
    sendTo("127.0.0.1", "hello");
    EXPECT_EQ(served.get().second, "hello") << "the whole address still goes";
}

TEST_F(MainWindowWithPeer, PortHeldByAnotherProgramIsSaid) {
    EXPECT_EQ(form->ListenProblem(),
              "Port 6711 is in use by another program: messages cannot be received");
}

TEST_F(MainWindow, ListeningIsNoProblem) {
    create();
    EXPECT_TRUE(form->ListenProblem().isEmpty());
}

TEST_F(MainWindowWithPeer, SenderIsDecoratedWithAddressComputerAndName) {
    TForm1::SetBoxText(form->ComboBox1, cp("Анна"));
    EditSettings(*form->Core)->LocalComputerName = "PC-7";
    auto served = serveOne();
    sendTo("127.0.0.1", "hello");
    const auto [from, text] = served.get();
    EXPECT_EQ(from, "[" + form->NMMSGServ1->GetLocalIP() + "{PC-7}] " + cp("Анна"));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(form->Core->Client()->TimeOut(), 20000);
    EXPECT_EQ(form->Core->Client()->ReportLevel(), 2);
    EXPECT_EQ(form->Core->Client()->Port(), 6711);
}

TEST_F(MainWindowWithPeer, RecipientIsResolvedThroughTheAddressBook) {
    struct Case {
        const char* name;
        std::vector<TAddressBook::Row> rows;
        QByteArray to, host;
    };
    const Case cases[] = {
        {"row with address", {{"PC1", "127.0.0.1"}}, "PC1", "127.0.0.1"},
        {"later row wins",
         {{"PC1", "10.9.9.9"}, {"PC1", "127.0.0.1"}, {"PC1", ""}},
         "PC1",
         "127.0.0.1"},
        {"rows without address", {{"localhost", ""}}, "localhost", "localhost"},
        {"case matters", {{"PC1", "10.9.9.9"}}, "pc1", "pc1"},
        {"empty box, empty cell", {{"", "127.0.0.1"}}, "", "127.0.0.1"},
        {"address typed", {{"", ""}}, "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        form->AddressBook->Replace(c.rows);
        auto served =
            c.host == "pc1" ? std::future<std::pair<QByteArray, QByteArray>>() : serveOne();
        sendTo(c.to, c.name);
        EXPECT_EQ(form->Core->Client()->Host(), c.host) << c.name;
        if (served.valid()) {
            EXPECT_EQ(served.get().second, c.name);
        }
    }
}

TEST_F(MainWindowWithPeer, SecondEnterDuringASendFailsAndLeavesTheFirstAlone) {
    TForm1::SetBoxText(form->ComboBox1, "me");
    auto served = serveOne(300);
    QTimer::singleShot(100, [&] {
        EXPECT_TRUE(form->Core->Client()->Busy());
        type("second");
        pressEnter();
    });
    sendTo("127.0.0.1", "first");
    EXPECT_EQ(served.get().second, "first");
    EXPECT_EQ(history(), QStringList({"me::first", "me::second",
                                      QString::fromUtf8("Сообщение не отправлено !")}));
    EXPECT_EQ(form->Core->Client()->Host(), "127.0.0.1");
}

TEST_F(MainWindow, ArrivalsAreDroppedLearnedAndShownByTheirForm) {
    create();
    struct Case {
        QByteArray from, text;
        bool showComputers;
        QString line; // empty: dropped
        TAddressBook::Row learned;
    };
    const Case cases[] = {
        {"[10.0.0.7{PC7}] Bob", "%hello", false, "", {}},
        {"[10.0.0.7{PC7}] Bob", "", false, "", {}},
        {"[10.0.0.7{PC7}] Bob", "hi", false, "Bob::hi", {"PC7", "127.0.0.1"}},
        {"[10.0.0.7{PC7}] Bob", "hi", true, "{PC7} Bob::hi", {"PC7", "127.0.0.1"}},
        {"[10.0.0.7] Ann", "x", true, "{} Ann::x", {"", "127.0.0.1"}},
        {"Bob", "hi", true, "Bob::hi", {"", ""}},
        {"[10.0.0.7{PC]X}] Bob", "y", false, "}] Bob::y", {"P", "127.0.0.1"}},
    };
    for (const auto& c : cases) {
        EditSettings(*form->Core)->ShowComputerNames = c.showComputers;
        const int linesBefore = static_cast<int>(history().size());
        arrive(c.from, c.text);
        if (c.line.isEmpty()) {
            EXPECT_EQ(history().size(), linesBefore) << c.text.constData();
            EXPECT_FALSE(form->WindowShown) << "a dropped message changes nothing";
            continue;
        }
        ASSERT_EQ(history().size(), linesBefore + 1);
        EXPECT_EQ(history().last(), c.line);
        EXPECT_TRUE(form->AddressBook->Knows(c.learned)) << c.line.toStdString();
    }
    // Each pair once, in order of arrival, after the first empty row; every
    // new pair also became a To list item.
    const std::vector<TAddressBook::Row> expected = {
        {"", ""}, {"PC7", "127.0.0.1"}, {"", "127.0.0.1"}, {"P", "127.0.0.1"}};
    EXPECT_EQ(form->AddressBook->Rows(), expected);
    EXPECT_EQ(form->ToList(), (QList<QByteArray>{"PC7", "", "P"}));
}

TEST_F(MainWindow, ClaimedAddressIsNotBelieved) {
    create();
    arrive("[10.1.2.3{MAIL-SERVER}] admin", "trust me");
    EXPECT_FALSE(form->AddressBook->Knows({"MAIL-SERVER", "10.1.2.3"}));
    EXPECT_TRUE(form->AddressBook->Knows({"MAIL-SERVER", "127.0.0.1"}));
    EXPECT_EQ(form->AddressBook->Resolve("MAIL-SERVER"), "127.0.0.1");
}

TEST_F(MainWindow, KnownComputerWithANewAddressGetsASecondRow) {
    create();
    form->AddressBook->Replace({{"PC7", "10.0.0.7"}});
    arrive("[10.0.0.7{PC7}] Bob", "moved");
    EXPECT_EQ(form->AddressBook->RowCount(), 2);
    EXPECT_EQ(form->AddressBook->Resolve("PC7"), "127.0.0.1") << "the later row wins";
}

TEST_F(MainWindow, ArrivalBringsTheWindowBackAndPlaysTheChosenSound) {
    create();
    QTemporaryDir sounds;
    const QByteArray tray = parlo::toCp1251(sounds.filePath("tray.wav"));
    const QByteArray open = parlo::toCp1251(sounds.filePath("open.wav"));
    for (const QByteArray& path : {tray, open}) {
        QFile file(parlo::fromCp1251(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EditSettings(*form->Core)->TraySound = tray;
    EditSettings(*form->Core)->OpenSound = open;
    EditSettings(*form->Core)->TraySoundEnabled = true;
    EditSettings(*form->Core)->OpenSoundEnabled = true;

    arrive("[1.1.1.1{A}] a", "first");
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->WindowShown);
    EXPECT_EQ(form->MediaPlayer1->FileName(), tray) << "the window was hidden";
    arrive("[1.1.1.1{A}] a", "second");
    EXPECT_EQ(form->MediaPlayer1->FileName(), open) << "the window was shown";
    EXPECT_EQ(form->MediaPlayer1->PlayCalls(), 2);

    // Closing clears WindowShown; minimising keeps it.
    form->close();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->WindowShown);
    arrive("[1.1.1.1{A}] a", "third");
    EXPECT_EQ(form->MediaPlayer1->FileName(), tray);
    form->showMinimized();
    processFor(50);
    EXPECT_TRUE(form->WindowShown);
    arrive("[1.1.1.1{A}] a", "fourth");
    EXPECT_EQ(form->MediaPlayer1->FileName(), open);

    // Each sound has its own check box: the window is shown, so the open
    // sound's box counts, whatever the tray sound's says.
    EditSettings(*form->Core)->OpenSoundEnabled = false;
    EditSettings(*form->Core)->TraySoundEnabled = true;
    arrive("[1.1.1.1{A}] a", "quiet");
    EXPECT_EQ(form->MediaPlayer1->PlayCalls(), 4);
    form->close();
    EditSettings(*form->Core)->TraySoundEnabled = false;
    EditSettings(*form->Core)->OpenSoundEnabled = true;
    arrive("[1.1.1.1{A}] a", "quiet from the tray");
    EXPECT_EQ(form->MediaPlayer1->PlayCalls(), 4);
    EditSettings(*form->Core)->OpenSoundEnabled = true;
    EditSettings(*form->Core)->OpenSound = parlo::toCp1251(sounds.path()); // a folder is no sound
    arrive("[1.1.1.1{A}] a", "folder");
    EXPECT_EQ(form->MediaPlayer1->PlayCalls(), 4);
    EXPECT_EQ(history().last(), "a::folder") << "a missing sound only leaves out the sound";
}

TEST_F(MainWindow, OwnAddressIsNeverAnsweredAutomatically) {
    // The answer would go to this very window's server, whose arrival would
    // be answered again, for ever.
    create();
    form->CheckBox1->setChecked(true);
    TForm1::SetBoxText(form->ComboBox1, "auto");
    type("I am away");
    arrive("[10.20.30.40{FAR}] Bob", "are you there?");
    processFor(1000);
    EXPECT_EQ(history(), QStringList({"Bob::are you there?"}));
    EXPECT_TRUE(form->Core->Client()->Host().isEmpty()) << "no answer was even tried";
    EXPECT_EQ(form->Edit1->text(), "I am away");
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindow, AutomaticAnswerGoesOncePerQuietPeriod) {
    // Arrivals handed in directly, as from a peer at a foreign address (the
    // answer then fails at once: this namespace has no route there).
    create();
    form->Core->AutoAnswerGate() = TAutoAnswerGate(1500);
    form->CheckBox1->setChecked(true);
    TForm1::SetBoxText(form->ComboBox1, "auto");
    EditSettings(*form->Core)->LocalComputerName = "HOME";
    type("I am away");
    form->NMMSGServ1MSG(nullptr, "[127.0.0.1{FAR}] Bob", "claims this machine");
    EXPECT_TRUE(form->Core->Client()->Host().isEmpty());
    form->NMMSGServ1MSG(nullptr, "[198.51.100.7{FAR}] Bob", "answered to where it claims");
    EXPECT_EQ(form->Core->Client()->Host(), "198.51.100.7");
    form->Core->Client()->SetHost({});
    form->NMMSGServ1MSG(nullptr, "[198.51.100.7{FAR}] Bob", "within the quiet period");
    EXPECT_TRUE(form->Core->Client()->Host().isEmpty()) << "not answered twice";
    processFor(1600);
    form->NMMSGServ1MSG(nullptr, "[198.51.100.7{FAR}] Bob", "after it");
    EXPECT_EQ(form->Core->Client()->Host(), "198.51.100.7");
    EXPECT_EQ(history().size(), 4);
    EXPECT_FALSE(form->WindowShown);
    EXPECT_EQ(form->Edit1->text(), "I am away");
}

TEST_F(MainWindow, AutoAnswerFailuresAreSilent) {
    create();
    form->CheckBox1->setChecked(true);
    // Answering to 6711 of this very machine: the window's own server gets
    // the answer, which has no decoration of a stranger and is shown.
    arrive("Bob", "undecorated: no answer");
    EXPECT_EQ(history().size(), 1);
    // An answer that cannot be sent leaves nothing in the history.
    form->Core->Client()->SetTimeOut(1);
    form->CheckBox1->setChecked(true);
    const int before = static_cast<int>(history().size());
    EXPECT_NO_THROW(form->NMMSGServ1MSG(nullptr, "[{X}] nobody", "hi"));
    EXPECT_EQ(history().size(), before + 1);
}

TEST_F(MainWindow, CloseHidesMinimiseHidesAndOnlyExitEnds) {
    create();
    form->TrayIcon1Click(form->TrayIcon1);
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->WindowShown);
    EXPECT_FALSE(form->close()) << "the close is refused";
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->WindowShown);

    form->TrayIcon1Click(form->TrayIcon1);
    form->showMinimized();
    processFor(50);
    EXPECT_FALSE(form->isVisible());
    EXPECT_TRUE(form->WindowShown);

    form->N3Click(form->N3);
    EXPECT_FALSE(form->HideOnClose);
    EXPECT_FALSE(form->isVisible());
}

// A desktop whose notification area comes and goes.
class SwitchableShell : public DesktopShell {
public:
    bool available = false;
    bool NotificationAreaAvailable() const override { return available; }
};

TEST_F(MainWindow, WithoutANotificationAreaCloseAndMinimiseKeepTheWindowReachable) {
    auto shell = std::make_shared<SwitchableShell>();
    form = std::make_unique<TForm1>(shell);
    ASSERT_TRUE(form->TrayIcon1->ApplicationShowMainForm()) << "shown at start";
    form->show(); // as the program's start does
    form->WindowShown = true;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

    EXPECT_FALSE(form->close()) << "the program runs on";
    processFor(50);
    EXPECT_TRUE(form->isVisible()) << "on the taskbar";
    EXPECT_TRUE(form->isMinimized());
    EXPECT_FALSE(form->WindowShown);

    form->TrayIcon1Click(form->TrayIcon1); // brought back from the taskbar
    processFor(50);
    EXPECT_FALSE(form->isMinimized());
    form->showMinimized();
    processFor(50);
    EXPECT_TRUE(form->isVisible()) << "minimised stays on the taskbar";
    EXPECT_TRUE(form->WindowShown);

    // A notification area appears: the usual behaviour is back.
    shell->available = true;
    form->TrayIcon1Click(form->TrayIcon1);
    processFor(50);
    form->showMinimized();
    processFor(50);
    EXPECT_FALSE(form->isVisible());
    form->TrayIcon1Click(form->TrayIcon1);
    EXPECT_FALSE(form->close());
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(form->WindowShown);
}

TEST_F(MainWindow, DialogsArePlacedOverTheWindow) {
    create();
    form->setGeometry(300, 200, 400, 270);
    struct Case {
        int dialogWidth, left;
    };
    // (400 - 405) / 2 truncates toward zero: 2 pixels further left.
    const Case cases[] = {{300, 350}, {405, 298}, {400, 300}, {410, 295}};
    for (const auto& c : cases) {
        QDialog dialog;
        dialog.resize(c.dialogWidth, 100);
        QPoint placedAt;
        QTimer::singleShot(0, [&] {
            placedAt = dialog.pos();
            dialog.reject();
        });
        form->ShowDialog(&dialog);
        EXPECT_EQ(placedAt, QPoint(c.left, 225)) << c.dialogWidth;
    }
}

// Placed over the window as above, then moved inside the screen's free area
// where it would run past an edge (a window low on the screen, a large
// scale); its size stays.
TEST_F(MainWindow, DialogsStayInsideTheScreen) {
    create();
    const QRect area = form->screen()->availableGeometry();
    struct Case {
        QPoint window;
        QSize dialog;
        QPoint expected;
    };
    const Case cases[] = {
        // Low on the screen: the dialog's bottom rests on the area's.
        {{300, area.bottom() - 100}, {300, 500}, {350, area.bottom() + 1 - 500}},
        // Past the right edge: moved left onto the screen.
        {{area.right() - 150, 100}, {300, 200}, {area.right() + 1 - 300, 125}},
        // Taller than the screen: its top at the area's top, nothing cut.
        {{300, 100}, {300, area.height() + 50}, {350, area.top()}},
    };
    for (const auto& c : cases) {
        form->move(c.window);
        form->resize(400, 270);
        QDialog dialog;
        dialog.resize(c.dialog);
        QPoint placedAt;
        QSize sizeThen;
        QTimer::singleShot(0, [&] {
            placedAt = dialog.pos();
            sizeThen = dialog.size();
            dialog.reject();
        });
        form->ShowDialog(&dialog);
        EXPECT_EQ(placedAt, c.expected) << c.window.x() << ',' << c.window.y();
        EXPECT_EQ(sizeThen, c.dialog);
    }
}

TEST_F(MainWindow, ErrorBoxAddsAFullStopOnlyWhereItBelongs) {
    struct Case {
        QByteArray message;
        QString shown;
    };
    const Case cases[] = {{"Failed to get data for 'Left'", "Failed to get data for 'Left'"},
                          {"Connection Failed", "Connection Failed."},
                          {"Done.", "Done."},
                          {"Wow!", "Wow!"},
                          {"a,", "a,"},
                          {"ends in space ", "ends in space "},
                          {"", ""},
                          {cp("Ошибка"), QString::fromUtf8("Ошибка.")}};
    for (const auto& c : cases) {
        QString shown, title;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            shown = box->text();
            title = box->windowTitle();
            box->accept();
        });
        TForm1::ShowError(c.message);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(title, "Parlo");
    }
}

TEST_F(MainWindow, ArrivalsKeepComingWhileADialogIsOpen) {
    create();
    QDialog dialog;
    bool arrivedWhileOpen = false;
    QTimer::singleShot(0, [&] {
        std::thread peer([] {
            Peer p = Peer::connectTo(6711);
            p.send(messageBytes("[1.1.1.1{A}] a", "during dialog"));
            p.receive(16);
        });
        processUntil([&] { return history().size() == 1; });
        arrivedWhileOpen = dialog.isVisible() && history().size() == 1;
        peer.join();
        dialog.reject();
    });
    form->ShowDialog(&dialog);
    EXPECT_TRUE(arrivedWhileOpen);
}

TEST_F(MainWindow, HistoryAppendKeepsEarlierFormats) {
    create();
    TFont bold;
    bold.Style = TFont::Bold;
    bold.Color = 0x00FF00;
    TFont plain;
    form->AppendHistoryLine("one", bold);
    form->AppendHistoryLine("two", plain);
    const QTextBlock first = form->RichEdit1->document()->begin();
    EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    EXPECT_EQ(first.next().begin().fragment().charFormat().fontWeight(), QFont::Normal);
    EXPECT_TRUE(form->RichEdit1->toPlainText().endsWith('\n'));
}

TEST_F(MainWindow, HistoryKeepsTheNewestLinesUpToItsLimit) {
    // A limit of 50 lines: at the 51st the oldest tenth (and the one over)
    // goes, leaving 45.
    create();
    form->SetHistoryLimit(50);
    TFont red;
    red.Color = 0x0000FF;
    for (int i = 1; i <= 50; ++i)
        form->AppendHistoryLine("line " + QByteArray::number(i), i % 2 ? red : TFont());
    EXPECT_EQ(history().size(), 50);
    EXPECT_EQ(history().front(), "line 1");
    form->AppendHistoryLine("line 51", TFont());
    EXPECT_EQ(history().size(), 45);
    EXPECT_EQ(history().front(), "line 7");
    for (int i = 52; i <= 120; ++i) {
        form->AppendHistoryLine("line " + QByteArray::number(i), i % 2 ? red : TFont());
        ASSERT_LE(history().size(), 50);
    }
    const QStringList lines = history();
    EXPECT_EQ(lines.back(), "line 120");
    EXPECT_EQ(lines.front(), "line " + QString::number(121 - lines.size()));
    const auto colours = lineColours();
    EXPECT_EQ(colours.front(), lines.size() % 2 ? QColor(0, 0, 0) : QColor(0xFF, 0, 0))
        << "the lines kept keep their fonts";
    // Arrivals beyond the limit too.
    for (int i = 0; i < 10; ++i)
        arrive("[1.1.1.1{A}] a", "newest");
    EXPECT_LE(history().size(), 50);
    EXPECT_EQ(history().back(), "a::newest");
}

// Lines of any length: Qt's layout works in fixed point and loops for ever
// past about 33 million pixels, so the history's estimate of its height must
// never fall short of what is really laid out, in the narrowest window,
// whatever the words and the font.
TEST_F(MainWindow, LongLinesKeepTheHistoryWithinWhatItCanLayOut) {
    create();
    form->resize(form->minimumSize());
    form->show();
    QApplication::processEvents();
    const QString wide = QString::fromUtf8("Ш");
    struct Case {
        const char* name;
        QString text;
        int pointSize;
    };
    // Words just longer than half a row leave half of every row empty.
    QString halfRows;
    while (halfRows.size() < 19000)
        halfRows += wide.repeated(17) + ' ';
    const Case cases[] = {
        {"one long word", wide.repeated(19999), 8},
        {"words of half a row", halfRows, 8},
        {"a large font", wide.repeated(2000), 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form->RichEdit1->clear();
        form->SetHistoryLimits({100000, 100000000, 400000});
        form->N2Click(nullptr); // empties the history and its count
        TFont font;
        font.Size = c.pointSize;
        for (int i = 0; i < 40; ++i)
            form->AppendHistoryLine(parlo::toCp1251(c.text), font);
        QTextDocument* document = form->RichEdit1->document();
        const qreal laidOut = document->documentLayout()->documentSize().height();
        EXPECT_GT(laidOut, 0);
        EXPECT_LE(laidOut, form->HistoryBound().Height()) << "the estimate falls short";
        EXPECT_LE(form->HistoryBound().Height(), 400000);
        EXPECT_EQ(form->HistoryBound().Lines(), document->blockCount() - 1);
        EXPECT_EQ(history().back(), c.text) << "a line is kept whole";
    }
}

// The default bounds against a flood of the longest lines a peer can send:
// the history keeps its newest lines whole and at most its characters.
TEST_F(MainWindow, FloodOfLongestLinesStaysWithinTheCharacterBound) {
    create();
    const QByteArray from = "[10.0.0.9{" + QByteArray(9986, 'c') + "}] ";
    const QByteArray text(9999, 't');
    for (int i = 0; i < 500; ++i)
        form->AppendHistoryLine(from + text + QByteArray::number(i),
                                form->Core->Settings().IncomingFont);
    const THistoryBound& bound = form->HistoryBound();
    EXPECT_LE(bound.Characters(), THistoryBound::kDefaultLimits.characters);
    EXPECT_LT(bound.Lines(), 500);
    EXPECT_EQ(bound.Lines(), form->RichEdit1->document()->blockCount() - 1);
    EXPECT_TRUE(history().back().endsWith("t499"));
    EXPECT_EQ(history().back().size(), from.size() + text.size() + 3);
}

// Deleting a part of the history by hand: the bound counts what is left.
TEST_F(MainWindow, DeletingASelectionRecountsTheHistory) {
    create();
    for (int i = 0; i < 10; ++i)
        form->AppendHistoryLine("line " + QByteArray::number(i), TFont());
    QTextCursor cursor(form->RichEdit1->document());
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, 4);
    form->RichEdit1->setTextCursor(cursor);
    form->N2Click(nullptr);
    EXPECT_EQ(history().size(), 6);
    EXPECT_EQ(form->HistoryBound().Lines(), 6);
    EXPECT_EQ(form->HistoryBound().Characters(), 6 * 7);
    form->RichEdit1->setTextCursor(QTextCursor(form->RichEdit1->document()));
    form->N2Click(nullptr);
    EXPECT_EQ(form->HistoryBound().Lines(), 0);
    // Emptied past the window's handlers: the next line counts afresh.
    for (int i = 0; i < 10; ++i)
        form->AppendHistoryLine("line " + QByteArray::number(i), TFont());
    form->RichEdit1->clear();
    form->AppendHistoryLine("after", TFont());
    EXPECT_EQ(form->HistoryBound().Lines(), 1);
    EXPECT_EQ(form->HistoryBound().Characters(), 6);
}

// A flood of new computers: the book keeps to its bound and the To list
// keeps following its rows.
TEST_F(MainWindow, LearningAtTheBookBoundKeepsTheToListInStep) {
    create();
    TForm1::SetBoxText(form->ComboBox2, "typed");
    std::vector<TAddressBook::Row> rows;
    for (int i = 0; i < TAddressBook::kMaxRows - 1; ++i)
        rows.push_back({"PC" + QByteArray::number(i), "10.1.0.1"});
    TSettings settings = form->CollectSettings();
    settings.AddressBook = rows;
    form->ApplySettings(settings);
    for (int i = 0; i < 3; ++i)
        arrive("[1.1.1.1{NEW" + QByteArray::number(i) + "}] a", "hi");
    EXPECT_LE(form->AddressBook->RowCount(), TAddressBook::kMaxRows);
    QList<QByteArray> computers;
    for (const TAddressBook::Row& row : form->AddressBook->Rows())
        computers << row.computer;
    EXPECT_EQ(form->ToList(), computers);
    EXPECT_EQ(form->ToList().back(), "NEW2");
    EXPECT_EQ(TForm1::BoxText(form->ComboBox2), "typed") << "the box keeps its text";
}

TEST_F(MainWindow, ExitCommandWhileADialogIsOpenClosesBoth) {
    create();
    QDialog dialog;
    bool dialogWasOpen = false;
    QTimer::singleShot(0, [&] {
        dialogWasOpen = dialog.isVisible();
        // What SIGTERM, SIGINT, SIGHUP and the session's quit request do.
        form->N3Click(nullptr);
    });
    form->ShowDialog(&dialog);
    EXPECT_TRUE(dialogWasOpen);
    EXPECT_FALSE(dialog.isVisible()) << "the modal dialog does not hold the exit up";
    EXPECT_FALSE(form->HideOnClose);
    EXPECT_FALSE(form->isVisible());
}

// Descriptors run out on the test's thread after a number of new ones, as
// under a descriptor limit: eventfd and socket, which every socket component
// needs, fail with EMFILE. (A real limit cannot be used here: the
// sanitizers' own checks then fail for want of a descriptor.)
namespace descriptors {
std::atomic<int> left{-1}; // -1: no limit
std::thread::id limited;

bool runOut() {
    if (left.load() < 0 || std::this_thread::get_id() != limited)
        return false;
    if (left.load() == 0) {
        errno = EMFILE;
        return true;
    }
    --left;
    return false;
}

struct Limit {
    explicit Limit(int spare) {
        limited = std::this_thread::get_id();
        left = spare;
    }
    ~Limit() { left = -1; }
};
} // namespace descriptors

extern "C" int eventfd(unsigned int count, int flags) {
    static const auto real =
        reinterpret_cast<int (*)(unsigned int, int)>(dlsym(RTLD_NEXT, "eventfd"));
    return descriptors::runOut() ? -1 : real(count, flags);
}

extern "C" int socket(int domain, int type, int protocol) {
    static const auto real = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
    return descriptors::runOut() ? -1 : real(domain, type, protocol);
}

TEST_F(MainWindow, CreationShortOfDescriptorsFailsWholeOrRunsOnSafely) {
    // Each number of spare descriptors lets the creation fail at another
    // component; whatever failed, the window either was not made or works.
    ErrorBoxes errors;
    int made = 0;
    for (int spare = 0; spare <= 8; ++spare) {
        SCOPED_TRACE(spare);
        // Each start as on a new machine: no conversation kept either.
        qputenv("XDG_DATA_HOME", (config.path() + "/data" + QString::number(spare)).toUtf8());
        {
            const descriptors::Limit limit(spare);
            try {
                create();
            } catch (const std::exception&) {
                EXPECT_FALSE(form);
                continue;
            }
        }
        ++made;
        ASSERT_TRUE(form->Core && form->AddressBook);
        arrive("[1.1.1.1{A}] a", "after a hard start");
        EXPECT_EQ(history().last(), "a::after a hard start");
        TForm1::SetBoxText(form->ComboBox1, "me");
        sendTo("127.0.0.1", "sent");
        EXPECT_TRUE(processUntil([&] { return history().size() == 3; }));
        EXPECT_EQ(history().last(), "me::sent") << "the client is made again by the send";
        form->HideOnClose = false;
        form.reset();
    }
    EXPECT_GT(made, 0);
    EXPECT_FALSE(errors.texts.isEmpty()) << "some start went without its client";
}

// The next start shows the history as the window showed it, each line in
// the font of its kind, and a deleted selection stays deleted.
TEST_F(MainWindow, NextStartShowsTheHistoryAsItWas) {
    create();
    TSettings fonts = form->CollectSettings();
    fonts.IncomingFont.Name = "Liberation Serif";
    fonts.OutgoingFont.Name = "Liberation Mono";
    form->Core->ApplyPreferences(fonts);
    arrive("[1.1.1.1{A}] Ann", "first");
    arrive("[1.1.1.1{A}] Ann", "second");
    TForm1::SetBoxText(form->ComboBox1, "me");
    sendTo("10.255.0.1", "to nobody"); // no route: the line and a failure notice
    arrive("[1.1.1.1{A}] Ann", "third");
    // From "first" to the middle of "second", across a line end.
    QTextCursor selection(form->RichEdit1->document());
    selection.setPosition(QString("Ann::fir").size());
    selection.setPosition(QString("Ann::first\nAnn::sec").size(), QTextCursor::KeepAnchor);
    form->RichEdit1->setTextCursor(selection);
    form->N2Click(nullptr);

    const auto shown = [this] {
        QStringList blocks;
        for (QTextBlock b = form->RichEdit1->document()->begin(); b.isValid(); b = b.next())
            for (auto f = b.begin(); !f.atEnd(); ++f)
                blocks << f.fragment().text() + " | " +
                              f.fragment().charFormat().fontFamilies().toStringList().join(',');
        return blocks;
    };
    const QStringList before = shown();
    EXPECT_EQ(history(), (QStringList{"Ann::firond", "me::to nobody",
                                      parlo::fromCp1251(TForm1::kFailureLine), "Ann::third"}));
    form->HideOnClose = false;
    form.reset();
    TRegistry::ResetStore();

    create();
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(before.first(), "Ann::firond | Liberation Serif");
    EXPECT_EQ(before.at(1), "me::to nobody | Liberation Mono");
}

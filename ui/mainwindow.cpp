// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "base/codepage.h"
#include "base/localuser.h"
#include "desktop/attention.h"
#include "desktop/colors.h"
#include "desktop/desktoplook.h"
#include "desktop/desktopnotifications.h"
#include "desktop/mediaplayer.h"
#include "desktop/parloicon.h"
#include "desktop/shellnotify.h"
#include "desktop/trayicon.h"
#include "transport/nmmsgserv.h"
#include "ui/accessibility.h"
#include "ui/arrivalnotice.h"
#include "ui/coolbar.h"
#include "ui/pictures.h"
#include "ui/placement.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLineEdit>
#include <QMenu>
#include <QStyle>
#include <QTableView>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <cstdio>

namespace {

// Carriage return, the character the three key handlers compare with to recognise Enter.
constexpr char kEnter = 13;

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Asks the desktop's icon theme first. A theme without that name gives the style's own standard
// icon instead, so a menu entry still has a picture.
QIcon menuIcon(const char* themeName, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QApplication::style()->standardIcon(fallback));
}

} // namespace

// The null shell makes CreateComponents build a SystemTrayShell.
TForm1::TForm1(QWidget* parent) : TForm1(nullptr, parent) {}

// Core must stay declared ahead of NMMSGServ1 and AddressBook in the class: members are
// initialised in declaration order, and both are read from it here. The history view starts with a
// text width of 350 - 40 = 310, that is, the minimum window width less the room for frame and
// scroll bar.
TForm1::TForm1(std::shared_ptr<parlo::NotificationShell> shell, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      Core(new TMessenger(this)), NMMSGServ1(Core->Server()), AddressBook(Core->AddressBook()),
      history_(350 - kHistoryChromeWidth) {
    parlo::installAccessibility();
    setWindowTitle(QStringLiteral("Parlo"));
    setAccessibleName(QStringLiteral("Parlo"));
    setWindowIcon(parlo::ParloIcon());
    setFont(parlo::sansSerif(8));
    setMinimumSize(350, 125);
    // A default settings value gives the first placement. If the core later emits SettingsApplied,
    // ShowSettings moves the window again.
    const TSettings start;
    SetPlacement(start.Left, start.Top, start.Width, start.Height);
    // These three steps depend on their order: ConnectCore ties signals to the boxes made by
    // CreateControls, so they must exist by then.
    CreateComponents(std::move(shell));
    CreateControls();
    ConnectCore();
    // The stored layout is applied: the server listens and the icon shows
    // before the creation step runs.
    Core->Listen();
    TrayIcon1->AfterLoad();
    Guarded([this] { FormCreate(); });
    // Comes last because it takes over whatever conversation the core holds by now and only then
    // starts listening for new lines.
    ShowConversation();
}

// An exception leaving a destructor would end the program at once, so a failure of the exit step
// is caught and reported here.
TForm1::~TForm1() {
    try {
        FormDestroy();
    } catch (const std::exception& e) {
        // The program's own exception type carries its message as bytes; other standard exceptions
        // offer only what().
        const auto* failure = dynamic_cast<const Exception*>(&e);
        const QByteArray message = failure ? failure->Message() : QByteArray(e.what());
        // Said on standard error too: a signal or a logout may leave no one
        // to read the box, which then closes by itself.
        std::fprintf(stderr, "parlo: %s\n", message.constData());
        ShowError(message, Unattended ? kUnattendedErrorMs : 0);
    }
    // The controls go before the core does.
    Core->disconnect(this);
}

// Builds the parts that are not laid out in the window: menu, tray icon, arrival notice and
// player. The history box and the tray icon share the one menu.
void TForm1::CreateComponents(std::shared_ptr<parlo::NotificationShell> shell) {
    PopupMenu1 = new QMenu(this);
    const auto item = [this](const char* caption, const char* icon, QStyle::StandardPixmap fallback,
                             void (TForm1::*handler)(QObject*)) {
        QAction* action = PopupMenu1->addAction(menuIcon(icon, fallback), text(caption));
        // The slot holds the action and the handler by value because it runs long after this
        // helper has returned. The handler gets the action as its Sender.
        connect(action, &QAction::triggered, this,
                [this, action, handler] { Guarded([&] { (this->*handler)(action); }); });
        return action;
    };
    // The order of these calls is the order of the entries in the menu.
    N1 = item("Копировать", "edit-copy", QStyle::SP_FileDialogDetailedView, &TForm1::N1Click);
    N2 = item("Удалить", "edit-delete", QStyle::SP_TrashIcon, &TForm1::N2Click);
    N5 = item("Настройка", "preferences-system", QStyle::SP_FileDialogContentsView,
              &TForm1::N5Click);
    N6 = item("Список", "x-office-address-book", QStyle::SP_FileDialogListView, &TForm1::N6Click);
    About1 = item("About", "help-about", QStyle::SP_MessageBoxInformation, &TForm1::About1Click);
    N3 = item("Выход", "application-exit", QStyle::SP_DialogCloseButton, &TForm1::N3Click);

    // The window keeps the same shell that the tray icon uses, so NotificationAreaAvailable()
    // answers for the area the icon is really in.
    shell_ = shell ? std::move(shell) : std::make_shared<parlo::SystemTrayShell>();
    TrayIcon1 = new TTrayIcon(this, shell_);
    TrayIcon1->SetHint("Parlo");
    TrayIcon1->SetShowHint(true);
    TrayIcon1->SetIcon(parlo::ParloIcon());
    TrayIcon1->SetPopupMenu(PopupMenu1);
    TrayIcon1->SetStartMinimized(true);
    TrayIcon1->OnClick = [this](QObject* Sender) { Guarded([&] { TrayIcon1Click(Sender); }); };
    auto* notifications = new parlo::DesktopNotifications(
        QGuiApplication::desktopFileName(), QStringLiteral("parlo"),
        parlo::ParloIcon().pixmap(64).toImage(), QDBusConnection::sessionBus(), this);
    // Needs the tray icon, so it has to be made after it.
    ArrivalNotice = new TArrivalNotice(this, Core, TrayIcon1, notifications);

    MediaPlayer1 = new TMediaPlayer(this);
}

void TForm1::CreateControls() {
    RichEdit1 = new QTextEdit(this);
    // The history view was constructed before there was a box, and must be given it before any
    // line is appended.
    history_.SetBox(RichEdit1);
    RichEdit1->setToolTip(text("Правая кнопка - свойства"));
    parlo::nameControl(RichEdit1, text("История сообщений"));
    // With this policy the box emits a signal on a right click instead of opening Qt's standard
    // editing menu.
    RichEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
    // A scrolling widget reports the position relative to its viewport, so it is the viewport that
    // maps it to the screen.
    connect(RichEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->exec(RichEdit1->viewport()->mapToGlobal(at)); });

    CoolBar1 = new TCoolBar(this, 2);
    CoolBar1->setObjectName(QStringLiteral("CoolBar1"));
    Edit1 = new QLineEdit(CoolBar1);
    CheckBox1 = new QCheckBox(CoolBar1);
    parlo::showCheckBoxes(CheckBox1);
    ComboBox2 = parlo::makeNameBox(CoolBar1);
    ComboBox1 = parlo::makeNameBox(CoolBar1);
    // The key handlers keep the lists.
    parlo::onKeyPress(Edit1, [this](QObject* Sender, char& Key) { Edit1KeyPress(Sender, Key); });
    parlo::onKeyPress(ComboBox1,
                      [this](QObject* Sender, char& Key) { ComboBox1KeyPress(Sender, Key); });
    parlo::onKeyPress(ComboBox2,
                      [this](QObject* Sender, char& Key) { ComboBox2KeyPress(Sender, Key); });
    ComboBox1->setToolTip(text("Имя посылающего"));
    // Works on a copy of the box's current font, so the family stays as it was and only the size
    // changes.
    QFont fromFont = ComboBox1->font();
    fromFont.setPointSize(9);
    ComboBox1->setFont(fromFont);
    ComboBox2->setToolTip(text("IP адрес или имя компьютера"));
    CheckBox1->setMinimumWidth(15);
    // The line has no caption on screen: what it holds is the message to send.
    parlo::nameControl(Edit1, text("Сообщение"));

    // Four bands over the bar's picture; the Auto band keeps its width.
    CoolBar1->AddBand(0, {}, Edit1, 415);
    QFrame* autoBand = CoolBar1->AddBand(0, text("Auto"), CheckBox1);
    autoBand->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    autoBand->setFixedWidth(45);
    CoolBar1->AddBand(1, text("To:"), ComboBox2, 158);
    CoolBar1->AddBand(1, text("From:"), ComboBox1, 302);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The stretch factor of 1 gives added window height to the history; the bar below keeps the
    // height it asks for.
    layout->addWidget(RichEdit1, 1);
    layout->addWidget(CoolBar1);

    // Never shown, so not in the accessibility tree either.
    StringGrid1 = new QTableView(this);
    StringGrid1->setModel(AddressBook);
    StringGrid1->hide();

    // Typing goes into the input line as soon as the window first shows.
    Edit1->setFocus();
}

void TForm1::ConnectCore() {
    connect(Core, &TMessenger::JournalFailed, this,
            [this](const QByteArray& problem) { parlo::ShowNotice(this, problem); });
    connect(Core, &TMessenger::NotifyUser, this, &TForm1::Notify);
    connect(Core, &TMessenger::AutoAnsweringChanged, CheckBox1, &QCheckBox::setChecked);
    // Tying both directions cannot loop: a check box emits toggled only when its state really
    // changes, so setting it to the state it already has ends the exchange.
    connect(CheckBox1, &QCheckBox::toggled, Core, &TMessenger::SetAutoAnswering);
    // textChanged also fires when the program alters the text, so clearing the line after a send
    // empties the core's answer text too.
    connect(Edit1, &QLineEdit::textChanged, Core,
            [this](const QString& typed) { Core->SetAnswerText(parlo::toCp1251(typed)); });
    connect(ComboBox1, &QComboBox::editTextChanged, Core,
            [this](const QString& typed) { Core->SetFromText(parlo::toCp1251(typed)); });
    connect(ComboBox2, &QComboBox::editTextChanged, Core,
            [this](const QString& typed) { Core->SetToText(parlo::toCp1251(typed)); });
    connect(Core, &TMessenger::SenderNameAdded, this,
            [this](const QByteArray& name) { parlo::appendToList(ComboBox1, name); });
    // With A, B and C listed, a report of D with dropped = 1 removes A first and then appends D,
    // leaving B, C, D.
    connect(Core, &TMessenger::RecipientAdded, this, [this](const QByteArray& label, int dropped) {
        // The To list follows the book's rows: those the book let go leave it too.
        if (dropped > 0)
            parlo::dropFirstItems(ComboBox2, dropped);
        parlo::appendToList(ComboBox2, label);
    });
    connect(Core, &TMessenger::ListsReplaced, this, [this] {
        parlo::replaceList(ComboBox1, Core->SenderNames());
        parlo::replaceList(ComboBox2, Core->Recipients());
    });
    // A change of preferences touches colours and fonts only. Settings applied as a whole also
    // bring placement, box texts and both lists.
    connect(Core, &TMessenger::PreferencesChanged, this, &TForm1::ApplyAppearance);
    connect(Core, &TMessenger::SettingsApplied, this, &TForm1::ShowSettings);
    // Set after the connections above, so that a resulting text change is reported to the core as
    // well.
    SetBoxText(ComboBox1, parlo::toCp1251(parlo::loginName()));
    SetBoxText(ComboBox2, "");
}

void TForm1::FormCreate() {
    WindowShown = false;
    HideOnClose = true;
    const QRect outer = Placement();
    // The core is told the placement before it starts, and again in FormDestroy before it exits.
    Core->SetPlacement(outer.x(), outer.y(), outer.width(), outer.height());
    Core->Start();
}

void TForm1::FormDestroy() {
    const QRect outer = Placement();
    Core->SetPlacement(outer.x(), outer.y(), outer.width(), outer.height());
    // Cleared before the exit, so the window does not keep a pointer to a server that is going
    // away.
    NMMSGServ1 = nullptr;
    Core->Exit();
}

// Works on a copy: the four placement fields come from the window, everything else, box texts
// included, from what the core returns.
TSettings TForm1::CollectSettings() const {
    TSettings s = Core->StoredSettings();
    const QRect outer = Placement();
    s.Left = outer.x();
    s.Top = outer.y();
    s.Width = outer.width();
    s.Height = outer.height();
    return s;
}

void TForm1::ShowSettings() {
    const TSettings& s = Core->Settings();
    SetPlacement(s.Left, s.Top, s.Width, s.Height);
    ApplyAppearance();
    SetBoxText(ComboBox1, s.FromText);
    SetBoxText(ComboBox2, s.ToText);
    parlo::replaceList(ComboBox1, Core->SenderNames());
    parlo::replaceList(ComboBox2, Core->Recipients());
}

QRect TForm1::Placement() const {
    return placement_.Outer(this);
}

void TForm1::SetPlacement(int left, int top, int width, int height) {
    placement_.Place(this, left, top, width, height);
}

// QWidget goes first, so closeEvent and changeEvent have already run when the placement keeper
// looks at the event. Its verdict is passed on unchanged.
bool TForm1::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    placement_.Track(this, event);
    return handled;
}

bool TForm1::NotificationAreaAvailable() const {
    return shell_->NotificationAreaAvailable();
}

// HideOnClose decides between two meanings of closing: put the window away and run on, or end the
// program. N3Click clears it for the second.
void TForm1::closeEvent(QCloseEvent* event) {
    if (HideOnClose) {
        // From here on Notify takes the tray sound, whether the window was hidden or just
        // minimised.
        WindowShown = false;
        // Hidden with nothing to bring it back by, the window would be lost
        // while the program runs on: it goes to the taskbar instead.
        if (NotificationAreaAvailable())
            TrayIcon1->HideMainForm();
        else
            showMinimized();
        // An ignored close event leaves the window and its contents in existence.
        event->ignore();
        return;
    }
    event->accept();
    // A modal dialog or an error box still open would keep its own loop
    // running: the exit command ends them too.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible())
            dialog->reject();
    QCoreApplication::quit();
}

// The minimised flag is tested as a bit because a maximised window can carry both flags. Restoring
// the window raises the same event without that bit and queues nothing. The window is the context
// of the queued call, so the call is dropped if the window is destroyed first.
void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Hidden once the state change is over, not from inside it.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { MinEvent(); }); }, Qt::QueuedConnection);
}

// The showMinimized() in closeEvent leads here too; with no notification area the window then
// simply stays minimised.
void TForm1::MinEvent() {
    // Without a notification area the window stays on the taskbar; a window
    // left on another workspace was not minimised by the user.
    if (NotificationAreaAvailable() && !parlo::onAnotherWorkspace(this))
        TrayIcon1->HideMainForm();
}

void TForm1::TrayIcon1Click(QObject*) {
    WindowShown = true;
    TrayIcon1->ShowMainForm();
    raise();
    activateWindow();
}

// The flag must be cleared first, since close() delivers the close event before it returns.
void TForm1::N3Click(QObject*) {
    HideOnClose = false;
    close();
}

void TForm1::N5Click(QObject*) {
    ShowDialog(Form2);
}
void TForm1::N6Click(QObject*) {
    ShowDialog(Form3);
}
void TForm1::About1Click(QObject*) {
    ShowDialog(Form4);
}

// Centres the dialog across the window, 25 pixels below its top. For a window at x = 100, 350
// wide, a dialog 338 wide goes to 100 + 12 / 2 = 106; a wider dialog gets a negative offset and
// sticks out on both sides. A null pointer is ignored, so a menu command whose form is not set
// does nothing. A widget that is not a QDialog is moved but not shown.
void TForm1::ShowDialog(QWidget* dialog) {
    if (!dialog)
        return;
    // The current placement counts, also while the window is hidden.
    const int left = x() + (width() - dialog->width()) / 2;
    parlo::moveOntoScreen(dialog, {left, y() + 25});
    if (auto* modal = qobject_cast<QDialog*>(dialog))
        modal->exec();
}

void TForm1::N1Click(QObject*) {
    history_.Copy();
}

void TForm1::N2Click(QObject*) {
    // The core is told first, because the selection's positions and the total length hold only
    // while the text is still in the box.
    if (const auto selection = history_.Selection())
        Core->CutLines(selection->first, selection->second, history_.Length());
    // Without a selection the whole conversation goes.
    if (!history_.DeleteSelection())
        Core->ClearLines();
}

void TForm1::ComboBox1KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    // The list is not changed here: the new entry comes back through SenderNameAdded, which
    // appends it. ComboBox2KeyPress works the same way with RecipientAdded.
    Core->AddSenderName(BoxText(ComboBox1));
    Edit1->setFocus();
}

void TForm1::ComboBox2KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    Core->AddRecipient(BoxText(ComboBox2));
    Edit1->setFocus();
}

void TForm1::Edit1KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    // The line is cleared only when SendLine reports success; otherwise the typed text stays for
    // another try.
    if (Core->SendLine(BoxText(ComboBox2), parlo::toCp1251(Edit1->text())))
        Edit1->clear();
}

void TForm1::NMMSGServ1MSG(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
    Core->Arrive(Sender, sFrom, sMsg);
}

void TForm1::ShowConversation() {
    // In the fonts of the stored settings, which are loaded by now.
    history_.AppendLines(Core->Lines(), [this](TConversationLine::Kind kind) -> const TFont& {
        return Core->FontOf(kind);
    });
    // Connected after the existing lines are appended, so that a line added during start-up is not
    // shown twice.
    connect(Core, &TMessenger::LineAdded, this, &TForm1::ShowLine);
    // A journal failure from before ConnectCore had no listener, so the core is asked for it once
    // here.
    if (const QByteArray& problem = Core->JournalProblem(); !problem.isEmpty())
        parlo::ShowNotice(this, problem);
}

void TForm1::ShowLine(const TConversationLine& line) {
    AppendHistoryLine(line.Shown(), Core->FontOf(line.kind));
}

// The sound is chosen by the state before the window is brought up. After a close, the first
// message plays TraySound and sets WindowShown, so the next one plays OpenSound.
void TForm1::Notify() {
    const TSettings& s = Core->Settings();
    const QByteArray& sound = WindowShown ? s.OpenSound : s.TraySound;
    // Each sound has its own check box. A file that cannot be played only
    // leaves out the sound: the message itself must not be lost.
    const bool enabled = WindowShown ? s.OpenSoundEnabled : s.TraySoundEnabled;
    if (enabled && !sound.isEmpty() && QFileInfo(parlo::fromCp1251(sound)).isFile()) {
        MediaPlayer1->Open(sound);
        MediaPlayer1->Play();
    }
    TrayIcon1->ShowMainForm();
    raise();
    activateWindow();
    WindowShown = true;
}

void TForm1::SetHistoryLimit(int lines) {
    // Starts from the limits in force, so the bounds on characters and height are kept. Zero or a
    // negative count becomes 1.
    THistoryBound::Limits limits = history_.Bound().limits();
    limits.lines = std::max(lines, 1);
    history_.SetLimits(limits);
}

// Palettes and fonts are copied, altered and set back, which leaves their other colours and
// attributes alone.
void TForm1::ApplyAppearance() {
    const TSettings& s = Core->Settings();
    const QColor background = parlo::toQColor(s.BackgroundColor);
    QPalette history = RichEdit1->palette();
    history.setColor(QPalette::Base, background);
    RichEdit1->setPalette(history);
    history_.SetBackground(s.BackgroundColor);
    QFont historyFont = RichEdit1->font();
    historyFont.setFamilies({parlo::fromCp1251(s.IncomingFont.Name)});
    // Qt accepts only point sizes above zero, so a stored size of 0 or less falls back to 8.
    historyFont.setPointSize(s.IncomingFont.Size > 0 ? s.IncomingFont.Size : 8);
    RichEdit1->setFont(historyFont);
    QPalette input = Edit1->palette();
    input.setColor(QPalette::Base, background);
    // The input line takes only the colour of the outgoing font, matched against the background;
    // its family and size are not applied here.
    input.setColor(QPalette::Text, parlo::readableText(s.OutgoingFont.Color, s.BackgroundColor));
    Edit1->setPalette(input);
}

// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"

#include "app/decoratedsender.h"
#include "app/localaddress.h"
#include "app/recipient.h"
#include "app/settingsstore.h"
#include "platform/codepage.h"
#include "platform/colors.h"
#include "platform/desktoplook.h"
#include "platform/localuser.h"
#include "platform/mediaplayer.h"
#include "platform/shellnotify.h"
#include "transport/nmmsg.h"
#include "transport/nmmsgserv.h"
#include "transport/protocol.h"
#include "tray/parloicon.h"
#include "tray/trayicon.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

const QByteArray TForm1::kFailureLine =
    parlo::toCp1251(QStringLiteral("Сообщение не отправлено !"));

namespace {

constexpr int kSendTimeOut = 20000;
constexpr int kSendReportLevel = 2;
constexpr char kEnter = 13;

QString text(const char* utf8) {
    return QString::fromUtf8(utf8);
}

QIcon menuIcon(const char* themeName, QStyle::StandardPixmap fallback) {
    return QIcon::fromTheme(QString::fromLatin1(themeName),
                            QApplication::style()->standardIcon(fallback));
}

QTextCharFormat charFormat(const TFont& font) {
    QTextCharFormat format;
    format.setFontFamilies({parlo::fromCp1251(font.Name)});
    format.setFontPointSize(font.Size > 0 ? font.Size : 8);
    format.setForeground(parlo::toQColor(font.Color));
    format.setFontWeight(font.Style & TFont::Bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(font.Style & TFont::Italic);
    format.setFontUnderline(font.Style & TFont::Underline);
    format.setFontStrikeOut(font.Style & TFont::StrikeOut);
    return format;
}

// The character a key press types, as a one-line edit sees it: Enter is 13.
char keyChar(const QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return kEnter;
    const QByteArray typed = parlo::toCp1251(event->text());
    return typed.isEmpty() ? 0 : typed.front();
}

// The band bar: its picture (a light ripple over the button face) under the
// bands.
class BandBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor face = palette().color(QPalette::Button);
        QLinearGradient shade(0, 0, 0, height());
        shade.setColorAt(0, face.lighter(112));
        shade.setColorAt(1, face.darker(104));
        painter.fillRect(rect(), shade);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(face.lighter(120), 1));
        for (int y = -8; y < height() + 8; y += 6) {
            QPainterPath wave(QPointF(0, y));
            for (int x = 0; x < width(); x += 24)
                wave.cubicTo(x + 8, y - 3, x + 16, y + 3, x + 24, y);
            painter.drawPath(wave);
        }
    }
};

} // namespace

TForm1::TForm1(QWidget* parent) : TForm1(nullptr, parent) {}

TForm1::TForm1(std::shared_ptr<parlo::NotificationShell> shell, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
    setWindowTitle(QStringLiteral("Parlo"));
    setWindowIcon(parlo::ParloIcon());
    clock_.start();
    setFont(parlo::sansSerif(8));
    setMinimumSize(350, 125);
    const TSettings start;
    SetPlacement(start.Left, start.Top, start.Width, start.Height);
    CreateComponents(std::move(shell));
    CreateControls();
    // The stored layout is applied: the server listens and the icon shows
    // before the creation step runs.
    NMMSGServ1->AfterLoad();
    TrayIcon1->AfterLoad();
    Guarded([this] { FormCreate(); });
}

TForm1::~TForm1() {
    try {
        FormDestroy();
    } catch (const std::exception& e) {
        const auto* failure = dynamic_cast<const Exception*>(&e);
        const QByteArray message = failure ? failure->Message() : QByteArray(e.what());
        // Said on standard error too: a signal or a logout may leave no one
        // to read the box, which then closes by itself.
        std::fprintf(stderr, "parlo: %s\n", message.constData());
        ShowError(message, Unattended ? kUnattendedErrorMs : 0);
    }
}

void TForm1::CreateComponents(std::shared_ptr<parlo::NotificationShell> shell) {
    NMMSGServ1 = new TNMMSGServ(this);
    NMMSGServ1->SetReportLevel(0);
    NMMSGServ1->OnMSG = [this](QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
        NMMSGServ1MSG(Sender, sFrom, sMsg);
    };

    PopupMenu1 = new QMenu(this);
    const auto item = [this](const char* caption, const char* icon, QStyle::StandardPixmap fallback,
                             void (TForm1::*handler)(QObject*)) {
        QAction* action = PopupMenu1->addAction(menuIcon(icon, fallback), text(caption));
        connect(action, &QAction::triggered, this,
                [this, action, handler] { Guarded([&] { (this->*handler)(action); }); });
        return action;
    };
    N1 = item("Копировать", "edit-copy", QStyle::SP_FileDialogDetailedView, &TForm1::N1Click);
    N2 = item("Удалить", "edit-delete", QStyle::SP_TrashIcon, &TForm1::N2Click);
    N5 = item("Настройка", "preferences-system", QStyle::SP_FileDialogContentsView,
              &TForm1::N5Click);
    N6 = item("Список", "x-office-address-book", QStyle::SP_FileDialogListView, &TForm1::N6Click);
    About1 = item("About", "help-about", QStyle::SP_MessageBoxInformation, &TForm1::About1Click);
    N3 = item("Выход", "application-exit", QStyle::SP_DialogCloseButton, &TForm1::N3Click);

    shell_ = shell ? std::move(shell) : std::make_shared<parlo::SystemTrayShell>();
    TrayIcon1 = new TTrayIcon(this, shell_);
    TrayIcon1->SetHint("Parlo");
    TrayIcon1->SetShowHint(true);
    TrayIcon1->SetIcon(parlo::ParloIcon());
    TrayIcon1->SetPopupMenu(PopupMenu1);
    TrayIcon1->SetStartMinimized(true);
    TrayIcon1->OnClick = [this](QObject* Sender) { Guarded([&] { TrayIcon1Click(Sender); }); };

    MediaPlayer1 = new TMediaPlayer(this);
    AddressBook = new TAddressBook(this);

    localAddress_ = std::make_unique<TLocalAddress>(
        [] {
            TPowersock probe(nullptr);
            return probe.GetLocalIP();
        },
        [] { return TPowersock::InterfaceIP(); });
    // Known by the first send, unless the computer's name does not resolve.
    localAddress_->Refresh();
}

void TForm1::CreateControls() {
    RichEdit1 = new QTextEdit(this);
    RichEdit1->setReadOnly(true);
    RichEdit1->setAcceptRichText(false);
    RichEdit1->setUndoRedoEnabled(false); // a long conversation must not grow an undo history
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    RichEdit1->setToolTip(text("Правая кнопка - свойства"));
    RichEdit1->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(RichEdit1, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu1->exec(RichEdit1->viewport()->mapToGlobal(at)); });

    CoolBar1 = new BandBar(this);
    CoolBar1->setObjectName(QStringLiteral("CoolBar1"));
    Edit1 = new QLineEdit(CoolBar1);
    CheckBox1 = new QCheckBox(CoolBar1);
    ComboBox2 = new QComboBox(CoolBar1);
    ComboBox1 = new QComboBox(CoolBar1);
    for (QComboBox* box : {ComboBox1, ComboBox2}) {
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert); // the key handlers keep the lists
        // The box has the focus and hands keys to its line edit directly,
        // past any filter there: Enter must be caught on the box, before
        // it picks an item that matches regardless of case.
        box->installEventFilter(this);
        box->lineEdit()->installEventFilter(this);
        // Names are exact: leaving the box must not swap "ann" for a listed "Ann".
        box->completer()->setCaseSensitivity(Qt::CaseSensitive);
    }
    Edit1->installEventFilter(this);
    ComboBox1->setToolTip(text("Имя посылающего"));
    QFont fromFont = ComboBox1->font();
    fromFont.setPointSize(9);
    ComboBox1->setFont(fromFont);
    ComboBox2->setToolTip(text("IP адрес или имя компьютера"));
    ComboBox2->setMinimumWidth(110);
    ComboBox1->setMinimumWidth(110);
    CheckBox1->setMinimumWidth(15);

    // Four bands, each in its own border, over the bar's picture.
    const auto band = [this](const char* caption, QWidget* control) {
        auto* frame = new QFrame(CoolBar1);
        frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
        frame->setMinimumHeight(21);
        auto* row = new QHBoxLayout(frame);
        row->setContentsMargins(2, 1, 2, 1);
        row->setSpacing(3);
        if (*caption) {
            auto* label = new QLabel(text(caption), frame);
            QFont small = label->font();
            small.setPixelSize(9);
            label->setFont(small);
            row->addWidget(label);
        }
        row->addWidget(control, 1);
        return frame;
    };
    QFrame* autoBand = band("Auto", CheckBox1);
    autoBand->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    autoBand->setFixedWidth(45);
    auto* row1 = new QHBoxLayout;
    row1->addWidget(band("", Edit1), 415);
    row1->addWidget(autoBand);
    auto* row2 = new QHBoxLayout;
    row2->addWidget(band("To:", ComboBox2), 158);
    row2->addWidget(band("From:", ComboBox1), 302);
    auto* bands = new QVBoxLayout(CoolBar1);
    bands->setContentsMargins(2, 2, 2, 2);
    bands->setSpacing(2);
    bands->addLayout(row1);
    bands->addLayout(row2);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(RichEdit1, 1);
    layout->addWidget(CoolBar1);

    // The address book's grid is never shown in the main window.
    StringGrid1 = new QTableView(this);
    StringGrid1->setModel(AddressBook);
    StringGrid1->hide();

    SetBoxText(ComboBox1, parlo::toCp1251(parlo::loginName()));
    SetBoxText(ComboBox2, "");
    // Typing goes into the input line as soon as the window first shows.
    Edit1->setFocus();
}

void TForm1::FormCreate() {
    WindowShown = false;
    HideOnClose = true;
    LocalComputerName.clear();
    // A client that cannot be made now (no descriptor left) is made again
    // by the next send; the settings are loaded all the same.
    QByteArray clientError;
    try {
        NMMsg1 = std::make_unique<TNMMsg>(this);
    } catch (const Exception& e) {
        clientError = e.Message();
    }
    *IncomingFont = TFont();
    *OutgoingFont = TFont();
    // The application's minimise event is this window's own.
    const TSettingsLoad load = LoadSettings(CollectSettings());
    ApplySettings(load.settings);
    // At a first start the book's one empty row has no To list item yet.
    if (!load.stored)
        ClearList(ComboBox2);
    // Everything that could be read is in place; the first value that could
    // not is reported.
    if (!clientError.isEmpty() || !load.error.isEmpty())
        throw Exception(clientError.isEmpty() ? load.error : clientError);
}

void TForm1::FormDestroy() {
    NMMsg1.reset();
    // Nothing arrives any more while the settings are saved (and a failure
    // reported): a message acknowledged then would be lost.
    StopListening();
    SaveSettings(CollectSettings());
}

void TForm1::StopListening() {
    if (!NMMSGServ1)
        return;
    // Nothing more is acknowledged (those still sending see a failure); what
    // was acknowledged is shown before the server goes.
    NMMSGServ1->StopAccepting();
    NMMSGServ1->DeliverAcknowledged();
    delete NMMSGServ1;
    NMMSGServ1 = nullptr;
}

TSettings TForm1::CollectSettings() const {
    TSettings s;
    const QRect outer = Placement();
    s.Left = outer.x();
    s.Top = outer.y();
    s.Width = outer.width();
    s.Height = outer.height();
    s.IncomingFont = *IncomingFont;
    s.OutgoingFont = *OutgoingFont;
    s.BackgroundColor = BackgroundColor;
    s.TraySound = TraySound;
    s.OpenSound = OpenSound;
    s.TraySoundEnabled = TraySoundEnabled;
    s.OpenSoundEnabled = OpenSoundEnabled;
    s.ShowComputerNames = ShowComputerNames;
    s.FromText = BoxText(ComboBox1);
    s.ToText = BoxText(ComboBox2);
    s.LocalComputerName = LocalComputerName;
    s.FromList = FromList();
    s.AddressBook = AddressBook->Rows();
    return s;
}

void TForm1::ApplySettings(const TSettings& s) {
    SetPlacement(s.Left, s.Top, s.Width, s.Height);
    *IncomingFont = s.IncomingFont;
    *OutgoingFont = s.OutgoingFont;
    BackgroundColor = s.BackgroundColor;
    TraySound = s.TraySound;
    OpenSound = s.OpenSound;
    TraySoundEnabled = s.TraySoundEnabled;
    OpenSoundEnabled = s.OpenSoundEnabled;
    ShowComputerNames = s.ShowComputerNames;
    ApplyAppearance();
    SetBoxText(ComboBox1, s.FromText);
    SetBoxText(ComboBox2, s.ToText);
    LocalComputerName = s.LocalComputerName;
    ReplaceList(ComboBox1, s.FromList);
    AddressBook->Replace(s.AddressBook);
    QList<QByteArray> computers;
    computers.reserve(static_cast<qsizetype>(s.AddressBook.size()));
    for (const TAddressBook::Row& row : AddressBook->Rows())
        computers << row.computer;
    ReplaceList(ComboBox2, computers);
}

namespace {

// The screen a rectangle belongs to: the one holding its centre, else the
// nearest one.
QScreen* screenOf(const QRect& outer) {
    const QPoint centre(outer.x() + outer.width() / 2, outer.y() + outer.height() / 2);
    if (QScreen* screen = QGuiApplication::screenAt(centre))
        return screen;
    QScreen* nearest = QGuiApplication::primaryScreen();
    qint64 best = std::numeric_limits<qint64>::max();
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const qint64 dx = std::clamp(centre.x(), area.left(), area.right()) - qint64{centre.x()};
        const qint64 dy = std::clamp(centre.y(), area.top(), area.bottom()) - qint64{centre.y()};
        if (dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            nearest = screen;
        }
    }
    return nearest;
}

// A stored rectangle that does not fit its screen is brought onto it: no
// larger than the screen's free area, and inside it.
QRect fitted(int x, int y, int w, int h, const QSize& minimum) {
    // Far beyond any screen first, so that no arithmetic below overflows.
    constexpr int kFar = 1 << 20;
    const QRect outer(std::clamp(x, -kFar, kFar), std::clamp(y, -kFar, kFar),
                      std::clamp(w, 0, kFar), std::clamp(h, 0, kFar));
    const QScreen* screen = screenOf(outer);
    if (!screen)
        return outer;
    const QRect area = screen->availableGeometry();
    const int width = std::max(std::min(outer.width(), area.width()), minimum.width());
    const int height = std::max(std::min(outer.height(), area.height()), minimum.height());
    const int left =
        std::clamp(outer.x(), area.left(), std::max(area.left(), area.right() + 1 - width));
    const int top =
        std::clamp(outer.y(), area.top(), std::max(area.top(), area.bottom() + 1 - height));
    return {left, top, width, height};
}

QMargins frameOf(const QWidget* window) {
    return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
}

} // namespace

QRect TForm1::Placement() const {
    const bool full = windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    const QRect inner = full ? normalGeometry() : geometry();
    QRect outer = inner.marginsAdded(frame_);
    // Until the frame is known the size given is the outer one.
    if (sizePending_)
        outer.setSize(inner.size());
    return outer;
}

void TForm1::SetPlacement(int left, int top, int width, int height) {
    const QRect placed = fitted(left, top, width, height, minimumSize());
    // A window's position is its frame's (Qt keeps it so until the frame is
    // known); its size is the inner one.
    move(placed.topLeft());
    sizePending_ = frame_.isNull();
    resize(sizePending_ ? placed.size() : placed.size().shrunkBy(frame_));
}

bool TForm1::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The frame is known while the window is shown; a hidden window keeps
    // the one it had. Once a frame appears, the size given as the outer one
    // loses it.
    if (event->type() == QEvent::Show || event->type() == QEvent::Move ||
        event->type() == QEvent::Resize) {
        if (const QMargins frame = frameOf(this); !frame.isNull() && isVisible()) {
            frame_ = frame;
            if (sizePending_) {
                sizePending_ = false;
                resize(size().shrunkBy(frame));
            }
        }
    }
    return handled;
}

bool TForm1::NotificationAreaAvailable() const {
    return shell_->NotificationAreaAvailable();
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (HideOnClose) {
        WindowShown = false;
        // Hidden with nothing to bring it back by, the window would be lost
        // while the program runs on: it goes to the taskbar instead.
        if (NotificationAreaAvailable())
            TrayIcon1->HideMainForm();
        else
            showMinimized();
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

void TForm1::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Hidden once the state change is over, not from inside it.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
        QMetaObject::invokeMethod(
            this, [this] { Guarded([this] { MinEvent(); }); }, Qt::QueuedConnection);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    void (TForm1::*handler)(QObject*, char&) = nullptr;
    QObject* sender = watched;
    if (watched == Edit1) {
        handler = &TForm1::Edit1KeyPress;
    } else if (watched == ComboBox1 || watched == ComboBox1->lineEdit()) {
        handler = &TForm1::ComboBox1KeyPress;
        sender = ComboBox1;
    } else if (watched == ComboBox2 || watched == ComboBox2->lineEdit()) {
        handler = &TForm1::ComboBox2KeyPress;
        sender = ComboBox2;
    }
    if (!handler)
        return QWidget::eventFilter(watched, event);
    char key = keyChar(static_cast<QKeyEvent*>(event));
    if (key == 0)
        return false;
    const char typed = key;
    Guarded([&] { (this->*handler)(sender, key); });
    // Enter is handled here; a handler may also swallow any key by clearing it.
    return key == 0 || typed == kEnter;
}

void TForm1::MinEvent() {
    // Without a notification area the window stays on the taskbar.
    if (NotificationAreaAvailable())
        TrayIcon1->HideMainForm();
}

void TForm1::TrayIcon1Click(QObject*) {
    WindowShown = true;
    TrayIcon1->ShowMainForm();
    raise();
    activateWindow();
}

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

void TForm1::ShowDialog(QWidget* dialog) {
    if (!dialog)
        return;
    // The current placement counts, also while the window is hidden.
    const int left = x() + (width() - dialog->width()) / 2;
    dialog->move(left, y() + 25);
    if (auto* modal = qobject_cast<QDialog*>(dialog))
        modal->exec();
}

void TForm1::N1Click(QObject*) {
    if (RichEdit1->textCursor().hasSelection()) {
        RichEdit1->copy();
        return;
    }
    RichEdit1->selectAll();
    RichEdit1->copy();
    QTextCursor top = RichEdit1->textCursor();
    top.movePosition(QTextCursor::Start);
    RichEdit1->setTextCursor(top);
    RichEdit1->ensureCursorVisible();
}

void TForm1::N2Click(QObject*) {
    QTextCursor cursor = RichEdit1->textCursor();
    if (!cursor.hasSelection()) {
        RichEdit1->clear();
        historyBound_.Clear();
        return;
    }
    RichEdit1->setReadOnly(false);
    cursor.removeSelectedText();
    RichEdit1->setReadOnly(true);
    RecountHistory();
}

void TForm1::ComboBox1KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    const QByteArray typed = BoxText(ComboBox1);
    if (!FromList().contains(typed))
        AppendToList(ComboBox1, typed);
    Edit1->setFocus();
}

void TForm1::ComboBox2KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    const QByteArray typed = BoxText(ComboBox2);
    if (!ToList().contains(typed))
        AppendToBook({typed, {}});
    Edit1->setFocus();
}

void TForm1::AppendToBook(const TAddressBook::Row& row) {
    // The To list follows the book's rows: those the book let go leave it too.
    if (const int dropped = AddressBook->Append(row); dropped > 0) {
        const QString current = ComboBox2->currentText();
        ComboBox2->model()->removeRows(0, std::min(dropped, ComboBox2->count()));
        ComboBox2->setEditText(current);
    }
    AppendToList(ComboBox2, row.computer);
}

QByteArray TForm1::DecoratedSender() const {
    return decorateSender(localAddress_->Current(), LocalComputerName, BoxText(ComboBox1));
}

void TForm1::Edit1KeyPress(QObject*, char& Key) {
    if (Key != kEnter)
        return;
    CheckBox1->setChecked(false); // sending by hand ends automatic answering
    const QByteArray message = parlo::toCp1251(Edit1->text());
    AppendHistoryLine(BoxText(ComboBox1) + "::" + message, *OutgoingFont);
    try {
        Post(AddressBook->Resolve(BoxText(ComboBox2)), message);
        Edit1->clear();
    } catch (const std::exception&) {
        AppendHistoryLine(kFailureLine, *OutgoingFont);
    }
}

void TForm1::NMMSGServ1MSG(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
    if (sMsg.isEmpty() || sMsg.front() == '%')
        return;
    if (!CheckBox1->isChecked())
        Notify();

    const ParsedSender parsed = parseSender(sFrom);
    QByteArray ip = parsed.ip;
    // The address in a decoration is only the peer's claim: learn and answer
    // the address the connection really came from.
    if (const auto* connection = qobject_cast<const TPowersock*>(Sender);
        parsed.decorated && connection && !connection->RemoteAddress().isEmpty())
        ip = connection->RemoteAddress();

    const TAddressBook::Row pair{parsed.computer, ip};
    if (!AddressBook->Knows(pair))
        AppendToBook(pair);

    QByteArray line;
    if (!parsed.decorated)
        line = sFrom;
    else if (ShowComputerNames)
        line = '{' + parsed.computer + "} " + parsed.name;
    else
        line = parsed.name;
    AppendHistoryLine(line + "::" + sMsg, *IncomingFont);

    if (CheckBox1->isChecked() && parsed.decorated)
        AutoAnswer(ip);
}

void TForm1::Notify() {
    const QByteArray& sound = WindowShown ? OpenSound : TraySound;
    // Each sound has its own check box. A file that cannot be played only
    // leaves out the sound: the message itself must not be lost.
    const bool enabled = WindowShown ? OpenSoundEnabled : TraySoundEnabled;
    if (enabled && !sound.isEmpty() && QFileInfo(parlo::fromCp1251(sound)).isFile()) {
        MediaPlayer1->Open(sound);
        MediaPlayer1->Play();
    }
    TrayIcon1->ShowMainForm();
    raise();
    activateWindow();
    WindowShown = true;
}

void TForm1::AutoAnswer(const QByteArray& ip) {
    try {
        if (!NMMsg1 || NMMsg1->Busy() || !AutoAnswerGate.Admit(ip, clock_.elapsed()))
            return;
        Post(ip, parlo::toCp1251(Edit1->text()));
    } catch (const std::exception&) {
        // An automatic answer fails silently.
    }
}

void TForm1::Post(const QByteArray& host, const QByteArray& text) {
    if (!NMMsg1)
        NMMsg1 = std::make_unique<TNMMsg>(this);
    // A send in progress keeps its settings: test before touching any.
    if (NMMsg1->Busy())
        throw ESockError("Already connected", SockFailure::AlreadyConnected);
    if (!IsSendableRecipient(host))
        throw ESockError("Not a recipient: " + host, SockFailure::NoAddress);
    NMMsg1->SetTimeOut(kSendTimeOut);
    NMMsg1->SetReportLevel(kSendReportLevel);
    NMMsg1->SetHost(host);
    NMMsg1->SetPort(parlo::protocol::kPort);
    NMMsg1->SetFromName(DecoratedSender());
    NMMsg1->PostMsg(text);
}

qint64 TForm1::HistoryLineHeight(qint64 characters, const QFont& font) const {
    // Drawn as if every character were the font's widest and word wrapping
    // left half of each row empty: the estimate must never fall short.
    const QString key = font.key();
    auto it = historyMetrics_.constFind(key);
    if (it == historyMetrics_.cend()) {
        if (historyMetrics_.size() > 16)
            historyMetrics_.clear();
        const QFontMetrics metrics(font);
        int widest = 1;
        for (int byte = 0x20; byte < 0x100; ++byte)
            widest = std::max(
                widest, metrics.horizontalAdvance(parlo::fromCp1251(QByteArray(1, char(byte)))));
        it = historyMetrics_.insert(key, {metrics.lineSpacing(), 2 * widest});
    }
    // The history is never narrower than at the window's minimum width.
    return THistoryBound::EstimateHeight(characters, it->first, it->second,
                                         minimumWidth() - kHistoryChromeWidth);
}

void TForm1::AppendHistoryLine(const QByteArray& line, const TFont& font) {
    // The count follows the document even when something else changed it.
    if (historyBound_.Lines() != RichEdit1->document()->blockCount() - 1)
        RecountHistory();
    QScrollBar* scroll = RichEdit1->verticalScrollBar();
    const bool atBottom = scroll->value() == scroll->maximum();
    QTextCursor end(RichEdit1->document());
    end.movePosition(QTextCursor::End);
    const QTextCharFormat format = charFormat(font);
    const QString shown = parlo::fromCp1251(line);
    // Inserted as plain text: a received "<b>" is three characters, never markup.
    end.insertText(shown, format);
    end.insertBlock(QTextBlockFormat(), format);
    // Each line ends with a line end: the last block is always empty.
    const qint64 characters = shown.size() + 1;
    const int dropped =
        historyBound_.Append(characters, HistoryLineHeight(characters, format.font()));
    QTextDocument* const document = RichEdit1->document();
    if (const int lines = std::min(dropped, document->blockCount() - 1); lines > 0) {
        QTextCursor oldest(document);
        oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines);
        oldest.removeSelectedText();
    }
    if (atBottom)
        scroll->setValue(scroll->maximum());
}

void TForm1::RecountHistory() {
    historyBound_.Clear();
    const QTextDocument* document = RichEdit1->document();
    // Every block but the last, empty one is a line.
    for (QTextBlock block = document->begin(); block.isValid() && block.next().isValid();
         block = block.next()) {
        const QTextBlock::iterator first = block.begin();
        const QFont font =
            first.atEnd() ? block.charFormat().font() : first.fragment().charFormat().font();
        historyBound_.Append(block.length(), HistoryLineHeight(block.length(), font));
    }
}

void TForm1::ApplyAppearance() {
    const QColor background = parlo::toQColor(BackgroundColor);
    QPalette history = RichEdit1->palette();
    history.setColor(QPalette::Base, background);
    RichEdit1->setPalette(history);
    QFont historyFont = RichEdit1->font();
    historyFont.setFamilies({parlo::fromCp1251(IncomingFont->Name)});
    historyFont.setPointSize(IncomingFont->Size > 0 ? IncomingFont->Size : 8);
    RichEdit1->setFont(historyFont);
    QPalette input = Edit1->palette();
    input.setColor(QPalette::Base, background);
    input.setColor(QPalette::Text, parlo::toQColor(OutgoingFont->Color));
    Edit1->setPalette(input);
}

QList<QByteArray> TForm1::ListItems(const QComboBox* box) {
    QList<QByteArray> items;
    for (int i = 0; i < box->count(); ++i)
        items << parlo::toCp1251(box->itemText(i));
    return items;
}

QList<QByteArray> TForm1::FromList() const {
    return ListItems(ComboBox1);
}
QList<QByteArray> TForm1::ToList() const {
    return ListItems(ComboBox2);
}

void TForm1::AppendToList(QComboBox* box, const QByteArray& item) {
    // A box's text is its own: adding to its list must not replace it.
    const QString current = box->currentText();
    box->addItem(parlo::fromCp1251(item));
    box->setEditText(current);
}

void TForm1::ReplaceList(QComboBox* box, const QList<QByteArray>& items) {
    QStringList texts;
    texts.reserve(items.size());
    for (const QByteArray& item : items)
        texts << parlo::fromCp1251(item);
    const QString current = box->currentText();
    // One insertion for the whole list: a large address book would otherwise
    // take seconds item by item.
    box->clear();
    box->addItems(texts);
    box->setEditText(current);
}

void TForm1::ClearList(QComboBox* box) {
    const QString current = box->currentText();
    box->clear();
    box->setEditText(current);
}

QByteArray TForm1::BoxText(const QComboBox* box) {
    return parlo::toCp1251(box->currentText());
}

void TForm1::SetBoxText(QComboBox* box, const QByteArray& text) {
    box->setEditText(parlo::fromCp1251(text));
}

QByteArray TForm1::ListenProblem() const {
    if (!NMMSGServ1 || NMMSGServ1->Listening())
        return {};
    const QByteArray port = "Port " + QByteArray::number(parlo::protocol::kPort);
    if (NMMSGServ1->ListenError() == EADDRINUSE)
        return port + " is in use by another program: messages cannot be received";
    return port + " cannot be opened (" + std::strerror(NMMSGServ1->ListenError()) +
           "): messages cannot be received";
}

void TForm1::ShowError(const QByteArray& message, int closeAfterMs) {
    QString shown = parlo::fromCp1251(message);
    // A full stop unless the message ends in one or in a character before it.
    if (!message.isEmpty() && static_cast<unsigned char>(message.back()) > '.')
        shown += '.';
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Parlo"), shown, QMessageBox::Ok);
    if (closeAfterMs <= 0) {
        box.exec();
        return;
    }
    // A box of the exit. An exit asked for before the event loop ever ran
    // (a signal while a start-up box was open) makes every later exec()
    // return at once, so this box waits by processing events itself.
    QTimer::singleShot(closeAfterMs, &box, &QMessageBox::accept);
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    while (box.isVisible())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void TForm1::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const Exception& e) {
        ShowError(e.Message());
    } catch (const std::exception& e) {
        ShowError(e.what());
    }
}

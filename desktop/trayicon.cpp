// SPDX-License-Identifier: GPL-3.0-or-later
#include "trayicon.h"

#include <QCursor>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMenu>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>

using namespace parlo;

namespace {

constexpr quint32 kNotifyDataSize = 88;
constexpr char kPopupComponentProperty[] = "PopupComponent";
constexpr int kExposeTimeoutMs = 1000;

} // namespace

TTrayIcon::TTrayIcon(QWidget* Owner) : TTrayIcon(Owner, std::make_shared<SystemTrayShell>()) {}

TTrayIcon::TTrayIcon(QWidget* Owner, std::shared_ptr<NotificationShell> shell)
    : QObject(Owner), shell_(std::move(shell)),
      window_(std::make_unique<MessageWindow>([this](quint32 Msg, quintptr WParam, qintptr LParam) {
          return IconWndProc(Msg, WParam, LParam);
      })) {
    notifyData_.cbSize = kNotifyDataSize;
    notifyData_.hWnd = window_.get();
    notifyData_.uID = kIconId;
    notifyData_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    notifyData_.uCallbackMessage = kCallbackMessage;
}

TTrayIcon::~TTrayIcon() {
    SetIconVisible(false);
}

void TTrayIcon::AfterLoad() {
    loading_ = false;
    shell_->SetMenu(window_.get(), kIconId, popupMenu_);
    SetIconVisible(iconVisible_);
    // Hiding with no notification area would leave nothing to bring the
    // program back with, so the main window is shown at start instead.
    if (startMinimized_ && shell_->NotificationAreaAvailable())
        applicationShowMainForm_ = false;
}

void TTrayIcon::SetPopupMenu(QMenu* Value) {
    popupMenu_ = Value;
    if (!loading_)
        shell_->SetMenu(window_.get(), kIconId, Value);
}

void TTrayIcon::SetHint(const QByteArray& Value) {
    hint_ = Value;
    ModifyIcon();
}

void TTrayIcon::SetShowHint(bool Value) {
    showHint_ = Value;
    ModifyIcon();
}

void TTrayIcon::SetIconVisible(bool Value) {
    if (Value)
        AddIcon();
    else
        DeleteIcon();
    // Follows the request whatever the notification area answered.
    iconVisible_ = Value;
}

bool TTrayIcon::AddIcon() {
    const std::optional<bool> accepted = Notify(NIM_ADD);
    if (accepted)
        iconVisible_ = true;
    return accepted.value_or(false);
}

bool TTrayIcon::DeleteIcon() {
    const std::optional<bool> accepted = Notify(NIM_DELETE);
    if (accepted)
        iconVisible_ = false;
    return accepted.value_or(false);
}

bool TTrayIcon::ModifyIcon() {
    return Notify(NIM_MODIFY).value_or(false);
}

std::optional<bool> TTrayIcon::Notify(quint32 dwMessage) {
    if (!PrepareNotifyData())
        return std::nullopt;
    return shell_->Shell_NotifyIconA(dwMessage, notifyData_);
}

bool TTrayIcon::PrepareNotifyData() {
    if (loading_)
        return false;
    notifyData_.hIcon = icon_;
    notifyData_.szTip.fill('\0');
    if (!hint_.isEmpty() && showHint_) {
        // Leaves the last byte zero: at most 63 bytes of text.
        const auto length = std::min<qsizetype>(hint_.size(), kTipSize - 1);
        std::copy_n(hint_.constData(), length, notifyData_.szTip.begin());
    }
    return true;
}

qintptr TTrayIcon::IconWndProc(quint32 Msg, quintptr WParam, qintptr LParam) {
    if (Msg == WM_QUERYENDSESSION)
        return 1; // let the session end
    if (Msg != kCallbackMessage)
        return DefWindowProc(Msg, WParam, LParam);

    // The keys first, then where the cursor is now.
    const TShiftState keys = GetShiftState();
    const QPoint cursor = QCursor::pos();
    const int X = cursor.x();
    const int Y = cursor.y();
    switch (LParam) {
    case WM_MOUSEMOVE:
        MouseMove(keys, X, Y);
        break;
    case WM_LBUTTONDOWN:
        MouseDown(TMouseButton::mbLeft, keys | ssLeft, X, Y);
        clickPending_ = true;
        if (leftPopup_)
            PopupAtCursor();
        break;
    case WM_LBUTTONUP:
        if (clickPending_) {
            clickPending_ = false;
            Click();
        }
        MouseUp(TMouseButton::mbLeft, keys | ssLeft, X, Y);
        break;
    case WM_RBUTTONDOWN:
        MouseDown(TMouseButton::mbRight, keys | ssRight, X, Y);
        PopupAtCursor();
        break;
    case WM_RBUTTONUP:
        MouseUp(TMouseButton::mbRight, keys | ssRight, X, Y);
        break;
    case WM_MBUTTONDOWN:
        MouseDown(TMouseButton::mbMiddle, keys | ssMiddle, X, Y);
        break;
    case WM_MBUTTONUP:
        MouseUp(TMouseButton::mbMiddle, keys | ssMiddle, X, Y);
        break;
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDBLCLK:
        DblClick();
        break;
    default:
        break;
    }
    return 0;
}

TShiftState TTrayIcon::GetShiftState() {
    const Qt::KeyboardModifiers held = QGuiApplication::queryKeyboardModifiers();
    TShiftState shift = 0;
    if (held & Qt::ShiftModifier)
        shift |= ssShift;
    if (held & Qt::ControlModifier)
        shift |= ssCtrl;
    if (held & Qt::AltModifier)
        shift |= ssAlt;
    return shift;
}

void TTrayIcon::PopupAtCursor() {
    // QCursor::pos() cannot fail, unlike the cursor query it stands for.
    // A press while the menu is open (a host's repeated ContextMenu calls)
    // must not open it a second time inside its own loop.
    if (!popupMenu_ || !popupMenu_->isEnabled() || menuOpen_)
        return;
    popupMenu_->setProperty(kPopupComponentProperty, QVariant::fromValue(QPointer<QObject>(this)));
    const QPointer<TTrayIcon> alive = this;
    menuOpen_ = true;
    // Modal: the press is handled when the menu has closed.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
        ExecWaylandPopup();
    else
        popupMenu_->exec(QCursor::pos());
    if (alive)
        menuOpen_ = false;
}

namespace {

// While the tray menu is open on Wayland as a popup without a grab: the keys
// typed into our focused window drive the menu, and a click elsewhere in
// the program, Escape or the program losing the focus close it.
class UngrabbedMenu final : public QObject {
public:
    explicit UngrabbedMenu(QMenu* menu) : menu_(menu) {
        qApp->installEventFilter(this);
        connect(qApp, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state != Qt::ApplicationActive && menu_)
                        menu_->close();
                });
    }
    ~UngrabbedMenu() override { qApp->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!menu_ || !menu_->isVisible() || !watched->isWidgetType())
            return false;
        auto* const widget = static_cast<QWidget*>(watched);
        if (widget == menu_ || menu_->isAncestorOf(widget))
            return false;
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            QCoreApplication::sendEvent(menu_, event);
            return true;
        case QEvent::MouseButtonPress:
            menu_->close();
            return true;
        default:
            return false;
        }
    }

private:
    QPointer<QMenu> menu_;
};

} // namespace

// A Wayland menu is a popup of a shown window of ours; without one it would
// become a window of its own. Qt 6.4 makes a grabbing popup only with an
// input serial from one of our own surfaces, which a host's ContextMenu call
// does not bring, so the menu is shown as a popup without a grab for the
// time it is open. It opens at the pointer when that is over the main
// window (the only place its position is known), else at the window's corner.
void TTrayIcon::ExecWaylandPopup() {
    QWidget* const form = MainForm();
    if (!form) {
        popupMenu_->exec(QCursor::pos());
        return;
    }
    if (!form->isVisible() || form->isMinimized()) {
        ShowMainForm();
        // The popup needs its parent's surface on screen first; QWindow
        // tells of exposure only by its state, so it is looked at briefly.
        QEventLoop loop;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, &loop, [form, &loop] {
            if (!form->windowHandle() || form->windowHandle()->isExposed())
                loop.quit();
        });
        look.start(20);
        QTimer::singleShot(kExposeTimeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!popupMenu_)
        return;
    const QPoint cursor = QCursor::pos();
    const QPoint at =
        form->frameGeometry().contains(cursor) ? cursor : form->mapToGlobal(QPoint(0, 0));
    const QPointer<QMenu> menu = popupMenu_;
    const Qt::WindowFlags flags = menu->windowFlags();
    menu->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    menu->createWinId();
    if (QWindow* const menuWindow = menu->windowHandle())
        menuWindow->setTransientParent(form->windowHandle());
    {
        UngrabbedMenu ungrabbed(menu);
        menu->exec(at);
    }
    if (menu)
        menu->setWindowFlags(flags);
}

QObject* TTrayIcon::PopupComponent(const QMenu* menu) {
    return menu->property(kPopupComponentProperty).value<QPointer<QObject>>();
}

void TTrayIcon::Click() {
    if (OnClick)
        OnClick(this);
}

void TTrayIcon::DblClick() {
    if (OnDblClick)
        OnDblClick(this);
}

void TTrayIcon::MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseDown)
        OnMouseDown(this, Button, Shift, X, Y);
}

void TTrayIcon::MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y) {
    if (OnMouseUp)
        OnMouseUp(this, Button, Shift, X, Y);
}

void TTrayIcon::MouseMove(TShiftState Shift, int X, int Y) {
    if (OnMouseMove)
        OnMouseMove(this, Shift, X, Y);
}

QWidget* TTrayIcon::MainForm() const {
    return qobject_cast<QWidget*>(parent());
}

bool TTrayIcon::OnOwnThread(void (TTrayIcon::*call)()) {
    if (QThread::currentThread() == thread())
        return true;
    QMetaObject::invokeMethod(this, call, Qt::QueuedConnection);
    return false;
}

void TTrayIcon::ShowMainForm() {
    if (!OnOwnThread(&TTrayIcon::ShowMainForm))
        return;
    applicationShowMainForm_ = true;
    QWidget* const form = MainForm();
    if (!form)
        return;
    // Restore: out of minimised or maximised, shown and brought forward.
    form->showNormal();
    form->raise();
    form->activateWindow();
    if (!firstShow_)
        return;
    // Once, the owner's controls that are meant to be visible, in creation order.
    for (QWidget* const control : form->findChildren<QWidget*>()) {
        if (control->isVisibleTo(form))
            control->show();
    }
    firstShow_ = false;
}

void TTrayIcon::HideMainForm() {
    if (!OnOwnThread(&TTrayIcon::HideMainForm))
        return;
    applicationShowMainForm_ = false;
    if (QWidget* const form = MainForm())
        form->hide();
}

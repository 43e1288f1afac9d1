// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/shellnotify.h"

#include <QByteArray>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

enum class TMouseButton { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

// A set of keys and mouse buttons, held as bits.
using TShiftState = unsigned;
constexpr TShiftState ssShift = 1;
constexpr TShiftState ssAlt = 2;
constexpr TShiftState ssCtrl = 4;
constexpr TShiftState ssLeft = 8;
constexpr TShiftState ssRight = 16;
constexpr TShiftState ssMiddle = 32;
constexpr TShiftState ssDouble = 64;

using TNotifyEvent = std::function<void(QObject* Sender)>;
using TMouseEvent =
    std::function<void(QObject* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;
using TMouseMoveEvent = std::function<void(QObject* Sender, TShiftState Shift, int X, int Y)>;

// The program's icon in the desktop's notification area. It turns the mouse
// actions reported on the icon into events, opens the context menu at the
// cursor, and hides and restores the main window (its owner).
//
// Until AfterLoad the component is loading: property changes are stored but
// nothing reaches the notification area.
//
// The application on Linux: there is no separate application window; the
// main window carries its own taskbar entry, so what would be done to the
// application window is done to the main window alone. The application's
// "show the main window when the event loop starts" flag is kept here as
// ApplicationShowMainForm(); the program's start shows the main window when
// it is set.
class TTrayIcon : public QObject {
    Q_OBJECT
    Q_MOC_INCLUDE(<QMenu>)
    Q_PROPERTY(QByteArray Hint READ Hint WRITE SetHint)
    Q_PROPERTY(bool ShowHint READ ShowHint WRITE SetShowHint)
    Q_PROPERTY(QIcon Icon READ Icon WRITE SetIcon)
    Q_PROPERTY(bool IconVisible READ IconVisible WRITE SetIconVisible)
    Q_PROPERTY(QMenu* PopupMenu READ PopupMenu WRITE SetPopupMenu)
    Q_PROPERTY(bool LeftPopup READ LeftPopup WRITE SetLeftPopup)
    Q_PROPERTY(bool StartMinimized READ StartMinimized WRITE SetStartMinimized)

public:
    static constexpr quint32 kIconId = 1;
    static constexpr quint32 kCallbackMessage = 0x0800;

    // The owner is the main window; it frees the component.
    explicit TTrayIcon(QWidget* Owner);
    // The same over another notification area, for tests.
    TTrayIcon(QWidget* Owner, std::shared_ptr<parlo::NotificationShell> shell);
    ~TTrayIcon() override;

    // Called once by the owner when it has created its components.
    virtual void AfterLoad();
    bool Loading() const { return loading_; }

    // Windows-1251 text.
    const QByteArray& Hint() const { return hint_; }
    void SetHint(const QByteArray& Value);
    bool ShowHint() const { return showHint_; }
    void SetShowHint(bool Value);
    // The notification area sees a new picture at the next add or modify.
    const QIcon& Icon() const { return icon_; }
    void SetIcon(const QIcon& Value) { icon_ = Value; }
    bool IconVisible() const { return iconVisible_; }
    void SetIconVisible(bool Value);
    // Not owned. A disabled menu does not pop up by itself. Hosts that draw
    // the icon's menu themselves are given it too.
    QMenu* PopupMenu() const { return popupMenu_; }
    void SetPopupMenu(QMenu* Value);
    bool LeftPopup() const { return leftPopup_; }
    void SetLeftPopup(bool Value) { leftPopup_ = Value; }
    bool StartMinimized() const { return startMinimized_; }
    void SetStartMinimized(bool Value) { startMinimized_ = Value; }

    TNotifyEvent OnClick;
    TNotifyEvent OnDblClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;
    TMouseMoveEvent OnMouseMove;

    // The record handed to the notification area at the last call.
    const parlo::NotifyData& NotifyData() const { return notifyData_; }
    bool FirstShow() const { return firstShow_; }
    bool ClickPending() const { return clickPending_; }
    bool ApplicationShowMainForm() const { return applicationShowMainForm_; }

    // Each returns whether the notification area carried the command out.
    virtual bool AddIcon();
    virtual bool DeleteIcon();
    virtual bool ModifyIcon();

    // Safe from any thread: a call from another thread is handed to the
    // component's own.
    void ShowMainForm();
    void HideMainForm();

    // The hidden window's message routine; the notification area's mouse
    // messages arrive here.
    qintptr IconWndProc(quint32 Msg, quintptr WParam, qintptr LParam);

    // The component that opened a menu, set just before the menu pops up.
    static QObject* PopupComponent(const QMenu* menu);

protected:
    virtual void Click();
    virtual void DblClick();
    virtual void MouseDown(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseUp(TMouseButton Button, TShiftState Shift, int X, int Y);
    virtual void MouseMove(TShiftState Shift, int X, int Y);

private:
    bool PrepareNotifyData();
    // The notification area's answer, or nothing when PrepareNotifyData refused.
    std::optional<bool> Notify(quint32 dwMessage);
    static TShiftState GetShiftState();
    void PopupAtCursor();
    void ExecWaylandPopup();
    QWidget* MainForm() const;
    // False when the call was handed over to the component's thread.
    bool OnOwnThread(void (TTrayIcon::*call)());

    std::shared_ptr<parlo::NotificationShell> shell_;
    std::unique_ptr<parlo::MessageWindow> window_;
    parlo::NotifyData notifyData_;
    QIcon icon_;
    bool iconVisible_ = true;
    QByteArray hint_;
    bool showHint_ = false;
    QPointer<QMenu> popupMenu_;
    bool leftPopup_ = false;
    bool startMinimized_ = false;
    bool firstShow_ = true;
    bool clickPending_ = false;
    bool loading_ = true;
    bool applicationShowMainForm_ = true;
    // The menu is open in PopupAtCursor's loop.
    bool menuOpen_ = false;
};

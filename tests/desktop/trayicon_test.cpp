// SPDX-License-Identifier: GPL-3.0-or-later
#include "base/codepage.h"
#include "desktop/parloicon.h"
#include "desktop/trayicon.h"
#include "recordingshell.h"

#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace parlo;
using Log = std::vector<std::string>;

namespace {

// Gives the numbers unnamed. In the tables below a left press is "0 shift=8", a right one "1
// shift=16" and a middle one "2 shift=32"; Ctrl adds 4, and Shift with Alt adds 3.
std::string Describe(TMouseButton button, TShiftState shift) {
    return std::to_string(static_cast<int>(button)) + " shift=" + std::to_string(shift);
}

// Holds the given modifier keys for as long as it lives, as far as Qt's
// keyboard state is concerned.
class HeldKeys {
public:
    explicit HeldKeys(Qt::KeyboardModifiers keys) : keys_(keys) {
        // The window gets a native handle but is not shown; it merely serves as the target of the
        // key events.
        window_.create();
        // Qt takes its modifier state from the modifiers sent with the event, so the key itself
        // does not matter: Key_Control sent with Shift and Alt counts as those two, without Ctrl.
        // With no modifiers no event is sent.
        if (keys_ != Qt::NoModifier)
            QTest::keyPress(&window_, Qt::Key_Control, keys_);
    }
    ~HeldKeys() {
        // Without this release the modifiers would stay set in the application and change the
        // shift values of later tests.
        if (keys_ != Qt::NoModifier)
            QTest::keyRelease(&window_, Qt::Key_Control, Qt::NoModifier);
    }

private:
    QWindow window_;
    Qt::KeyboardModifiers keys_;
};

class TrayIconTest : public ::testing::Test {
protected:
    TrayIconTest() {
        // The handlers write to one shared log, so a test can compare the order across different
        // events and not just their number.
        tray->OnClick = [this](QObject* sender) { Record(sender, "click"); };
        tray->OnDblClick = [this](QObject* sender) { Record(sender, "dblclick"); };
        tray->OnMouseDown = [this](QObject* sender, TMouseButton button, TShiftState shift, int X,
                                   int Y) {
            Record(sender, "down " + Describe(button, shift));
            lastPosition = {X, Y};
        };
        tray->OnMouseUp = [this](QObject* sender, TMouseButton button, TShiftState shift, int X,
                                 int Y) {
            Record(sender, "up " + Describe(button, shift));
            lastPosition = {X, Y};
        };
        tray->OnMouseMove = [this](QObject* sender, TShiftState shift, int X, int Y) {
            Record(sender, "move shift=" + std::to_string(shift));
            lastPosition = {X, Y};
        };
        menu.addAction(QStringLiteral("Выход"));
        // The menu is modal: note how it was opened, then close it.
        QObject::connect(&menu, &QMenu::aboutToShow, [this] {
            log.push_back("menu");
            // PopupComponent is read while the menu is opening, because it tells which component
            // opened it.
            menuComponent = TTrayIcon::PopupComponent(&menu);
            // The timer fires inside the menu's own event loop. Without it the menu would stay
            // open and the Feed that opened it would not return. Visibility and position are read
            // there too, since the menu is not yet visible at aboutToShow.
            QTimer::singleShot(0, &menu, [this] {
                menuWasVisible = menu.isVisible();
                menuPosition = menu.pos();
                menu.close();
            });
        });
    }

    void Record(QObject* sender, std::string event) {
        EXPECT_EQ(sender, tray);
        log.push_back(std::move(event));
    }

    // Calls the window procedure directly, so the events and a complete opening and closing of the
    // menu are over when it returns.
    void Feed(qintptr mouseMessage, quintptr iconId = TTrayIcon::kIconId) {
        tray->IconWndProc(TTrayIcon::kCallbackMessage, iconId, mouseMessage);
    }

    // Declared before the form and so destroyed after it: the component still sends a delete when
    // the form frees it.
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    QWidget form;
    QMenu menu;
    TTrayIcon* tray = new TTrayIcon(&form, shell); // the form frees it
    Log log;
    QPoint lastPosition;
    QObject* menuComponent = nullptr;
    bool menuWasVisible = false;
    QPoint menuPosition;
};

// --- Mouse messages ---------------------------------------------------------

enum class MenuState { Set, Disabled, Unset };

// `expected` is the whole log, so an additional event fails a case just as a missing one does. The
// defaults describe the usual setup: an enabled menu, no left popup and no key held.
struct MouseCase {
    const char* name;
    std::vector<qintptr> messages;
    Log expected;
    bool leftPopup = false;
    Qt::KeyboardModifiers held = Qt::NoModifier;
    MenuState menu = MenuState::Set;
};

void PrintTo(const MouseCase& c, std::ostream* out) {
    *out << c.name;
}

class MouseMessages : public TrayIconTest, public ::testing::WithParamInterface<MouseCase> {};

TEST_P(MouseMessages, RaiseTheEventsInOrder) {
    const MouseCase& c = GetParam();
    tray->SetLeftPopup(c.leftPopup);
    menu.setEnabled(c.menu != MenuState::Disabled);
    tray->SetPopupMenu(c.menu == MenuState::Unset ? nullptr : &menu);
    tray->AfterLoad();
    // Must be in place before the first message, because the shift state is taken when a message
    // is handled; it lasts until the test ends.
    const HeldKeys keys(c.held);

    for (const qintptr message : c.messages)
        Feed(message);

    EXPECT_EQ(log, c.expected);
    if (std::find(log.begin(), log.end(), "menu") != log.end()) {
        EXPECT_TRUE(menuWasVisible);
        // The opening component must have been known while the menu was shown.
        EXPECT_EQ(menuComponent, tray);
    }
    EXPECT_FALSE(menu.isVisible());
}

// In LeftDoubleClick the first press arms a click, and the release raises "click" before "up".
// WM_LBUTTONDBLCLK raises "dblclick" without a "down" and arms nothing, so the second release
// gives "up" alone. In CtrlHeldAddsCtrl shift is 8 + 4 = 12, and in ShiftAndAltHeld it is 16 + 3 =
// 19 for the right release and 3 for the move, which carries no button.
INSTANTIATE_TEST_SUITE_P(
    Table, MouseMessages,
    ::testing::Values(MouseCase{"LeftDoubleClick",
                                {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP},
                                {"down 0 shift=8", "click", "up 0 shift=8", "dblclick",
                                 "up 0 shift=8"}},
                      MouseCase{"LeftClickOpensNoMenu",
                                {WM_LBUTTONDOWN, WM_LBUTTONUP},
                                {"down 0 shift=8", "click", "up 0 shift=8"}},
                      MouseCase{"RightPressOpensTheMenuBeforeTheRelease",
                                {WM_RBUTTONDOWN, WM_RBUTTONUP},
                                {"down 1 shift=16", "menu", "up 1 shift=16"}},
                      MouseCase{"LeftPopupOpensOnLeftPressAndStillClicks",
                                {WM_LBUTTONDOWN, WM_LBUTTONUP},
                                {"down 0 shift=8", "menu", "click", "up 0 shift=8"},
                                true},
                      MouseCase{"RightPressOpensTheMenuWhateverLeftPopupSays",
                                {WM_RBUTTONDOWN},
                                {"down 1 shift=16", "menu"},
                                true},
                      MouseCase{"MiddleRaisesOnlyDownAndUp",
                                {WM_MBUTTONDOWN, WM_MBUTTONUP},
                                {"down 2 shift=32", "up 2 shift=32"},
                                true},
                      MouseCase{"CtrlHeldAddsCtrl",
                                {WM_LBUTTONDOWN, WM_LBUTTONUP},
                                {"down 0 shift=12", "click", "up 0 shift=12"},
                                false,
                                Qt::ControlModifier},
                      MouseCase{"ShiftAndAltHeld",
                                {WM_RBUTTONUP, WM_MOUSEMOVE},
                                {"up 1 shift=19", "move shift=3"},
                                false,
                                Qt::ShiftModifier | Qt::AltModifier},
                      MouseCase{"ReleaseWithoutPressIsNoClick", {WM_LBUTTONUP}, {"up 0 shift=8"}},
                      MouseCase{"RightAndMiddleDoubleClicks",
                                {WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK},
                                {"dblclick", "dblclick"}},
                      MouseCase{"MoveCarriesNoButton", {WM_MOUSEMOVE}, {"move shift=0"}},
                      MouseCase{"OtherMouseMessagesAreIgnored", {0x020A, 0x0100, 0}, {}},
                      MouseCase{"DisabledMenuDoesNotPopUp",
                                {WM_RBUTTONDOWN, WM_RBUTTONUP},
                                {"down 1 shift=16", "up 1 shift=16"},
                                false,
                                Qt::NoModifier,
                                MenuState::Disabled},
                      MouseCase{"NoMenuNoPopup",
                                {WM_LBUTTONDOWN, WM_RBUTTONDOWN},
                                {"down 0 shift=8", "down 1 shift=16"},
                                true,
                                Qt::NoModifier,
                                MenuState::Unset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayIconTest, PositionIsTheCursorWhenTheMessageIsHandled) {
    tray->SetPopupMenu(&menu);
    tray->AfterLoad();
    // The message itself carries no coordinates, so the cursor is moved before each one, and the
    // handler must report where it is at that moment and not an earlier place.
    QCursor::setPos(120, 80);
    Feed(WM_LBUTTONDOWN);
    EXPECT_EQ(lastPosition, QPoint(120, 80));
    QCursor::setPos(30, 40);
    Feed(WM_MOUSEMOVE);
    EXPECT_EQ(lastPosition, QPoint(30, 40));
    QCursor::setPos(200, 150);
    Feed(WM_RBUTTONDOWN);
    EXPECT_EQ(lastPosition, QPoint(200, 150));
    // The same point is used for the event and for the top left corner of the menu.
    EXPECT_EQ(menuPosition, QPoint(200, 150));
}

TEST_F(TrayIconTest, IconIdIsNotExamined) {
    tray->AfterLoad();
    // The press comes with id 7 and the release with id 0, and they still make one click.
    Feed(WM_LBUTTONDOWN, 7);
    Feed(WM_LBUTTONUP, 0);
    EXPECT_EQ(log, (Log{"down 0 shift=8", "click", "up 0 shift=8"}));
}

TEST_F(TrayIconTest, ClickPendingIsSetByThePressAndConsumedByTheRelease) {
    tray->AfterLoad();
    // The flag is what turns a release into a click: the left press sets it and the release clears
    // it again, so a second release without a press would not click.
    EXPECT_FALSE(tray->ClickPending());
    Feed(WM_LBUTTONDOWN);
    EXPECT_TRUE(tray->ClickPending());
    Feed(WM_LBUTTONUP);
    EXPECT_FALSE(tray->ClickPending());
}

TEST_F(TrayIconTest, OtherWindowMessages) {
    // The answer 1 agrees to the end of the session; a 0 here would object to the logout.
    EXPECT_EQ(tray->IconWndProc(WM_QUERYENDSESSION, 0, 0), 1);
    EXPECT_EQ(tray->IconWndProc(0x0010 /* close */, 0, 0), 0);
    // A mouse message without the callback is not the shell's report.
    EXPECT_EQ(tray->IconWndProc(WM_LBUTTONDOWN, 0, 0), 0);
    EXPECT_TRUE(log.empty());
}

TEST_F(TrayIconTest, DispatchersCanBeReplaced) {
    class Descendant : public TTrayIcon {
    public:
        using TTrayIcon::TTrayIcon;
        Log calls;

    protected:
        // These overrides do not call the base class, and the base methods are what raise the
        // On... handlers. That is why OnClick below stays silent although a click is dispatched.
        void Click() override { calls.push_back("Click"); }
        void DblClick() override { calls.push_back("DblClick"); }
        void MouseDown(TMouseButton, TShiftState, int, int) override { calls.push_back("Down"); }
        void MouseUp(TMouseButton, TShiftState, int, int) override { calls.push_back("Up"); }
        void MouseMove(TShiftState, int, int) override { calls.push_back("Move"); }
    };
    // Lives on the stack although the form is its parent: it is destroyed first and takes itself
    // off the form's list, so it is not deleted twice. AfterLoad is not called, and the mouse
    // messages are dispatched all the same.
    Descendant descendant(&form, shell);
    descendant.OnClick = [this](QObject*) { log.push_back("click"); };
    for (const quint32 message :
         {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP})
        descendant.IconWndProc(TTrayIcon::kCallbackMessage, 1, message);
    // The last Up follows DblClick without a Click, as in the table above, so the overrides are
    // called in the same order as the events.
    EXPECT_EQ(descendant.calls, (Log{"Move", "Down", "Click", "Up", "DblClick", "Up"}));
    EXPECT_TRUE(log.empty());
}

TEST_F(TrayIconTest, MenuThatIsGoneOpensNothing) {
    {
        // Destroyed while it is still set as the popup menu. The component has to notice this, or
        // the right press below would use a dead pointer.
        QMenu shortLived;
        tray->SetPopupMenu(&shortLived);
    }
    tray->AfterLoad();
    Feed(WM_RBUTTONDOWN);
    EXPECT_EQ(tray->PopupMenu(), nullptr);
    EXPECT_EQ(log, (Log{"down 1 shift=16"}));
}

// A press that arrives while the menu is open (a host calling ContextMenu
// again) is reported but opens no second menu inside the first one's loop.
TEST_F(TrayIconTest, APressWhileTheMenuIsOpenOpensNoSecondMenu) {
    tray->SetPopupMenu(&menu);
    tray->AfterLoad();
    QObject::connect(&menu, &QMenu::aboutToShow, &menu, [this] {
        // This timer also runs in the menu's event loop, so the inner press and release are
        // handled before the first outer Feed returns.
        QTimer::singleShot(0, &menu, [this] {
            Feed(WM_RBUTTONDOWN);
            Feed(WM_RBUTTONUP);
        });
    });
    Feed(WM_RBUTTONDOWN);
    Feed(WM_RBUTTONUP);
    // "menu" appears once, and the inner pair stands between it and the outer release, which shows
    // that the second press was handled inside the first one.
    EXPECT_EQ(
        log, (Log{"down 1 shift=16", "menu", "down 1 shift=16", "up 1 shift=16", "up 1 shift=16"}));
}

// --- The record and the notification area ----------------------------------

std::string Tip(const NotifyData& data) {
    // Takes the whole array with its zeros, so a comparison also sees bytes left behind after the
    // end of the tip.
    return std::string(data.szTip.begin(), data.szTip.end());
}

// Hosts that draw the icon's menu themselves get it at AfterLoad and at
// each change after it, before the icon is added.
TEST_F(TrayIconTest, TheMenuIsHandedToTheShellOnceLoaded) {
    tray->SetPopupMenu(&menu);
    // A menu set before loading is just remembered; AfterLoad passes it on.
    EXPECT_TRUE(shell->menus.empty());
    tray->AfterLoad();
    const MessageWindow* const window = tray->NotifyData().hWnd;
    EXPECT_EQ(shell->menus, (std::vector<RecordingShell::MenuCall>{{window, 1, &menu}}));
    EXPECT_EQ(shell->Messages(), (std::vector<quint32>{NIM_ADD}));

    tray->SetPopupMenu(nullptr);
    // Taking the menu away is passed on as a null menu, so a host that draws the menu itself does
    // not keep the old pointer.
    EXPECT_EQ(shell->menus.back(), (RecordingShell::MenuCall{window, 1, nullptr}));
    EXPECT_EQ(shell->menus.size(), 2u);
}

TEST_F(TrayIconTest, RecordAsHandedToTheShell) {
    const QIcon icon = ParloIcon();
    tray->SetIcon(icon);
    tray->SetHint("Parlo");
    // The hint alone is not enough: while ShowHint is off the record carries an empty tip.
    tray->SetShowHint(true);
    tray->AfterLoad();

    ASSERT_EQ(shell->calls.size(), 1u);
    const NotifyData& data = shell->calls[0].data;
    EXPECT_EQ(data.cbSize, 88u);
    EXPECT_EQ(data.uID, 1u);
    // All three flags are set, for the callback message, the icon and the tip.
    EXPECT_EQ(data.uFlags, 7u);
    EXPECT_EQ(data.uCallbackMessage, 2048u);
    EXPECT_EQ(data.hIcon.cacheKey(), icon.cacheKey());
    // Five letters and 59 zeros make up the 64 bytes of the field.
    EXPECT_EQ(Tip(data), std::string("Parlo") + std::string(59, '\0'));
    // The record's window is the one whose messages reach the component.
    ASSERT_NE(data.hWnd, nullptr);
    data.hWnd->Send({2048, 1, WM_LBUTTONDOWN});
    // The answer of the window procedure comes back through Send, so the component can reply to
    // the system by way of this window.
    EXPECT_EQ(data.hWnd->Send({WM_QUERYENDSESSION, 0, 0}), 1);
    EXPECT_EQ(log, (Log{"down 0 shift=8"}));
}

TEST_F(TrayIconTest, TipIsWindows1251CutTo63BytesOrAllZero) {
    const QByteArray cyrillic70 = toCp1251(QString(70, QChar(0x0416))); // Ж, one byte each
    const QByteArray ascii63(63, 'a');
    struct TipCase {
        QByteArray hint;
        bool showHint;
        std::string expected;
    };
    // At most 63 bytes are copied, so the last of the 64 stays zero: the 70 letters lose seven,
    // the 64 bytes of the third row lose the b, and exactly 63 fit whole. An empty or hidden hint
    // clears the entire field.
    const std::vector<TipCase> cases = {
        {cyrillic70, true, std::string(63, '\xC6') + '\0'},
        {ascii63, true, std::string(63, 'a') + '\0'},
        {ascii63 + "b", true, std::string(63, 'a') + '\0'},
        {"", true, std::string(64, '\0')},
        {"Parlo", false, std::string(64, '\0')},
        {cyrillic70, false, std::string(64, '\0')},
    };
    // Loading first makes each setter below send a modify that can be inspected.
    tray->AfterLoad();
    for (const TipCase& c : cases) {
        SCOPED_TRACE(c.hint.toStdString() + (c.showHint ? " shown" : " not shown"));
        tray->SetShowHint(c.showHint);
        // Set last, so the newest call carries both the hint and the ShowHint value of this row.
        tray->SetHint(c.hint);
        const RecordingShell::Call& last = shell->calls.back();
        EXPECT_EQ(last.message, NIM_MODIFY);
        EXPECT_EQ(Tip(last.data), c.expected);
        // The tip flag stays on even for an empty tip, because otherwise the shell would keep
        // showing the old one.
        EXPECT_EQ(last.data.uFlags, 7u);
    }
}

TEST_F(TrayIconTest, NothingReachesTheShellBeforeAfterLoad) {
    tray->SetHint("Parlo");
    tray->SetShowHint(true);
    tray->SetIconVisible(false);
    tray->SetIconVisible(true);
    EXPECT_TRUE(tray->Loading());
    // Before loading, the three commands return false on their own, without asking the shell, as
    // the empty call list shows.
    EXPECT_FALSE(tray->AddIcon());
    EXPECT_FALSE(tray->ModifyIcon());
    EXPECT_FALSE(tray->DeleteIcon());
    EXPECT_TRUE(shell->calls.empty());

    tray->SetIcon(ParloIcon());
    tray->AfterLoad();
    EXPECT_FALSE(tray->Loading());
    // Shown once, with the loaded picture and tip.
    ASSERT_EQ(shell->Messages(), std::vector<quint32>{NIM_ADD});
    EXPECT_EQ(shell->calls[0].data.hIcon.cacheKey(), tray->Icon().cacheKey());
    // The length is given so that the zero after the five letters is part of the comparison.
    EXPECT_EQ(Tip(shell->calls[0].data).substr(0, 6), std::string("Parlo\0", 6));
    EXPECT_TRUE(shell->iconShown);
}

TEST_F(TrayIconTest, LoadedInvisibleSendsADelete) {
    tray->SetIconVisible(false);
    tray->AfterLoad();
    // AfterLoad sends the wanted state either way, an add when visible and a delete when not. The
    // delete is refused here because no icon was there, and that refusal has no further effect.
    EXPECT_EQ(shell->Messages(), std::vector<quint32>{NIM_DELETE});
    EXPECT_FALSE(shell->calls[0].accepted);
    EXPECT_FALSE(tray->IconVisible());
}

TEST_F(TrayIconTest, PropertiesAfterLoad) {
    // The values of a component that has not been loaded or changed yet.
    EXPECT_TRUE(tray->IconVisible());
    EXPECT_FALSE(tray->ShowHint());
    EXPECT_FALSE(tray->LeftPopup());
    EXPECT_FALSE(tray->StartMinimized());
    EXPECT_TRUE(tray->FirstShow());
    EXPECT_TRUE(tray->Icon().isNull());
    tray->AfterLoad();

    tray->SetHint("x");
    tray->SetShowHint(true);
    const QIcon picture = ParloIcon();
    tray->SetIcon(picture);
    // A new picture is not announced; the next modify carries it.
    EXPECT_EQ(shell->Messages(), (std::vector<quint32>{NIM_ADD, NIM_MODIFY, NIM_MODIFY}));
    EXPECT_TRUE(tray->ModifyIcon());
    EXPECT_EQ(shell->calls.back().data.hIcon.cacheKey(), picture.cacheKey());

    tray->SetIconVisible(false);
    EXPECT_FALSE(tray->IconVisible());
    EXPECT_FALSE(shell->iconShown);
    tray->SetIconVisible(true);
    EXPECT_TRUE(tray->IconVisible());
    EXPECT_TRUE(shell->iconShown);
    // In order: the add from AfterLoad, one modify each for SetHint and SetShowHint, the explicit
    // ModifyIcon, then the delete and the add from the two visibility changes.
    EXPECT_EQ(shell->Messages(), (std::vector<quint32>{NIM_ADD, NIM_MODIFY, NIM_MODIFY, NIM_MODIFY,
                                                       NIM_DELETE, NIM_ADD}));

    // Published in this order.
    const QMetaObject* meta = tray->metaObject();
    QStringList names;
    // Starting at propertyOffset leaves out the properties inherited from QObject, such as
    // objectName.
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
        names << QString::fromLatin1(meta->property(i).name());
    EXPECT_EQ(names, (QStringList{"Hint", "ShowHint", "Icon", "IconVisible", "PopupMenu",
                                  "LeftPopup", "StartMinimized"}));
}

TEST_F(TrayIconTest, HintWhileInvisibleSendsAModifyThatFails) {
    tray->SetIconVisible(false);
    tray->AfterLoad();
    tray->SetHint("Parlo");
    // The first call is the delete from AfterLoad and the second the modify from SetHint, which is
    // sent without regard to visibility. Its failure must not bring the icon up.
    ASSERT_EQ(shell->calls.size(), 2u);
    EXPECT_EQ(shell->calls[1].message, NIM_MODIFY);
    EXPECT_FALSE(shell->calls[1].accepted);
    EXPECT_FALSE(shell->iconShown);
    EXPECT_FALSE(tray->IconVisible());
}

TEST_F(TrayIconTest, IconVisibleFollowsTheRequestWhateverTheShellSays) {
    shell->available = false;
    tray->AfterLoad();
    EXPECT_FALSE(shell->calls.back().accepted);
    EXPECT_TRUE(tray->IconVisible());
    // The return value is the shell's answer, while IconVisible keeps what was asked for: true
    // after an add and false after a delete, although both fail here.
    EXPECT_FALSE(tray->AddIcon());
    EXPECT_TRUE(tray->IconVisible());
    EXPECT_FALSE(tray->DeleteIcon());
    EXPECT_FALSE(tray->IconVisible());
}

TEST(TrayIconLifetime, DestructionRemovesTheIcon) {
    // Held outside the blocks, so the record of calls can still be read after each form has
    // deleted its component.
    const auto shell = std::make_shared<RecordingShell>();
    {
        QWidget form;
        (new TTrayIcon(&form, shell))->AfterLoad();
    }
    EXPECT_EQ(shell->Messages(), (std::vector<quint32>{NIM_ADD, NIM_DELETE}));
    EXPECT_FALSE(shell->iconShown);
    {
        QWidget form;
        new TTrayIcon(&form, shell); // never loaded: nothing was shown
    }
    // Still the two calls from the first block: a component that was never loaded sends no delete
    // when it goes.
    EXPECT_EQ(shell->calls.size(), 2u);
}

// --- Start, show and hide ---------------------------------------------------

struct StartCase {
    const char* name;
    // Copied to the recording shell, which refuses each command while this is false.
    bool areaAvailable;
    bool iconVisible;
    bool startMinimized;
    // The expected answer of ApplicationShowMainForm once the component has loaded.
    bool showMainFormAtStart;
    bool iconShown;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class Start : public TrayIconTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(Start, DecidesWhetherTheMainWindowIsShown) {
    const StartCase& c = GetParam();
    // Set before AfterLoad, since the add and the decision about the window both depend on it.
    shell->available = c.areaAvailable;
    tray->SetIconVisible(c.iconVisible);
    tray->SetStartMinimized(c.startMinimized);
    tray->AfterLoad();
    EXPECT_EQ(tray->ApplicationShowMainForm(), c.showMainFormAtStart);
    EXPECT_EQ(shell->iconShown, c.iconShown);
    EXPECT_FALSE(form.isVisible()); // the program's start shows it, not the component
}

// StartMinimized hides the window when there is a notification area, even if the icon itself is
// switched off, as the second row shows. Without an area the add fails and the window is shown in
// spite of StartMinimized.
INSTANTIATE_TEST_SUITE_P(
    Table, Start,
    ::testing::Values(StartCase{"MinimizedToTheIcon", true, true, true, false, true},
                      // Nothing on screen until the program calls ShowMainForm.
                      StartCase{"MinimizedWithoutIcon", true, false, true, false, false},
                      // No notification area: hiding would leave the program unreachable.
                      StartCase{"NoAreaShowsTheWindow", false, true, true, true, false},
                      StartCase{"NotMinimized", true, true, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts the times it is asked to show itself, as opposed to being shown
// along with its window.
class ShowCounter : public QWidget {
public:
    using QWidget::QWidget;
    int shows = 0;
    void setVisible(bool visible) override {
        // true counts as 1 and false as 0, so hiding does not change the number. Qt shows the
        // children of a window that appears without calling setVisible on them, so those showings
        // are not counted either.
        shows += visible;
        QWidget::setVisible(visible);
    }
};

TEST_F(TrayIconTest, ShowMainFormRestoresAndPassesOverTheControlsOnce) {
    auto* const shown = new ShowCounter(&form);
    auto* const panel = new QWidget(&form);
    auto* const nested = new ShowCounter(panel);
    auto* const hidden = new ShowCounter(&form);
    // Shown before the window: later showings of the window show them
    // without asking them again.
    shown->show();
    nested->show();
    // An explicit hide, which the pass over the controls must respect.
    hidden->hide();
    // Clears the counts from the setup above, so that what follows measures ShowMainForm alone.
    for (ShowCounter* const control : {shown, nested, hidden})
        control->shows = 0;
    tray->SetStartMinimized(true);
    tray->AfterLoad();
    // The minimized state survives the hide, so simply showing the window would bring it back
    // minimized; ShowMainForm has to clear that state.
    form.showMinimized();
    form.hide();

    tray->ShowMainForm();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMinimized());
    EXPECT_TRUE(tray->ApplicationShowMainForm());
    EXPECT_FALSE(tray->FirstShow());
    EXPECT_EQ(shown->shows, 1);
    // This control sits inside a panel, so the pass has to go down the whole tree and not stop at
    // the form's direct children.
    EXPECT_EQ(nested->shows, 1);
    EXPECT_EQ(hidden->shows, 0);
    EXPECT_TRUE(shown->isVisible() && nested->isVisible());
    EXPECT_FALSE(hidden->isVisible());

    tray->HideMainForm();
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(tray->ApplicationShowMainForm());

    // A maximized window is brought back to normal size as well. The counts stay at 1, because the
    // pass over the controls belongs to the first showing and FirstShow is false by now.
    form.showMaximized();
    form.hide();
    tray->ShowMainForm();
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(form.isMaximized());
    EXPECT_EQ(shown->shows, 1);
    EXPECT_EQ(nested->shows, 1);
}

TEST_F(TrayIconTest, ShowAndHideFromAnotherThreadRunOnTheComponentsThread) {
    tray->AfterLoad();
    // join makes sure the call has returned before the check. The window is still hidden then,
    // because the work was just queued for this thread and needs processEvents to run.
    std::thread([this] { tray->ShowMainForm(); }).join();
    EXPECT_FALSE(form.isVisible());
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.isVisible());
    std::thread([this] { tray->HideMainForm(); }).join();
    QCoreApplication::processEvents();
    EXPECT_FALSE(form.isVisible());
}

TEST_F(TrayIconTest, ShowMainFormWithoutOwnerOnlySetsTheFlag) {
    // With no owner there is no form to show or hide, and both calls must cope with that while the
    // flag still follows them.
    TTrayIcon orphan(nullptr, shell);
    orphan.HideMainForm();
    EXPECT_FALSE(orphan.ApplicationShowMainForm());
    orphan.ShowMainForm();
    EXPECT_TRUE(orphan.ApplicationShowMainForm());
}

// --- The picture ------------------------------------------------------------

TEST(ParloIcon, IsOurOwn32x32Picture) {
    QFile ico(QString::fromLatin1(kParloIcoPath));
    ASSERT_TRUE(ico.open(QIODevice::ReadOnly));
    const QByteArray bytes = ico.readAll();
    // The size is that of a single 16-colour image of 32 by 32: file header 6, directory entry 16,
    // bitmap header 40, palette 16 * 4 = 64, pixels 32 * 32 / 2 = 512 and mask 32 * 32 / 8 = 128,
    // together 766.
    EXPECT_EQ(bytes.size(), 766);
    // The directory entry starts at byte 6 and holds its colour count two bytes in.
    EXPECT_EQ(bytes[8], 16); // colours in the directory entry
    // The bitmap header starts at 6 + 16 = 22 and the depth is 14 bytes into it; this is the low
    // byte of a 16-bit value.
    EXPECT_EQ(bytes[36], 4); // bits per pixel in the bitmap header

    const QIcon icon = ParloIcon();
    ASSERT_FALSE(icon.isNull());
    const QImage image = icon.pixmap(32, 32).toImage();
    ASSERT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);       // transparent around the bubble
    EXPECT_EQ(image.pixelColor(9, 12), Qt::white); // a dot
    EXPECT_EQ(image.pixelColor(16, 17), QColor(0, 128, 128));

    QFile svg(QString::fromLatin1(kParloSvgPath));
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    // The text must begin with the element itself, so an XML declaration or a comment in front of
    // it would fail here.
    EXPECT_TRUE(svg.readAll().startsWith("<svg"));
}

} // namespace

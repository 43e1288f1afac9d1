// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/messenger.h"
#include "ui/boxes.h"
#include "ui/errorbox.h"
#include "ui/historyview.h"
#include "ui/placement.h"

#include <QWidget>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QTableView;
class QTextEdit;
class TMediaPlayer;
class TCoolBar;
class TTrayIcon;
class TArrivalNotice;

namespace parlo {
class NotificationShell;
}

// The main window: a view of the program core. It shows the conversation,
// the input line and the "Auto", "To:" and "From:" boxes, forwards what the
// user does to the core and renders what the core reports; it also owns
// what only a desktop has (the tray icon, the sound player).
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Makes the core and the controls (the server listens and the tray icon
    // shows before FormCreate runs), then runs FormCreate. A component that
    // cannot be made fails the construction.
    explicit TForm1(QWidget* parent = nullptr);
    // The same with another notification area, for tests.
    TForm1(std::shared_ptr<parlo::NotificationShell> shell, QWidget* parent = nullptr);
    ~TForm1() override;

    // The program behind the window.
    TMessenger* const Core;
    // The core's server and address book, by the names the window knows
    // them by; the server is gone after the exit.
    TNMMSGServ* NMMSGServ1 = nullptr;
    TAddressBook* const AddressBook;

    // Controls and components, by their given names.
    QTextEdit* RichEdit1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    TArrivalNotice* ArrivalNotice = nullptr;
    QAction* N1 = nullptr;     // "Копировать"
    QAction* N2 = nullptr;     // "Удалить"
    QAction* N5 = nullptr;     // "Настройка"
    QAction* N6 = nullptr;     // "Список"
    QAction* About1 = nullptr; // "About"
    QAction* N3 = nullptr;     // "Выход"
    TTrayIcon* TrayIcon1 = nullptr;
    TMediaPlayer* MediaPlayer1 = nullptr;
    TCoolBar* CoolBar1 = nullptr;
    QComboBox* ComboBox1 = nullptr; // "From:"
    QComboBox* ComboBox2 = nullptr; // "To:"
    QLineEdit* Edit1 = nullptr;
    QCheckBox* CheckBox1 = nullptr; // "Auto"
    QTableView* StringGrid1 = nullptr;

    // The window is open (not hidden in the notification area).
    bool WindowShown = false;
    bool HideOnClose = true;
    // The program is ending by a signal or a logout: nobody may be there to
    // answer an error box, so the exit does not wait for a click.
    bool Unattended = false;

    // The dialogs the menu opens; set by the program entry once they exist.
    QWidget* Form2 = nullptr;
    QWidget* Form3 = nullptr;
    QWidget* Form4 = nullptr;

    // Handlers.
    void FormCreate();
    void FormDestroy();
    void MinEvent();
    void TrayIcon1Click(QObject* Sender);
    void N1Click(QObject* Sender);
    void N2Click(QObject* Sender);
    void N3Click(QObject* Sender);
    void N5Click(QObject* Sender);
    void N6Click(QObject* Sender);
    void About1Click(QObject* Sender);
    void Edit1KeyPress(QObject* Sender, char& Key);
    void ComboBox1KeyPress(QObject* Sender, char& Key);
    void ComboBox2KeyPress(QObject* Sender, char& Key);
    void NMMSGServ1MSG(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg);

    // The lists of the two boxes, as Windows-1251.
    QList<QByteArray> FromList() const { return parlo::listItems(ComboBox1); }
    QList<QByteArray> ToList() const { return parlo::listItems(ComboBox2); }
    static QByteArray BoxText(const QComboBox* box) { return parlo::boxText(box); }
    static void SetBoxText(QComboBox* box, const QByteArray& text) { parlo::setBoxText(box, text); }

    // Appends one history line in the given font; earlier lines keep theirs.
    // A history that would grow past its bounds (lines, characters, height)
    // loses its oldest lines, a tenth at a time.
    void AppendHistoryLine(const QByteArray& line, const TFont& font) {
        history_.AppendLine(line, font);
    }
    // The most lines the history keeps: far more than a working day's, few
    // enough that a flood of arrivals cannot take the memory.
    static constexpr int kHistoryLines = THistoryBound::kDefaultLimits.lines;
    void SetHistoryLimit(int lines);
    void SetHistoryLimits(const THistoryBound::Limits& limits) { history_.SetLimits(limits); }
    const THistoryBound& HistoryBound() const { return history_.Bound(); }
    // Shows the core's colour and fonts in the history and the input line.
    void ApplyAppearance();
    // The settings with the window's own parts (placement, box texts) as
    // they are now, and a whole settings value taken over.
    TSettings CollectSettings() const;
    void ApplySettings(const TSettings& settings) { Core->ApplySettings(settings); }
    // The outer rectangle, frame included, of the window in its normal
    // state; the one it will have when it has not been shown yet.
    QRect Placement() const;
    // Places the window with this outer rectangle, brought onto the screen
    // it belongs to.
    void SetPlacement(int left, int top, int width, int height);
    // Places a dialog as the menu commands do and shows it modally.
    void ShowDialog(QWidget* dialog);

    QByteArray ListenProblem() const { return Core->ListenProblem(); }
    // The desktop has a notification area to hide the window in; without
    // one, close and minimise leave the window on the taskbar.
    bool NotificationAreaAvailable() const;
    static void ShowError(const QByteArray& message, int closeAfterMs = 0) {
        parlo::ShowError(message, closeAfterMs);
    }
    static void Guarded(const std::function<void()>& handler) { parlo::Guarded(handler); }

    static inline const QByteArray& kFailureLine = TMessenger::kFailureLine;
    // How long an error box of an unattended exit stays.
    static constexpr int kUnattendedErrorMs = 5000;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void CreateComponents(std::shared_ptr<parlo::NotificationShell> shell);
    void CreateControls();
    // Renders what the core reports.
    void ConnectCore();
    // The conversation kept from before, then each new line as it comes.
    void ShowConversation();
    void ShowLine(const TConversationLine& line);
    void ShowSettings();
    void Notify();

    // Room the history's frame and scroll bar take from the window's width.
    static constexpr int kHistoryChromeWidth = 40;

    std::shared_ptr<parlo::NotificationShell> shell_;
    THistoryView history_;
    parlo::PlacementKeeper placement_;
};

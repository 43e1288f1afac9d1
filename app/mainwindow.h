// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/addressbook.h"
#include "app/autoanswer.h"
#include "app/font.h"
#include "app/historybound.h"
#include "app/settings.h"
#include "platform/tcolor.h"

#include <QElapsedTimer>
#include <QHash>
#include <QWidget>
#include <functional>
#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;
class QTextEdit;
class TLocalAddress;
class TMediaPlayer;
class TNMMSGServ;
class TNMMsg;
class TTrayIcon;

namespace parlo {
class NotificationShell;
}

// The main window: the history, the input line, the "Auto", "To:" and "From:"
// boxes, and the components behind them (server, client, tray icon, sound
// player, address book). Every string it keeps is Windows-1251 text.
class TForm1 : public QWidget {
    Q_OBJECT
public:
    // Creates the components (the server listens and the tray icon shows
    // before FormCreate runs), then runs FormCreate. A component that cannot
    // be created fails the construction.
    explicit TForm1(QWidget* parent = nullptr);
    // The same with another notification area, for tests.
    TForm1(std::shared_ptr<parlo::NotificationShell> shell, QWidget* parent = nullptr);
    ~TForm1() override;

    // Components and controls, by their given names.
    TNMMSGServ* NMMSGServ1 = nullptr;
    QTextEdit* RichEdit1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QAction* N1 = nullptr;     // "Копировать"
    QAction* N2 = nullptr;     // "Удалить"
    QAction* N5 = nullptr;     // "Настройка"
    QAction* N6 = nullptr;     // "Список"
    QAction* About1 = nullptr; // "About"
    QAction* N3 = nullptr;     // "Выход"
    TTrayIcon* TrayIcon1 = nullptr;
    std::unique_ptr<TNMMsg> NMMsg1;
    TMediaPlayer* MediaPlayer1 = nullptr;
    QWidget* CoolBar1 = nullptr;
    QComboBox* ComboBox1 = nullptr; // "From:"
    QComboBox* ComboBox2 = nullptr; // "To:"
    QLineEdit* Edit1 = nullptr;
    QCheckBox* CheckBox1 = nullptr; // "Auto"
    QTableView* StringGrid1 = nullptr;

    // State.
    TColor BackgroundColor = clBtnFace;
    // Made with the window, so that they exist whatever fails later.
    const std::unique_ptr<TFont> IncomingFont = std::make_unique<TFont>();
    const std::unique_ptr<TFont> OutgoingFont = std::make_unique<TFont>();
    QByteArray TraySound;
    QByteArray OpenSound;
    bool TraySoundEnabled = false;
    bool OpenSoundEnabled = false;
    bool WindowShown = false;
    bool ShowComputerNames = false;
    bool HideOnClose = true;
    QByteArray LocalComputerName;
    TAddressBook* AddressBook = nullptr;
    // The program is ending by a signal or a logout: nobody may be there to
    // answer an error box, so the exit does not wait for a click.
    bool Unattended = false;

    // Which arrivals get an automatic answer.
    TAutoAnswerGate AutoAnswerGate;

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

    // The lists of the two boxes and their current texts, as Windows-1251.
    QList<QByteArray> FromList() const;
    QList<QByteArray> ToList() const;
    void AppendToList(QComboBox* box, const QByteArray& item);
    // A new address book row, with its computer in the To list.
    void AppendToBook(const TAddressBook::Row& row);
    void ClearList(QComboBox* box);
    static QList<QByteArray> ListItems(const QComboBox* box);
    static QByteArray BoxText(const QComboBox* box);
    static void SetBoxText(QComboBox* box, const QByteArray& text);

    // Appends one history line in the given font; earlier lines keep theirs.
    // A history that would grow past its bounds (lines, characters, height)
    // loses its oldest lines, a tenth at a time.
    void AppendHistoryLine(const QByteArray& line, const TFont& font);
    // The most lines the history keeps: far more than a working day's, few
    // enough that a flood of arrivals cannot take the memory.
    static constexpr int kHistoryLines = THistoryBound::kDefaultLimits.lines;
    void SetHistoryLimit(int lines) {
        THistoryBound::Limits limits = historyBound_.limits();
        limits.lines = std::max(lines, 1);
        historyBound_.SetLimits(limits);
    }
    void SetHistoryLimits(const THistoryBound::Limits& limits) { historyBound_.SetLimits(limits); }
    const THistoryBound& HistoryBound() const { return historyBound_; }
    // Applies BackgroundColor and the fonts to the history and the input line.
    void ApplyAppearance();
    // The settings as the window holds them, and the same taken over: the
    // state, the box texts and lists, the address book and the placement.
    TSettings CollectSettings() const;
    void ApplySettings(const TSettings& settings);
    // The outer rectangle, frame included, of the window in its normal
    // state; the one it will have when it has not been shown yet.
    QRect Placement() const;
    // Places the window with this outer rectangle, brought onto the screen
    // it belongs to.
    void SetPlacement(int left, int top, int width, int height);
    // Replaces a box's list; the box keeps its text.
    static void ReplaceList(QComboBox* box, const QList<QByteArray>& items);
    // Places a dialog as the menu commands do and shows it modally.
    void ShowDialog(QWidget* dialog);

    // What the user must be told when the server is not listening; empty
    // while it listens.
    QByteArray ListenProblem() const;
    // The desktop has a notification area to hide the window in; without
    // one, close and minimise leave the window on the taskbar.
    bool NotificationAreaAvailable() const;
    // Shows an error in the standard error box; one with a time limit
    // closes by itself after that many milliseconds.
    static void ShowError(const QByteArray& message, int closeAfterMs = 0);
    // Runs a handler from the event loop: a failure goes to the error box.
    static void Guarded(const std::function<void()>& handler);

    static const QByteArray kFailureLine;
    // How long an error box of an unattended exit stays.
    static constexpr int kUnattendedErrorMs = 5000;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Accepts no more connections and hands over the arrivals already
    // acknowledged, then stops the server.
    void StopListening();
    void CreateComponents(std::shared_ptr<parlo::NotificationShell> shell);
    void CreateControls();
    QByteArray DecoratedSender() const;
    void Notify();
    void AutoAnswer(const QByteArray& ip);
    // Sets the client up for one message to `host` and sends it; fails at
    // once, before touching any setting, while another send is in progress.
    void Post(const QByteArray& host, const QByteArray& text);

    // The estimated height of a history line in `font`, wrapped as in the
    // narrowest window.
    qint64 HistoryLineHeight(qint64 characters, const QFont& font) const;
    // Counts the history's lines afresh, after a part of it was deleted.
    void RecountHistory();
    // Room the history's frame and scroll bar take from the window's width.
    static constexpr int kHistoryChromeWidth = 40;

    std::shared_ptr<parlo::NotificationShell> shell_;
    std::unique_ptr<TLocalAddress> localAddress_;
    QElapsedTimer clock_; // for the automatic answer's quiet period
    THistoryBound historyBound_;
    // Per font: line spacing and the character width the estimate takes.
    mutable QHash<QString, std::pair<int, int>> historyMetrics_;
    // The window's frame as last seen while it was shown.
    QMargins frame_;
    // The size was given as the outer one while the frame was not known yet.
    bool sizePending_ = true;
};

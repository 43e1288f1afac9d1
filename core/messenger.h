// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/addressbook.h"
#include "core/autoanswer.h"
#include "core/historybound.h"
#include "core/journal.h"
#include "core/settings.h"
#include "core/unreadarrivals.h"

#include <QElapsedTimer>
#include <QObject>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QTimer;
struct ParsedSender;
class TLocalAddress;
class TMessageReceipt;
class TNMMSGServ;
class TNMMsg;

// The program without its windows: the server and the client, the address
// book, the automatic answer, the settings and the conversation. Windows
// forward the user's commands here and render what the signals report.
// Every string is Windows-1251 text.
class TMessenger : public QObject {
    Q_OBJECT
public:
    // Makes the components and restores the conversation kept in the
    // journal in `journalFolder` (none is kept when it is empty); the server
    // does not listen before Listen().
    explicit TMessenger(QObject* parent = nullptr,
                        const QString& journalFolder = TConversationJournal::DefaultFolder());
    ~TMessenger() override;

    // Components.
    TNMMSGServ* Server() const { return server_; }
    // The client of the last send; null until one was made.
    TNMMsg* Client() const { return client_.get(); }
    TAddressBook* AddressBook() const { return book_; }
    TAutoAnswerGate& AutoAnswerGate() { return gate_; }

    // Starts listening on the message port.
    void Listen();
    // What the user must be told when the server is not listening; empty
    // while it listens.
    QByteArray ListenProblem() const;

    // The start: loads the stored settings over the start values. Whatever
    // could be read is applied; the first failure (a value that could not
    // be read, a client that could not be made) is raised afterwards.
    void Start();
    // The orderly exit: accepts nothing more, hands over what was already
    // acknowledged, then saves the settings (raising the store's error).
    void Exit();

    // The settings as they are now, but for the address book, which is
    // AddressBook(). The window's own parts (placement, box texts) are what
    // the window last handed over.
    const TSettings& Settings() const { return settings_; }
    // The whole value as the store keeps it, address book included.
    TSettings StoredSettings() const;
    // Takes a whole settings value over, address book and lists included.
    void ApplySettings(const TSettings& settings);
    // Takes over only what the settings dialog edits: fonts, colour, sounds,
    // the flags and the computer name.
    void ApplyPreferences(const TSettings& settings);
    void SetPlacement(int left, int top, int width, int height);
    void SetFromText(const QByteArray& text);
    void SetToText(const QByteArray& text);

    // Automatic answering, and the text it answers with.
    bool AutoAnswering() const { return autoAnswer_; }
    void SetAutoAnswering(bool on);
    void SetAnswerText(const QByteArray& text) { answerText_ = text; }

    // Sends `text` to the recipient the To box names, from the From text;
    // the history gets the line, and a failure notice when it fails. Ends
    // automatic answering. True when the message went.
    bool SendLine(const QByteArray& to, const QByteArray& text);
    // An arrival from the server (`Sender` is its connection object).
    void Arrive(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg);
    // The arrivals the user was told of (NotifyUser) and has not seen yet.
    const TUnreadArrivals& Unread() const { return unread_; }
    // The window has been shown and active since: they are seen.
    void MarkSeen() { unread_.Seen(); }

    // The list commands: a sender name for the From list, a recipient for
    // the address book (each only when new), and both lists replaced as the
    // lists dialog edited them.
    void AddSenderName(const QByteArray& name);
    void AddRecipient(const QByteArray& label);
    void ReplaceLists(const QList<QByteArray>& fromList, std::vector<TAddressBook::Row> rows);
    // The lists the From and To boxes show; the To list has a label per
    // address book row.
    const QList<QByteArray>& SenderNames() const { return settings_.FromList; }
    const QList<QByteArray>& Recipients() const { return recipients_; }

    // The conversation, oldest first, within the history's line and
    // character bounds: what was kept at the last exit, then what was said
    // since. Each line is in the journal before it is shown, an arrival
    // before it is acknowledged, and lines show in the journal's order.
    const std::deque<TJournalLine>& Lines() const { return history_.Lines(); }
    // Empties the conversation, also in the journal.
    void ClearLines();
    // Deletes the characters from `from` to `to` of a history that shows the
    // last `shown` characters of the conversation (each line end counts
    // one), also in the journal.
    void CutLines(qint64 from, qint64 to, qint64 shown);
    // The font a line shows in: incoming for arrivals, outgoing otherwise.
    const TFont& FontOf(TConversationLine::Kind kind) const;
    // What the user must be told about the journal at start (put aside,
    // taken by another copy, not usable); empty when nothing.
    const QByteArray& JournalProblem() const { return journalProblem_; }

    // The sender as it goes over the wire: address, computer name, From text.
    QByteArray DecoratedSender() const;

    static const QByteArray kFailureLine;
    static constexpr int kSendTimeOut = 20000;
    static constexpr int kSendReportLevel = 2;

signals:
    void LineAdded(const TConversationLine& line);
    // The oldest `count` lines left the conversation's bounds.
    void LinesDropped(int count);
    // A message arrived while no automatic answer runs: the user must see it.
    void NotifyUser();
    // The journal could not be written: arrivals go unacknowledged and lines
    // are not kept until it can again. Raised once each time it starts to fail.
    void JournalFailed(const QByteArray& message);
    void SendFailed(const QByteArray& message);
    // The server could not listen; `problem` says why.
    void ListenFailed(const QByteArray& problem);
    void AutoAnsweringChanged(bool on);
    // A new address book row; the first `dropped` To list items went with
    // the rows the book let go to make room.
    void RecipientAdded(const QByteArray& label, int dropped);
    void SenderNameAdded(const QByteArray& name);
    // A whole settings value was taken over: placement, box texts, lists
    // and preferences.
    void SettingsApplied();
    // The lists and the book were replaced as a whole.
    void ListsReplaced();
    // Fonts, colour, sounds, flags or computer name changed.
    void PreferencesChanged();

private:
    class Receipt;
    // On a connection's worker, before the acknowledgement: journals the
    // arrival (raising when it cannot).
    std::shared_ptr<TMessageReceipt> Receive(TNMMSGServ* connection, const QByteArray& sFrom,
                                             const QByteArray& sMsg);
    // The sender as the history shows it.
    static QByteArray ShownSender(const ParsedSender& parsed, const QByteArray& sFrom,
                                  bool computerNames);
    // Runs one journal write; a failure is reported (once) and the rest
    // goes on without it.
    void Journal(const std::function<void(TConversationJournal&)>& write);
    // Journals a line from this thread and shows it.
    void Record(TConversationLine line, const QByteArray& peer);
    // The line numbered `seq` is written (or, without a line, will never
    // show): lines show in the order of their numbers.
    void Settle(qint64 seq, std::optional<TConversationLine> line);
    void ShowSettled();
    void Show(qint64 seq, TConversationLine line);
    // Any thread: a journal write failed or worked.
    void JournalWrote(const QByteArray& failure);
    void AutoAnswer(const QByteArray& ip);
    // Sends the automatic answers that came while another send was under way.
    void AnswerDeferred();
    // Sets the client up for one message to `host` and sends it; fails at
    // once, before touching any setting, while another send is in progress.
    void Post(const QByteArray& host, const QByteArray& text);
    void AppendToBook(const TAddressBook::Row& row);
    void StopListening();

    TNMMSGServ* server_ = nullptr;
    std::unique_ptr<TNMMsg> client_;
    TAddressBook* book_ = nullptr;
    TAutoAnswerGate gate_;
    std::unique_ptr<TLocalAddress> localAddress_;
    QElapsedTimer clock_; // for the automatic answer's quiet period
    TSettings settings_;  // its address book is unused: the book is book_
    QList<QByteArray> recipients_;
    // The book's first rows that have no To list item.
    int unlisted_ = 0;
    bool exiting_ = false;
    bool autoAnswer_ = false;
    TUnreadArrivals unread_;
    QByteArray answerText_;
    // Addresses to answer once the send under way ends, oldest first.
    QList<QByteArray> deferredAnswers_;
    std::atomic<bool> computerNames_{false}; // ShowComputerNames, for the workers
    std::unique_ptr<TConversationJournal> journal_;
    QByteArray journalProblem_;
    std::atomic<bool> journalFailing_{false};
    TJournalHistory history_;
    // Lines written but waiting for a line with a lower number.
    std::map<qint64, std::optional<TConversationLine>> settled_;
    qint64 nextShown_ = 1;
    QTimer* gapTimer_ = nullptr;
};

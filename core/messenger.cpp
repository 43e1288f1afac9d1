// SPDX-License-Identifier: GPL-3.0-or-later
#include "messenger.h"

#include "base/codepage.h"
#include "core/decoratedsender.h"
#include "core/localaddress.h"
#include "core/recipient.h"
#include "core/settingsstore.h"
#include "transport/nmmsg.h"
#include "transport/nmmsgserv.h"
#include "transport/protocol.h"

#include <QPointer>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <limits>

const QByteArray TMessenger::kFailureLine =
    parlo::toCp1251(QStringLiteral("Сообщение не отправлено !"));

namespace {

// How long a line waits for one with a lower number that is still on its way
// (journalled, its acknowledgement being written) before it shows anyway.
constexpr int kGapWaitMs = 2000;

} // namespace

// An arrival's journal line, from its acknowledgement to its delivery. One
// that is never shown settles its number; one that was never acknowledged
// is also deleted from the journal, so that a restart does not show a
// message its sender was told had failed.
class TMessenger::Receipt : public TMessageReceipt {
public:
    Receipt(TMessenger* core, qint64 seq, TConversationLine line)
        : core_(core), journal_(core->journal_.get()), seq_(seq), line_(std::move(line)) {}
    ~Receipt() override {
        if (shown_)
            return;
        if (!acknowledged_) {
            try {
                journal_->Cut({seq_, 0}, {seq_ + 1, 0});
            } catch (const std::exception& e) {
                qWarning("parlo: %s", e.what());
            }
        }
        QMetaObject::invokeMethod(
            core_.data(),
            [core = core_, seq = seq_] {
                if (core)
                    core->Settle(seq, std::nullopt);
            },
            Qt::QueuedConnection);
    }
    void Acknowledged() noexcept override { acknowledged_ = true; }

    qint64 Seq() const { return seq_; }
    // On the GUI thread, once: the line, which the core shows from now on.
    TConversationLine Take() {
        shown_ = true;
        return std::move(line_);
    }

private:
    const QPointer<TMessenger> core_;
    TConversationJournal* const journal_; // outlives every connection
    const qint64 seq_;
    TConversationLine line_;
    std::atomic<bool> acknowledged_{false};
    std::atomic<bool> shown_{false};
};

TMessenger::TMessenger(QObject* parent, const QString& journalFolder) : QObject(parent) {
    clock_.start();
    gapTimer_ = new QTimer(this);
    gapTimer_->setSingleShot(true);
    connect(gapTimer_, &QTimer::timeout, this, [this] {
        // A line that never came: the ones after it show.
        if (!settled_.empty())
            nextShown_ = settled_.begin()->first;
        ShowSettled();
    });
    if (!journalFolder.isEmpty()) {
        journal_ = std::make_unique<TConversationJournal>(journalFolder);
        try {
            history_ = journal_->Open();
            journalProblem_ = journal_->Problem();
        } catch (const Exception& e) {
            journal_.reset();
            journalProblem_ = e.Message() + "; the conversation is not kept";
        }
        if (!journalProblem_.isEmpty())
            qWarning("parlo: %s", journalProblem_.constData());
    }
    nextShown_ = history_.NextSeq();
    server_ = new TNMMSGServ(this);
    server_->SetReportLevel(0);
    server_->OnMSG = [this](QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
        Arrive(Sender, sFrom, sMsg);
    };
    server_->OnReceived = [this](TNMMSGServ* connection, const QByteArray& sFrom,
                                 const QByteArray& sMsg) {
        return Receive(connection, sFrom, sMsg);
    };
    book_ = new TAddressBook(this);
    localAddress_ = std::make_unique<TLocalAddress>(
        [] {
            TPowersock probe(nullptr);
            return probe.GetLocalIP();
        },
        [] { return TPowersock::InterfaceIP(); });
    // Known by the first send, unless the computer's name does not resolve.
    localAddress_->Refresh();
}

TMessenger::~TMessenger() {
    // The connections hold receipts that write to the journal.
    delete server_;
    server_ = nullptr;
}

void TMessenger::Listen() {
    server_->AfterLoad();
    if (const QByteArray problem = ListenProblem(); !problem.isEmpty())
        emit ListenFailed(problem);
}

QByteArray TMessenger::ListenProblem() const {
    if (!server_ || server_->Listening())
        return {};
    const QByteArray port = "Port " + QByteArray::number(parlo::protocol::kPort);
    if (server_->ListenError() == EADDRINUSE)
        return port + " is in use by another program: messages cannot be received";
    return port + " cannot be opened (" + std::strerror(server_->ListenError()) +
           "): messages cannot be received";
}

void TMessenger::Start() {
    settings_.LocalComputerName.clear();
    settings_.IncomingFont = TFont();
    settings_.OutgoingFont = TFont();
    // A client that cannot be made now (no descriptor left) is made again
    // by the next send; the settings are loaded all the same.
    QByteArray clientError;
    try {
        client_ = std::make_unique<TNMMsg>(this);
    } catch (const Exception& e) {
        clientError = e.Message();
    }
    const TSettingsLoad load = LoadSettings(StoredSettings());
    ApplySettings(load.settings);
    // At a first start the book's one empty row has no To list item yet.
    if (!load.stored) {
        recipients_.clear();
        unlisted_ = book_->RowCount();
        emit ListsReplaced();
    }
    // Everything that could be read is in place; the first value that could
    // not is reported.
    if (!clientError.isEmpty() || !load.error.isEmpty())
        throw Exception(clientError.isEmpty() ? load.error : clientError);
}

void TMessenger::Exit() {
    // Arrivals handed over from here on get no automatic answer.
    exiting_ = true;
    client_.reset();
    // Nothing arrives any more while the settings are saved (and a failure
    // reported): a message acknowledged then would be lost.
    StopListening();
    // Compacted: text deleted during the run leaves the disk.
    QByteArray journalError;
    if (journal_) {
        try {
            journal_->Close();
        } catch (const Exception& e) {
            journalError = e.Message();
        }
        journal_.reset();
    }
    SaveSettings(StoredSettings());
    if (!journalError.isEmpty())
        throw EJournalException(journalError);
}

void TMessenger::StopListening() {
    if (!server_)
        return;
    // Nothing more is acknowledged (those still sending see a failure); what
    // was acknowledged is shown before the server goes.
    server_->StopAccepting();
    server_->DeliverAcknowledged();
    delete server_;
    server_ = nullptr;
}

TSettings TMessenger::StoredSettings() const {
    TSettings s = settings_;
    s.AddressBook = book_->Rows();
    return s;
}

void TMessenger::ApplySettings(const TSettings& settings) {
    settings_ = settings;
    computerNames_ = settings.ShowComputerNames;
    book_->Replace(settings.AddressBook);
    settings_.AddressBook = {TAddressBook::Row{}};
    recipients_.clear();
    unlisted_ = 0;
    recipients_.reserve(static_cast<qsizetype>(book_->Rows().size()));
    for (const TAddressBook::Row& row : book_->Rows())
        recipients_ << row.computer;
    emit SettingsApplied();
}

void TMessenger::ApplyPreferences(const TSettings& s) {
    settings_.LocalComputerName = s.LocalComputerName;
    settings_.BackgroundColor = s.BackgroundColor;
    settings_.IncomingFont = s.IncomingFont;
    settings_.OutgoingFont = s.OutgoingFont;
    settings_.TraySound = s.TraySound;
    settings_.OpenSound = s.OpenSound;
    settings_.TraySoundEnabled = s.TraySoundEnabled;
    settings_.OpenSoundEnabled = s.OpenSoundEnabled;
    settings_.ShowComputerNames = s.ShowComputerNames;
    computerNames_ = s.ShowComputerNames;
    emit PreferencesChanged();
}

void TMessenger::SetPlacement(int left, int top, int width, int height) {
    settings_.Left = left;
    settings_.Top = top;
    settings_.Width = width;
    settings_.Height = height;
}

void TMessenger::SetFromText(const QByteArray& text) {
    settings_.FromText = text;
}

void TMessenger::SetToText(const QByteArray& text) {
    settings_.ToText = text;
}

void TMessenger::SetAutoAnswering(bool on) {
    if (autoAnswer_ == on)
        return;
    autoAnswer_ = on;
    emit AutoAnsweringChanged(on);
}

void TMessenger::Record(TConversationLine line, const QByteArray& peer) {
    if (!journal_) {
        Show(history_.NextSeq(), std::move(line));
        return;
    }
    qint64 seq = 0;
    try {
        seq = journal_->Append(line, peer);
        JournalWrote({});
    } catch (const EJournalException& e) {
        // Shown all the same, under the number it took: never written, it
        // is not there after a restart.
        seq = e.Seq();
        JournalWrote(e.Message());
    }
    if (seq > 0)
        Settle(seq, std::move(line));
    else
        Show(history_.NextSeq(), std::move(line));
}

void TMessenger::Journal(const std::function<void(TConversationJournal&)>& write) {
    if (!journal_)
        return;
    try {
        write(*journal_);
        JournalWrote({});
    } catch (const EJournalException& e) {
        JournalWrote(e.Message());
    }
}

const TFont& TMessenger::FontOf(TConversationLine::Kind kind) const {
    return kind == TConversationLine::Kind::Received ? settings_.IncomingFont
                                                     : settings_.OutgoingFont;
}

void TMessenger::JournalWrote(const QByteArray& failure) {
    if (failure.isEmpty()) {
        journalFailing_.store(false, std::memory_order_relaxed);
        return;
    }
    if (journalFailing_.exchange(true))
        return;
    qWarning("parlo: %s", failure.constData());
    QMetaObject::invokeMethod(
        this, [this, failure] { emit JournalFailed(failure); }, Qt::QueuedConnection);
}

std::shared_ptr<TMessageReceipt>
TMessenger::Receive(TNMMSGServ* connection, const QByteArray& sFrom, const QByteArray& sMsg) {
    if (!journal_ || sMsg.isEmpty() || sMsg.front() == '%')
        return nullptr;
    TConversationLine line{TConversationLine::Kind::Received,
                           ShownSender(parseSender(sFrom), sFrom, computerNames_), sMsg};
    try {
        const qint64 seq = journal_->Append(line, connection->RemoteAddress());
        JournalWrote({});
        return std::make_shared<Receipt>(this, seq, std::move(line));
    } catch (const EJournalException& e) {
        JournalWrote(e.Message());
        if (e.Seq() > 0)
            QMetaObject::invokeMethod(
                this, [this, seq = e.Seq()] { Settle(seq, std::nullopt); }, Qt::QueuedConnection);
        throw; // not acknowledged: the sender sees a failed send
    }
}

void TMessenger::Settle(qint64 seq, std::optional<TConversationLine> line) {
    if (seq < nextShown_) {
        // Late, after its gap was given up: shown at the end.
        if (line)
            Show(history_.NextSeq(), std::move(*line));
        return;
    }
    settled_.emplace(seq, std::move(line));
    ShowSettled();
}

void TMessenger::ShowSettled() {
    while (!settled_.empty() && settled_.begin()->first <= nextShown_) {
        auto node = settled_.extract(settled_.begin());
        nextShown_ = node.key() + 1;
        if (node.mapped())
            Show(node.key(), std::move(*node.mapped()));
    }
    if (settled_.empty())
        gapTimer_->stop();
    else if (!gapTimer_->isActive())
        gapTimer_->start(kGapWaitMs);
}

void TMessenger::Show(qint64 seq, TConversationLine line) {
    TJournalLine entry;
    entry.seq = std::max(seq, history_.NextSeq());
    entry.length = static_cast<int>(line.ShownSize());
    entry.line = std::move(line);
    if (const int dropped = history_.Add(std::move(entry)); dropped > 0)
        emit LinesDropped(dropped);
    emit LineAdded(history_.Lines().back().line);
}

void TMessenger::ClearLines() {
    // What waits to show is not cleared: the user has not seen it.
    Journal([before = nextShown_](TConversationJournal& journal) { journal.Clear(before); });
    history_.Clear(nextShown_);
}

void TMessenger::CutLines(qint64 from, qint64 to, qint64 shown) {
    // The history may have let go of more of the oldest lines than the
    // conversation keeps.
    const qint64 offset = std::max<qint64>(0, history_.Text().size() - shown);
    const TJournalPoint a = history_.PointAt(from + offset);
    const TJournalPoint b = history_.PointAt(to + offset);
    if (!(a < b))
        return;
    Journal([a, b](TConversationJournal& journal) { journal.Cut(a, b); });
    history_.Cut(a, b);
}

QByteArray TMessenger::DecoratedSender() const {
    return decorateSender(localAddress_->Current(), settings_.LocalComputerName,
                          settings_.FromText);
}

bool TMessenger::SendLine(const QByteArray& to, const QByteArray& text) {
    SetAutoAnswering(false); // sending by hand ends automatic answering
    const QByteArray host = book_->Resolve(to);
    Record({TConversationLine::Kind::Sent, settings_.FromText, text}, host);
    bool sent = false;
    try {
        Post(host, text);
        sent = true;
    } catch (const Exception& e) {
        Record({TConversationLine::Kind::Failed, {}, kFailureLine}, host);
        emit SendFailed(e.Message());
    } catch (const std::exception& e) {
        Record({TConversationLine::Kind::Failed, {}, kFailureLine}, host);
        emit SendFailed(e.what());
    }
    AnswerDeferred();
    return sent;
}

void TMessenger::Arrive(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
    if (sMsg.isEmpty() || sMsg.front() == '%')
        return;
    const ParsedSender parsed = parseSender(sFrom);
    if (!autoAnswer_) {
        unread_.Add(ShownSender(parsed, sFrom, settings_.ShowComputerNames), sMsg);
        emit NotifyUser();
    }

    QByteArray ip = parsed.ip;
    // The address in a decoration is only the peer's claim: learn and answer
    // the address the connection really came from.
    if (const auto* connection = qobject_cast<const TPowersock*>(Sender);
        parsed.decorated && connection && !connection->RemoteAddress().isEmpty())
        ip = connection->RemoteAddress();

    const TAddressBook::Row pair{parsed.computer, ip};
    if (!book_->Knows(pair))
        AppendToBook(pair);

    const auto* server = qobject_cast<const TNMMSGServ*>(Sender);
    if (auto* receipt = server ? dynamic_cast<Receipt*>(server->Receipt()) : nullptr)
        Settle(receipt->Seq(), receipt->Take());
    else
        Record({TConversationLine::Kind::Received,
                ShownSender(parsed, sFrom, settings_.ShowComputerNames), sMsg},
               ip);

    if (autoAnswer_ && parsed.decorated)
        AutoAnswer(ip);
}

QByteArray TMessenger::ShownSender(const ParsedSender& parsed, const QByteArray& sFrom,
                                   bool computerNames) {
    if (!parsed.decorated)
        return sFrom;
    if (computerNames)
        return '{' + parsed.computer + "} " + parsed.name;
    return parsed.name;
}

void TMessenger::AutoAnswer(const QByteArray& ip) {
    if (exiting_)
        return;
    // One client: an arrival while a send is under way is answered once it
    // has ended, not dropped.
    if (client_ && client_->Busy()) {
        constexpr int kMostDeferred = 64;
        if (!deferredAnswers_.contains(ip) && deferredAnswers_.size() < kMostDeferred)
            deferredAnswers_ << ip;
        return;
    }
    try {
        if (gate_.Admit(ip, clock_.elapsed()))
            Post(ip, answerText_);
    } catch (const std::exception&) {
        // An automatic answer fails silently.
    }
    AnswerDeferred();
}

void TMessenger::AnswerDeferred() {
    // Answering may have ended meanwhile (a send by hand), or the program.
    if (!autoAnswer_ || exiting_) {
        deferredAnswers_.clear();
        return;
    }
    if (!deferredAnswers_.isEmpty() && !(client_ && client_->Busy()))
        AutoAnswer(deferredAnswers_.takeFirst());
}

void TMessenger::Post(const QByteArray& host, const QByteArray& text) {
    if (!client_)
        client_ = std::make_unique<TNMMsg>(this);
    // A send in progress keeps its settings: test before touching any.
    if (client_->Busy())
        throw ESockError("Already connected", SockFailure::AlreadyConnected);
    if (!IsSendableRecipient(host))
        throw ESockError("Not a recipient: " + host, SockFailure::NoAddress);
    client_->SetTimeOut(kSendTimeOut);
    client_->SetReportLevel(kSendReportLevel);
    client_->SetHost(host);
    client_->SetPort(parlo::protocol::kPort);
    client_->SetFromName(DecoratedSender());
    client_->PostMsg(text);
}

void TMessenger::AddSenderName(const QByteArray& name) {
    if (settings_.FromList.contains(name))
        return;
    settings_.FromList << name;
    emit SenderNameAdded(name);
}

void TMessenger::AddRecipient(const QByteArray& label) {
    if (!recipients_.contains(label))
        AppendToBook({label, {}});
}

void TMessenger::AppendToBook(const TAddressBook::Row& row) {
    // The To list follows the book's rows: those the book let go leave it too.
    const int dropped = book_->Append(row);
    // Rows without an item (a first start's empty row) leave no item behind.
    const int items = std::max(dropped - unlisted_, 0);
    unlisted_ = std::max(unlisted_ - dropped, 0);
    if (items > 0)
        recipients_.erase(recipients_.begin(),
                          recipients_.begin() + std::min<qsizetype>(items, recipients_.size()));
    recipients_ << row.computer;
    emit RecipientAdded(row.computer, items);
}

void TMessenger::ReplaceLists(const QList<QByteArray>& fromList,
                              std::vector<TAddressBook::Row> rows) {
    // No row kept leaves one empty row.
    book_->Replace(std::move(rows));
    recipients_.clear();
    unlisted_ = 0;
    for (const TAddressBook::Row& row : book_->Rows())
        recipients_ << (row.computer.isEmpty() ? row.ip : row.computer);
    settings_.FromList = fromList;
    emit ListsReplaced();
}

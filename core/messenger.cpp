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

#include <cerrno>
#include <cstring>
#include <limits>

const QByteArray TMessenger::kFailureLine =
    parlo::toCp1251(QStringLiteral("Сообщение не отправлено !"));

QByteArray TConversationLine::Shown() const {
    return kind == Kind::Failed ? text : who + "::" + text;
}

namespace {

// The conversation keeps what the history may show: its lines and
// characters; the height is the window's concern.
constexpr THistoryBound::Limits kLineLimits{THistoryBound::kDefaultLimits.lines,
                                            THistoryBound::kDefaultLimits.characters,
                                            std::numeric_limits<qint64>::max()};

} // namespace

TMessenger::TMessenger(QObject* parent) : QObject(parent), linesBound_(kLineLimits) {
    clock_.start();
    server_ = new TNMMSGServ(this);
    server_->SetReportLevel(0);
    server_->OnMSG = [this](QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
        Arrive(Sender, sFrom, sMsg);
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

TMessenger::~TMessenger() = default;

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
    SaveSettings(StoredSettings());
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

void TMessenger::AddLine(TConversationLine line) {
    // One character per byte in Windows-1251; each line ends with a line
    // end, as in the history.
    const qint64 characters =
        (line.kind == TConversationLine::Kind::Failed ? 0 : line.who.size() + 2) +
        line.text.size() + 1;
    lines_.push_back(std::move(line));
    if (const int dropped = linesBound_.Append(characters, 0); dropped > 0) {
        lines_.erase(lines_.begin(), lines_.begin() + std::min<qsizetype>(dropped, lines_.size()));
        emit LinesDropped(dropped);
    }
    emit LineAdded(lines_.back());
}

void TMessenger::ClearLines() {
    lines_.clear();
    linesBound_.Clear();
}

QByteArray TMessenger::DecoratedSender() const {
    return decorateSender(localAddress_->Current(), settings_.LocalComputerName,
                          settings_.FromText);
}

bool TMessenger::SendLine(const QByteArray& to, const QByteArray& text) {
    SetAutoAnswering(false); // sending by hand ends automatic answering
    AddLine({TConversationLine::Kind::Sent, settings_.FromText, text});
    try {
        Post(book_->Resolve(to), text);
        return true;
    } catch (const Exception& e) {
        AddLine({TConversationLine::Kind::Failed, {}, kFailureLine});
        emit SendFailed(e.Message());
    } catch (const std::exception& e) {
        AddLine({TConversationLine::Kind::Failed, {}, kFailureLine});
        emit SendFailed(e.what());
    }
    return false;
}

void TMessenger::Arrive(QObject* Sender, const QByteArray& sFrom, const QByteArray& sMsg) {
    if (sMsg.isEmpty() || sMsg.front() == '%')
        return;
    if (!autoAnswer_)
        emit NotifyUser();

    const ParsedSender parsed = parseSender(sFrom);
    QByteArray ip = parsed.ip;
    // The address in a decoration is only the peer's claim: learn and answer
    // the address the connection really came from.
    if (const auto* connection = qobject_cast<const TPowersock*>(Sender);
        parsed.decorated && connection && !connection->RemoteAddress().isEmpty())
        ip = connection->RemoteAddress();

    const TAddressBook::Row pair{parsed.computer, ip};
    if (!book_->Knows(pair))
        AppendToBook(pair);

    QByteArray who;
    if (!parsed.decorated)
        who = sFrom;
    else if (settings_.ShowComputerNames)
        who = '{' + parsed.computer + "} " + parsed.name;
    else
        who = parsed.name;
    AddLine({TConversationLine::Kind::Received, who, sMsg});

    if (autoAnswer_ && parsed.decorated)
        AutoAnswer(ip);
}

void TMessenger::AutoAnswer(const QByteArray& ip) {
    try {
        if (exiting_ || (client_ && client_->Busy()) || !gate_.Admit(ip, clock_.elapsed()))
            return;
        Post(ip, answerText_);
    } catch (const std::exception&) {
        // An automatic answer fails silently.
    }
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

// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-send: sends one message the way the program does, for scripts and
// for testing the network from outside.

#include "base/codepage.h"
#include "base/localuser.h"
#include "cli/terminaltext.h"
#include "cli/tooloptions.h"
#include "core/decoratedsender.h"
#include "transport/nmmsg.h"
#include "transport/protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using parlo::cli::usageError;
constexpr qsizetype kMaxPayload = parlo::protocol::kMaxPayload;

// Standard input as the text, or a usage error message. Reads at most what a
// text can be, plus a line end, so an endless input is refused, not stored.
struct Input {
    QByteArray text;
    QString error;
};

Input readStandardInput(bool cp1251) {
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly))
        return {{}, "cannot read standard input"};
    // A character takes up to 4 bytes of UTF-8 and 1 of Windows-1251.
    const qsizetype limit = (cp1251 ? kMaxPayload : kMaxPayload * 4) + 3;
    const QByteArray bytes = input.read(limit);
    if (bytes.size() == limit)
        return {{}, "the text is longer than 9999 bytes; nothing was sent"};
    const QByteArray raw = parlo::cli::stripOneTrailingNewline(bytes);
    if (cp1251)
        return {raw, {}};
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(raw);
    if (utf8.hasError())
        return {{},
                "standard input is not valid UTF-8 (give --cp1251 if it is Windows-1251); "
                "nothing was sent"};
    return {parlo::toCp1251(decoded), {}};
}

// Why the program on the other side would not show this text, or nothing.
std::optional<QString> droppedByReceiver(const QByteArray& text) {
    if (text.isEmpty())
        return "the text is empty, and the program shows no empty message; nothing was sent";
    if (text.startsWith('%'))
        return "the program shows no message beginning with '%'; nothing was sent";
    return std::nullopt;
}

// A failure of the send in plain words, the way nc says them.
QString reasonOf(const Exception& e, const TNMMsg& client, bool timedOut, int timeoutMs) {
    if (timedOut)
        return QString("timed out after %1 ms").arg(timeoutMs);
    if (client.LastErrorCode() != 0) {
        QString reason = QString::fromLocal8Bit(std::strerror(client.LastErrorCode()));
        return reason.left(1).toLower() + reason.mid(1);
    }
    const auto* failure = dynamic_cast<const ETransportError*>(&e);
    switch (failure ? failure->Kind() : SockFailure::Other) {
    case SockFailure::NoAddress:
    case SockFailure::HostNotFound:
        return "host not found";
    case SockFailure::LookupTimedOut:
        return "host lookup timed out";
    case SockFailure::ConnectTimedOut:
        return "connection timed out";
    case SockFailure::ConnectFailed:
        return "connection failed";
    case SockFailure::ReadTimedOut:
        return QString("no acknowledgement within %1 s").arg(TNMMsg::kAcknowledgementLimit / 1000);
    case SockFailure::ClosedByPeer:
        return "connection closed before the acknowledgement";
    case SockFailure::SystemError:
    case SockFailure::Cancelled:
    case SockFailure::AlreadyConnected:
    case SockFailure::InvalidPayload:
    case SockFailure::Other:
        break;
    }
    return QString::fromLocal8Bit(e.Message());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("parlo-send");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Sends one Parlo message to HOST (a computer name or IPv4 address). The text is TEXT, "
        "or else standard input (UTF-8) without its trailing newline.");
    parlo::cli::addStandardOptions(parser);
    const QCommandLineOption portOption("port", "TCP port of the recipient (default 6711).", "N",
                                        QString::number(parlo::protocol::kPort));
    const QCommandLineOption timeoutOption(
        "timeout",
        "Limit in ms for the whole send: looking up names, connecting, sending and waiting for "
        "the acknowledgement; a lookup or the connection attempt alone gets at most half. 0 "
        "leaves the system's limits, and 30 s for the acknowledgement (default 20000).",
        "MS", "20000");
    const QCommandLineOption fromOption("from", "Sender name (default: the login name).", "NAME");
    const QCommandLineOption rawFromOption(
        "raw-from", "Send NAME as the sender exactly, without the [address{computer}] prefix.");
    const QCommandLineOption cp1251Option(
        "cp1251", "Standard input is Windows-1251 already; send its bytes as they are.");
    parser.addOptions({portOption, timeoutOption, fromOption, rawFromOption, cp1251Option});
    parser.addPositionalArgument("HOST", "Recipient computer name or IPv4 address.");
    parser.addPositionalArgument("TEXT", "Message text (default: standard input).", "[TEXT]");
    if (const auto done = parlo::cli::parseCommandLine(parser, app.arguments()))
        return *done;

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError("expected HOST and at most one TEXT (see --help)");
    bool ok = false;
    const int port = parser.value(portOption).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return usageError("invalid port '" + parser.value(portOption) + "'");
    const int timeout = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeout < 0)
        return usageError("invalid timeout '" + parser.value(timeoutOption) + "'");

    QByteArray text;
    if (positional.size() == 2) {
        text = parlo::toCp1251(positional[1]);
    } else {
        const Input input = readStandardInput(parser.isSet(cp1251Option));
        if (!input.error.isEmpty())
            return usageError(input.error);
        text = input.text;
    }
    if (text.size() > kMaxPayload)
        return usageError("the text is longer than 9999 bytes; nothing was sent");
    if (text.contains('\0'))
        return usageError("the text contains a NUL byte, which a message cannot carry; "
                          "nothing was sent");
    if (const auto dropped = droppedByReceiver(text))
        return usageError(*dropped);
    const QString name = parser.isSet(fromOption) ? parser.value(fromOption) : parlo::loginName();
    const QByteArray host = positional[0].toLocal8Bit();
    const QString where = positional[0] + ':' + QString::number(port);

    TNMMsg client(nullptr);
    // Half each for looking up a name (ours or the recipient's) and for
    // connecting, so that one slow step leaves time for the others.
    client.SetTimeOut(timeout > 0 ? std::max(timeout / 2, 1) : 0);
    // The whole send, however its steps share the time.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        client.Cancel();
    });
    if (timeout > 0)
        limit.start(timeout);
    try {
        const QByteArray sender =
            parser.isSet(rawFromOption)
                ? parlo::toCp1251(name)
                : decorateSender(client.GetLocalIP(), parlo::hostName(), parlo::toCp1251(name));
        if (sender.size() > kMaxPayload)
            return usageError("the sender is longer than 9999 bytes; nothing was sent");
        if (sender.contains('\0'))
            return usageError("the sender contains a NUL byte, which a message cannot carry; "
                              "nothing was sent");
        client.SetHost(host);
        client.SetPort(port);
        client.SetReportLevel(2);
        client.SetFromName(sender);
        const QByteArray reply = client.PostMsg(text);
        if (!reply.startsWith("OK")) {
            std::fprintf(stderr, "parlo-send: %s: not acknowledged; the reply was '%s'\n",
                         qPrintable(where), qPrintable(parlo::cli::escapeForTerminal(reply)));
            return 1;
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "parlo-send: %s: %s\n", qPrintable(where),
                     qPrintable(reasonOf(e, client, timedOut, timeout)));
        return 1;
    }
    return 0;
}

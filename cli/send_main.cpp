// parlo-send: sends one message the way the program does, for scripts and
// for testing the network from outside.

#include "app/decoratedsender.h"
#include "cli/terminaltext.h"
#include "platform/codepage.h"
#include "platform/localuser.h"
#include "transport/nmmsg.h"
#include "transport/protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <cstdio>

namespace {

constexpr int kUsageError = 2;

int usageError(const QString& message) {
    std::fprintf(stderr, "parlo-send: %s\n", qPrintable(message));
    return kUsageError;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("parlo-send");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Sends one Parlo message to HOST (a computer name or IPv4 address). The text is TEXT, "
        "or else all of standard input without its trailing newline.");
    parser.addHelpOption();
    const QCommandLineOption portOption("port", "TCP port of the recipient (default 6711).", "N",
                                        QString::number(parlo::protocol::kPort));
    const QCommandLineOption timeoutOption(
        "timeout", "Limit in ms for the name lookup and, again, for connecting (default 20000).",
        "MS", "20000");
    const QCommandLineOption fromOption("from", "Sender name (default: the login name).", "NAME");
    const QCommandLineOption rawFromOption(
        "raw-from", "Send NAME as the sender exactly, without the [address{computer}] prefix.");
    parser.addOptions({portOption, timeoutOption, fromOption, rawFromOption});
    parser.addPositionalArgument("HOST", "Recipient computer name or IPv4 address.");
    parser.addPositionalArgument("TEXT", "Message text (default: standard input).", "[TEXT]");
    if (!parser.parse(app.arguments()))
        return usageError(parser.errorText());
    if (parser.isSet("help"))
        parser.showHelp(0);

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
        QFile input;
        if (!input.open(stdin, QIODevice::ReadOnly))
            return usageError("cannot read standard input");
        text = parlo::toCp1251(
            QString::fromUtf8(parlo::cli::stripOneTrailingNewline(input.readAll())));
    }
    const QString name = parser.isSet(fromOption) ? parser.value(fromOption) : parlo::loginName();

    TNMMsg client(nullptr);
    client.SetTimeOut(timeout);
    try {
        const QByteArray sender =
            parser.isSet(rawFromOption)
                ? parlo::toCp1251(name)
                : decorateSender(client.GetLocalIP(), parlo::hostName(), parlo::toCp1251(name));
        if (sender.size() > parlo::protocol::kMaxPayload)
            return usageError("the sender is longer than 9999 bytes; nothing was sent");
        if (text.size() > parlo::protocol::kMaxPayload)
            return usageError("the text is longer than 9999 bytes; nothing was sent");
        client.SetHost(positional[0].toLocal8Bit());
        client.SetPort(port);
        client.SetReportLevel(2);
        client.SetFromName(sender);
        client.PostMsg(text);
    } catch (const Exception& e) {
        std::fprintf(stderr, "parlo-send: %s\n", e.what());
        return 1;
    }
    return 0;
}

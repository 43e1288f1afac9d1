// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-listen: receives messages like the program does and prints one line
// per message, for logging and for testing the network from outside.

#include "base/codepage.h"
#include "base/terminationsignals.h"
#include "cli/terminaltext.h"
#include "cli/tooloptions.h"
#include "transport/descriptorlimit.h"
#include "transport/nmmsgserv.h"
#include "transport/protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Writes one line and flushes it; returns 0 or the errno of the failure.
int printLine(const QByteArray& utf8) {
    // A short write need not set errno, so it is cleared first; a failure that leaves it at 0 is
    // returned as EIO, since 0 would tell the caller that the line went out.
    errno = 0;
    if (std::fwrite(utf8.constData(), 1, utf8.size(), stdout) != static_cast<size_t>(utf8.size()) ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

// Names and texts arrive as code page 1251 bytes and become Unicode here. The time is the moment
// the line is built, not when the sender wrote the message. Compact output has no line breaks,
// which keeps one message on one line.
QByteArray jsonLine(const QByteArray& from, const QByteArray& text, const QByteArray& peer) {
    const QJsonObject line{{"from", parlo::fromCp1251(from)},
                           {"text", parlo::fromCp1251(text)},
                           {"peer", QString::fromLatin1(peer)},
                           {"time", parlo::cli::isoTimeWithOffset(QDateTime::currentDateTime())}};
    return parlo::cli::escapeC1InJson(QJsonDocument(line).toJson(QJsonDocument::Compact));
}

QByteArray plainLine(const QByteArray& from, const QByteArray& text) {
    return (parlo::cli::escapeForTerminal(from) + "::" + parlo::cli::escapeForTerminal(text))
        .toUtf8();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("parlo-listen");
    using parlo::cli::usageError;

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Receives Parlo messages and prints one line per message: FROM::TEXT.");
    parlo::cli::addStandardOptions(parser);
    const QCommandLineOption portOption("port", "TCP port to listen on, 1 to 65535 (default 6711).",
                                        "N", QString::number(parlo::protocol::kPort));
    const QCommandLineOption bindOption("bind", "Local IPv4 address to listen on (default all).",
                                        "ADDR", "0.0.0.0");
    const QCommandLineOption jsonOption(
        "json", "Print one JSON object per message: from, text, peer, time.");
    parser.addOptions({portOption, bindOption, jsonOption});
    // A value means the run ends here, with that value as the exit code.
    if (const auto done = parlo::cli::parseCommandLine(parser, app.arguments()))
        return *done;
    if (!parser.positionalArguments().isEmpty())
        return usageError("unexpected argument '" + parser.positionalArguments().first() + "'");
    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    // Both checks are needed: "abc" fails the conversion, while "70000" converts but lies outside
    // the range.
    if (!portOk || port < 1 || port > 65535)
        return usageError("invalid port '" + parser.value(portOption) + "'");
    const QByteArray bindAddress = parser.value(bindOption).toLatin1();
    in_addr parsed{};
    // inet_pton takes only the full dotted form, so a host name or a short form such as 10.1 is
    // turned down before the server is made.
    if (inet_pton(AF_INET, bindAddress.constData(), &parsed) != 1)
        return usageError("--bind needs an IPv4 address such as 10.0.0.7, not '" +
                          parser.value(bindOption) + "'");
    const bool json = parser.isSet(jsonOption);
    ::signal(SIGPIPE, SIG_IGN);
    parlo::raiseDescriptorLimit();

    auto server = std::make_unique<TNMMSGServ>(nullptr);
    // Port, address and handler are all set before AfterLoad, after which the server is expected
    // to be listening.
    server->SetPort(port);
    server->SetBindAddress(bindAddress);
    // The errno of the first line that could not be written.
    int outputError = 0;
    // The handler keeps a reference to outputError, which is declared after the server;
    // server.reset() below ends the server while that variable still exists.
    server->OnMSG = [json, &outputError, listener = server.get()](
                        QObject* sender, const QByteArray& from, const QByteArray& text) {
        // Messages that still come after a failed write are dropped, which also keeps the first
        // errno for the final error text.
        if (outputError != 0)
            return;
        // The cast gives null when the sender is not a TPowersock; the peer is then an empty
        // string and the message is still printed.
        const auto* connection = qobject_cast<TPowersock*>(sender);
        const QByteArray peer = connection ? connection->RemoteAddress() : QByteArray();
        outputError = printLine(json ? jsonLine(from, text, peer) : plainLine(from, text));
        if (outputError != 0) {
            // Whatever is acknowledged from now on would be lost: acknowledge nothing more.
            listener->StopAccepting();
            QCoreApplication::exit(1);
        }
    };
    server->AfterLoad();
    if (!server->Listening()) {
        std::fprintf(stderr, "parlo-listen: cannot listen on %s:%d: %s\n",
                     server->BindAddress().constData(), port, std::strerror(server->ListenError()));
        return 1;
    }
    parlo::onTerminationSignals(&app, [&server] {
        // Nothing new is acknowledged; what was acknowledged is printed.
        server->StopAccepting();
        // This must follow StopAccepting, or a message acknowledged after the hand-over would miss
        // it, and precede quit, after which the loop delivers nothing.
        server->DeliverAcknowledged();
        QCoreApplication::quit();
    });
    int result = QCoreApplication::exec();
    server.reset(); // cancels the workers still serving and waits for them
    // The stored errno decides the exit code, not the loop's result: a write can also fail while
    // the termination handler delivers the last messages, and the quit that follows would
    // otherwise end the run with 0.
    if (outputError != 0) {
        std::fprintf(stderr, "parlo-listen: cannot write to standard output: %s\n",
                     std::strerror(outputError));
        result = 1;
    }
    return result;
}

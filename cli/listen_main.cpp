// parlo-listen: receives messages like the program does and prints one line
// per message, for logging and for testing the network from outside.

#include "cli/terminaltext.h"
#include "platform/codepage.h"
#include "platform/terminationsignals.h"
#include "transport/nmmsgserv.h"
#include "transport/protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void printLine(const QByteArray& utf8) {
    std::fwrite(utf8.constData(), 1, utf8.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("parlo-listen");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Receives Parlo messages and prints one line per message: FROM::TEXT.");
    parser.addHelpOption();
    const QCommandLineOption portOption("port", "TCP port to listen on (default 6711).", "N",
                                        QString::number(parlo::protocol::kPort));
    const QCommandLineOption bindOption("bind", "Local IPv4 address to listen on (default all).",
                                        "ADDR", "0.0.0.0");
    const QCommandLineOption jsonOption("json",
                                        "Print one JSON object per message: from, text, peer.");
    parser.addOptions({portOption, bindOption, jsonOption});
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "parlo-listen: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet("help"))
        parser.showHelp(0);
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "parlo-listen: unexpected argument '%s'\n",
                     qPrintable(parser.positionalArguments().first()));
        return 2;
    }
    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    if (!portOk || port < 0 || port > 65535) {
        std::fprintf(stderr, "parlo-listen: invalid port '%s'\n",
                     qPrintable(parser.value(portOption)));
        return 2;
    }
    const bool json = parser.isSet(jsonOption);
    ::signal(SIGPIPE, SIG_IGN);

    auto server = std::make_unique<TNMMSGServ>(nullptr);
    server->SetPort(port);
    server->SetBindAddress(parser.value(bindOption).toLatin1());
    server->OnMSG = [json](QObject* sender, const QByteArray& from, const QByteArray& text) {
        const auto* connection = qobject_cast<TPowersock*>(sender);
        const QByteArray peer = connection ? connection->RemoteAddress() : QByteArray();
        if (json) {
            const QJsonObject line{{"from", parlo::fromCp1251(from)},
                                   {"text", parlo::fromCp1251(text)},
                                   {"peer", QString::fromLatin1(peer)}};
            printLine(QJsonDocument(line).toJson(QJsonDocument::Compact));
        } else {
            printLine(
                (parlo::cli::escapeForTerminal(from) + "::" + parlo::cli::escapeForTerminal(text))
                    .toUtf8());
        }
    };
    server->AfterLoad();
    if (!server->Listening()) {
        std::fprintf(stderr, "parlo-listen: cannot listen on %s:%d: %s\n",
                     server->BindAddress().constData(), port, std::strerror(server->ListenError()));
        return 1;
    }
    parlo::onTerminationSignals(&app, [] { QCoreApplication::quit(); });
    const int result = QCoreApplication::exec();
    server.reset(); // cancels the workers still serving and waits for them
    return result;
}

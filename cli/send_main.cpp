// SPDX-License-Identifier: GPL-3.0-or-later
// parlo-send: sends one message the way the program does, for scripts and
// for testing the network from outside; to one computer, or to many at once
// with a report of who got it.

#include "base/codepage.h"
#include "base/localuser.h"
#include "base/terminationsignals.h"
#include "cli/hostlist.h"
#include "cli/multisend.h"
#include "cli/sendfailure.h"
#include "cli/terminaltext.h"
#include "cli/tooloptions.h"
#include "core/decoratedsender.h"
#include "transport/descriptorlimit.h"
#include "transport/nmmsg.h"
#include "transport/protocol.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <system_error>
#include <vector>

namespace {

using parlo::cli::usageError;
// Checks everything it can before sending, then takes one of two paths: a single host goes through
// one client guarded by a timer, several go through MultiSend on the event loop. On both paths
// main settles the options first, then the text, then the sender, because working out the sender
// may need an address lookup. The helpers that can refuse input print the usage error themselves,
// put its exit status into a shared `status` and return an empty optional, so the caller just
// returns that status. The exit status is 0 when every recipient acknowledged, 1 when a send
// failed or was left out, and that of usageError for bad input.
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
    // The 3 spare bytes are two for a CR LF ending and one that proves the input is too long. With
    // a payload of 9999 in Windows-1251 the limit is 10002: 9999 bytes plus CR LF read as 10001
    // and pass. 10000 bytes plus LF also read as 10001 and pass here, and messageText refuses them
    // by their exact size.
    const QByteArray bytes = input.read(limit);
    if (bytes.size() == limit)
        return {{}, "the text is longer than 9999 bytes; nothing was sent"};
    // Stripping before decoding is sound because a line feed byte is never part of a longer UTF-8
    // sequence.
    const QByteArray raw = parlo::cli::stripOneTrailingNewline(bytes);
    if (cp1251)
        return {raw, {}};
    // Stateless makes a sequence cut off at the end of the input an error; otherwise the decoder
    // would keep the partial bytes, waiting for more.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts only when its result is turned into a QString, so the type must be spelled
    // out here: with auto, hasError() below would be asked before anything was decoded.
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
    // Just the first byte counts: "50%" passes, and so does " %" with its leading space.
    if (text.startsWith('%'))
        return "the program shows no message beginning with '%'; nothing was sent";
    return std::nullopt;
}

// A failure of the send in plain words, the way nc says them.
QString reasonOf(const Exception& e, const TNMMsg& client, bool timedOut, int timeoutMs) {
    // Our own timer ends the send through Cancel(), so the exception then tells of a cancellation;
    // the flag has to be looked at first to name the real cause.
    if (timedOut)
        return QString("timed out after %1 ms").arg(timeoutMs);
    return parlo::cli::failureText(e, client.LastErrorCode());
}

// The text from TEXT, or else from standard input; nothing after printing a
// usage error into `status`.
std::optional<QByteArray> messageText(const std::optional<QString>& argument, bool cp1251,
                                      int& status) {
    QByteArray text;
    // An argument that is present but empty still counts as given: standard input is not read, and
    // the empty text is refused further down.
    if (argument) {
        text = parlo::toCp1251(*argument);
    } else {
        const Input input = readStandardInput(cp1251);
        if (!input.error.isEmpty()) {
            status = usageError(input.error);
            return std::nullopt;
        }
        text = input.text;
    }
    const char* problem = nullptr;
    // The size is that of the converted bytes, which is what travels. 5000 Cyrillic letters are
    // 10000 bytes of UTF-8 but 5000 of Windows-1251, so they pass.
    if (text.size() > kMaxPayload)
        problem = "the text is longer than 9999 bytes; nothing was sent";
    else if (text.contains('\0'))
        problem = "the text contains a NUL byte, which a message cannot carry; nothing was sent";
    if (problem) {
        status = usageError(problem);
        return std::nullopt;
    }
    if (const auto dropped = droppedByReceiver(text)) {
        status = usageError(*dropped);
        return std::nullopt;
    }
    return text;
}

// The sender as it travels, or nothing after a usage error into `status`.
// `client` looks up this computer's address within its TimeOut.
std::optional<QByteArray> senderOf(const QString& name, bool raw, const TNMMsg& client,
                                   int& status) {
    // The address lookup happens only in the decorated case; a raw sender needs no network at all.
    const QByteArray sender =
        raw ? parlo::toCp1251(name)
            : decorateSender(client.GetLocalIP(), parlo::hostName(), parlo::toCp1251(name));
    // Measured after decorating, so the prefix uses up part of the limit and a name that fits
    // alone can still be refused.
    if (sender.size() > kMaxPayload) {
        status = usageError("the sender is longer than 9999 bytes; nothing was sent");
        return std::nullopt;
    }
    if (sender.contains('\0')) {
        status = usageError("the sender contains a NUL byte, which a message cannot carry; "
                            "nothing was sent");
        return std::nullopt;
    }
    return sender;
}

// Each send holds its socket, a lookup nothing. The rest is for the process
// itself.
constexpr rlim_t kDescriptorsPerSend = 1;
constexpr rlim_t kDescriptorReserve = 64;
// Upper bound of what --parallel accepts; the descriptor limit may lower the number further.
constexpr int kMaxParallel = 4096;

// --parallel brought within the descriptors this process may open.
int parallelWithinDescriptors(int parallel) {
    // Raise first, so that getrlimit below reports the limit the sends will really run under.
    parlo::raiseDescriptorLimit();
    rlimit files{};
    // With no readable or finite limit there is nothing to compute from, and the requested number
    // stands.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return parallel;
    // rlim_t is unsigned, so the comparison must come before the subtraction: a limit of 50 would
    // wrap around at 50 - 64, and gives 1 instead. A limit of 1024 leaves room for 960 sends.
    const rlim_t room = files.rlim_cur > kDescriptorReserve + kDescriptorsPerSend
                            ? (files.rlim_cur - kDescriptorReserve) / kDescriptorsPerSend
                            : 1;
    if (static_cast<rlim_t>(parallel) <= room)
        return parallel;
    std::fprintf(stderr, "parlo-send: --parallel lowered to %d by the limit of %llu open files\n",
                 static_cast<int>(room), static_cast<unsigned long long>(files.rlim_cur));
    // The cast cannot overflow, since room is below `parallel` here, which is an int.
    return static_cast<int>(room);
}

// What one run to many hosts needs, taken by value so that sendToMany can move the recipients on.
struct ManyRun {
    std::vector<parlo::cli::Recipient> recipients;
    parlo::cli::MultiSendSettings settings;
    bool json = false;
};

// Sends to every recipient and prints the report; the exit status.
int sendToMany(QCoreApplication& app, ManyRun many) {
    using namespace parlo::cli;
    // Every entry starts as NotSent and is overwritten by its report, so whatever an interruption
    // leaves out is counted without further bookkeeping.
    std::vector<Outcome> outcomes(many.recipients.size(), Outcome::NotSent);
    // The copy must be made before the move below, because the report lines still need the
    // recipients.
    const std::vector<Recipient> recipients = many.recipients;
    MultiSend run(many.settings, std::move(many.recipients));
    // `line` is the index into the recipient list, so reports may arrive in any order. The
    // callbacks hold references to locals of this function, which stay alive until exec() returns.
    run.onReport = [&](int line, const HostReport& report) {
        outcomes[static_cast<size_t>(line)] = report.outcome;
        const QByteArray text =
            reportLine(recipients[static_cast<size_t>(line)], report, many.json);
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        // Standard output into a pipe or file is buffered in blocks; the flush lets a reader see
        // each host as soon as it is done.
        std::fflush(stdout);
    };
    // This only ends the loop; the exit status comes from the outcomes counted below.
    run.onFinished = [&app] { app.exit(0); };
    // A first signal starts nothing more; a second cancels what runs.
    bool interrupted = false;
    parlo::onTerminationSignals(&app, [&] {
        // exchange returns the old value while setting the flag, so the first signal takes the
        // Stop branch and each later one Abort.
        if (std::exchange(interrupted, true))
            run.Abort();
        else
            run.Stop();
    });
    // Queued so that Start runs inside exec(). A run finishing before the loop began would call
    // exit() with no effect, and exec() would then wait forever.
    QMetaObject::invokeMethod(
        &app, [&run] { run.Start(); }, Qt::QueuedConnection);
    app.exec();

    const auto count = [&](Outcome outcome) {
        return std::count(outcomes.begin(), outcomes.end(), outcome);
    };
    // Failures are what remains: of 10 recipients with 6 delivered and 1 not sent, 3 failed.
    const auto delivered = count(Outcome::Delivered);
    const auto notSent = count(Outcome::NotSent);
    const auto total = static_cast<qsizetype>(outcomes.size());
    // The wording depends on what was left out, not on the signal: if one arrives but every host
    // has its report, the ordinary summary is printed. Both go to standard error, which keeps
    // standard output to one report per host.
    if (notSent > 0)
        std::fprintf(stderr,
                     "parlo-send: interrupted: %lld delivered, %lld failed, %lld not sent, "
                     "%lld total\n",
                     static_cast<long long>(delivered),
                     static_cast<long long>(total - delivered - notSent),
                     static_cast<long long>(notSent), static_cast<long long>(total));
    else
        std::fprintf(stderr, "parlo-send: %lld delivered, %lld failed, %lld total\n",
                     static_cast<long long>(delivered), static_cast<long long>(total - delivered),
                     static_cast<long long>(total));
    return delivered == total ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Set before parsing, because usage errors, --help and --version print this name.
    QCoreApplication::setApplicationName("parlo-send");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Sends one Parlo message to HOST (a computer name or IPv4 address), or the same message "
        "to many computers with a report of each. The text is TEXT, or else standard input "
        "(UTF-8) without its trailing newline. With several hosts the text is the last "
        "argument; to send standard input to many, list them with --hosts or --address-book.");
    parlo::cli::addStandardOptions(parser);
    const QCommandLineOption portOption("port", "TCP port of the recipient (default 6711).", "N",
                                        QString::number(parlo::protocol::kPort));
    const QCommandLineOption timeoutOption(
        "timeout",
        "Limit in ms for the whole send: looking up names, connecting, sending and waiting for "
        "the acknowledgement; a lookup or the connection attempt alone gets at most half. 0 "
        "leaves the system's limits, and 30 s for the acknowledgement (default 20000). With "
        "many hosts, the limit of each.",
        "MS", "20000");
    const QCommandLineOption fromOption("from", "Sender name (default: the login name).", "NAME");
    const QCommandLineOption rawFromOption(
        "raw-from", "Send NAME as the sender exactly, without the [address{computer}] prefix.");
    const QCommandLineOption cp1251Option(
        "cp1251", "Standard input is Windows-1251 already; send its bytes as they are.");
    const QCommandLineOption hostsOption(
        "hosts",
        "Send to the hosts listed in FILE too, one a line; blank lines and # comments are "
        "skipped. - reads them from standard input (the text is then an argument). May be "
        "given more than once.",
        "FILE");
    const QCommandLineOption addressBookOption(
        "address-book", "Send to every computer of your Parlo address book too.");
    const QCommandLineOption parallelOption(
        "parallel", "Send to at most N hosts at a time (default 64).", "N", "64");
    const QCommandLineOption jsonOption("json",
                                        "Report each host as a JSON object on a line of its own.");
    parser.addOptions({portOption, timeoutOption, fromOption, rawFromOption, cp1251Option,
                       hostsOption, addressBookOption, parallelOption, jsonOption});
    parser.addPositionalArgument("HOST", "Recipient computer name or IPv4 address.", "HOST...");
    parser.addPositionalArgument("TEXT", "Message text (default: standard input).", "[TEXT]");
    if (const auto done = parlo::cli::parseCommandLine(parser, app.arguments()))
        return *done;

    // A copy that can be changed: the path for many hosts takes the text off its end.
    QStringList positional = parser.positionalArguments();
    // `a hi` sends "hi" to a on the single path, while `a b hi` has three arguments and goes to
    // many. Asking for --json or --parallel selects the path for many even with one host.
    const bool fromLists = parser.isSet(hostsOption) || parser.isSet(addressBookOption);
    // One host without the options of many: exactly what it always did.
    const bool many = fromLists || parser.isSet(jsonOption) || parser.isSet(parallelOption) ||
                      positional.size() > 2;
    if (!many && positional.isEmpty())
        return usageError("expected HOST and at most one TEXT (see --help)");
    bool ok = false;
    const int port = parser.value(portOption).toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return usageError("invalid port '" + parser.value(portOption) + "'");
    // Zero is valid here, unlike for the port, and means no limit of our own.
    const int timeout = parser.value(timeoutOption).toInt(&ok);
    if (!ok || timeout < 0)
        return usageError("invalid timeout '" + parser.value(timeoutOption) + "'");
    const QString name = parser.isSet(fromOption) ? parser.value(fromOption) : parlo::loginName();
    int status = 0;

    if (many) {
        const int parallel = parser.value(parallelOption).toInt(&ok);
        if (!ok || parallel < 1 || parallel > kMaxParallel)
            return usageError(QString("invalid --parallel '%1' (1 to %2)")
                                  .arg(parser.value(parallelOption))
                                  .arg(kMaxParallel));
        // The last argument is the text when there are two, or hosts come
        // from lists as well; with one argument alone it is the host.
        std::optional<QString> textArgument;
        // `--json a` keeps a as the host and reads the text from standard input; `--hosts list hi`
        // takes "hi" as the text and leaves no host on the command line.
        if (positional.size() >= 2 || (fromLists && !positional.isEmpty()))
            textArgument = positional.takeLast();
        if (positional.isEmpty() && !fromLists)
            return usageError("expected HOST (see --help)");
        const QStringList hostFiles = parser.values(hostsOption);
        // Standard input can be read to its end only once, so a second - would find nothing.
        if (hostFiles.count("-") > 1)
            return usageError("--hosts - can be given once");
        if (hostFiles.contains("-") && !textArgument)
            return usageError("--hosts - reads the hosts from standard input, so the text must "
                              "be an argument");

        std::vector<parlo::cli::Recipient> recipients;
        // The list is ordered as command line, then files as given, then address book. That
        // position identifies a host in the reports, and a host named by two sources is in the
        // list twice.
        for (const QString& host : positional)
            recipients.push_back({host, host.toLocal8Bit()});
        for (const QString& file : hostFiles) {
            QFile list;
            // The comma expression sets the name and then yields the result of open().
            const bool opened = file == "-"
                                    ? list.open(stdin, QIODevice::ReadOnly)
                                    : (list.setFileName(file), list.open(QIODevice::ReadOnly));
            if (!opened)
                return usageError("cannot read " + file + ": " + list.errorString());
            const parlo::cli::HostList hosts =
                parlo::cli::parseHostList(list.readAll(), file == "-" ? "standard input" : file);
            if (!hosts.error.isEmpty())
                return usageError(hosts.error);
            recipients.insert(recipients.end(), hosts.hosts.begin(), hosts.hosts.end());
        }
        if (parser.isSet(addressBookOption)) {
            const parlo::cli::HostList book = parlo::cli::readAddressBook();
            if (!book.error.isEmpty())
                return usageError(book.error);
            recipients.insert(recipients.end(), book.hosts.begin(), book.hosts.end());
        }
        if (recipients.empty())
            return usageError("no host to send to");
        if (recipients.size() > static_cast<size_t>(parlo::cli::kMaxHosts))
            return usageError(QString("more than %1 hosts").arg(parlo::cli::kMaxHosts));

        // Read after the host lists; when those took standard input, the text is an argument by
        // the check above, so the two never compete for it.
        const auto text = messageText(textArgument, parser.isSet(cp1251Option), status);
        if (!text)
            return status;
        TNMMsg local(nullptr);
        // Halving 1 ms would give 0, which stands for no limit, hence the floor of 1. The sender
        // is worked out once here and shared by all recipients.
        local.SetTimeOut(timeout > 0 ? std::max(timeout / 2, 1) : 0);
        const auto sender = senderOf(name, parser.isSet(rawFromOption), local, status);
        if (!sender)
            return status;
        // No more sends at a time than recipients: 64 allowed and 5 hosts give 5. The size has to
        // be taken before the list is moved away below.
        const int bound =
            std::min<int>(parallelWithinDescriptors(parallel), static_cast<int>(recipients.size()));
        try {
            // The settings are filled by position; port, timeout and bound are all integers, so
            // swapping them would still compile.
            return sendToMany(app, {std::move(recipients),
                                    {port, timeout, bound, *sender, *text},
                                    parser.isSet(jsonOption)});
        } catch (const std::system_error& e) {
            std::fprintf(stderr, "parlo-send: nothing was sent: %s\n", e.what());
            return 1;
        }
    }

    // Just one or two arguments can arrive here, as none was refused and more than two went to
    // many.
    const auto text =
        messageText(positional.size() == 2 ? std::optional(positional[1]) : std::nullopt,
                    parser.isSet(cp1251Option), status);
    if (!text)
        return status;
    const QByteArray host = positional[0].toLocal8Bit();
    const QString where = positional[0] + ':' + QString::number(port);

    // The same client does the address lookup and the send, so one Cancel() from the timer reaches
    // whichever is running.
    TNMMsg client(nullptr);
    // Half each for looking up a name (ours or the recipient's) and for
    // connecting, so that one slow step leaves time for the others.
    client.SetTimeOut(timeout > 0 ? std::max(timeout / 2, 1) : 0);
    // The whole send, however its steps share the time.
    bool timedOut = false;
    // No exec() runs on this path: the timer can fire only while a call below processes events.
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        // Set before Cancel(), so that the handler below finds the flag whenever the cancelled
        // call ends.
        timedOut = true;
        client.Cancel();
    });
    if (timeout > 0)
        limit.start(timeout);
    try {
        // Inside the try and after the timer has started, so time spent on our own address counts
        // towards the whole limit.
        const auto sender = senderOf(name, parser.isSet(rawFromOption), client, status);
        if (!sender)
            return status;
        client.SetHost(host);
        client.SetPort(port);
        client.SetReportLevel(2);
        client.SetFromName(*sender);
        const QByteArray reply = client.PostMsg(*text);
        // An empty reply or any other answer counts as a failure. It comes from the other
        // computer, so it is escaped before it reaches the terminal.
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

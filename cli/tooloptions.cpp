// SPDX-License-Identifier: GPL-3.0-or-later
#include "tooloptions.h"

#include <QCoreApplication>
#include <cstdio>

namespace parlo::cli {

// Gives the tools common options and one way to report usage errors; parseCommandLine relies on
// the options having been added first, and the printed name is the application name.
void addStandardOptions(QCommandLineParser& parser) {
    parser.addOption(QCommandLineOption({"h", "help"}, "Show this help and exit."));
    parser.addOption(QCommandLineOption("version", "Show the name and version and exit."));
}

std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments) {
    // parse() reports errors by its result, whereas process() would end the program itself.
    if (!parser.parse(arguments))
        return usageError(parser.errorText());
    // Handled before the caller looks at its arguments, so --help works without a host and wins
    // over --version.
    if (parser.isSet("help")) {
        // The usage line names the program, not the path it was started by.
        QString help = parser.helpText();
        if (!arguments.isEmpty())
            help.replace(QStringLiteral("Usage: ") + arguments.first(),
                         QStringLiteral("Usage: ") + QCoreApplication::applicationName());
        std::fputs(qPrintable(help), stdout);
        return 0;
    }
    if (parser.isSet("version")) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()), PARLO_VERSION);
        return 0;
    }
    return std::nullopt;
}

int usageError(const QString& message) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    return kUsageError;
}

} // namespace parlo::cli

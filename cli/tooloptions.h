// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QCommandLineParser>
#include <QString>
#include <optional>

// What parlo-send and parlo-listen share on their command lines.
namespace parlo::cli {

// Exit status of a usage error: nothing was done.
inline constexpr int kUsageError = 2;

// Adds -h/--help and --version. No --help-all: the tools have no Qt options
// worth listing.
void addStandardOptions(QCommandLineParser& parser);

// Parses the command line; on --help or --version prints what was asked and
// returns 0, on a parse error prints it and returns kUsageError, otherwise
// returns nothing and the caller goes on.
std::optional<int> parseCommandLine(QCommandLineParser& parser, const QStringList& arguments);

// Prints "NAME: message" on standard error and returns kUsageError.
int usageError(const QString& message);

} // namespace parlo::cli

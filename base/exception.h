// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <exception>

// Base of every failure the program raises. The message is 8-bit text in the
// program's code page, like every other string of the program.
class Exception : public std::exception {
public:
    explicit Exception(QByteArray message) : message_(std::move(message)) {}

    const QByteArray& Message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.constData(); }

private:
    QByteArray message_;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QHash>

// Which arrivals get an automatic answer. Never one from this computer's own
// addresses (it would answer its own answers for ever), and each peer
// address at most once in a quiet period, so that two copies answering
// automatically exchange one answer each instead of answering each other's
// answers without end.
class TAutoAnswerGate {
public:
    static constexpr qint64 kQuietPeriodMs = 5 * 60 * 1000;

    explicit TAutoAnswerGate(qint64 quietPeriodMs = kQuietPeriodMs) : quietMs_(quietPeriodMs) {}

    // True when an answer may go to `ip` at `nowMs` (a steady clock's
    // milliseconds); the address then counts as answered at that time.
    bool Admit(const QByteArray& ip, qint64 nowMs);

    // The address is one of this computer's: loopback, unspecified, or an
    // address of one of its network interfaces.
    static bool IsOwnAddress(const QByteArray& ip);

private:
    qint64 quietMs_;
    QHash<QByteArray, qint64> answered_; // address -> when it was answered
    qsizetype pruneAt_ = 256;
};

// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <functional>
#include <memory>

// This computer's address as it tells its peers, kept at hand. Finding it
// may mean resolving the computer's own name, which can take seconds when
// the name does not resolve; the window must not wait for that on each
// send. So the lookup runs on a thread of its own: Current() answers at
// once with the last result, and starts a fresh lookup when that result is
// older than kFreshForMs. Until the first lookup has ended it answers with
// `quick`, which must not block.
class TLocalAddress {
public:
    static constexpr qint64 kFreshForMs = 60 * 1000;

    TLocalAddress(std::function<QByteArray()> lookup, std::function<QByteArray()> quick);
    ~TLocalAddress();
    TLocalAddress(const TLocalAddress&) = delete;
    TLocalAddress& operator=(const TLocalAddress&) = delete;

    // Starts a lookup unless one is running or the last result is fresh.
    void Refresh();
    QByteArray Current();

private:
    struct State;
    std::shared_ptr<State> state_;
};

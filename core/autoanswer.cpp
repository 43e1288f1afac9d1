// SPDX-License-Identifier: GPL-3.0-or-later
#include "autoanswer.h"

#include "base/localuser.h"

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>

bool TAutoAnswerGate::Admit(const QByteArray& ip, qint64 nowMs) {
    if (IsOwnAddress(ip))
        return false;
    if (const auto it = answered_.constFind(ip);
        it != answered_.cend() && nowMs - it.value() < quietMs_)
        return false;
    // Addresses whose quiet period is over are forgotten now and then, so a
    // flood of addresses costs memory for one period at most.
    if (answered_.size() >= pruneAt_) {
        answered_.removeIf([&](const auto& entry) { return nowMs - entry.value() >= quietMs_; });
        pruneAt_ = std::max<qsizetype>(256, 2 * answered_.size());
    }
    answered_.insert(ip, nowMs);
    return true;
}

bool TAutoAnswerGate::IsOwnAddress(const QByteArray& ip) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.constData(), &address) != 1)
        return false;
    const quint32 host = ntohl(address.s_addr);
    if ((host >> 24) == 127 || host == INADDR_ANY)
        return true;
    const auto interfaces = parlo::interfaceAddresses();
    return std::any_of(
        interfaces.begin(), interfaces.end(),
        [&](const parlo::InterfaceAddress& entry) { return entry.address == address.s_addr; });
}

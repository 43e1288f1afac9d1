// SPDX-License-Identifier: GPL-3.0-or-later
#include "autoanswer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>

// Decides whether an address may get an automatic answer now. The machine's own addresses are
// refused, and so is one admitted less than quietMs_ ago. Only an admission records the time, so
// refused attempts do not prolong the quiet period.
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
        // Doubling keeps full scans rare: 300 entries left give a limit of 600, 100 left give 256.
        pruneAt_ = std::max<qsizetype>(256, 2 * answered_.size());
    }
    answered_.insert(ip, nowMs);
    return true;
}

bool TAutoAnswerGate::IsOwnAddress(const QByteArray& ip) {
    in_addr address{};
    if (inet_pton(AF_INET, ip.constData(), &address) != 1)
        return false;
    // In host order the top byte is the first number of the address, so all of 127.x.x.x matches.
    const quint32 host = ntohl(address.s_addr);
    if ((host >> 24) == 127 || host == INADDR_ANY)
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An interface may have no address, so the pointer is tested first.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET &&
            reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr ==
                address.s_addr)
            return true;
    }
    return false;
}

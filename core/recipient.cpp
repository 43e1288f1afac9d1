// SPDX-License-Identifier: GPL-3.0-or-later
#include "recipient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

bool IsSendableRecipient(const QByteArray& host) {
    in_addr address{};
    if (inet_aton(host.constData(), &address) == 0)
        return true;
    // inet_aton stops at the first blank and ignores what follows it.
    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return std::isspace(static_cast<unsigned char>(c)); }))
        return false;
    const in_addr_t number = ntohl(address.s_addr);
    return (number >> 24) != 0 && number != INADDR_BROADCAST;
}

/*
 * Joins the bytes as given; brackets or braces inside are not escaped.
 */
#include "decoratedsender.h"

QByteArray decorateSender(const QByteArray& ip, const QByteArray& computerName,
                          const QByteArray& senderName) {
    return '[' + ip + '{' + computerName + "}] " + senderName;
}

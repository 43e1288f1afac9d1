// SPDX-License-Identifier: GPL-3.0-or-later
#include "winsockerror.h"

#include <cerrno>

namespace parlo {
namespace {

// Translates an errno into its Windows Sockets number and text through one constant table. Both
// public functions look it up with find, so the number and the text they give for one errno always
// agree. Each has its own answer for an errno without a row.
struct WinsockError {
    int posixErrno;
    int number;
    const char* description;
};

// Some errnos share a number, as EMFILE and ENFILE do with 10024, so a number can't be turned back
// into one errno. EAGAIN needs no row, being the same value as EWOULDBLOCK on Linux. The first
// match wins: a second row for the same errno would never be found.
constexpr WinsockError kErrors[] = {
    {EINTR, 10004, "Interrupted function call"},
    {EBADF, 10009, "Bad file descriptor"},
    {EACCES, 10013, "Permission denied"},
    {EFAULT, 10014, "Bad address"},
    {EINVAL, 10022, "Invalid argument"},
    {EMFILE, 10024, "Too many open files"},
    {ENFILE, 10024, "Too many open files"},
    {EWOULDBLOCK, 10035, "Resource temporarily unavailable"},
    {EINPROGRESS, 10036, "Operation now in progress"},
    {EALREADY, 10037, "Operation already in progress"},
    {ENOTSOCK, 10038, "Socket operation on nonsocket"},
    {EDESTADDRREQ, 10039, "Destination address required"},
    {EMSGSIZE, 10040, "Message too long"},
    {EPROTOTYPE, 10041, "Protocol wrong type for socket"},
    {ENOPROTOOPT, 10042, "Bad protocol option"},
    {EPROTONOSUPPORT, 10043, "Protocol not supported"},
    {ESOCKTNOSUPPORT, 10044, "Socket type not supported"},
    {EOPNOTSUPP, 10045, "Operation not supported"},
    {EPFNOSUPPORT, 10046, "Protocol family not supported"},
    {EAFNOSUPPORT, 10047, "Address family not supported by protocol family"},
    {EADDRINUSE, 10048, "Address already in use"},
    {EADDRNOTAVAIL, 10049, "Cannot assign requested address"},
    {ENETDOWN, 10050, "Network is down"},
    {ENETUNREACH, 10051, "Network is unreachable"},
    {ENETRESET, 10052, "Network dropped connection on reset"},
    {ECONNABORTED, 10053, "Software caused connection abort"},
    {ECONNRESET, 10054, "Connection reset by peer"},
    {ENOBUFS, 10055, "No buffer space available"},
    {ENOMEM, 10055, "No buffer space available"},
    {EISCONN, 10056, "Socket is already connected"},
    {ENOTCONN, 10057, "Socket is not connected"},
    {EPIPE, 10058, "Cannot send after socket shutdown"},
    {ESHUTDOWN, 10058, "Cannot send after socket shutdown"},
    {ETIMEDOUT, 10060, "Connection timed out"},
    {ECONNREFUSED, 10061, "Connection refused"},
    {ELOOP, 10062, "Cannot translate name"},
    {ENAMETOOLONG, 10063, "Name too long"},
    {EHOSTDOWN, 10064, "Host is down"},
    {EHOSTUNREACH, 10065, "No route to host"},
};

// The result points into the static table, so it stays valid for the whole run; null means no row
// matched.
const WinsockError* find(int posixErrno) {
    for (const auto& error : kErrors)
        if (error.posixErrno == posixErrno)
            return &error;
    return nullptr;
}

} // namespace

int winsockErrorNumber(int posixErrno) {
    const auto* error = find(posixErrno);
    return error ? error->number : 0;
}

// ECONNREFUSED, for example, gives "10061: Connection refused".
QByteArray winsockErrorText(int posixErrno) {
    if (const auto* error = find(posixErrno))
        return QByteArray::number(error->number) + ": " + error->description;
    // With no Windows number to show, this is the errno itself; 0 has no row and ends here too.
    return "Unknown Error No. " + QByteArray::number(posixErrno);
}

} // namespace parlo

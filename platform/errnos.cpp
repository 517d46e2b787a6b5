// The socket library's error numbering, shared by every implementation of
// it (the fake of the tests included), so that a layer's failure reads the
// same wherever it runs.
#include <cerrno>

#include "tcpip.h"

namespace tcpip {

int bsd_errno(int e)
{
    static const struct {
        int sys;
        int bsd;
    } table[] = {
        {EWOULDBLOCK, 35},     {EINPROGRESS, 36},     {EALREADY, 37},
        {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},
        {EPROTOTYPE, 41},      {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43},
        {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},      {EPFNOSUPPORT, 46},
        {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
        {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},
        {ECONNABORTED, 53},    {ECONNRESET, 54},      {ENOBUFS, 55},
        {EISCONN, 56},         {ENOTCONN, 57},        {ESHUTDOWN, 58},
        {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
        {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},
        {EHOSTUNREACH, 65},    {ENOTEMPTY, 66},
    };
    for (const auto &row : table)
        if (row.sys == e)
            return row.bsd;
    return e;
}

}  // namespace tcpip

// The server link's words: judging a reply, showing the server's text on
// the console, and network error reports.
#include <cstdio>
#include <cstdlib>

#include "nntp.h"
#include "tcpip.h"

namespace {

// Network error texts for the socket library's error numbers
// FIRST_ERROR_TEXT (EWOULDBLOCK) to LAST_ERROR_TEXT (ENOTEMPTY).
constexpr int32_t FIRST_ERROR_TEXT = 35;
constexpr int32_t LAST_ERROR_TEXT = 66;

const char *const error_texts[LAST_ERROR_TEXT - FIRST_ERROR_TEXT + 1] = {
    "Operation would block.",              // 35 EWOULDBLOCK
    "Operation in progress.",              // 36 EINPROGRESS
    "Operation already in progress.",      // 37 EALREADY
    "Invalid socket.",                     // 38 ENOTSOCK
    "Destination address required.",       // 39 EDESTADDRREQ
    "Message too long.",                   // 40 EMSGSIZE
    "Wrong protocol for socket.",          // 41 EPROTOTYPE
    "Protocol not available.",             // 42 ENOPROTOOPT
    "Protocol not supported.",             // 43 EPROTONOSUPPORT
    "Socket type not supported.",          // 44 ESOCKTNOSUPPORT
    "Operation not supported.",            // 45 EOPNOTSUPP
    "Protocol family not supported.",      // 46 EPFNOSUPPORT
    "Address family not supported.",       // 47 EAFNOSUPPORT
    "Address already in use.",             // 48 EADDRINUSE
    "Cannot assign address.",              // 49 EADDRNOTAVAIL
    "Network down.",                       // 50 ENETDOWN
    "Network unreachable.",                // 51 ENETUNREACH
    "Network reset; connection dropped.",  // 52 ENETRESET
    "Connection aborted.",                 // 53 ECONNABORTED
    "Host reset; connection dropped.",     // 54 ECONNRESET
    "No buffer space available.",          // 55 ENOBUFS
    "Socket already connected.",           // 56 EISCONN
    "Socket not connected.",               // 57 ENOTCONN
    "Socket has been shutdown.",           // 58 ESHUTDOWN
    "Too many refrences.",                 // 59 ETOOMANYREFS
    "Connection timed out.",               // 60 ETIMEDOUT
    "Connection refused.",                 // 61 ECONNREFUSED
    "Too many levels of symbolic links.",  // 62 ELOOP
    "File name too long.",                 // 63 ENAMETOOLONG
    "Host is down.",                       // 64 EHOSTDOWN
    "Host is unreachable.",                // 65 EHOSTUNREACH
    "Directory is not empty.",             // 66 ENOTEMPTY
};

}  // namespace

int32_t check_result(const char *line, int32_t *status)
{
    int32_t result = reply_status(line);
    if (status)
        *status = result;
    if (result < 400)
        return 1;
    if (result != 421)
        printf("Error: %s\r\n", printable(line));
    return 0;
}

const char *printable(const char *line)
{
    static char shown[MAX_LINE];
    std::size_t n = 0;
    for (; line[n] && n < sizeof shown - 1; n++) {
        unsigned char c = static_cast<unsigned char>(line[n]);
        shown[n] = (c < 0x20 && c != '\t') || c == 0x7F ? '?' : line[n];
    }
    shown[n] = '\0';
    return shown;
}

int32_t reply_status(const char *line)
{
    // strtol, not atoi: atoi's overflow is undefined.
    return clamp32(std::strtol(line, nullptr, 10));
}

void spew_error(const char *msg, const char *file, int32_t line)
{
    int32_t err = tcpip::tcperrno();
    printf("Network error %s (%s @ %d): ", msg, file, static_cast<int>(line));
    if (err >= FIRST_ERROR_TEXT && err <= LAST_ERROR_TEXT)
        puts(error_texts[err - FIRST_ERROR_TEXT]);
    else
        printf("Unknown error %d\r\n", static_cast<int>(err));
}

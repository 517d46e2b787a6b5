// The server link's words: judging a reply, showing the server's text on
// the console, and network error reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nntp.h"
#include "nntp_status.h"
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

Verdict check_result(const char *line, int32_t *status)
{
    int32_t result = reply_status(line);
    if (status)
        *status = result;
    if (result < FIRST_FAILURE)
        return VERDICT_OK;
    if (result != NO_NEXT_ARTICLE)
        printf("Error: %s\r\n", printable(line));
    return VERDICT_REFUSED;
}

namespace {

// The length of the valid UTF-8 sequence at s (shortest form, no
// surrogates, at most U+10FFFF), or 0 when s starts none.
std::size_t utf8_length(const unsigned char *s)
{
    unsigned char c = s[0];
    std::size_t len;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high)
        return 0;
    // A NUL ends the text, and is no continuation byte.
    for (std::size_t i = 2; i < len; i++)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return len;
}

// Whether c is a control the terminal may act on by itself: C0 but TAB,
// DEL, and the 8-bit C1 range.
bool is_control_byte(unsigned char c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// A C1 control steers a terminal as its byte (0x9B is CSI) and, on a UTF-8
// terminal, as its two-byte encoding: both are shown as one "?". Other
// UTF-8 text, and any other byte, passes as it is.
const char *printable(const char *line)
{
    static char shown[MAX_LINE];
    const unsigned char *in = reinterpret_cast<const unsigned char *>(line);
    std::size_t from = 0;
    std::size_t n = 0;
    while (in[from] && n < sizeof shown - 1) {
        std::size_t len = utf8_length(in + from);
        if (len == 2 && in[from] == 0xC2 && in[from + 1] <= 0x9F) {
            shown[n++] = '?';
        } else if (len > 0) {
            // Copied whole or not at all: never half a character.
            if (n + len > sizeof shown - 1)
                break;
            std::memcpy(shown + n, in + from, len);
            n += len;
        } else {
            len = 1;
            shown[n++] = is_control_byte(in[from]) ? '?' : line[from];
        }
        from += len;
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

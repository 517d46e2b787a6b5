// Credentials for the server from the user's netrc file, the way ftp reads
// it: "machine NAME login USER password PASS" entries and a "default" entry.
#ifndef GATHRIX_NETRC_H
#define GATHRIX_NETRC_H

#include <cstddef>
#include <cstdint>

// Size of the login and password buffers: 255 characters and the NUL.
constexpr std::size_t NETRC_FIELD = 256;

// Largest netrc file read.
constexpr std::size_t NETRC_MAX = 32768;

// Finds the credentials for host in netrc text of len bytes: those of the
// first "machine host" entry (the name compared without regard to case),
// or, only when there is none, those of the first "default" entry,
// wherever it stands. Tokens are separated by white space; a
// token may be quoted with double quotes, and a backslash takes the next
// character as it is. A line whose first non-blank character is "#" is a
// comment. "account" values and "macdef" bodies (up to an
// empty line) are skipped. 1 with the entry's login and password in login
// and password (NETRC_FIELD bytes each); 0 when there is no such entry, or
// it lacks a login or a password, or one holds a CR or LF; -1 when the
// entry's login or password is too long for its buffer (both buffers are
// empty unless 1; a "machine host" entry that is unusable so does not make
// way for the "default" entry).
int32_t netrc_find(const char *text, std::size_t len, const char *host, char *login, char *password);

// Looks host up in the file NETRC names, or else in $HOME/.netrc. 1 with the
// credentials in login and password (NETRC_FIELD bytes each); 0 when there
// are none: no file, no entry, or a file that is refused with a message on
// stdout because group or others may read it, or that cannot be read, or
// an entry with a value too long (one error line naming the file). What
// was read of the file is wiped before returning.
int32_t netrc_lookup(const char *host, char *login, char *password);

// Forgets everything between runs in one process: the file buffer is wiped.
void netrc_reset(void);

#endif

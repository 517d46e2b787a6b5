// Group patterns: wildmats as NNTP servers read them. A wildmat is one or
// more patterns separated by commas, each optionally led by "!" to
// exclude what it matches; the last pattern that matches a name decides.
// In a pattern "*" matches any run of characters, "?" one character, and
// "[...]" one byte of a class ("[^...]" one byte not in it; a "]" first is
// one of the class, "a-z" a range); "\" takes the next character as it is.
// Nothing here does I/O.
#ifndef GATHRIX_WILDMAT_H
#define GATHRIX_WILDMAT_H

#include <cstddef>

// Longest wildmat: "LIST ACTIVE " and it and CR LF make a command line of
// at most 512 bytes.
constexpr std::size_t MAX_WILDMAT = 497;

// Whether wildmat may be sent to a server and matched here: 1 to
// MAX_WILDMAT bytes, no space, control character or DEL, no empty
// pattern, every class closed, no "\" at a pattern's end.
bool wildmat_valid(const char *wildmat);

// Whether name is chosen by wildmat (valid, see wildmat_valid).
bool wildmat_match(const char *wildmat, const char *name);

#endif

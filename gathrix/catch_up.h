// The catch-up limit (option m): a group starting over takes only its
// newest articles instead of everything the server still holds.
#ifndef GATHRIX_CATCH_UP_H
#define GATHRIX_CATCH_UP_H

#include <cstdint>

// Forgets the limit of the run before: no limit.
void catch_up_reset(void);

// The run's limit, n newest articles for a group starting over (0: all).
void catch_up_limit(int32_t n);

// The first article to ask for of a group whose stored number is
// last_read, start being where it would begin and last its last article:
// with a limit n and last_read 0 (a group starting over), the larger of
// start and last - n + 1; else start. A group going on from a stored
// number is never cut short.
int32_t catch_up_start(int32_t start, int32_t last, int32_t last_read);

// Prints "Catching up: the newest k articles, from start on." when a group
// starting over (last_read 0) begins past its first article.
void report_catch_up(int32_t first, int32_t last, int32_t start, int32_t last_read);

#endif

// The progress line: while groups are fetched, one line on standard error
// when it is a terminal, with the group's place in the configuration, its
// name, its articles so far of those expected, and the rates. Standard
// output never sees it: the line is taken away before anything is printed
// there, and drawn again at the next chance.
#ifndef GATHRIX_PROGRESS_H
#define GATHRIX_PROGRESS_H

#include <cstdint>

// Turns the line off and forgets the run before.
void progress_reset(void);

// Turns the line on for the run when standard error is a terminal and
// quiet (option q) is not set; the groups of the configuration file
// cfg_name are counted then. Nothing at all happens otherwise.
void progress_start(bool quiet, const char *cfg_name);

// The articles of the group at place index (from 0) of the configuration,
// named name, begin; expected is how many the server's numbers promise.
void progress_group(int32_t index, const char *name, int64_t expected);

// One more article of the group has begun.
void progress_article(void);

// Draws the line again when it is due: at most ten times a second.
void progress_tick(void);

// Takes the line away for good.
void progress_end(void);

#endif

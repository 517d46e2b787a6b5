// The new numbers on their way to the temporary file. A group's line waits
// until the outputs its number counts on are durable: the sinks put their
// syncs off (sink_take_deferred), and one sync of each file system serves
// many groups. A run that goes on for long replaces the configuration file
// with the numbers so far once a minute, so that a run killed late does
// not fetch again what it had fetched.
#ifndef GATHRIX_CHECKPOINT_H
#define GATHRIX_CHECKPOINT_H

#include <cstdio>

#include "config.h"

// Forgets the lines of a run before.
void checkpoint_reset(void);

// Starts the minute before the first checkpoint of the configuration file
// cfg_name.
void checkpoint_start(const char *cfg_name);

// Puts the line of the group just handled (its new number in line,
// old_last the number it had) in the temporary file: at once when no line
// waits and its output needs no deferred sync, else after the lines
// before it, once the deferred syncs are made; that is done whenever
// HOLD_MAX lines wait. A group whose output could not be synced then
// keeps old_last: "Error writing to file NAME: WHY", and *kept_old is set.
// Once a minute has gone by since checkpoint_start or the last checkpoint,
// every line waiting is written so, then the configuration file is
// replaced with the lines so far and the lines not reached
// (write_checkpoint); a checkpoint that fails says nothing, the final
// rewrite will. CFG_FAILED when the temporary file could not be written.
CfgResult put_fetched_line(FILE *tmp_file, const CfgLine &line, int32_t old_last, bool *kept_old);

// Makes the deferred syncs and writes every line waiting, as above.
CfgResult put_waiting_lines(FILE *tmp_file, bool *kept_old);

#endif

// Reconnecting within a run (option k): after a lost link a new session
// is opened, after a wait, and the group in hand goes on from its last
// article received whole; at most option k new sessions a run.
#ifndef GATHRIX_RESUME_H
#define GATHRIX_RESUME_H

#include <cstdint>

#include "config.h"
#include "fetch.h"

// Forgets the sessions of the run before.
void resume_reset(void);

// The run's settings of fetching, before its first group: the most new
// sessions the run may open (option k; 0: none) kept here, the rest handed
// to the fetch (fetch_start).
void resume_start(const FetchSettings &settings);

// Fetches the group of configuration line index into sink as dump_group
// does; with
// option k, a link lost in it is followed by "Host link lost. Reconnecting
// (i of k) in N seconds.", the wait (1 s, doubled after each session that
// brought no article whole and no group to its end, at most 60 s; a stop
// signal ends it), a new session, and the group again from its last
// article whole in its file, which is not written again. Gives up, as a
// lost link without option k does ("Host link lost."; later groups fail
// alike), when the k sessions are used or two sessions in a row brought
// nothing (one that could not be opened brings nothing); an article
// whose text the link was lost in twice in a row fails its group (one
// error line) and the run goes on in a new session. FETCH_DONE with the
// number to store in *new_last, else FETCH_FAILED (the line keeps its
// number; after a stop signal a group gone on from an article in its file
// ends there, FETCH_DONE).
FetchResult resume_group(const CfgLine &line, int32_t index, int32_t *new_last, const Sink *sink);

#endif

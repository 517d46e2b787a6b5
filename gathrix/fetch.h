// Fetching a group: GROUP, then ARTICLE and NEXT until the group is
// exhausted, each article handed to the group's output sink (with an
// X-Received line in Receive Header mode).
#ifndef GATHRIX_FETCH_H
#define GATHRIX_FETCH_H

#include <cstdint>

#include "sink.h"

// Results of fetching a group.
enum FetchResult {
    FETCH_DONE,    // the new number is to be stored
    FETCH_FAILED,  // the group keeps its number (reported)
    FETCH_LOST,    // the link was lost while reconnecting is allowed (see
                   // fetch_set_reconnect): nothing reported
};

// Copies the articles from number start onward to sink, until the server
// refuses NEXT; the first is only read past unless write_first is set. Without a window each
// article after the first is found with NEXT; with one, the articles up to
// the group's last are asked for by number ahead of their turn (see
// ahead.h), a number no article has (423) passed by without a word as NEXT
// would, and a NEXT after the last ends the group. Replies are taken in
// order, so what is written and printed is as without a window. A refused
// ARTICLE: 400 (the server is going away; later groups are not tried), 403
// or an unanswerable 480 fail the group; any other refusal of the first
// ARTICLE resets the group (*end 0), of a later one skips that article. An
// accepted reply is bogus when its number is not the one asked for, or not
// the one its NEXT named (past the last article received, when NEXT named
// none), or below first_msg. A NEXT accepted after the group's last when a
// later group has been selected behind it ends the group: that article is
// left for the next run.
// FETCH_DONE when the group is exhausted or was reset; FETCH_LOST on a
// lost link when reconnecting is on; FETCH_FAILED on a
// lost link, a malformed reply, a transient refusal, a refused login or a
// write failure. *end holds the number of the last article whose ARTICLE
// reply was accepted.
FetchResult dump_messages(int32_t start, int32_t first_msg, int32_t *end, const Sink *sink, bool write_first);

// What the fetch needs of the run's settings.
struct FetchSettings {
    int32_t window;       // option w: requests in flight at most (1: none ahead)
    bool receive_header;  // option r: an X-Received line after Newsgroups:
    int32_t reconnects;   // option k: the most new sessions (0: none)
};

// The run's settings, before its first group (resume_start hands them on).
void fetch_start(const FetchSettings &settings);

// Forgets the group of the run before and that a server went away; the
// settings back to a window of 1 without X-Received lines.
void fetch_reset(void);

// A new session: forgets that the server of the last one went away.
void fetch_reopen(void);

// Whether a lost link (closed, reset, silent, a send failed, or a 400 from
// the server) is to be followed by a new session: dump_group then says
// nothing of it and gives FETCH_LOST, an article cut inside its text is
// taken back out of the file and *new_last holds the last article whole
// in it (0: none came whole in this call).
void fetch_set_reconnect(bool on);

// How the next dump_group goes on with a group after a lost link: again,
// its output file was opened in an earlier session of the run and is
// opened again for adding to; resumed, its articles up to last_read are
// in that file already: the article last_read is not written again (STAT
// places the server on it; when it is gone the group resets) and the file
// is kept when nothing is new.
void fetch_set_resumed(bool again, bool resumed);

// The article whose text the link was lost in, in the last dump_group
// that gave FETCH_LOST; 0 when it was lost between articles.
int32_t fetch_cut_article(void);

// Later groups fail at once with "Host link lost.", as after a 400.
void fetch_link_gone(void);

// Fetches the new articles of group group_name (configuration line
// group_index) to sink, opened on group_file. FETCH_DONE with the number to store in
// *new_last; FETCH_FAILED when the group keeps last_read. In overwrite
// mode a group with nothing new deletes its output file if it is a
// regular file (as the sink does it). The stored article is written again
// only when the sink repeats it. Once a server has gone away, fails at once with "Host link
// lost.".
FetchResult dump_group(const char *group_name, const char *group_file, int32_t group_index,
                       int32_t last_read, int32_t *new_last, const Sink *sink);

#endif

// Commands ahead of their turn across groups. With a window, the GROUP
// commands of the configuration lines read ahead go out while earlier
// groups' articles come in, and a group's articles are asked for by their
// numbers as soon as its GROUP reply is in, behind everything asked for the
// groups before it; one NEXT after the last learns that the group has
// ended (or finds an article that arrived since).
// Replies are read in the order sent and kept; nothing about a line is
// printed, opened or written before its turn. With -w1 nothing goes ahead:
// each command is sent at its turn.
#ifndef GATHRIX_AHEAD_H
#define GATHRIX_AHEAD_H

#include <cstdint>
#include <cstdio>

#include "login.h"
#include "plan.h"
#include "queue.h"

// What the turn of a command found.
enum TurnResult {
    TURN_OK,       // its reply is next on the link
    TURN_LOST,     // the link failed, or its send did
    TURN_BLOCKED,  // another group was selected after this one: a command
                   // sent now would reach that group
};

// Forgets the run before.
void ahead_reset(void);

// The run's configuration file, through which lines are read ahead.
void ahead_start(FILE *cfg_file);

// The turn of configuration line index (0, 1, ...) has come: the group
// name, whose last article read is last_read. name must stay valid for the
// line's turn.
void ahead_turn_of(int32_t index, const char *name, int32_t last_read);

// The GROUP reply of the line at its turn, into reply (MAX_LINE bytes):
// read ahead, or read now (the GROUP sent now when it was not sent ahead).
// Replies of earlier lines still in flight are dropped first. A 480 leads to
// the run's login as for any command.
SendResult ahead_group_reply(char *reply);

// Makes sure the server's group is the line's before its articles are asked
// for: when another group was selected after the line's GROUP, reads the
// reply to the line's GROUP sent again (sent now if it was not sent ahead).
// *answered tells whether a reply was read into reply (MAX_LINE bytes).
SendResult ahead_select(char *reply, bool *answered);

// With a window, for the line at its turn whose GROUP reply (span: its
// numbers) is that of a sparse group (sparse.h): learns the numbers to ask
// for, with LISTGROUP sent now, once nothing is in flight; its articles
// are then asked for by those numbers alone (where the server has no
// LISTGROUP, the group is walked with NEXT). reply: MAX_LINE bytes.
// SENT_REPLY, or LINK_LOST. Otherwise nothing.
SendResult ahead_learn(const GroupSpan &span, char *reply);

// The turn of command (of kind; number: the article a REQ_ARTICLE_AT asks
// for) of the line at its turn: sent ahead already, or sent now. line:
// MAX_LINE bytes for replies of other lines read on the way.
TurnResult ahead_command(const char *command, ReqKind kind, int32_t number, char *line);

// What comes next for the line at its turn after an article: an article
// asked for by its number ahead of its turn (REQ_ARTICLE_AT, the number in
// *number), else the NEXT that ends the group or finds the next article.
// line: as for ahead_command.
ReqKind ahead_next_kind(int32_t *number, char *line);

// Sends what may go ahead now: the articles of the line at its turn, then
// later lines' commands. reading: whether a reply of the line is being
// read (that command is in flight too).
void ahead_send(bool reading);

// After a login dropped a GROUP sent ahead: selects the line's group again
// and, when pointer > 0, makes article pointer the current one, so a
// refused command sent again means what it meant. reply: MAX_LINE bytes.
// LOGIN_REFUSED when the server refused either (its reply printed).
SendResult ahead_restore(char *reply, long pointer);

// Forgets everything in flight and every reply read ahead after a lost
// link: the later lines fail at their turns as without a window.
void ahead_forget(void);

// The line at its turn goes on from article, in its file already: its
// first command is STAT for that article instead of ARTICLE (when the
// group's first article is not above it).
void ahead_resume(int32_t article);

// Whether the run's sink writes a group's stored article again; where it
// does not, a window asks for that article by STAT (plan_first_command).
void ahead_sink_repeats(bool repeats_stored);

// A new session: nothing is in flight, nothing read ahead; the line at its
// turn starts again from its GROUP.
void ahead_reopen(void);

// Whether the last session was lost at the reply to a later line's GROUP
// sent ahead, or with one refused by 400 (a server that counts them).
bool ahead_cut_at_group(void);

// From now on a GROUP goes only at its line's turn; the articles of the
// line at its turn still go ahead within the window.
void ahead_groups_at_turn(void);

#endif

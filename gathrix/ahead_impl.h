// What the two halves of ahead share: the lines read ahead, what has been
// sent and read for each, and the line at its turn. ahead.cpp takes each
// line's replies at its turn; ahead_send.cpp is the sender that puts
// commands in flight within the window. Only those two include it.
#ifndef GATHRIX_AHEAD_IMPL_H
#define GATHRIX_AHEAD_IMPL_H

#include <cstdint>
#include <cstdio>

#include "ahead.h"
#include "config.h"
#include "nntp.h"

namespace ahead_impl {

// What has been done about a line's GROUP.
enum LineState : char {
    LINE_UNSENT,  // not sent ahead
    LINE_ASKED,   // in flight
    LINE_KNOWN,   // its reply read, kept for the line's turn
};

// A line from its turn to CFG_AHEAD lines after it.
struct LineAhead {
    LineState state;
    bool batch_begun;  // its first ARTICLE has been sent
    bool ended;        // the NEXT after its last ARTICLE has been sent
    bool cut;          // its GROUP reply was too long for the buffer
    int64_t next_ask;  // the next article number to ask for
    char reply[MAX_LINE];
};
constexpr int32_t AHEAD_SLOTS = CFG_AHEAD + 1;

extern LineAhead lines[AHEAD_SLOTS];
extern FILE *cfg;
// The line at its turn.
extern int32_t turn;
extern const char *turn_name;
extern int32_t turn_last_read;
// The kind and number of the command of the line at its turn whose reply
// was taken last: where its commands go on after a drain.
extern ReqKind turn_kind;
extern int32_t turn_number;
// The first line whose commands have not all been sent.
extern int32_t send_line;
// The line whose group the server selected last (-1: none yet).
extern int32_t last_selected;
// A GROUP read ahead asked for a login: nothing more goes ahead until
// that line's turn.
extern bool halted;
extern int32_t halt_line;
// A send failed: nothing more goes ahead.
extern bool broken;
// The queue's epoch this module's states belong to.
extern uint32_t epoch_seen;
// A command being built.
extern char command[MAX_LINE];
// The article the line at its turn goes on from in a new session (0: none).
extern int32_t resume_at;
// The run's sink writes the stored article again.
extern bool repeats_stored;
// GROUP commands go only at their line's turn.
extern bool at_turn_only;
// The session was lost at the reply to a later line's GROUP, or with one
// refused by 400.
extern bool cut_at_group;

// The slot of line index.
LineAhead &slot(int32_t index);

// Forgets what a slot knew of its line.
void clear_slot(LineAhead &s);

// Sends what may go now, in line order (ahead_send.cpp). reading: 1 while
// a reply of the line at its turn is being read (that command is in flight
// too).
void send_ahead(int32_t reading);

}  // namespace ahead_impl

#endif

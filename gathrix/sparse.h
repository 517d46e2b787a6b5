// Sparse groups: a group whose GROUP reply counts far fewer articles than
// its range of numbers (after cancels and expiry). With a window its
// articles would otherwise be asked for number by number, gaps and all; a
// sparse group's numbers are learned from the server instead (LISTGROUP
// with a range) and only those are asked for. Where the server has no
// LISTGROUP the group is walked with NEXT, as without a window.
// One group at a time: the line at its turn.
#ifndef GATHRIX_SPARSE_H
#define GATHRIX_SPARSE_H

#include <cstdint>

#include "ahead.h"
#include "login.h"

// Numbers kept at once; a longer list is learned again from where the
// kept numbers end, once they have all been asked for.
constexpr int32_t SPARSE_KEEP = 4096;

// A group whose numbers to ask for are this many or fewer is fetched by
// number whatever its count: the gaps cost little.
constexpr int64_t SPARSE_MIN_SPAN = 64;

// What a line asks for next.
enum Ask {
    ASK_NUMBER,  // the article of a number
    ASK_END,     // nothing more: the NEXT that ends the group
    ASK_WAIT,    // a sparse group's next numbers are to be learned first
};

// Whether GROUP reply (accepted, with its numbers in span) is that of a
// sparse group: with a window (w above 1), more numbers to ask for than
// SPARSE_MIN_SPAN, and a count below half the group's range. Prints
// nothing.
bool sparse_group(const char *reply, const GroupSpan &span);

// Forgets the group of the run before.
void sparse_reset(void);

// Forgets the line whose numbers were learned (a new line's turn).
void sparse_off(void);

// Learns the numbers of group name (configuration line index) from from to
// to with LISTGROUP sent now, with nothing in flight; its reply is read
// into reply (MAX_LINE bytes), the list kept (numbers in range, rising).
// A refusal is no error: the line is then walked (no numbers, nothing more
// to learn); so is a status line too long (reported, the list read past).
// LINK_LOST on a lost link, else SENT_REPLY. The server's current group is
// the line's afterwards.
SendResult sparse_learn(int32_t index, const char *name, int64_t from, int32_t to, char *reply);

// Takes line index, whose group's last is to, as one to walk with NEXT:
// nothing is learned (nothing may be sent now).
void sparse_walk(int32_t index, int32_t to);

// Whether line index is walked with NEXT, as without a window: nothing of
// it, and nothing behind it, goes ahead.
bool sparse_walking(int32_t index);

// Learns the numbers after those kept, as sparse_learn, for the same line.
SendResult sparse_learn_more(char *reply);

// Whether line index has its numbers learned.
bool sparse_line(int32_t index);

// Whether the kept numbers of the line are used up from from on and the
// server listed more.
bool sparse_wants_more(int64_t from);

// What line index, whose group's last is last_msg, asks for next from
// number from on (the number in *number): every number up to the last; of
// the sparse line, the numbers it listed.
Ask sparse_ask(int32_t index, int64_t from, int32_t last_msg, int32_t *number);

#endif

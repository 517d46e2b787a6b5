// The request queue: commands sent ahead of their turn, oldest first, each
// with what it is, the group it belongs to and how its reply is read. The
// queue has room for as many requests as option w allows; with -w1 nothing
// goes ahead and each command is sent when its turn comes.
#ifndef GATHRIX_QUEUE_H
#define GATHRIX_QUEUE_H

#include <cstdint>

#include "options.h"

// Commands that can be in flight ahead of their turn: NEXT and ARTICLE of
// every pair ahead.
constexpr int32_t QUEUE_MAX = 2 * (MAX_WINDOW - 1);

// What a command in the queue is.
enum ReqKind : char { REQ_GROUP, REQ_NEXT, REQ_ARTICLE };

// How its reply is read: a line, or a line and, when accepted with an
// article number, the article's text.
enum ReplyShape : char { REPLY_LINE, REPLY_TEXT };

// One command sent ahead.
struct Request {
    ReqKind kind;
    ReplyShape reply;
    int32_t group;  // the configuration line (0, 1, ...) it belongs to
    bool sent;      // false when its send failed: reported at its turn
};

// Results of the queue's operations.
enum QueueResult { QUEUE_OK, QUEUE_LINK_LOST };

// Empties the queue without reading anything.
void queue_reset(void);

// Commands in flight.
int32_t queue_count(void);

// Sends command ahead of its turn and records it for group. QUEUE_LINK_LOST
// when the send failed (recorded too, so its turn fails alike).
QueueResult queue_send(const char *command, ReqKind kind, int32_t group);

// Marks the commands queued from index from (0: the oldest) on as not sent,
// after the batch that carried them failed: each fails at its turn.
void queue_unsent_from(int32_t from);

// The turn of command: the oldest command in flight when any is (sent
// ahead as this one), else command sent now. QUEUE_LINK_LOST when its send
// failed.
QueueResult queue_turn(const char *command);

// Reads and drops the replies to every command in flight, article text
// included, so the next command's reply is its own (before a login, and
// before a new group). line: MAX_LINE bytes to read into. QUEUE_LINK_LOST
// when the link failed (reported by the link) or one of those commands
// could not be sent; the queue is empty either way.
QueueResult queue_drain(char *line);

// Forgets what is in flight after a lost link: nothing can be answered.
void queue_forget(void);

#endif

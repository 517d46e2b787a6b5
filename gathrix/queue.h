// The request queue: commands sent ahead of their turn, oldest first, each
// with what it is, the configuration line it belongs to and how its reply
// is read. The queue has room for as many requests as option w allows;
// with -w1 nothing goes ahead and each command is sent when its turn comes.
#ifndef GATHRIX_QUEUE_H
#define GATHRIX_QUEUE_H

#include <cstdint>

#include "options.h"

// Commands that can be in flight ahead of their turn: the first ARTICLE
// of a group and the NEXT/ARTICLE pairs of the largest window.
constexpr int32_t QUEUE_MAX = 2 * MAX_WINDOW - 1;

// What a command in the queue is.
enum ReqKind : char {
    REQ_GROUP,       // GROUP of a line, its answer awaited at the line's turn
    REQ_SELECT,      // GROUP again, selecting the line's group before its articles
    REQ_ARTICLE_AT,  // ARTICLE with an article's number
    REQ_NEXT,
    REQ_ARTICLE,     // ARTICLE of the current article, after a NEXT
    REQ_STAT_AT,     // STAT of the article a group goes on from in a new session
};

// How its reply is read: a line, or a line and, when accepted with an
// article number, the article's text.
enum ReplyShape : char { REPLY_LINE, REPLY_TEXT };

// One command sent ahead.
struct Request {
    ReqKind kind;
    ReplyShape reply;
    int32_t group;   // the configuration line (0, 1, ...) it belongs to
    int32_t number;  // the article REQ_ARTICLE_AT asks for
    bool sent;       // false when its send failed: reported at its turn
};

// Results of the queue's operations.
enum QueueResult { QUEUE_OK, QUEUE_LINK_LOST };

// Empties the queue without reading anything; the window back to 1.
void queue_reset(void);

// The run's window (option w): requests in flight at most, 1 to
// MAX_WINDOW.
void queue_start(int32_t window);

// The run's window.
int32_t queue_window(void);

// Commands in flight.
int32_t queue_count(void);

// Commands that may still go ahead: the window allows 2w-1 in flight (a
// group's first ARTICLE and w-1 NEXT/ARTICLE pairs), less those queued.
int32_t queue_room(void);

// Commands of kind for line group in flight.
int32_t queue_count_of(int32_t group, ReqKind kind);

// Sends command ahead of its turn and records it for group (number: the
// article a REQ_ARTICLE_AT asks for). QUEUE_LINK_LOST when the send failed
// (recorded too, so its turn fails alike).
QueueResult queue_send(const char *command, ReqKind kind, int32_t group, int32_t number = 0);

// Marks the commands queued from index from (0: the oldest) on as not sent,
// after the batch that carried them failed: each fails at its turn.
void queue_unsent_from(int32_t from);

// The oldest command in flight, or null.
const Request *queue_oldest(void);

// Takes the oldest command, whose reply is read next. QUEUE_LINK_LOST when
// its send failed.
QueueResult queue_take(void);

// Takes the oldest command (there must be one) and gives it.
Request queue_pop(void);

// Notes whether a GROUP's reply was dropped since the drain began.
void queue_note_dropped_group(bool dropped);

// A drain emptied the queue: the epoch moves on.
void queue_drained(void);

// Reading replies away (replies.cpp, on the link's side): the queue itself
// never reads the link nor article text.

// Reads and drops the reply to the oldest command, article text included.
// line: MAX_LINE bytes to read into. QUEUE_LINK_LOST (the queue forgotten)
// when the link failed or the command could not be sent.
QueueResult queue_drop_oldest(char *line);

// Reads and drops the replies to every command in flight, so the next
// command's reply is its own (before a login). line: MAX_LINE bytes to read
// into. QUEUE_LINK_LOST when the link failed (reported by the link) or one
// of those commands could not be sent; the queue is empty either way.
QueueResult queue_drain(char *line);

// True when the last drain dropped a GROUP: the server's group may then no
// longer be the one whose articles were being asked for.
bool queue_dropped_group(void);

// Counts the times the queue was emptied by a drain or forgotten: who keeps
// state about commands in flight sees from it that they are gone.
uint32_t queue_epoch(void);

// Forgets what is in flight after a lost link: nothing can be answered.
void queue_forget(void);

#endif

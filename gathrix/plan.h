// The fetch plan: what the server's replies mean for a group, and what may
// be asked next, decided without any I/O. The runner (fetch.cpp,
// fetch_loop.cpp, ahead.cpp, ahead_send.cpp) sends, reads, writes and
// prints by these answers.
#ifndef GATHRIX_PLAN_H
#define GATHRIX_PLAN_H

#include <cstdint>

#include "article.h"
#include "queue.h"

// Reply statuses the plan judges by.
constexpr int32_t SERVER_GOING_AWAY = 400;
constexpr int32_t NO_SUCH_NUMBER = 423;
constexpr int32_t AUTH_REQUIRED = 480;

// What a GROUP reply says of a group.
enum GroupPlan {
    PLAN_REFUSED,      // the group was not entered
    PLAN_BOGUS,        // 2xx without a count, first and last
    PLAN_NOTHING_NEW,  // the last article read is the group's last
    PLAN_FETCH,        // articles from start on are to be fetched
};

// The numbers of a group entered.
struct GroupSpan {
    int32_t first;
    int32_t last;
    int32_t start;  // the first article asked for: the last one read, or first
};

// What GROUP reply says of a group whose last article read is last_read;
// *span is set for PLAN_NOTHING_NEW and PLAN_FETCH, its start caught up by
// option m (catch_up_start). Prints nothing.
GroupPlan plan_group(const char *reply, int32_t last_read, GroupSpan *span);

// Whether a GROUP reply read ahead of its line's turn asks for a login:
// nothing more goes ahead until that line's turn, and after the login the
// GROUP is asked again.
bool plan_group_wants_login(const char *reply);

// A group's first command, from span.start with last_read stored: STAT
// when the group goes on in a new session from the article in its file
// (resumed), or, with a window above 1, when the stored article is not
// written (plan_writes_first); else ARTICLE. The stored article is asked
// for again, as its refusal tells that the group was reset; its text is
// fetched only where it is written, or without a window, whose commands
// stay as they are.
ReqKind plan_first_command(bool resumed, bool repeats_stored, int32_t window, const GroupSpan &span,
                           int32_t last_read);

// Whether the first article is written (the stored one is read past when
// the sink does not repeat it).
bool plan_writes_first(bool repeats_stored, const GroupSpan &span, int32_t last_read);

// Builds the command of kind REQ_STAT_AT ("STAT n") or REQ_ARTICLE_AT
// ("ARTICLE n") for article number into command (MAX_LINE bytes).
void numbered_command(char *command, ReqKind kind, long number);

// Builds the GROUP command of group name into command (MAX_LINE bytes).
void group_command(char *command, const char *name);

// Where a group's walk stands, for judging the next reply.
struct Walk {
    int32_t first_msg;  // the group's first article
    int32_t start;      // the first article asked for
    int32_t end;        // the last article accepted (0: none yet)
    long announced;     // the number the last accepted NEXT named, or -1
    int32_t asked;      // the number the ARTICLE awaited names, when numbered
    bool numbered;      // the ARTICLE awaited names its number
    bool first;         // the reply is the group's first command's
    bool resumed;       // the group goes on in a new session from its file
};

// What a reply to ARTICLE or STAT means for the group.
enum Step {
    STEP_WRITE,   // its article follows: copy it (accepted, as expected)
    STEP_PLACED,  // a resumed group's STAT: the server is on article start
    STEP_STORED,  // the stored article's STAT: it is there, counted, not fetched
    STEP_GAP,     // a number no article has, passed by without a word
    STEP_SKIP,    // the article will not be served: go on (reported)
    STEP_RESET,   // the stored article is gone: the group starts over
    STEP_FAIL,    // a transient refusal: the group keeps its number
    STEP_GONE,    // the server is going away (400)
    STEP_BOGUS,   // not the reply asked for: the group fails
};

// Judges the reply of kind (REQ_ARTICLE_AT, REQ_ARTICLE or REQ_STAT_AT)
// with status; head: it carries a number, in number. An accepted reply is
// bogus when its number is not the one asked for, or not the one its NEXT
// named (past walk.end when NEXT named none), or below first_msg.
Step plan_article_reply(const Walk &walk, ReqKind kind, int32_t status, bool head, long number);

// Whether a refused reply's step is reported as the server's error.
bool step_refused(Step step);

// Whether a reply to GROUP or NEXT with status is the server's farewell
// (400) while a new session may follow (reconnecting): the link is taken
// for lost.
bool plan_farewell(int32_t status, bool reconnecting);

// What a reply to NEXT means.
enum NextStep {
    NEXT_ARTICLE,   // an article is current: its ARTICLE goes next
    NEXT_END,       // the group is exhausted (a refusal, reported)
    NEXT_FAREWELL,  // 400 while a new session may follow: the link is lost
    NEXT_BOGUS,     // a number out of range or not past the current article
};

// Judges a NEXT reply with status naming named (next_named); reconnecting:
// a lost link is followed by a new session.
NextStep plan_next_reply(int32_t status, NextNamed named, bool reconnecting);

// Whether another article of a group may be asked for ahead: in_flight of
// its articles are, reading is 1 while a reply of the line is being read,
// room is what the queue has left.
bool plan_may_ask(int32_t in_flight, int32_t reading, int32_t window, int32_t room);

#endif

// The fetch plan: decisions on the server's replies, without I/O.
#include "plan.h"

#include <cstdio>

#include "catch_up.h"
#include "nntp.h"

namespace {

// What a refused ARTICLE says about the article.
enum Refusal {
    REFUSAL_GONE,       // 400: the server is going away
    REFUSAL_TRANSIENT,  // 403, or a 480 that cannot be answered: try later
    REFUSAL_PERMANENT,  // the article will not be served (420, 423, 430,
                        // 502, 503 and anything else)
};

Refusal refusal_of(int32_t status)
{
    if (status == SERVER_GOING_AWAY)
        return REFUSAL_GONE;
    if (status == 403 || status == AUTH_REQUIRED)
        return REFUSAL_TRANSIENT;
    return REFUSAL_PERMANENT;
}

// The step of an accepted ARTICLE reply. The server does not choose the
// number stored: an article asked for by number is that one, one after a
// NEXT the one the NEXT named (or, when it named none, one past the one
// before); beyond the group's last only when it arrived during the fetch.
Step accepted_article(const Walk &walk, bool head, long number)
{
    bool expected = walk.numbered      ? number == walk.asked
                    : walk.announced >= 0 ? number == walk.announced
                                          : number > walk.end;
    if (!head || !expected || number < walk.first_msg || number > INT32_MAX)
        return STEP_BOGUS;
    return STEP_WRITE;
}

}  // namespace

GroupPlan plan_group(const char *reply, int32_t last_read, GroupSpan *span)
{
    if (reply_status(reply) >= 400)
        return PLAN_REFUSED;
    int status;
    long count, first, last;
    if (sscanf(reply, "%d %ld %ld %ld", &status, &count, &first, &last) < 4)
        return PLAN_BOGUS;
    span->first = clamp32(first);
    span->last = clamp32(last);
    // The stored article is asked for again: the start is last_read itself.
    span->start = span->first < last_read ? last_read : span->first;
    span->start = catch_up_start(span->start, span->last, last_read);
    return last_read == span->last ? PLAN_NOTHING_NEW : PLAN_FETCH;
}

bool plan_group_wants_login(const char *reply)
{
    return reply_status(reply) == AUTH_REQUIRED;
}

ReqKind plan_first_command(bool resumed, bool repeats_stored, int32_t window, const GroupSpan &span,
                           int32_t last_read)
{
    if (resumed && span.start == last_read)
        return REQ_STAT_AT;
    return window > 1 && !plan_writes_first(repeats_stored, span, last_read) ? REQ_STAT_AT : REQ_ARTICLE_AT;
}

bool plan_writes_first(bool repeats_stored, const GroupSpan &span, int32_t last_read)
{
    return repeats_stored || last_read <= 0 || span.start != last_read;
}

void numbered_command(char *command, ReqKind kind, long number)
{
    snprintf(command, MAX_LINE, kind == REQ_STAT_AT ? "STAT %ld" : "ARTICLE %ld", number);
}

void group_command(char *command, const char *name)
{
    snprintf(command, MAX_LINE, "GROUP %s", name);
}

Step plan_article_reply(const Walk &walk, ReqKind kind, int32_t status, bool head, long number)
{
    if (kind == REQ_STAT_AT && status < 400) {
        if (!head || number != walk.start)
            return STEP_BOGUS;
        return walk.resumed ? STEP_PLACED : STEP_STORED;
    }
    // A number no article has (any more): NEXT would have passed it by.
    if (walk.numbered && !walk.first && status == NO_SUCH_NUMBER)
        return STEP_GAP;
    if (status < 400)
        return accepted_article(walk, head, number);
    switch (refusal_of(status)) {
    case REFUSAL_GONE:
        return STEP_GONE;
    case REFUSAL_TRANSIENT:
        return STEP_FAIL;
    case REFUSAL_PERMANENT:
        break;
    }
    // The stored article refused: the group starts over. A later one the
    // server will not serve is skipped.
    return walk.first ? STEP_RESET : STEP_SKIP;
}

bool step_refused(Step step)
{
    return step == STEP_SKIP || step == STEP_RESET || step == STEP_FAIL || step == STEP_GONE;
}

bool plan_farewell(int32_t status, bool reconnecting)
{
    return reconnecting && status == SERVER_GOING_AWAY;
}

NextStep plan_next_reply(int32_t status, NextNamed named, bool reconnecting)
{
    if (plan_farewell(status, reconnecting))
        return NEXT_FAREWELL;
    if (status >= 400)
        return NEXT_END;
    return named == NEXT_NAMES_BOGUS ? NEXT_BOGUS : NEXT_ARTICLE;
}

bool plan_may_ask(int32_t in_flight, int32_t reading, int32_t window, int32_t room)
{
    return in_flight + reading < window && room - reading >= 1;
}

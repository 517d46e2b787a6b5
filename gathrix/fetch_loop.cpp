// A group's article loop: the runner of the plan's decisions. It sends and
// reads the ARTICLE, STAT and NEXT commands of the group at its turn (taken
// from flight or sent now, see ahead.h), asks plan.h what each reply means,
// and copies the articles to the group's sink.
#include <cstring>
#include <ctime>
#include <strings.h>

#include "ahead.h"
#include "article.h"
#include "fetch.h"
#include "fetch_impl.h"
#include "login.h"
#include "nntp.h"
#include "plan.h"
#include "progress.h"
#include "queue.h"
#include "sink.h"
#include "stops.h"

namespace {

// Writes the X-Received line of the time now to sink through line
// (MAX_LINE bytes). false when the write failed.
bool put_received_stamp(char *line, const Sink *sink)
{
    time_t now = time(nullptr);
    const struct tm *t = localtime(&now);
    snprintf(line, MAX_LINE, "%s%d:%d:%d %d:%d", "X-Received: ", t->tm_mon + 1, t->tm_mday, t->tm_year + 1900,
             t->tm_hour, t->tm_min);
    return sink->write(line, false);
}

// How the copy of an article ended.
enum Copied {
    COPIED,        // whole, up to its "."
    COPY_FAILED,   // the link was lost or a write failed (reported)
    COPY_STOPPED,  // a stop signal ended a wait inside its text
};

// Copies one article's text, up to its ".", to sink through piece
// (MAX_LINE bytes), or, when sink is null, reads it past. A line longer
// than piece comes in pieces and is written piece by piece; its X-Received
// line follows the whole line.
Copied copy_article(char *piece, const Sink *sink)
{
    bool had_subject = false;
    bool at_line_start = true;
    bool stamp_due = false;
    if (sink && !sink->begin()) {
        write_failed_in_article(piece, true);
        return COPY_FAILED;
    }
    for (;;) {
        bool starts = at_line_start;
        int32_t more;
        PieceRead got = next_article_piece(piece, &at_line_start, &more);
        // The runner reports progress while text comes in.
        if (got != PIECE_LOST)
            progress_tick();
        if (got == PIECE_LOST && plat_stop_signal())
            return COPY_STOPPED;
        if (got == PIECE_LOST) {
            link_lost();
            return COPY_FAILED;
        }
        if (got == PIECE_END)
            return COPIED;
        if (!sink)
            continue;
        if (!sink->write(piece, more != 0)) {
            write_failed_in_article(piece, at_line_start);
            return COPY_FAILED;
        }
        if (starts && fetch_state.receive_header && !had_subject && strncasecmp(piece, "Newsgroups:", 11) == 0)
            stamp_due = true;
        if (stamp_due && !more) {
            stamp_due = false;
            if (!put_received_stamp(piece, sink)) {
                write_failed_in_article(piece, true);
                return COPY_FAILED;
            }
            had_subject = true;
        }
    }
}

// One group's article loop: where it stands and where its articles go.
struct Loop {
    Walk walk;
    long current;         // where the server's current article pointer is
    int32_t msg_count;    // articles begun
    const Sink *sink;
    bool write_first;     // the first article is written, not read past
    ReqKind kind;         // what the command awaited is
    const char *command;  // the command awaited, sent again after a login
};

// How a step of the loop ended.
enum Go {
    GO_ON,   // the group goes on
    GO_END,  // the group ends with the result given
};

// Ends the group with result.
Go end_with(FetchResult result, FetchResult *out)
{
    *out = result;
    return GO_END;
}

// Copies the article of an accepted reply (its number) to the sink, or reads
// it past when it is the stored one and the sink does not repeat it.
Go write_article(Loop &l, char *reply, long number, FetchResult *out)
{
    int32_t before = l.walk.end;
    l.walk.end = static_cast<int32_t>(number);
    l.current = number;
    l.msg_count++;
    // Flushed when the link next waits: a stream of articles costs no
    // write to the console each.
    printf("\rMessages: %ld", static_cast<long>(l.msg_count));
    progress_article();
    const Sink *to = l.walk.first && !l.write_first ? nullptr : l.sink;
    Copied copied = copy_article(reply, to);
    if (copied == COPY_STOPPED) {
        // The article cut short is taken back out of the output: the
        // group ends at the one before, whole.
        if (to)
            to->take_back();
        l.walk.end = before;
        return end_with(wait_failed(l.msg_count - 1), out);
    }
    if (copied == COPY_FAILED && fetch_state.lost && fetch_state.reconnecting) {
        // The next session goes on from the article before.
        if (to)
            to->take_back();
        l.walk.end = before;
        fetch_state.cut_article = static_cast<int32_t>(number);
    }
    if (copied == COPY_FAILED)
        return end_with(FETCH_FAILED, out);
    if (to && !to->end())
        return end_with(write_failed(), out);
    // A stop signal that came while articles kept streaming in ends the
    // group here, between two articles.
    if (plat_stop_signal())
        return end_with(wait_failed(l.msg_count), out);
    return GO_ON;
}

// The stored article found by STAT: counted as its ARTICLE read past
// would be, so the console is the same with any window.
Go count_stored(Loop &l, FetchResult *out)
{
    l.walk.end = l.walk.start;
    l.current = l.walk.start;
    l.msg_count++;
    printf("\rMessages: %ld", static_cast<long>(l.msg_count));
    progress_article();
    if (plat_stop_signal())
        return end_with(wait_failed(l.msg_count), out);
    return GO_ON;
}

// Acts on what the plan made of an ARTICLE or STAT reply.
Go act_on(Loop &l, Step step, char *reply, bool head, long number, FetchResult *out)
{
    if (step_refused(step))
        check_result(reply, nullptr);
    switch (step) {
    case STEP_WRITE:
        return write_article(l, reply, number, out);
    case STEP_PLACED:
        // The article is in the file already: the server is on it now.
        l.walk.end = l.walk.start;
        l.current = l.walk.start;
        return GO_ON;
    case STEP_STORED:
        return count_stored(l, out);
    case STEP_GAP:
    case STEP_SKIP:
        // The number stored stays that of the last article received.
        return GO_ON;
    case STEP_RESET:
        puts("Warning: group will be reset. Some messages may be duplicated.");
        l.walk.end = 0;
        return end_with(FETCH_DONE, out);
    case STEP_GONE:
        // The server is going away: nothing more is asked of it.
        fetch_state.server_gone = true;
        fetch_state.lost = fetch_state.reconnecting;
        ahead_forget();
        return end_with(FETCH_FAILED, out);
    case STEP_FAIL:
        return end_with(FETCH_FAILED, out);
    case STEP_BOGUS:
        break;
    }
    printf("\r\nBogus response from server: %s\r\n", printable(reply));
    // A head with a number is followed by its text, read past so that the
    // next group's replies are its own.
    if (head && l.kind != REQ_STAT_AT)
        skip_article_text(reply, true);
    return end_with(FETCH_FAILED, out);
}

// Reads the reply to the command awaited (after a 480, the login's and
// the command's again) and acts on it.
Go take_reply(Loop &l, char *reply, FetchResult *out)
{
    // The room the command just taken leaves is used before the wait for
    // its reply.
    ahead_send(true);
    if (get_next_message(reply))
        return end_with(reply_failed(reply, true, l.msg_count), out);
    SendResult sent = log_in_on_480(l.command, reply, restore_position);
    if (sent == LINK_LOST)
        return end_with(wait_failed(l.msg_count), out);
    // A refused login ends the group where it stands: the refusal says
    // nothing about the article, so the group is not reset.
    if (sent == LOGIN_REFUSED)
        return end_with(FETCH_FAILED, out);
    long number = 0;
    bool head = article_head(reply, &number);
    Step step = plan_article_reply(l.walk, l.kind, reply_status(reply), head, number);
    return act_on(l, step, reply, head, number, out);
}

// The group ends at its last article received, stored.
Go exhausted(FetchResult *out)
{
    puts("\r\n");
    return end_with(FETCH_DONE, out);
}

// NEXT (in flight already, or sent now) and, once it is accepted, the
// ARTICLE of the article it names. Where a later group was selected after
// the NEXT that ended this one, an article that arrived since is left for
// the next run.
Go walk_on(Loop &l, char *reply, FetchResult *out)
{
    fetch_state.pointer = l.current;
    TurnResult turn = ahead_command("NEXT", REQ_NEXT, 0, reply);
    if (turn == TURN_LOST)
        return end_with(wait_failed(l.msg_count), out);
    if (turn == TURN_BLOCKED)
        return exhausted(out);
    if (get_next_message(reply))
        return end_with(reply_failed(reply, false, l.msg_count), out);
    SendResult sent = log_in_on_480("NEXT", reply, restore_position);
    if (sent == LINK_LOST)
        return end_with(wait_failed(l.msg_count), out);
    // A refused login after NEXT ends the group as a refused NEXT does:
    // every article so far is in the file.
    if (sent == LOGIN_REFUSED)
        return exhausted(out);
    long named_number = l.walk.announced;
    NextNamed named = next_named(reply, l.current, &named_number);
    switch (plan_next_reply(reply_status(reply), named, fetch_state.reconnecting)) {
    case NEXT_FAREWELL:
        printf("Error: %s\r\n", printable(reply));
        return end_with(link_lost(), out);
    case NEXT_END:
        check_result(reply, nullptr);
        return exhausted(out);
    case NEXT_BOGUS:
        printf("\r\nBogus response from server: %s\r\n", printable(reply));
        return end_with(FETCH_DONE, out);
    case NEXT_ARTICLE:
        break;
    }
    l.walk.announced = named == NEXT_NAMES_NONE ? -1 : named_number;
    if (l.walk.announced >= 0)
        l.current = l.walk.announced;
    fetch_state.pointer = l.current;
    turn = ahead_command("ARTICLE", REQ_ARTICLE, 0, reply);
    if (turn == TURN_LOST)
        return end_with(wait_failed(l.msg_count), out);
    if (turn == TURN_BLOCKED)
        return exhausted(out);
    l.command = "ARTICLE";
    l.kind = REQ_ARTICLE;
    l.walk.numbered = false;
    return GO_ON;
}

// The next command of the group: with a window the next article may be in
// flight, asked for by its number; else NEXT walks on.
Go ask_next(Loop &l, char *request, char *reply, FetchResult *out)
{
    int32_t next_number = 0;
    if (ahead_next_kind(&next_number, reply) != REQ_ARTICLE_AT)
        return walk_on(l, reply, out);
    numbered_command(request, REQ_ARTICLE_AT, next_number);
    fetch_state.pointer = 0;
    if (ahead_command(request, REQ_ARTICLE_AT, next_number, reply) != TURN_OK)
        return end_with(wait_failed(l.msg_count), out);
    l.command = request;
    l.kind = REQ_ARTICLE_AT;
    l.walk.numbered = true;
    l.walk.asked = next_number;
    return GO_ON;
}

}  // namespace

FetchResult dump_messages(int32_t start, int32_t first_msg, int32_t *end, const Sink *sink, bool write_first)
{
    static char request[MAX_LINE];
    static char reply[MAX_LINE];
    Loop l = {};
    l.walk = {first_msg, start, *end, -1, start, true, true, fetch_state.resumed};
    l.current = start;
    l.sink = sink;
    l.write_first = write_first;
    l.kind = fetch_state.stat_first ? REQ_STAT_AT : REQ_ARTICLE_AT;
    l.command = request;
    numbered_command(request, l.kind, start);
    fetch_state.pointer = 0;
    if (ahead_command(request, l.kind, start, reply) != TURN_OK)
        return link_lost_before_articles();
    FetchResult result = FETCH_DONE;
    while (take_reply(l, reply, &result) == GO_ON && ask_next(l, request, reply, &result) == GO_ON)
        l.walk.first = false;
    *end = l.walk.end;
    return result;
}

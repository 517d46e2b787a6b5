// Fetching one group's new articles.
#include "fetch.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "ahead.h"
#include "article.h"
#include "catch_up.h"
#include "files.h"
#include "login.h"
#include "nntp.h"
#include "options.h"
#include "progress.h"
#include "queue.h"
#include "sink.h"
#include "stops.h"

namespace {

// Set once the server has said it is going away (400): later groups fail
// as after a lost link, without a word to it.
bool server_gone = false;

// The article the server's current article pointer must be at when a
// command of the group is sent again after a login (0: the command names
// its article).
long pointer = 0;

// A lost link is followed by a new session: it is not reported here.
bool reconnecting = false;
// The group's file was opened in an earlier session; the group goes on
// from an article in that file.
bool again = false;
bool resumed = false;
// The link was lost in this group, and where: inside the text of an
// article (its number), or 0.
bool lost = false;
int32_t cut_article = 0;
// The group's first command is STAT, for the article in the file already.
bool stat_first = false;

// Puts the server back on the group and its article after a login that
// dropped another group's GROUP sent ahead.
SendResult restore_position(char *reply)
{
    return ahead_restore(reply, pointer);
}

// The refusal of an article number no article has.
constexpr int32_t NO_SUCH_NUMBER = 423;

// What a refused ARTICLE says about the article.
enum Refusal {
    REFUSAL_GONE,       // 400: the server is going away
    REFUSAL_TRANSIENT,  // 403, or a 480 that cannot be answered: try later
    REFUSAL_PERMANENT,  // the article will not be served (420, 423, 430,
                        // 502, 503 and anything else)
};

Refusal refusal_of(int32_t status)
{
    if (status == 400)
        return REFUSAL_GONE;
    if (status == 403 || status == 480)
        return REFUSAL_TRANSIENT;
    return REFUSAL_PERMANENT;
}

// Reports a failed write to an output file.
FetchResult write_failed(void)
{
    printf("\r\nError writing to file: %s\r\n", strerror(errno));
    return FETCH_FAILED;
}

// Reports a write that failed inside an article, then reads the rest of
// the article, so that the next reply is not taken from this article's
// text. at_line_start: whether the next piece read begins a line.
FetchResult write_failed_in_article(char *piece, bool at_line_start)
{
    write_failed();
    skip_article_text(piece, at_line_start);
    return FETCH_FAILED;
}

// Reports a link lost before a group's first article. A wait given up for
// a stop signal is no lost link: the run says why.
FetchResult link_lost_before_articles(void)
{
    // A reply line too long leaves the link up and in step: only the group
    // fails.
    if (nntp_reply_overflowed()) {
        puts("");
        return FETCH_FAILED;
    }
    ahead_forget();
    lost = true;
    if (!plat_stop_signal() && !reconnecting)
        puts("Host link lost.");
    return FETCH_FAILED;
}

// The same, closing the group's output.
FetchResult link_lost_closing(const Sink *sink)
{
    sink->finish(SINK_ABANDON);
    return link_lost_before_articles();
}

// Reports a link lost inside the article loop; nothing in flight can
// still be answered. After a stop signal only the counter's line is ended.
FetchResult link_lost(void)
{
    ahead_forget();
    lost = true;
    puts(plat_stop_signal() || reconnecting ? "\r" : "\r\nHost link lost.");
    return FETCH_FAILED;
}

// A 400 from the server when a new session is to follow: its farewell is
// shown, and the link taken for lost.
bool farewell(SendResult sent, const char *reply)
{
    if (!reconnecting || sent != SENT_REPLY || reply_status(reply) != 400)
        return false;
    printf("Error: %s\r\n", printable(reply));
    return true;
}

// Whether the reply to the STAT that resumes a group places the server on
// article start; a reply that does not is reported as bogus.
bool placed_on(const char *reply, long start)
{
    long number = 0;
    if (article_head(reply, &number) && number == start)
        return true;
    printf("\r\nBogus response from server: %s\r\n", printable(reply));
    return false;
}

// A wait between articles that failed, or a stop signal noted between
// articles. After a stop signal the group ends where it stands, every
// article so far complete in its file, as when the server has no next
// article (before its first article the group keeps its number); anything
// else is a lost link.
FetchResult wait_failed(int32_t msg_count)
{
    if (!plat_stop_signal() || msg_count == 0)
        return link_lost();
    ahead_forget();
    puts("\r\n");
    return FETCH_DONE;
}

// A wait in the article loop that failed: a reply line too long for the
// buffer (its head in reply) fails the group keeping its number, the
// article it starts read past (when text_may_follow) so that the next
// group is read in step; anything else as wait_failed.
FetchResult reply_failed(char *reply, bool text_may_follow, int32_t msg_count)
{
    if (!nntp_reply_overflowed())
        return wait_failed(msg_count);
    puts("");
    if (skip_after_overflow(reply, text_may_follow) == PIECE_LOST)
        return wait_failed(msg_count);
    return FETCH_FAILED;
}

// A NEXT that names a number out of range, or not past the current
// article: the group ends at its last article received whole, stored.
FetchResult next_bogus(const char *reply)
{
    printf("\r\nBogus response from server: %s\r\n", printable(reply));
    return FETCH_DONE;
}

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
        if (starts && options.receive_header && !had_subject && strncasecmp(piece, "Newsgroups:", 11) == 0)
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

// A group's failure, which is FETCH_LOST when the link was lost while a
// new session is to follow (not for a stop signal).
FetchResult lost_in_group(FetchResult result)
{
    return lost && reconnecting && !plat_stop_signal() ? FETCH_LOST : result;
}

}  // namespace

FetchResult dump_messages(int32_t start, int32_t first_msg, int32_t *end, const Sink *sink, bool write_first)
{
    static char request[MAX_LINE];
    static char reply[MAX_LINE];
    int32_t msg_count = 0;
    // The article number the last accepted NEXT named, or -1.
    long announced = -1;
    // Where the server's current article pointer is.
    long current = start;
    // The ARTICLE awaited names its number, asked: with a window, the
    // articles after the first are asked for by number.
    bool numbered = true;
    int32_t asked = start;

    snprintf(request, sizeof request, stat_first ? "STAT %ld" : "ARTICLE %ld", static_cast<long>(start));
    const char *command = request;
    pointer = 0;
    TurnResult turn = ahead_command(request, stat_first ? REQ_STAT_AT : REQ_ARTICLE_AT, start, reply);
    if (turn != TURN_OK)
        return link_lost_before_articles();
    for (bool first_article = true;; first_article = false) {
        // The room the command just taken leaves is used before the wait
        // for its reply.
        ahead_send(true);
        if (get_next_message(reply))
            return reply_failed(reply, true, msg_count);
        SendResult sent = log_in_on_480(command, reply, restore_position);
        if (sent == LINK_LOST)
            return wait_failed(msg_count);
        // A refused login ends the group where it stands: the refusal says
        // nothing about the article, so the group is not reset.
        if (sent == LOGIN_REFUSED)
            return FETCH_FAILED;
        int32_t status = reply_status(reply);
        if (first_article && stat_first && status < 400) {
            // The article is in the file already: the server is on it now.
            if (!placed_on(reply, start))
                return FETCH_FAILED;
            *end = start;
            current = start;
        } else if (numbered && !first_article && status == NO_SUCH_NUMBER) {
            // A number no article has (any more): NEXT would have passed it
            // by without a word.
        } else if (!check_result(reply, &status)) {
            switch (refusal_of(status)) {
            case REFUSAL_GONE:
                // The server is going away: nothing more is asked of it.
                server_gone = true;
                lost = reconnecting;
                ahead_forget();
                return FETCH_FAILED;
            case REFUSAL_TRANSIENT:
                return FETCH_FAILED;
            case REFUSAL_PERMANENT:
                break;
            }
            if (first_article) {
                // The stored article is gone: the group starts over.
                puts("Warning: group will be reset. Some messages may be duplicated.");
                *end = 0;
                return FETCH_DONE;
            }
            // An article the server will not serve is skipped; the number
            // stored stays that of the last one received.
        } else {
            long number = 0;
            bool head = article_head(reply, &number);
            // The server does not choose the number stored: an article asked
            // for by number is that one, one after a NEXT the one the NEXT
            // named (or, when it named none, one past the one before);
            // beyond the group's last only when it arrived during the fetch.
            bool expected = numbered ? number == asked : announced >= 0 ? number == announced : number > *end;
            if (!head || !expected || number < first_msg || number > INT32_MAX) {
                printf("\r\nBogus response from server: %s\r\n", printable(reply));
                // A head with a number is followed by its text, read past so
                // that the next group's replies are its own.
                if (head)
                    skip_article_text(reply, true);
                return FETCH_FAILED;
            }
            int32_t before = *end;
            *end = static_cast<int32_t>(number);
            current = number;
            msg_count++;
            // Flushed when the link next waits: a stream of articles costs no
            // write to the console each.
            printf("\rMessages: %ld", static_cast<long>(msg_count));
            progress_article();

            const Sink *to = first_article && !write_first ? nullptr : sink;
            Copied copied = copy_article(reply, to);
            if (copied == COPY_STOPPED) {
                // The article cut short is taken back out of the output:
                // the group ends at the one before, whole.
                if (to)
                    to->take_back();
                *end = before;
                return wait_failed(msg_count - 1);
            }
            if (copied == COPY_FAILED && lost && reconnecting) {
                // The next session goes on from the article before.
                if (to)
                    to->take_back();
                *end = before;
                cut_article = static_cast<int32_t>(number);
            }
            if (copied == COPY_FAILED)
                return FETCH_FAILED;
            if (to && !to->end())
                return write_failed();
            // A stop signal that came while articles kept streaming in ends
            // the group here, between two articles.
            if (plat_stop_signal())
                return wait_failed(msg_count);
        }

        // With a window the next article may be in flight, asked for by its
        // number.
        int32_t next_number = 0;
        if (ahead_next_kind(&next_number, reply) == REQ_ARTICLE_AT) {
            snprintf(request, sizeof request, "ARTICLE %ld", static_cast<long>(next_number));
            pointer = 0;
            turn = ahead_command(request, REQ_ARTICLE_AT, next_number, reply);
            if (turn != TURN_OK)
                return wait_failed(msg_count);
            command = request;
            numbered = true;
            asked = next_number;
            continue;
        }
        // Else the next NEXT is in flight already, or goes now. Its ARTICLE
        // goes once the NEXT is accepted. Where a later group was selected
        // after the NEXT that ended this one, an article that arrived since
        // is left for the next run.
        pointer = current;
        turn = ahead_command("NEXT", REQ_NEXT, 0, reply);
        if (turn == TURN_LOST)
            return wait_failed(msg_count);
        if (turn == TURN_OK && get_next_message(reply))
            return reply_failed(reply, false, msg_count);
        SendResult sent_next = turn == TURN_OK ? log_in_on_480("NEXT", reply, restore_position) : SENT_REPLY;
        if (sent_next == LINK_LOST)
            return wait_failed(msg_count);
        if (turn == TURN_OK && farewell(sent_next, reply))
            return link_lost();
        // A refused login after NEXT ends the group as a refused NEXT does:
        // every article so far is in the file.
        if (turn == TURN_BLOCKED || sent_next == LOGIN_REFUSED || !check_result(reply, nullptr)) {
            puts("\r\n");
            return FETCH_DONE;
        }
        NextNamed named = next_named(reply, current, &announced);
        if (named == NEXT_NAMES_BOGUS)
            return next_bogus(reply);
        if (named == NEXT_NAMES_NONE)
            announced = -1;
        if (announced >= 0)
            current = announced;
        pointer = current;
        turn = ahead_command("ARTICLE", REQ_ARTICLE, 0, reply);
        if (turn == TURN_LOST)
            return wait_failed(msg_count);
        if (turn == TURN_BLOCKED) {
            puts("\r\n");
            return FETCH_DONE;
        }
        command = "ARTICLE";
        numbered = false;
    }
}

void fetch_reset(void)
{
    server_gone = false;
    pointer = 0;
    reconnecting = false;
    again = false;
    resumed = false;
    lost = false;
    cut_article = 0;
    stat_first = false;
}

void fetch_reopen(void)
{
    server_gone = false;
    pointer = 0;
}

void fetch_set_reconnect(bool on)
{
    reconnecting = on;
}

void fetch_set_resumed(bool file_opened, bool from_file)
{
    again = file_opened;
    resumed = from_file;
}

int32_t fetch_cut_article(void)
{
    return cut_article;
}

void fetch_link_gone(void)
{
    server_gone = true;
}

FetchResult dump_group(const char *group_name, const char *group_file, int32_t group_index,
                       int32_t last_read, int32_t *new_last, const Sink *sink)
{
    static char reply[MAX_LINE];

    ahead_turn_of(group_index, group_name, last_read);
    lost = false;
    cut_article = 0;
    if (resumed)
        ahead_resume(last_read);
    if (server_gone) {
        puts("Host link lost.");
        return FETCH_FAILED;
    }
    // What may go ahead goes before the output file is opened, so that the
    // server works while the file is made ready.
    ahead_send(false);
    if (again ? !sink->reopen(group_file) : !sink->open(group_file))
        return FETCH_FAILED;
    SendResult sent = ahead_group_reply(reply);
    if (sent == LINK_LOST || farewell(sent, reply))
        return lost_in_group(link_lost_closing(sink));
    if (sent == LOGIN_REFUSED || !check_result(reply, nullptr)) {
        printf("Host will not enter group %s: %s\r\n", group_name, printable(reply));
        sink->finish(SINK_ABANDON);
        return FETCH_FAILED;
    }
    GroupSpan span;
    GroupPlan plan = plan_group(reply, last_read, &span);
    if (plan == PLAN_FETCH) {
        // With a window another group may have been selected since this
        // one's GROUP went: it is selected again before its articles, and
        // the group is named only once that is answered, as a GROUP at its
        // turn would be.
        bool answered;
        sent = ahead_select(reply, &answered);
        if (sent == LINK_LOST || (answered && farewell(sent, reply)))
            return lost_in_group(link_lost_closing(sink));
        if (answered && (sent == LOGIN_REFUSED || !check_result(reply, nullptr))) {
            printf("Host will not enter group %s: %s\r\n", group_name, printable(reply));
            sink->finish(SINK_ABANDON);
            return FETCH_FAILED;
        }
    }
    puts(group_name);
    if (plan == PLAN_BOGUS) {
        printf("Bogus server response: %s\r\n", printable(reply));
        sink->finish(SINK_ABANDON);
        return FETCH_FAILED;
    }
    if (plan == PLAN_NOTHING_NEW) {
        puts("No new messages in group.\r\n");
        // A group that goes on in a new session keeps what the sessions
        // before wrote.
        sink->finish(resumed ? SINK_ABANDON : SINK_NOTHING_NEW);
        *new_last = span.last;
        return FETCH_DONE;
    }
    report_catch_up(span.first, span.last, span.start, last_read);
    progress_group(group_index, group_name, static_cast<int64_t>(span.last) - span.start + 1);
    // A sparse group's numbers are learned before its articles.
    if (ahead_learn(span, reply) == LINK_LOST)
        return lost_in_group(link_lost_closing(sink));
    stat_first = resumed && span.start == last_read;
    // The stored article is asked for again, as its refusal tells that the
    // group was reset; a sink may leave it unwritten.
    bool write_first = sink->repeats_stored || last_read <= 0 || span.start != last_read;
    *new_last = 0;
    FetchResult result = dump_messages(span.start, span.first, new_last, sink, write_first);
    // The articles are on the disk before their number is recorded; a full
    // disk shows here, and the group must then keep its old number.
    if (!sink->finish(SINK_DONE) && result == FETCH_DONE)
        result = write_failed();
    return result == FETCH_DONE ? result : lost_in_group(result);
}

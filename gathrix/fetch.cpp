// Fetching one group's new articles: the group's turn, its GROUP reply
// and how the group ends; the article loop is fetch_loop.cpp's.
#include "fetch.h"

#include <cerrno>
#include <cstring>

#include "ahead.h"
#include "article.h"
#include "catch_up.h"
#include "fetch_impl.h"
#include "files.h"
#include "login.h"
#include "nntp.h"
#include "plan.h"
#include "progress.h"
#include "queue.h"
#include "sink.h"
#include "stops.h"

FetchState fetch_state = {};

SendResult restore_position(char *reply)
{
    return ahead_restore(reply, fetch_state.pointer);
}

FetchResult write_failed(void)
{
    printf("\r\nError writing to file: %s\r\n", strerror(errno));
    return FETCH_FAILED;
}

FetchResult write_failed_in_article(char *piece, bool at_line_start)
{
    write_failed();
    skip_article_text(piece, at_line_start);
    return FETCH_FAILED;
}

FetchResult link_lost_before_articles(void)
{
    // A reply line too long leaves the link up and in step: only the group
    // fails.
    if (nntp_reply_overflowed()) {
        puts("");
        return FETCH_FAILED;
    }
    ahead_forget();
    fetch_state.lost = true;
    if (!plat_stop_signal() && !fetch_state.reconnecting)
        puts("Host link lost.");
    return FETCH_FAILED;
}

FetchResult link_lost(void)
{
    ahead_forget();
    fetch_state.lost = true;
    puts(plat_stop_signal() || fetch_state.reconnecting ? "\r" : "\r\nHost link lost.");
    return FETCH_FAILED;
}

FetchResult wait_failed(int32_t msg_count)
{
    if (!plat_stop_signal() || msg_count == 0)
        return link_lost();
    ahead_forget();
    puts("\r\n");
    return FETCH_DONE;
}

FetchResult reply_failed(char *reply, bool text_may_follow, int32_t msg_count)
{
    if (!nntp_reply_overflowed())
        return wait_failed(msg_count);
    puts("");
    if (skip_after_overflow(reply, text_may_follow) == PIECE_LOST)
        return wait_failed(msg_count);
    return FETCH_FAILED;
}

namespace {

// The same, closing the group's output.
FetchResult link_lost_closing(const Sink *sink)
{
    sink->finish(SINK_ABANDON);
    return link_lost_before_articles();
}

// A 400 from the server when a new session is to follow: its farewell is
// shown, and the link taken for lost.
bool farewell(SendResult sent, const char *reply)
{
    if (sent != SENT_REPLY || !plan_farewell(reply_status(reply), fetch_state.reconnecting))
        return false;
    printf("Error: %s\r\n", printable(reply));
    return true;
}

// A group's failure, which is FETCH_LOST when the link was lost while a
// new session is to follow (not for a stop signal).
FetchResult lost_in_group(FetchResult result)
{
    return fetch_state.lost && fetch_state.reconnecting && !plat_stop_signal() ? FETCH_LOST : result;
}

}  // namespace

void fetch_start(const FetchSettings &settings)
{
    fetch_state.receive_header = settings.receive_header;
    queue_start(settings.window);
}

void fetch_reset(void)
{
    fetch_state.server_gone = false;
    fetch_state.receive_header = false;
    fetch_state.pointer = 0;
    fetch_state.reconnecting = false;
    fetch_state.again = false;
    fetch_state.resumed = false;
    fetch_state.lost = false;
    fetch_state.cut_article = 0;
    fetch_state.stat_first = false;
}

void fetch_reopen(void)
{
    fetch_state.server_gone = false;
    fetch_state.pointer = 0;
}

void fetch_set_reconnect(bool on)
{
    fetch_state.reconnecting = on;
}

void fetch_set_resumed(bool file_opened, bool from_file)
{
    fetch_state.again = file_opened;
    fetch_state.resumed = from_file;
}

int32_t fetch_cut_article(void)
{
    return fetch_state.cut_article;
}

void fetch_link_gone(void)
{
    fetch_state.server_gone = true;
}

FetchResult dump_group(const char *group_name, const char *group_file, int32_t group_index,
                       int32_t last_read, int32_t *new_last, const Sink *sink)
{
    static char reply[MAX_LINE];

    ahead_turn_of(group_index, group_name, last_read);
    fetch_state.lost = false;
    fetch_state.cut_article = 0;
    if (fetch_state.resumed)
        ahead_resume(last_read);
    if (fetch_state.server_gone) {
        puts("Host link lost.");
        return FETCH_FAILED;
    }
    ahead_sink_repeats(sink->repeats_stored);
    // What may go ahead goes before the output file is opened, so that the
    // server works while the file is made ready.
    ahead_send(false);
    if (fetch_state.again ? !sink->reopen(group_file) : !sink->open(group_file))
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
        sink->finish(fetch_state.resumed ? SINK_ABANDON : SINK_NOTHING_NEW);
        *new_last = span.last;
        return FETCH_DONE;
    }
    report_catch_up(span.first, span.last, span.start, last_read);
    progress_group(group_index, group_name, static_cast<int64_t>(span.last) - span.start + 1);
    // A sparse group's numbers are learned before its articles.
    if (ahead_learn(span, reply) == LINK_LOST)
        return lost_in_group(link_lost_closing(sink));
    ReqKind first = plan_first_command(fetch_state.resumed, sink->repeats_stored, queue_window(), span, last_read);
    fetch_state.stat_first = first == REQ_STAT_AT;
    bool write_first = plan_writes_first(sink->repeats_stored, span, last_read);
    *new_last = 0;
    FetchResult result = dump_messages(span.start, span.first, new_last, sink, write_first);
    // The articles are on the disk before their number is recorded; a full
    // disk shows here, and the group must then keep its old number.
    if (!sink->finish(SINK_DONE) && result == FETCH_DONE)
        result = write_failed();
    return result == FETCH_DONE ? result : lost_in_group(result);
}

// The sender of commands ahead of their turn: the GROUP of each line read
// ahead and each line's batch, in line order, within the window.
#include <cstring>

#include "ahead_impl.h"
#include "plan.h"
#include "queue.h"
#include "sparse.h"

namespace ahead_impl {

namespace {

// After a drain (a login) nothing of the later lines is in flight: what was
// asked goes again; what was read stays known.
void sync_epoch(void)
{
    if (queue_epoch() == epoch_seen)
        return;
    epoch_seen = queue_epoch();
    for (int32_t i = turn + 1; i <= turn + CFG_AHEAD; i++) {
        LineAhead &s = slot(i);
        // A GROUP refused for want of a login is asked again after one.
        if (s.state == LINE_ASKED || (s.state == LINE_KNOWN && plan_group_wants_login(s.reply)))
            s.state = LINE_UNSENT;
        s.batch_begun = false;
        s.ended = false;
    }
    // The line at its turn goes on after the command that was sent again.
    LineAhead &t = slot(turn);
    if (turn_kind == REQ_GROUP || turn_kind == REQ_SELECT)
        t.batch_begun = false;
    if (turn_kind == REQ_ARTICLE_AT || turn_kind == REQ_STAT_AT)
        t.next_ask = static_cast<int64_t>(turn_number) + 1;
    t.ended = turn_kind == REQ_NEXT;
    send_line = turn;
    halted = false;
}

// The group name and last article read of line index; false when there is
// no such group line (the end, or a malformed line, is reached first).
bool line_at(int32_t index, const char **name, int32_t *last_read)
{
    if (index == turn) {
        *name = turn_name;
        *last_read = turn_last_read;
        return true;
    }
    const CfgLine *line;
    if (!cfg || index - turn > CFG_AHEAD || peek_cfg_line(cfg, index - turn, &line) != CFG_GROUP)
        return false;
    *name = line->name;
    *last_read = line->last_read;
    return true;
}

// Queues command for line index; false once a send has failed.
bool send(ReqKind kind, int32_t index, int32_t number = 0)
{
    if (kind == REQ_GROUP || kind == REQ_SELECT)
        last_selected = index;
    broken = broken || queue_send(command, kind, index, number) != QUEUE_OK;
    return !broken;
}

// Room for n more commands in flight; reading is 1 while a reply of the
// line at its turn is being read (that command is in flight too).
bool room_for(int32_t n, int32_t reading)
{
    return queue_room() - reading >= n;
}

// Puts line index's articles in flight, each asked for by its number, while
// the window has room: at most w of the line's articles at once, never one
// past last_msg, the group's last. Then one NEXT goes alone, to learn that
// the group has ended (a line instead of an article's text) or to find an
// article that arrived since. true when that NEXT has gone: the line's
// commands are all sent.
bool fill_window(int32_t index, int32_t last_msg, int32_t reading)
{
    LineAhead &s = slot(index);
    if (s.ended)
        return true;
    int32_t number;
    Ask ask;
    while ((ask = sparse_ask(index, s.next_ask, last_msg, &number)) == ASK_NUMBER) {
        if (!plan_may_ask(queue_count_of(index, REQ_ARTICLE_AT), reading, queue_window(), queue_room()))
            return false;
        numbered_command(command, REQ_ARTICLE_AT, number);
        if (!send(REQ_ARTICLE_AT, index, number))
            return false;
        s.next_ask = static_cast<int64_t>(number) + 1;
    }
    // A sparse group's next numbers are learned once nothing of it is in
    // flight (ahead_next_kind).
    if (ask == ASK_WAIT || !room_for(1, reading))
        return false;
    snprintf(command, sizeof command, "NEXT");
    if (!send(REQ_NEXT, index))
        return false;
    s.ended = true;
    return true;
}

// Sends line index's group selection (when another group was selected
// after its GROUP) and its articles; last_read: the line's stored article.
// true when the line's commands are all sent.
bool send_batch(int32_t index, const char *name, int32_t last_read, const GroupSpan &span, int32_t reading)
{
    LineAhead &s = slot(index);
    if (!s.batch_begun) {
        bool select = last_selected != index;
        if (!room_for(select ? 2 : 1, reading))
            return false;
        group_command(command, name);
        if (select && !send(REQ_SELECT, index))
            return false;
        // The stored article is asked for whatever the group's last says:
        // a refusal resets the group.
        bool resumed = index == turn && resume_at > 0;
        ReqKind first = plan_first_command(resumed, repeats_stored, queue_window(), span, last_read);
        numbered_command(command, first, span.start);
        if (!send(first, index, span.start))
            return false;
        s.batch_begun = true;
        s.ended = false;
        s.next_ask = static_cast<int64_t>(span.start) + 1;
    }
    return fill_window(index, span.last, reading);
}

// Sends what may go now, in line order: the batch of each line whose GROUP
// reply is known while every line before it has all its commands sent,
// and the GROUP of each later line not yet asked. A batch that has to wait
// for room stops everything behind it, so the group being fetched keeps
// its window.
}  // namespace

void send_ahead(int32_t reading)
{
    sync_epoch();
    if (queue_window() <= 1 || broken || halted)
        return;
    if (send_line < turn)
        send_line = turn;
    int32_t before = queue_count();
    nntp_hold();
    bool in_order = true;
    for (int32_t i = send_line; i <= turn + CFG_AHEAD && !broken; i++) {
        const char *name;
        int32_t last_read;
        if (!line_at(i, &name, &last_read))
            break;
        LineAhead &s = slot(i);
        if (s.state == LINE_UNSENT) {
            if (!room_for(1, reading) || (at_turn_only && i > turn))
                break;
            group_command(command, name);
            if (send(REQ_GROUP, i))
                s.state = LINE_ASKED;
        }
        if (s.state == LINE_ASKED) {
            in_order = false;
            continue;
        }
        if (!in_order)
            continue;
        // A GROUP reply too long fails its line at its turn: no batch.
        GroupSpan span;
        bool fetch = !s.cut && plan_group(s.reply, last_read, &span) == PLAN_FETCH;
        // A sparse group's numbers are learned at its turn: nothing goes
        // ahead of them; one walked with NEXT has nothing sent ahead.
        if (fetch && (sparse_walking(i) || (!sparse_line(i) && sparse_group(s.reply, span))))
            break;
        if (fetch && !send_batch(i, name, last_read, span, reading))
            break;
        send_line = i + 1;
    }
    if (nntp_flush() != 0) {
        queue_unsent_from(before);
        broken = true;
    }
}

}  // namespace ahead_impl

// Commands ahead of their turn across groups: each line's replies taken at
// its turn, from flight or by a command sent then. The sender is
// ahead_send.cpp; the lines read ahead are ahead_impl.h's.
#include "ahead.h"

#include <cstring>

#include "ahead_impl.h"
#include "sparse.h"

namespace ahead_impl {

LineAhead lines[AHEAD_SLOTS];
FILE *cfg = nullptr;
int32_t turn = 0;
const char *turn_name = "";
int32_t turn_last_read = 0;
ReqKind turn_kind = REQ_GROUP;
int32_t turn_number = 0;
int32_t send_line = 0;
int32_t last_selected = -1;
bool halted = false;
int32_t halt_line = 0;
bool broken = false;
uint32_t epoch_seen = 0;
char command[MAX_LINE];
int32_t resume_at = 0;
bool repeats_stored = true;
bool at_turn_only = false;
bool cut_at_group = false;

LineAhead &slot(int32_t index)
{
    return lines[index % AHEAD_SLOTS];
}

void clear_slot(LineAhead &s)
{
    s.state = LINE_UNSENT;
    s.batch_begun = false;
    s.ended = false;
    s.cut = false;
    s.next_ask = 0;
    s.reply[0] = '\0';
}

}  // namespace ahead_impl

using namespace ahead_impl;

namespace {

// Reads, in order, the replies of commands in flight before the next one
// of the line at its turn: those of earlier lines are dropped, the GROUP
// replies of later lines kept for their turns. line: MAX_LINE bytes.
bool settle(char *line)
{
    const Request *r;
    while ((r = queue_oldest()) != nullptr) {
        if (r->group < turn) {
            if (queue_drop_oldest(line) != QUEUE_OK)
                return false;
            continue;
        }
        if (r->kind != REQ_GROUP || r->group == turn)
            break;
        LineAhead &s = slot(r->group);
        int32_t index = r->group;
        // A reply too long is read past now and reported at its turn.
        if (queue_take() != QUEUE_OK || get_next_reply_cut(s.reply, &s.cut)) {
            queue_forget();
            // The session ended at a GROUP sent ahead.
            cut_at_group = true;
            return false;
        }
        s.state = LINE_KNOWN;
        if (plan_group_wants_login(s.reply)) {
            halted = true;
            halt_line = index;
        }
        send_ahead(0);
    }
    return true;
}

// Notes whether a later line's GROUP sent ahead was refused by 400 (a
// server that counts them) in the session lost.
void note_cut(void)
{
    for (int32_t i = turn + 1; i <= turn + CFG_AHEAD; i++) {
        const LineAhead &s = slot(i);
        if (s.state == LINE_KNOWN && reply_status(s.reply) == SERVER_GOING_AWAY)
            cut_at_group = true;
    }
}

// Reads the reply of the command just taken or sent into reply; false on
// a lost link.
bool read_reply(QueueResult sent, char *reply)
{
    return sent == QUEUE_OK && !get_next_message(reply);
}

}  // namespace

void ahead_reset(void)
{
    for (LineAhead &s : lines)
        clear_slot(s);
    cfg = nullptr;
    turn = 0;
    turn_name = "";
    turn_last_read = 0;
    turn_kind = REQ_GROUP;
    turn_number = 0;
    send_line = 0;
    last_selected = -1;
    halted = false;
    halt_line = 0;
    broken = false;
    epoch_seen = 0;
    sparse_reset();
    resume_at = 0;
    repeats_stored = true;
    at_turn_only = false;
    cut_at_group = false;
}

void ahead_start(FILE *cfg_file)
{
    cfg = cfg_file;
}

void ahead_turn_of(int32_t index, const char *name, int32_t last_read)
{
    // The slot of the line before is the one CFG_AHEAD lines on now.
    for (int32_t i = turn; i < index; i++)
        clear_slot(slot(i));
    turn = index;
    sparse_off();
    turn_name = name;
    turn_last_read = last_read;
    turn_kind = REQ_GROUP;
    turn_number = 0;
    resume_at = 0;
}

SendResult ahead_group_reply(char *reply)
{
    send_ahead(0);
    if (!settle(reply))
        return LINK_LOST;
    LineAhead &s = slot(turn);
    group_command(command, turn_name);
    const Request *r = queue_oldest();
    if (s.state == LINE_KNOWN && s.cut) {
        // As when a reply at its turn is too long: the link stays in step.
        nntp_report_overflow();
        return LINK_LOST;
    }
    uint32_t before = queue_epoch();
    SendResult result;
    if (s.state == LINE_KNOWN) {
        memcpy(reply, s.reply, MAX_LINE);
        result = log_in_on_480(command, reply);
    } else if (r && r->group == turn && r->kind == REQ_GROUP) {
        result = read_reply(queue_take(), reply) ? log_in_on_480(command, reply) : LINK_LOST;
    } else {
        last_selected = turn;
        result = send_command(command, reply);
    }
    if (result == LINK_LOST)
        return LINK_LOST;
    // After a login the GROUP went again, at its turn.
    if (queue_epoch() != before && result == SENT_REPLY)
        last_selected = turn;
    memcpy(s.reply, reply, MAX_LINE);
    s.state = LINE_KNOWN;
    // The line that stopped the sending has had its turn.
    if (halted && turn >= halt_line)
        halted = false;
    return result;
}

SendResult ahead_select(char *reply, bool *answered)
{
    *answered = false;
    send_ahead(0);
    if (!settle(reply))
        return LINK_LOST;
    group_command(command, turn_name);
    const Request *r = queue_oldest();
    SendResult result;
    if (r && r->group == turn && r->kind == REQ_SELECT) {
        result = read_reply(queue_take(), reply) ? log_in_on_480(command, reply) : LINK_LOST;
    } else if (!slot(turn).batch_begun && last_selected != turn) {
        last_selected = turn;
        result = send_command(command, reply);
    } else {
        return SENT_REPLY;
    }
    *answered = true;
    // After a login the GROUP went again, at its turn.
    if (result == SENT_REPLY)
        last_selected = turn;
    return result;
}

TurnResult ahead_command(const char *cmd, ReqKind kind, int32_t number, char *line)
{
    if (!settle(line))
        return TURN_LOST;
    turn_kind = kind;
    turn_number = number;
    const Request *r = queue_oldest();
    if (r && r->group == turn && r->kind == kind && (kind != REQ_ARTICLE_AT || r->number == number))
        return queue_take() == QUEUE_OK ? TURN_OK : TURN_LOST;
    if (r || last_selected != turn)
        return TURN_BLOCKED;
    // Nothing is in flight: the line's commands go on from here.
    send_line = turn;
    LineAhead &s = slot(turn);
    if (kind == REQ_ARTICLE_AT || kind == REQ_STAT_AT) {
        s.batch_begun = true;
        s.next_ask = static_cast<int64_t>(number) + 1;
    }
    s.ended = kind == REQ_NEXT;
    return nntp_send_host_msg(cmd) == 0 ? TURN_OK : TURN_LOST;
}

ReqKind ahead_next_kind(int32_t *number, char *line)
{
    // What may go now goes first (after a login, the rest of the group).
    send_ahead(0);
    if (!settle(line))
        return REQ_NEXT;
    const Request *r = queue_oldest();
    if (!r && sparse_line(turn) && !slot(turn).ended && sparse_wants_more(slot(turn).next_ask)) {
        // A sparse group's kept numbers are all answered: the next ones are
        // learned now, nothing being in flight.
        if (sparse_learn_more(line) == LINK_LOST)
            return REQ_NEXT;
        last_selected = turn;
        send_ahead(0);
        r = queue_oldest();
    }
    if (r && r->group == turn && r->kind == REQ_ARTICLE_AT) {
        *number = r->number;
        return REQ_ARTICLE_AT;
    }
    return REQ_NEXT;
}

SendResult ahead_learn(const GroupSpan &span, char *reply)
{
    if (!sparse_group(slot(turn).reply, span) || sparse_line(turn))
        return SENT_REPLY;
    if (!settle(reply))
        return LINK_LOST;
    if (queue_oldest()) {
        sparse_walk(turn, span.last);
        return SENT_REPLY;
    }
    // LISTGROUP selects the group.
    last_selected = turn;
    return sparse_learn(turn, turn_name, static_cast<int64_t>(span.start) + 1, span.last, reply);
}

void ahead_send(bool reading)
{
    send_ahead(reading ? 1 : 0);
}

SendResult ahead_restore(char *reply, long pointer)
{
    group_command(command, turn_name);
    if (nntp_send_host_msg(command) || get_next_message(reply))
        return LINK_LOST;
    last_selected = turn;
    if (!check_result(reply, nullptr))
        return LOGIN_REFUSED;
    if (pointer <= 0)
        return SENT_REPLY;
    numbered_command(command, REQ_STAT_AT, pointer);
    if (nntp_send_host_msg(command) || get_next_message(reply))
        return LINK_LOST;
    return check_result(reply, nullptr) ? SENT_REPLY : LOGIN_REFUSED;
}

void ahead_forget(void)
{
    // A reply that could not be read (too long) leaves the link in step:
    // what is in flight still comes, in order, and is read at its turn.
    if (nntp_link_up())
        return;
    note_cut();
    queue_forget();
    for (LineAhead &s : lines)
        clear_slot(s);
    epoch_seen = queue_epoch();
    send_line = turn;
    halted = false;
    broken = true;
}

void ahead_resume(int32_t article)
{
    resume_at = article;
}

void ahead_sink_repeats(bool repeats)
{
    repeats_stored = repeats;
}

void ahead_reopen(void)
{
    note_cut();
    for (LineAhead &s : lines)
        clear_slot(s);
    epoch_seen = queue_epoch();
    turn_kind = REQ_GROUP;
    turn_number = 0;
    send_line = turn;
    last_selected = -1;
    halted = false;
    broken = false;
    // A sparse group's list is learned again in the new session.
    sparse_reset();
}

bool ahead_cut_at_group(void)
{
    bool cut = cut_at_group;
    cut_at_group = false;
    return cut;
}

void ahead_groups_at_turn(void)
{
    at_turn_only = true;
}

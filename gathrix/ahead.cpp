// Commands ahead of their turn across groups: the lines read ahead, what
// has been sent and read for each, and the sender that puts commands in
// flight within the window.
#include "ahead.h"

#include <cstring>

#include "config.h"
#include "nntp.h"
#include "sparse.h"

namespace {

// What has been done about a line's GROUP.
enum LineState : char {
    LINE_UNSENT,  // not sent ahead
    LINE_ASKED,   // in flight
    LINE_KNOWN,   // its reply read, kept for the line's turn
};

// A line from its turn to CFG_AHEAD lines after it.
struct LineAhead {
    LineState state;
    bool batch_begun;  // its first ARTICLE has been sent
    bool ended;        // the NEXT after its last ARTICLE has been sent
    bool cut;          // its GROUP reply was too long for the buffer
    int64_t next_ask;  // the next article number to ask for
    char reply[MAX_LINE];
};
constexpr int32_t AHEAD_SLOTS = CFG_AHEAD + 1;

LineAhead lines[AHEAD_SLOTS];
FILE *cfg = nullptr;
// The line at its turn.
int32_t turn = 0;
const char *turn_name = "";
int32_t turn_last_read = 0;
// The kind and number of the command of the line at its turn whose reply
// was taken last: where its commands go on after a drain.
ReqKind turn_kind = REQ_GROUP;
int32_t turn_number = 0;
// The first line whose commands have not all been sent.
int32_t send_line = 0;
// The line whose group the server selected last (-1: none yet).
int32_t last_selected = -1;
// A GROUP read ahead asked for a login: nothing more goes ahead until
// that line's turn.
bool halted = false;
int32_t halt_line = 0;
// A send failed: nothing more goes ahead.
bool broken = false;
// The queue's epoch this module's states belong to.
uint32_t epoch_seen = 0;
// A command being built.
char command[MAX_LINE];
// The article the line at its turn goes on from in a new session (0: none).
int32_t resume_at = 0;
// GROUP commands go only at their line's turn.
bool at_turn_only = false;
// The session was lost at the reply to a later line's GROUP, or with one
// refused by 400.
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
        snprintf(command, sizeof command, "ARTICLE %ld", static_cast<long>(number));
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
// after its GROUP) and its articles. true when the line's commands are all
// sent.
bool send_batch(int32_t index, const char *name, const GroupSpan &span, int32_t reading)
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
        bool stat = index == turn && resume_at > 0 && span.start == resume_at;
        snprintf(command, sizeof command, stat ? "STAT %ld" : "ARTICLE %ld", static_cast<long>(span.start));
        if (!send(stat ? REQ_STAT_AT : REQ_ARTICLE_AT, index, span.start))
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
        if (fetch && !send_batch(i, name, span, reading))
            break;
        send_line = i + 1;
    }
    if (nntp_flush() != 0) {
        queue_unsent_from(before);
        broken = true;
    }
}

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
    snprintf(command, sizeof command, "STAT %ld", pointer);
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

// Sparse groups: learning a group's article numbers from the server.
#include "sparse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "article.h"
#include "nntp.h"
#include "progress.h"
#include "queue.h"

namespace {

// The reply that carries a group's list of numbers.
constexpr int32_t LIST_FOLLOWS = 211;

// The line whose numbers are kept (-1: none).
int32_t line = -1;
// Its group name, valid for the line's turn.
const char *name = "";
// The numbers kept, rising, and how many.
int32_t numbers[SPARSE_KEEP];
int32_t kept = 0;
// The numbers from resume to last are still to be learned (resume above
// last: none).
int64_t resume = 0;
int32_t last = 0;
// The line is walked with NEXT: its numbers could not be learned.
bool walking = false;
// A command being built.
char command[MAX_LINE];

// The article number a line of the list holds: digits alone, 1 to
// 2147483647, judged as text. 0 for anything else.
int32_t number_of(const char *text)
{
    std::size_t len = std::strlen(text);
    if (len == 0 || len > 10 || std::strspn(text, "0123456789") != len)
        return 0;
    long n = std::strtol(text, nullptr, 10);
    return n > INT32_MAX ? 0 : static_cast<int32_t>(n);
}

// Reads the list up to its "." into the kept numbers: those from from to
// last, each above the one before; past SPARSE_KEEP the rest is read
// away and learned later. false on a lost link.
bool read_list(int64_t from, char *piece)
{
    kept = 0;
    resume = static_cast<int64_t>(last) + 1;
    bool at_line_start = true;
    for (;;) {
        bool starts = at_line_start;
        int32_t more;
        PieceRead got = next_article_piece(piece, &at_line_start, &more);
        if (got == PIECE_LOST)
            return false;
        progress_tick();
        if (got == PIECE_END)
            return true;
        int32_t n = starts && !more ? number_of(piece) : 0;
        if (n < from || n > last || (kept > 0 && n <= numbers[kept - 1]))
            continue;
        if (kept < SPARSE_KEEP)
            numbers[kept++] = n;
        else if (resume > last)
            resume = static_cast<int64_t>(numbers[kept - 1]) + 1;
    }
}

// LISTGROUP from from on, the list read. A server without it, or one that
// refuses it, leaves nothing to learn: the line is walked with NEXT.
SendResult learn_from(int64_t from, char *reply)
{
    kept = 0;
    resume = static_cast<int64_t>(last) + 1;
    walking = true;
    snprintf(command, sizeof command, "LISTGROUP %s %lld-%ld", name, static_cast<long long>(from),
             static_cast<long>(last));
    SendResult sent = send_command(command, reply);
    if (sent == LINK_LOST && nntp_reply_overflowed()) {
        // A status line too long: the list it starts is read past, and the
        // group is walked.
        puts("");
        return skip_after_overflow(reply, true) == PIECE_END ? SENT_REPLY : LINK_LOST;
    }
    if (sent == LINK_LOST)
        return LINK_LOST;
    if (sent != SENT_REPLY || reply_status(reply) != LIST_FOLLOWS)
        return SENT_REPLY;
    // Only a 211 with its numbers is followed by the list.
    long count;
    if (!article_head(reply, &count))
        return SENT_REPLY;
    walking = false;
    return read_list(from, reply) ? SENT_REPLY : LINK_LOST;
}

// The first kept number from from on, of the line whose numbers are kept.
Ask known_from(int64_t from, int32_t *number)
{
    // They rise: a binary search.
    int32_t lo = 0, hi = kept;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (numbers[mid] < from)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < kept) {
        *number = numbers[lo];
        return ASK_NUMBER;
    }
    return resume <= last ? ASK_WAIT : ASK_END;
}

}  // namespace

bool sparse_group(const char *reply, const GroupSpan &span)
{
    int status;
    long count;
    if (queue_window() <= 1 || sscanf(reply, "%d %ld", &status, &count) != 2)
        return false;
    int64_t range = static_cast<int64_t>(span.last) - span.first + 1;
    int64_t to_ask = static_cast<int64_t>(span.last) - span.start;
    // count below half the range, without count * 2 overflowing.
    return to_ask > SPARSE_MIN_SPAN && count >= 0 && count < (range + 1) / 2;
}

void sparse_reset(void)
{
    sparse_off();
    command[0] = '\0';
}

void sparse_off(void)
{
    line = -1;
    name = "";
    walking = false;
    kept = 0;
    resume = 0;
    last = 0;
}

SendResult sparse_learn(int32_t index, const char *group, int64_t from, int32_t to, char *reply)
{
    line = index;
    last = to;
    name = group;
    return learn_from(from, reply);
}

void sparse_walk(int32_t index, int32_t to)
{
    line = index;
    last = to;
    kept = 0;
    resume = static_cast<int64_t>(to) + 1;
    walking = true;
}

bool sparse_walking(int32_t index)
{
    return sparse_line(index) && walking;
}

SendResult sparse_learn_more(char *reply)
{
    return learn_from(resume, reply);
}

bool sparse_line(int32_t index)
{
    return line >= 0 && line == index;
}

bool sparse_wants_more(int64_t from)
{
    int32_t number;
    return line >= 0 && known_from(from, &number) == ASK_WAIT;
}

Ask sparse_ask(int32_t index, int64_t from, int32_t last_msg, int32_t *number)
{
    if (!sparse_line(index)) {
        *number = static_cast<int32_t>(from);
        return from <= last_msg ? ASK_NUMBER : ASK_END;
    }
    return known_from(from, number);
}

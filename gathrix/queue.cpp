// The request queue: a ring of the commands in flight. It holds requests
// only: their replies are read by replies.cpp.
#include "queue.h"

#include "nntp.h"

namespace {

Request ring[QUEUE_MAX];  // queued entries, from first on
int32_t first = 0;        // index of the oldest
int32_t count = 0;        // entries in the ring
uint32_t epoch = 0;       // drains and losses so far
bool dropped_group = false;
int32_t window = 1;        // the run's window

Request &at(int32_t i)
{
    return ring[(first + i) % QUEUE_MAX];
}

// Takes the oldest entry.
Request take_oldest(void)
{
    Request r = ring[first];
    first = (first + 1) % QUEUE_MAX;
    count--;
    return r;
}

}  // namespace

void queue_reset(void)
{
    first = 0;
    count = 0;
    epoch = 0;
    dropped_group = false;
    window = 1;
}

void queue_start(int32_t run_window)
{
    window = run_window;
}

int32_t queue_window(void)
{
    return window;
}

int32_t queue_count(void)
{
    return count;
}

int32_t queue_room(void)
{
    return 2 * window - 1 - count;
}

int32_t queue_count_of(int32_t group, ReqKind kind)
{
    int32_t n = 0;
    for (int32_t i = 0; i < count; i++)
        if (at(i).group == group && at(i).kind == kind)
            n++;
    return n;
}

QueueResult queue_send(const char *command, ReqKind kind, int32_t group, int32_t number)
{
    bool sent = nntp_send_host_msg(command) == 0;
    Request &r = at(count);
    r.kind = kind;
    r.reply = kind == REQ_ARTICLE || kind == REQ_ARTICLE_AT ? REPLY_TEXT : REPLY_LINE;
    r.group = group;
    r.number = number;
    r.sent = sent;
    count++;
    return sent ? QUEUE_OK : QUEUE_LINK_LOST;
}

void queue_unsent_from(int32_t from)
{
    for (int32_t i = from; i < count; i++)
        at(i).sent = false;
}

const Request *queue_oldest(void)
{
    return count > 0 ? &ring[first] : nullptr;
}

QueueResult queue_take(void)
{
    return take_oldest().sent ? QUEUE_OK : QUEUE_LINK_LOST;
}

Request queue_pop(void)
{
    return take_oldest();
}

void queue_note_dropped_group(bool dropped)
{
    dropped_group = dropped;
}

void queue_drained(void)
{
    epoch++;
}

bool queue_dropped_group(void)
{
    return dropped_group;
}

uint32_t queue_epoch(void)
{
    return epoch;
}

void queue_forget(void)
{
    first = 0;
    count = 0;
    epoch++;
}

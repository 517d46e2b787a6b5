// The request queue: a ring of the commands in flight.
#include "queue.h"

#include "article.h"
#include "nntp.h"

namespace {

Request ring[QUEUE_MAX];  // queued entries, from first on
int32_t first = 0;        // index of the oldest
int32_t count = 0;        // entries in the ring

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
}

int32_t queue_count(void)
{
    return count;
}

QueueResult queue_send(const char *command, ReqKind kind, int32_t group)
{
    bool sent = nntp_send_host_msg(command) == 0;
    Request &r = ring[(first + count) % QUEUE_MAX];
    r.kind = kind;
    r.reply = kind == REQ_ARTICLE ? REPLY_TEXT : REPLY_LINE;
    r.group = group;
    r.sent = sent;
    count++;
    return sent ? QUEUE_OK : QUEUE_LINK_LOST;
}

void queue_unsent_from(int32_t from)
{
    for (int32_t i = from; i < count; i++)
        ring[(first + i) % QUEUE_MAX].sent = false;
}

QueueResult queue_turn(const char *command)
{
    bool sent = count > 0 ? take_oldest().sent : nntp_send_host_msg(command) == 0;
    return sent ? QUEUE_OK : QUEUE_LINK_LOST;
}

QueueResult queue_drain(char *line)
{
    while (count > 0) {
        Request r = take_oldest();
        if (!r.sent || get_next_message(line)) {
            queue_forget();
            return QUEUE_LINK_LOST;
        }
        long number;
        if (r.reply == REPLY_TEXT && reply_status(line) < 400 && article_head(line, &number) &&
            skip_article_text(line, true) != PIECE_END) {
            queue_forget();
            return QUEUE_LINK_LOST;
        }
    }
    return QUEUE_OK;
}

void queue_forget(void)
{
    queue_reset();
}

// Replies of commands in flight read away: the link's side of the request
// queue, which knows replies and article text so that the queue need not.
#include "article.h"
#include "nntp.h"
#include "queue.h"

QueueResult queue_drop_oldest(char *line)
{
    Request r = queue_pop();
    if (r.kind == REQ_GROUP || r.kind == REQ_SELECT)
        queue_note_dropped_group(true);
    long number;
    bool cut;
    if (!r.sent || get_next_reply_cut(line, &cut) ||
        (r.reply == REPLY_TEXT && reply_status(line) < 400 && article_head(line, &number) &&
         skip_article_text(line, true) != PIECE_END)) {
        queue_forget();
        return QUEUE_LINK_LOST;
    }
    return QUEUE_OK;
}

QueueResult queue_drain(char *line)
{
    queue_note_dropped_group(false);
    while (queue_count() > 0)
        if (queue_drop_oldest(line) != QUEUE_OK)
            return QUEUE_LINK_LOST;
    queue_drained();
    return QUEUE_OK;
}

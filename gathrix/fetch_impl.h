// What the fetch's sources share: the state of the group being fetched and
// the reports of how it failed. Only fetch*.cpp include it.
#ifndef GATHRIX_FETCH_IMPL_H
#define GATHRIX_FETCH_IMPL_H

#include <cstdint>

#include "fetch.h"
#include "login.h"

struct FetchState {
    // Set once the server has said it is going away (400): later groups
    // fail as after a lost link, without a word to it.
    bool server_gone;
    // Option r: an X-Received line after Newsgroups:.
    bool receive_header;
    // The article the server's current article pointer must be at when a
    // command of the group is sent again after a login (0: the command
    // names its article).
    long pointer;
    // A lost link is followed by a new session: it is not reported here.
    bool reconnecting;
    // The group's output was opened in an earlier session of the run, so
    // it is opened again for adding to.
    bool again;
    // The group goes on from an article whole in that output.
    bool resumed;
    // The link was lost in this group, and where: inside the text of an
    // article (its number), or 0.
    bool lost;
    int32_t cut_article;
    // The group's first command is STAT, for the article in the file
    // already (resumed) or one the sink does not write again.
    bool stat_first;
};

// The fetch's state (fetch.cpp).
extern FetchState fetch_state;

// Reports a failed write to an output file. FETCH_FAILED.
FetchResult write_failed(void);

// Reports a write that failed inside an article, then reads the rest of
// the article, so that the next reply is not taken from this article's
// text. at_line_start: whether the next piece read begins a line.
FetchResult write_failed_in_article(char *piece, bool at_line_start);

// Reports a link lost before a group's first article (a reply too long
// only fails the group; a stop signal is no lost link). FETCH_FAILED.
FetchResult link_lost_before_articles(void);

// Reports a link lost inside the article loop; nothing in flight can
// still be answered. After a stop signal only the counter's line is ended.
FetchResult link_lost(void);

// A wait between articles that failed, or a stop signal noted between
// articles. After a stop signal the group ends where it stands, every
// article so far complete in its file, as when the server has no next
// article (before its first article the group keeps its number); anything
// else is a lost link.
FetchResult wait_failed(int32_t msg_count);

// A wait in the article loop that failed: a reply line too long for the
// buffer (its head in reply) fails the group keeping its number, the
// article it starts read past (when text_may_follow) so that the next
// group is read in step; anything else as wait_failed.
FetchResult reply_failed(char *reply, bool text_may_follow, int32_t msg_count);

// Puts the server back on the group and its article after a login that
// dropped another group's GROUP sent ahead.
SendResult restore_position(char *reply);

#endif

// Fetching a group: GROUP, then ARTICLE and NEXT until the group is
// exhausted, each article written to the group's output file with the
// separator line after it (and an X-Received line in Receive Header mode).
#ifndef GATHRIX_FETCH_H
#define GATHRIX_FETCH_H

#include <cstdint>
#include <cstdio>

// Results of fetching a group.
enum FetchResult {
    FETCH_DONE,    // the new number is to be stored
    FETCH_FAILED,  // the group keeps its number (reported)
};

// Copies the articles from number start onward into out, each followed by
// the separator line, until the server refuses NEXT. With a window, pairs
// of NEXT and ARTICLE go ahead of their turn (never more than last_msg
// says the group can still hold); their replies are taken in order, so
// what is written and printed is as without one, and what is still in
// flight at the end is dropped before the next group. FETCH_DONE when the
// group is exhausted or was reset (*end then 0); FETCH_FAILED on a lost
// link, a malformed reply, a refused login or a write failure. *end holds
// the number of the last article whose ARTICLE reply was accepted.
FetchResult dump_messages(int32_t start, int32_t last_msg, int32_t *end, FILE *out);

// Fetches the new articles of group group_name (configuration line
// group_index) into group_file. FETCH_DONE with the number to store in
// *new_last; FETCH_FAILED when the group keeps last_read.
FetchResult dump_group(const char *group_name, const char *group_file, int32_t group_index,
                       int32_t last_read, int32_t *new_last);

#endif

// Reconnecting within a run: when to open a new session, and where the
// group in hand goes on from.
#include "resume.h"

#include <cstdio>

#include "ahead.h"
#include "nntp.h"
#include "session.h"
#include "stops.h"

namespace {

// The wait before a new session: doubled after each session that brought
// nothing, at most the longest.
constexpr int32_t FIRST_WAIT_S = 1;
constexpr int32_t LONGEST_WAIT_S = 60;
// Sessions in a row that brought nothing, after which the run gives up.
constexpr int32_t FRUITLESS_MAX = 2;

// New sessions allowed in the run, and opened (or tried) so far.
int32_t reopen_max = 0;
int32_t reopened = 0;
// The wait before the next one.
int32_t wait_s = FIRST_WAIT_S;
// Sessions in a row that brought no article whole and no group to its end;
// whether the one now brought either.
int32_t fruitless = 0;
bool fruitful = false;
// Reconnecting has been given up: the run goes on as after a lost link.
bool given_up = false;
// Where the last session was lost inside an article's text: its line and
// article (0: not inside one).
int32_t cut_line = -1;
int32_t cut_article = 0;

bool may_reopen(void)
{
    return !given_up && reopened < reopen_max;
}

// Stops reconnecting: the lost link is reported as without option k and
// later groups fail at once.
void give_up(void)
{
    given_up = true;
    fetch_link_gone();
    if (!plat_stop_signal())
        puts("Host link lost.");
}

// Opens a new session after a lost link, announcing it and waiting first;
// tries again while new sessions are left. false when the run gives up.
bool reopen(void)
{
    for (;;) {
        fruitless = fruitful ? 0 : fruitless + 1;
        wait_s = fruitful ? FIRST_WAIT_S : wait_s;
        fruitful = false;
        if (fruitless >= FRUITLESS_MAX || !may_reopen() || plat_stop_signal()) {
            give_up();
            return false;
        }
        reopened++;
        printf("Host link lost. Reconnecting (%ld of %ld) in %ld second%s.\r\n", static_cast<long>(reopened),
               static_cast<long>(reopen_max), static_cast<long>(wait_s), wait_s == 1 ? "" : "s");
        // A server that ends a session at a count of GROUP commands gets
        // them only at their turn from now on.
        if (ahead_cut_at_group())
            ahead_groups_at_turn();
        session_drop();
        bool waited = nntp_pause_ms(wait_s * 1000);
        wait_s = wait_s * 2 > LONGEST_WAIT_S ? LONGEST_WAIT_S : wait_s * 2;
        if (waited && session_open())
            return true;
    }
}

// After the link was lost inside the text of article (line index): the
// second time in a row fails the group. true then (reported).
bool cut_twice(const CfgLine &line, int32_t index, int32_t article)
{
    bool twice = article != 0 && index == cut_line && article == cut_article;
    cut_line = index;
    cut_article = article;
    if (twice)
        printf("Error: link lost twice in article %ld of group %s; the group keeps its number.\r\n",
               static_cast<long>(article), line.name);
    return twice;
}

}  // namespace

void resume_reset(void)
{
    reopen_max = 0;
    reopened = 0;
    wait_s = FIRST_WAIT_S;
    fruitless = 0;
    fruitful = false;
    given_up = false;
    cut_line = -1;
    cut_article = 0;
}

void resume_start(const FetchSettings &settings)
{
    reopen_max = settings.reconnects;
    fetch_start(settings);
}

FetchResult resume_group(const CfgLine &line, int32_t index, int32_t *new_last, const Sink *sink)
{
    int32_t from = line.last_read;
    bool resumed = false;
    for (bool again = false;; again = true) {
        fetch_set_reconnect(may_reopen());
        fetch_set_resumed(again, resumed);
        *new_last = 0;
        FetchResult got = dump_group(line.name, line.file, index, from, new_last, sink);
        if (got == FETCH_DONE || (got == FETCH_FAILED && !(resumed && plat_stop_signal()))) {
            fruitful = true;
            return got;
        }
        if (got == FETCH_FAILED)
            break;
        // An article whole in the file is where the group goes on from.
        if (*new_last != 0 && !(resumed && *new_last == from)) {
            from = *new_last;
            resumed = true;
            fruitful = true;
        }
        bool failed = cut_twice(line, index, fetch_cut_article());
        fruitful = fruitful || failed;
        if (!reopen() || failed)
            break;
    }
    // A stop signal ends a group gone on from its file at its last article
    // whole.
    if (resumed && plat_stop_signal()) {
        *new_last = from;
        return FETCH_DONE;
    }
    return FETCH_FAILED;
}

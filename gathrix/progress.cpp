// The progress line on a terminal.
#include "progress.h"

#include <cstdio>
#include <cstring>

#include "config.h"
#include "files.h"
#include "groups_list.h"
#include "nntp.h"

namespace {

// Least time between two drawings of the line.
constexpr long long REDRAW_MS = 100;
// Longest group name shown: the line must fit a narrow terminal, since a
// wrapped line cannot be taken back with one carriage return.
constexpr int NAME_SHOWN = 40;
// The line, its control characters included.
constexpr std::size_t LINE_BUF = 160;
// Back to the line's start, then erased to its end.
constexpr const char *ERASE = "\r\033[K";

struct {
    bool on;              // standard error is a terminal, option q not given
    bool shown;           // the line is on the terminal now
    int32_t groups;       // group lines in the configuration
    int32_t index;        // the group's place, from 0
    char name[NAME_BUF];  // the group's name
    int64_t expected;     // articles its numbers promise
    int64_t done;         // articles begun
    int64_t bytes_at_start;  // bytes received when the group began
    long long started_ms;    // when the group began
    long long drawn_ms;      // when the line was last drawn
    bool drawn_ever;
} line_state;

// Takes the line away; the console's hook, so nothing printed there mixes
// with it.
void erase_line(void)
{
    if (!line_state.shown)
        return;
    fputs(ERASE, stderr);
    line_state.shown = false;
}

void draw(long long now)
{
    long long elapsed = now - line_state.started_ms;
    if (elapsed < 1)
        elapsed = 1;
    long long bytes = nntp_received_bytes() - line_state.bytes_at_start;
    static char text[LINE_BUF];
    snprintf(text, sizeof text, "%s%ld/%ld %.*s %lld/%lld articles %lld/s %lld KiB/s", ERASE,
             static_cast<long>(line_state.index + 1), static_cast<long>(line_state.groups),
             NAME_SHOWN, line_state.name, static_cast<long long>(line_state.done),
             static_cast<long long>(line_state.expected), line_state.done * 1000 / elapsed,
             bytes * 1000 / 1024 / elapsed);
    fputs(text, stderr);
    line_state.shown = true;
    line_state.drawn_ms = now;
    line_state.drawn_ever = true;
}

}  // namespace

void progress_reset(void)
{
    line_state = {};
}

void progress_start(bool quiet, const char *cfg_name)
{
    if (quiet || !plat_is_terminal(stderr))
        return;
    line_state.on = true;
    line_state.groups = count_cfg_groups(cfg_name) + groups_added();
    plat_console_on_write(erase_line);
}

void progress_group(int32_t index, const char *name, int64_t expected)
{
    if (!line_state.on)
        return;
    line_state.index = index;
    snprintf(line_state.name, sizeof line_state.name, "%s", name);
    line_state.expected = expected > 0 ? expected : 0;
    line_state.done = 0;
    line_state.bytes_at_start = nntp_received_bytes();
    line_state.started_ms = plat_clock_ms();
    progress_tick();
}

void progress_article(void)
{
    if (!line_state.on)
        return;
    line_state.done++;
    progress_tick();
}

void progress_tick(void)
{
    if (!line_state.on)
        return;
    long long now = plat_clock_ms();
    if (!line_state.drawn_ever || now - line_state.drawn_ms >= REDRAW_MS)
        draw(now);
}

void progress_end(void)
{
    if (!line_state.on)
        return;
    erase_line();
    plat_console_on_write(nullptr);
    line_state.on = false;
}

// Group lines waiting for their outputs' syncs, and the checkpoints.
#include "checkpoint.h"

#include <cstring>

#include "files.h"
#include "sink.h"

namespace {

// Lines that may wait at once: a sync of the file system costs about the
// same for one file as for many, so more gain little, and each takes room.
constexpr int32_t HOLD_MAX = 128;

// A line waiting: its new number in line, the number it had, and the slot
// of the deferred sync it waits for (-1: none).
struct Waiting {
    CfgLine line;
    int32_t old_last;
    int slot;
};
Waiting waiting[HOLD_MAX];
int32_t waiting_count = 0;
// Whether a line waiting needs the deferred syncs.
bool sync_due = false;
// Group lines in the temporary file so far.
int32_t lines_out = 0;
// When the last checkpoint was due (plat_clock_ms), and the minute.
long long last_checkpoint = 0;
long long minute = 0;
// The configuration file a checkpoint replaces.
const char *checkpoint_cfg = nullptr;

// Writes one line to the temporary file. false when the write failed.
bool put_line(FILE *tmp_file, const CfgLine &line)
{
    if (put_group_line(tmp_file, line) != CFG_OK)
        return false;
    lines_out++;
    return true;
}

}  // namespace

void checkpoint_reset(void)
{
    waiting_count = 0;
    sync_due = false;
    lines_out = 0;
    last_checkpoint = 0;
    minute = 0;
    checkpoint_cfg = nullptr;
}

void checkpoint_start(const char *cfg_name)
{
    checkpoint_cfg = cfg_name;
    last_checkpoint = plat_clock_ms();
    minute = plat_checkpoint_ms();
}

CfgResult put_waiting_lines(FILE *tmp_file, bool *kept_old)
{
    if (sync_due)
        plat_sync_deferred();
    sync_due = false;
    for (int32_t i = 0; i < waiting_count; i++) {
        Waiting &w = waiting[i];
        int error = plat_deferred_error(w.slot);
        // The articles are not known to be on the disk: the group keeps
        // its number, and the next run fetches them again.
        if (error && w.line.last_read != w.old_last) {
            printf("Error writing to file %s: %s\r\n", w.line.file, strerror(error));
            w.line.last_read = w.old_last;
            *kept_old = true;
        }
        if (!put_line(tmp_file, w.line)) {
            waiting_count = 0;
            return CFG_FAILED;
        }
    }
    waiting_count = 0;
    return CFG_OK;
}

CfgResult put_fetched_line(FILE *tmp_file, const CfgLine &line, int32_t old_last, bool *kept_old)
{
    int slot = sink_take_deferred();
    if (waiting_count == 0 && slot < 0) {
        if (!put_line(tmp_file, line))
            return CFG_FAILED;
    } else {
        waiting[waiting_count++] = {line, old_last, slot};
        sync_due = sync_due || slot >= 0;
        if (waiting_count == HOLD_MAX && put_waiting_lines(tmp_file, kept_old) != CFG_OK)
            return CFG_FAILED;
    }
    long long now = plat_clock_ms();
    if (now - last_checkpoint < minute)
        return CFG_OK;
    last_checkpoint = now;
    if (put_waiting_lines(tmp_file, kept_old) != CFG_OK)
        return CFG_FAILED;
    write_checkpoint(tmp_file, checkpoint_cfg, lines_out);
    return CFG_OK;
}

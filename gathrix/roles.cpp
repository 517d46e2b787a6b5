// File roles of a run: the claimed configuration and temporary files, and
// the output files written in overwrite mode.
#include "roles.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>


namespace {

// Why a file cannot serve the role asked of it, in place of a system text.
constexpr const char *IN_USE = "in use by another run";
constexpr const char *IS_CFG = "it is the configuration file";
constexpr const char *IS_TMP = "it is the temporary file";
constexpr const char *WRITTEN = "an earlier group wrote it";

// Output files written in overwrite mode that a run remembers, so that a
// later group naming one again cannot empty it: a table of twice as many
// slots, which stays sparse enough for short searches and small enough
// (under half a megabyte) to leave the run's memory flat.
constexpr int WRITTEN_MAX = 8192;
constexpr int WRITTEN_SLOTS = 2 * WRITTEN_MAX;

// The configuration and the temporary file of the run, as files: no other
// role may be given to either.
plat_file_id cfg_id;
plat_file_id tmp_id;
// The copy a checkpoint put in the configuration file's place, if any.
plat_file_id cfg_copy_id;

// The temporary file's name, for the configuration's lock file (null:
// none).
const char *tmp_file_name = nullptr;

// Why the configuration's lock failed, naming its lock file.
char lock_why[PLAT_NAME_MAX + 128];

// The output files written in overwrite mode so far, and how many. A slot
// is used when it holds the number of the current run, so a new run (a
// fuzz target runs many in one process) starts afresh by counting on.
plat_file_id written[WRITTEN_SLOTS];
uint32_t written_run[WRITTEN_SLOTS];
uint32_t run_number = 1;
int written_count = 0;

// Slot of id in the table of written files: its own, or the free one
// where it would go.
int written_slot(const plat_file_id &id)
{
    unsigned long long h = (id.ino * 0x9E3779B97F4A7C15ULL) ^ id.dev;
    int i = static_cast<int>(h % WRITTEN_SLOTS);
    while (written_run[i] == run_number && !plat_same_file(written[i], id))
        i = (i + 1) % WRITTEN_SLOTS;
    return i;
}

}  // namespace

void roles_reset(void)
{
    cfg_id = tmp_id = cfg_copy_id = plat_file_id{};
    tmp_file_name = nullptr;
    lock_why[0] = '\0';
    // Forgets every written file at once; the table is large.
    if (++run_number == 0) {
        memset(written_run, 0, sizeof written_run);
        run_number = 1;
    }
    written_count = 0;
}

void roles_start(const char *tmp_name)
{
    tmp_file_name = tmp_name;
}

const char *claim_file(FILE *f, const char *name, bool follow_links, FileRole role)
{
    plat_file_id *id = role == ROLE_CFG ? &cfg_id : &tmp_id;
    if (plat_file_id_of(f, id) != 0)
        return strerror(errno);
    // Locking the configuration file a second time would read as "in use".
    if (role != ROLE_CFG && plat_same_file(*id, cfg_id))
        return IS_CFG;
    // The configuration file is locked through a lock file of the user's
    // own, which others who may read the configuration cannot take.
    int r = role == ROLE_CFG ? plat_lock_file(f, name, tmp_file_name) : plat_lock(f, name, follow_links);
    if (r == PLAT_IN_USE)
        return IN_USE;
    if (r == PLAT_LOCKED)
        return nullptr;
    if (role != ROLE_CFG || !*plat_lock_file_name())
        return strerror(errno);
    snprintf(lock_why, sizeof lock_why, "%s (lock file %s)", strerror(errno), plat_lock_file_name());
    return lock_why;
}

void remember_written(const plat_file_id &id)
{
    if (written_count >= WRITTEN_MAX || !id.regular)
        return;
    int i = written_slot(id);
    if (written_run[i] != run_number) {
        written[i] = id;
        written_run[i] = run_number;
        written_count++;
    }
}

void note_config_copy(const plat_file_id &id)
{
    cfg_copy_id = id;
}

const char *output_conflict(const plat_file_id &id, bool emptying)
{
    if (plat_same_file(id, cfg_id) || plat_same_file(id, cfg_copy_id))
        return IS_CFG;
    if (plat_same_file(id, tmp_id))
        return IS_TMP;
    if (emptying && written_run[written_slot(id)] == run_number)
        return WRITTEN;
    return nullptr;
}

// Syncs put off to a point the run chooses: the file systems that hold
// output files written since the last such point, each synced once there
// (syncfs), which costs about what one fsync does however many files wait.
#include "files_impl.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// File systems a run tells apart; outputs on more are synced at once.
constexpr int DEFER_MAX = 8;
// The minute between checkpoints, unless the test hook names another.
constexpr long long MINUTE_MS = 60000;
constexpr const char *MINUTE_HOOK = "GATHRIX_TEST_MINUTE_MS";

// A file system waiting for its sync: a descriptor on it opened before the
// writes it must cover (syncfs reports the write-back errors the file
// system met since that open), whether anything waits, and the error of
// its last sync (0 when it succeeded).
struct Deferred {
    dev_t dev;
    int fd;
    bool waiting;
    int error;
};
Deferred deferred[DEFER_MAX];
int deferred_count = 0;

}  // namespace

int plat_defer_sync_fd(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    int i = 0;
    while (i < deferred_count && deferred[i].dev != st.st_dev)
        i++;
    if (i == deferred_count) {
        if (deferred_count == DEFER_MAX)
            return -1;
        // A second descriptor of the same open file: the error sampled at
        // its open, before the writes, stays the starting point.
        int kept = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (kept < 0)
            return -1;
        deferred[i] = {st.st_dev, kept, false, 0};
        deferred_count++;
    }
    deferred[i].waiting = true;
    return i;
}

int plat_defer_sync(FILE *f)
{
    int fd = fd_of(f);
    return fd < 0 ? -1 : plat_defer_sync_fd(fd);
}

int plat_sync_deferred(void)
{
    int r = 0;
    for (int i = 0; i < deferred_count; i++) {
        if (!deferred[i].waiting)
            continue;
        deferred[i].waiting = false;
        deferred[i].error = syncfs(deferred[i].fd) == 0 ? 0 : errno;
        if (deferred[i].error) {
            r = -1;
            errno = deferred[i].error;
        }
    }
    return r;
}

int plat_deferred_error(int slot)
{
    return slot >= 0 && slot < deferred_count ? deferred[slot].error : 0;
}

long long plat_checkpoint_ms(void)
{
    const char *hook = std::getenv(MINUTE_HOOK);
    if (!hook || !*hook)
        return MINUTE_MS;
    char *end;
    long long ms = std::strtoll(hook, &end, 10);
    return *end || ms < 0 ? MINUTE_MS : ms;
}

namespace plat_files_impl {

void syncs_reset(void)
{
    for (int i = 0; i < deferred_count; i++)
        close(deferred[i].fd);
    deferred_count = 0;
}

}  // namespace plat_files_impl

// Output files: what one may be (never a FIFO, device or planted file),
// its identity, emptying and cutting back, syncing, and writing behind.
#include "files_impl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// Output written before the disk is asked to start on it, and how often
// plat_write_behind looks.
constexpr off_t WRITE_BEHIND_BYTES = 1 << 20;
constexpr int WRITE_BEHIND_CALLS = 32;

// plat_write_behind's view of the output file opened last: where the disk
// was last asked to start writing it, and the calls since it last looked.
struct WriteBehind {
    off_t started;
    int calls;
};
WriteBehind behind = {0, 0};


// Whether st is the null device, under whatever name.
bool is_null_device(const struct stat &st)
{
    struct stat null_st;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// What an output file must not be: a FIFO, socket or device other than the
// null device (writing to one may block the run or reach hardware), or a
// directory. 0, or -1 with errno.
int check_output_kind(const struct stat &st)
{
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode) && !is_null_device(st)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// Opens the output file at path that already exists, flags as for the
// open (O_NONBLOCK among them). A symlink is followed only when it is not
// planted; a name that is no symlink is opened with O_NOFOLLOW, so one put
// there meanwhile is not followed either. -1 with errno on refusal.
int open_existing_output(const char *path, int flags)
{
    struct stat ls, ds, st;
    if (lstat(path, &ls) != 0 || stat_parent(path, &ds) != 0)
        return -1;
    bool link = S_ISLNK(ls.st_mode);
    if (link && planted(ls.st_uid, ds)) {
        errno = EACCES;
        return -1;
    }
    // Refused before the open, which a FIFO's reader or a device would see.
    if (link ? stat(path, &st) == 0 && check_output_kind(st) != 0 : check_output_kind(ls) != 0)
        return -1;
    int fd = open(path, flags | O_CREAT | (link ? 0 : O_NOFOLLOW), 0666);
    if (fd < 0)
        return -1;
    // Checked again on what was opened: the name may have changed meanwhile.
    // A file of the user's own reached through a symlink of the user's own
    // is the user's choice.
    if (fstat(fd, &st) != 0 || check_output_kind(st) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (!link && S_ISREG(st.st_mode) && planted(st.st_uid, ds)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

int plat_file_id_of(FILE *f, plat_file_id *id)
{
    struct stat st;
    if (fstat(fd_of(f), &st) != 0)
        return -1;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->regular = S_ISREG(st.st_mode);
    return 0;
}

bool plat_same_file(const plat_file_id &a, const plat_file_id &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

FILE *plat_open_output_unsynced(const char *name, bool append, bool *created)
{
    char path[PLAT_NAME_MAX];
    *created = false;
    if (!map_name(name, path))
        return nullptr;
    int kept = O_WRONLY | (append ? O_APPEND : 0);
    // Non-blocking only while it opens: a FIFO must not hold the run up.
    int flags = kept | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // (Through a dangling symlink the exclusive open fails and the plain
    // one creates the target, not counted as made.)
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        *created = true;
    else if (errno == EEXIST)
        fd = open_existing_output(path, flags);
    if (fd < 0)
        return nullptr;
    if (fcntl(fd, F_SETFL, kept) != 0) {
        close_keeping_errno(fd);
        return nullptr;
    }
    behind = {0, 0};
    return stream_of(fd, append ? "ab" : "wb");
}

int plat_sync_parent(const char *name)
{
    char path[PLAT_NAME_MAX], dir[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return -1;
    parent_of(path, dir);
    return sync_dir(dir);
}

FILE *plat_open_output(const char *name, bool append)
{
    bool created;
    FILE *f = plat_open_output_unsynced(name, append, &created);
    // A file this run creates has its name made durable at once: articles
    // written to a file whose name a crash takes away would be lost while
    // the configuration counts them as read.
    if (f && created && plat_sync_parent(name) != 0) {
        int e = errno;
        std::fclose(f);
        errno = e;
        return nullptr;
    }
    return f;
}

bool plat_output_absent(const char *name)
{
    char path[PLAT_NAME_MAX], dir[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return false;
    std::size_t n = std::strlen(path);
    struct stat ls, ds;
    if (n == 0 || path[n - 1] == '/' || lstat(path, &ls) == 0 || errno != ENOENT)
        return false;
    parent_of(path, dir);
    return stat(dir, &ds) == 0 && S_ISDIR(ds.st_mode) && faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) == 0;
}

int plat_empty(FILE *f)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return 0;
    return ftruncate(fileno(f), 0);
}

int plat_cut_back(FILE *f, long bytes)
{
    if (fflush(f) != 0)
        return -1;
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode))
        return 0;
    off_t size = st.st_size > bytes ? st.st_size - bytes : 0;
    if (ftruncate(fileno(f), size) != 0)
        return -1;
    return fseeko(f, size, SEEK_SET);
}

int plat_sync(FILE *f)
{
    if (fflush(f) != 0)
        return EOF;
    int fd = fd_of(f);
    if (fd < 0 || sync_fd(fd) != 0)
        return EOF;
    return 0;
}

int plat_sync_close(FILE *f)
{
    int r = plat_sync(f);
    int e = errno;
    if (std::fclose(f) != 0 && r == 0) {
        r = EOF;
        e = errno;
    }
    errno = e;
    return r;
}

void plat_write_behind(FILE *f)
{
    // Only what stdio has handed to the system is started on (nothing is
    // flushed here, so a write error stays where the writes meet it), and
    // the offset is looked at only every WRITE_BEHIND_CALLS calls, as
    // asking costs a system call.
    if (++behind.calls % WRITE_BEHIND_CALLS != 0)
        return;
    int fd = fd_of(f);
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0 || at - behind.started < WRITE_BEHIND_BYTES)
        return;
    sync_file_range(fd, behind.started, at - behind.started, SYNC_FILE_RANGE_WRITE);
    behind.started = at;
}

namespace plat_files_impl {

void write_behind_reset(void)
{
    behind = {0, 0};
}

}  // namespace plat_files_impl

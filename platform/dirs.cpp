// Directories by descriptor, so that a name swapped under the run between
// two calls cannot redirect a file into another directory.
#include "dirs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "files.h"

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
// Longest host name taken, and its room once "/" and ":" are escaped.
constexpr std::size_t HOST_MAX = 64;
constexpr std::size_t ESCAPED_MAX = 4 * HOST_MAX + 1;

// Names given by this process so far. Never reset: it keeps the names of
// every run in one process apart.
unsigned long unique_count = 0;

// fsync, where a directory that cannot be synced by its nature counts as
// synced. 0, or -1 with errno.
int sync_fd(int fd)
{
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return 0;
    return -1;
}

// Whether a name of owner in the directory ds may have been planted by
// another user: in a sticky directory that group or others may write,
// only the user's own or the directory owner's is trusted.
bool planted(uid_t owner, const struct stat &ds)
{
    bool shared = (ds.st_mode & S_ISVTX) && (ds.st_mode & (S_IWOTH | S_IWGRP));
    return shared && owner != geteuid() && owner != ds.st_uid;
}

// Closes fd on a failure path with errno e. Always -1.
int fail_closing(int fd, int e)
{
    close(fd);
    errno = e;
    return -1;
}

// Makes the directory path when missing, its parent synced so that the
// name lasts. 0, or -1 with errno.
int make_dir(const char *path, const char *parent)
{
    if (mkdir(path, DIR_MODE) != 0)
        return errno == EEXIST ? 0 : -1;
    int p = open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (p < 0)
        return -1;
    int r = sync_fd(p);
    return r == 0 ? close(p) : fail_closing(p, errno);
}

}  // namespace

int plat_dir_open(const char *name)
{
    char path[PLAT_NAME_MAX], copy[PLAT_NAME_MAX];
    if (!plat_map_name(name, path))
        return -1;
    std::memcpy(copy, path, sizeof copy);
    const char *parent = dirname(copy);
    struct stat ls, ds, st;
    if (make_dir(path, parent) != 0 || lstat(path, &ls) != 0 || stat(parent, &ds) != 0)
        return -1;
    bool link = S_ISLNK(ls.st_mode);
    if (link && planted(ls.st_uid, ds)) {
        errno = EACCES;
        return -1;
    }
    // O_DIRECTORY refuses a FIFO or a device without opening it.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    if (fstat(fd, &st) != 0)
        return fail_closing(fd, errno);
    if (!link && planted(st.st_uid, ds))
        return fail_closing(fd, EACCES);
    return fd;
}

int plat_subdir_open(int dir, const char *name)
{
    if (mkdirat(dir, name, DIR_MODE) == 0) {
        if (sync_fd(dir) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

FILE *plat_dir_create(int dir, const char *name)
{
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f)
        fail_closing(fd, errno);
    return f;
}

int plat_dir_sync_all(int dir)
{
    return syncfs(dir);
}

int plat_dir_rename(int from, const char *name, int to)
{
    return renameat(from, name, to, name);
}

int plat_dir_unlink(int dir, const char *name)
{
    return unlinkat(dir, name, 0);
}

int plat_dir_sync(int dir)
{
    return sync_fd(dir);
}

void plat_dir_close(int dir)
{
    if (dir >= 0)
        close(dir);
}

void plat_unique_name(char *buf)
{
    char host[HOST_MAX + 1] = "localhost";
    if (gethostname(host, sizeof host) != 0 || !host[0])
        std::strcpy(host, "localhost");
    host[HOST_MAX] = '\0';
    char escaped[ESCAPED_MAX];
    std::size_t n = 0;
    for (const char *h = host; *h; h++) {
        const char *with = *h == '/' ? "\\057" : *h == ':' ? "\\072" : nullptr;
        if (with) {
            std::memcpy(escaped + n, with, 4);
            n += 4;
        } else {
            escaped[n++] = *h;
        }
    }
    escaped[n] = '\0';
    struct timeval now;
    gettimeofday(&now, nullptr);
    snprintf(buf, PLAT_UNIQUE_MAX, "%lld.M%ldP%ldQ%lu.%s", static_cast<long long>(now.tv_sec),
             static_cast<long>(now.tv_usec), static_cast<long>(getpid()), ++unique_count, escaped);
}

// Names as the programs write them ("\" for "/", the test hook's map), and
// the small descriptor and directory helpers every file source uses.
#include "files_impl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The test hook's map of names, or null.
const char *(*name_map)(const char *path, plat_name_use use) = nullptr;

}  // namespace

namespace plat_files_impl {

const char *hooked(const char *name, plat_name_use use)
{
    if (!name_map)
        return name;
    const char *to = name_map(name, use);
    if (!to)
        errno = ENOENT;
    return to;
}

bool hook_in_place(char *buf, plat_name_use use)
{
    const char *to = hooked(buf, use);
    if (!to)
        return false;
    std::size_t n = std::strlen(to);
    if (n >= PLAT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    // memmove, not memcpy: with no map installed, hooked returns buf itself, so source and
    // destination overlap.
    std::memmove(buf, to, n + 1);
    return true;
}

// Both the test hook's map and the length check come before the "\" mapping, so the limit applies
// to the name the map returns; the loop runs to i == n so the NUL is copied too, e.g. "a\b.txt"
// becomes "a/b.txt".
bool map_name(const char *name, char *out, plat_name_use use)
{
    name = hooked(name, use);
    if (!name)
        return false;
    std::size_t n = std::strlen(name);
    if (n >= PLAT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    for (std::size_t i = 0; i <= n; i++)
        out[i] = name[i] == '\\' ? '/' : name[i];
    return true;
}

void close_keeping_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

FILE *stream_of(int fd, const char *mode)
{
    FILE *f = fdopen(fd, mode);
    if (!f)
        close_keeping_errno(fd);
    return f;
}

void parent_of(const char *path, char *dir)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
        return;
    }
    // A slash at index 0 keeps "/" instead of an empty string: "/x" gives "/", while "a/b/c" gives
    // "a/b".
    std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, n);
    dir[n] = '\0';
}

int sync_fd(int fd)
{
    // Both errno values count as synced, which is what lets a device or FIFO pass as the header
    // describes.
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return 0;
    return -1;
}

int sync_dir(const char *dir)
{
    // O_DIRECTORY makes a name that is no directory fail here rather than be synced.
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return -1;
    int r = sync_fd(d);
    close_keeping_errno(d);
    return r;
}

int stat_parent(const char *path, struct stat *ds)
{
    char dir[PLAT_NAME_MAX];
    parent_of(path, dir);
    return stat(dir, ds);
}

bool planted(uid_t owner, const struct stat &ds)
{
    // In a mode 01777 directory, a file owned by neither the user nor the directory's owner counts
    // as planted; without the sticky bit, or without group or other write, nothing does.
    bool shared = (ds.st_mode & S_ISVTX) && (ds.st_mode & (S_IWOTH | S_IWGRP));
    return shared && owner != geteuid() && owner != ds.st_uid;
}

}  // namespace plat_files_impl

void plat_set_name_map(const char *(*map)(const char *path, plat_name_use use))
{
    name_map = map;
}

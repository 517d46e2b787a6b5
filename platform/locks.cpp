// Locks: one run per file, and the configuration's lock file.
#include "files_impl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// Locks held at once: the configuration file and the temporary file.
constexpr int LOCK_SLOTS = 4;

// Ending of the name of a lock file.
constexpr const char *LOCK_SUFFIX = ".lock";
constexpr std::size_t LOCK_SUFFIX_LEN = 5;

// A lock file in the fallback directory: "<name>.<16 hex digits>.lock".
constexpr std::size_t HASH_DIGITS = 16;

static_assert(PATH_MAX <= PLAT_NAME_MAX, "realpath needs PATH_MAX bytes");

// Descriptors that hold the locks of plat_lock; -1 for a free slot.
int held_locks[LOCK_SLOTS] = {-1, -1, -1, -1};

// Locks held: the index of a free slot, or -1 with errno ENOLCK.
int free_lock_slot(void)
{
    for (int slot = 0; slot < LOCK_SLOTS; slot++)
        if (held_locks[slot] < 0)
            return slot;
    errno = ENOLCK;
    return -1;
}

// Takes the lock on descriptor fd, which it owns from now on, for the file
// open on f, and checks that path (symlinks followed when follow is set)
// still names that file. As plat_lock returns.
int take_lock(int fd, FILE *f, const char *path, bool follow)
{
    int slot = free_lock_slot();
    if (slot < 0) {
        close_keeping_errno(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close_keeping_errno(fd);
        return errno == EWOULDBLOCK ? PLAT_IN_USE : -1;
    }
    struct stat held, named;
    if (fstat(fd_of(f), &held) != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    int r = follow ? stat(path, &named) : lstat(path, &named);
    if (r != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        close(fd);
        return PLAT_IN_USE;
    }
    held_locks[slot] = fd;
    return PLAT_LOCKED;
}

// Opens (creating it, mode 0600) the lock file at path: a regular file of
// the user's own that no one else may open. -1 with errno: ELOOP for a
// symlink, EINVAL for no regular file, EACCES for another user's.
int open_lock_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0) {
        // The kernel's protected_symlinks may have said EACCES first.
        int e = errno;
        errno = e == EACCES && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : e;
        return -1;
    }
    int r = fstat(fd, &st);
    if (r == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        r = -1;
    } else if (r == 0 && st.st_uid != geteuid()) {
        errno = EACCES;
        r = -1;
    } else if (r == 0 && (st.st_mode & 077) != 0) {
        // Anyone who may open it may take the lock and stop every run.
        r = fchmod(fd, 0600);
    }
    if (r != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// The name of the lock file for the file real (a resolved path) in the
// directory of fallback: the file's own name and a hash of its whole path,
// so that two files of one name elsewhere do not share a lock. false with
// errno ENAMETOOLONG when it does not fit in out (PLAT_NAME_MAX bytes).
bool fallback_lock_name(const char *real, const char *fallback, char *out)
{
    char dir[PLAT_NAME_MAX];
    parent_of(fallback, dir);
    const char *slash = std::strrchr(real, '/');
    const char *base = slash ? slash + 1 : real;
    // FNV-1a, 64 bits.
    unsigned long long h = 14695981039346656037ULL;
    for (const char *p = real; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    int n = std::snprintf(out, PLAT_NAME_MAX, "%s/%s.%0*llx%s", dir, base, static_cast<int>(HASH_DIGITS), h,
                          LOCK_SUFFIX);
    if (n < 0 || static_cast<std::size_t>(n) >= PLAT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

}  // namespace

int plat_lock(FILE *f, const char *name, bool follow_links)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path, follow_links ? PLAT_NAME_FILE : PLAT_NAME_PRIVATE))
        return -1;
    // A descriptor of our own keeps the lock when the caller closes f.
    int fd = fcntl(fd_of(f), F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return -1;
    return take_lock(fd, f, path, follow_links);
}

int plat_lock_file(FILE *f, const char *name, const char *fallback)
{
    char path[PLAT_NAME_MAX];
    char real[PLAT_NAME_MAX];
    char lock[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return -1;
    // Beside the file itself, so that runs through different names of it
    // (symlinks) share one lock.
    if (!realpath(path, real))
        return -1;
    std::size_t n = std::strlen(real);
    if (n + LOCK_SUFFIX_LEN >= sizeof lock) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(lock, real, n);
    std::memcpy(lock + n, LOCK_SUFFIX, LOCK_SUFFIX_LEN + 1);
    if (!hook_in_place(lock, PLAT_NAME_LOCK))
        return -1;
    int fd = open_lock_file(lock);
    if (fd < 0 && fallback && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        // Only a directory that refuses a new file sends the lock elsewhere;
        // a lock file that is there and refused stays refused.
        int e = errno;
        struct stat st;
        if (lstat(lock, &st) == 0 || errno != ENOENT) {
            errno = e;
            return -1;
        }
        char fallback_path[PLAT_NAME_MAX];
        if (!map_name(fallback, fallback_path) || !fallback_lock_name(real, fallback_path, lock) ||
            !hook_in_place(lock, PLAT_NAME_LOCK))
            return -1;
        fd = open_lock_file(lock);
    }
    if (fd < 0)
        return -1;
    return take_lock(fd, f, path, true);
}

namespace plat_files_impl {

void locks_reset(void)
{
    for (int &fd : held_locks) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

}  // namespace plat_files_impl

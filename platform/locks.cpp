// Locks: one run per file, and the configuration's lock file, which goes
// where no one else can put a file.
#include "files_impl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// Locks held at once: the configuration file and the temporary file.
constexpr int LOCK_SLOTS = 4;

// Ending of the name of a lock file.
constexpr const char *LOCK_SUFFIX = ".lock";

// A lock file in the fallback directory: "<name>.<16 hex digits>.lock".
constexpr std::size_t HASH_DIGITS = 16;

static_assert(PATH_MAX <= PLAT_NAME_MAX, "realpath needs PATH_MAX bytes");

// The directory in a user's home that holds the lock files of files in
// directories others may write.
constexpr const char *LOCK_DIR = ".gathrix-locks";

// Descriptors that hold the locks of plat_lock; -1 for a free slot.
int held_locks[LOCK_SLOTS] = {-1, -1, -1, -1};

// The lock file plat_lock_file used or tried last (plat_lock_file_name).
char lock_name[PLAT_NAME_MAX];

// The test hook's home for lock directories, or null.
const char *lock_home = nullptr;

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

// Whether a file of the user's, and of owner (the locked file's owner),
// is the only one anyone else could put in the directory ds: no one but
// its owner may write it, and that owner is the user, root or owner.
bool dir_is_private(const struct stat &ds, uid_t owner)
{
    if (ds.st_mode & (S_IWGRP | S_IWOTH))
        return false;
    return ds.st_uid == geteuid() || ds.st_uid == 0 || ds.st_uid == owner;
}

// Whether a lock file or directory of owner uid may serve: the user's own,
// or, for root, the locked file's owner's (root's lock files go to that
// owner, so that root's runs leave nothing in the owner's way).
bool lock_owner_ok(uid_t uid, const struct stat &locked)
{
    return uid == geteuid() || (geteuid() == 0 && uid == locked.st_uid);
}

// Gives what root made for a lock (fd) to the locked file's owner.
void give_to_owner(int fd, const struct stat &locked)
{
    if (geteuid() == 0 && locked.st_uid != 0 && fchown(fd, locked.st_uid, locked.st_gid) != 0) {
        // Best effort: the owner's runs then say why they cannot lock.
    }
}

// Opens the lock file at path for the file locked, creating it (mode 0600,
// given to its owner when root makes it) when missing: a regular file with
// one link, of the user's own (see lock_owner_ok), that no one else may
// open. Nothing it finds is changed. -1 with errno: ELOOP for a symlink,
// EINVAL for no regular file, EMLINK for a second link, EACCES for another
// user's or one that others may open.
int open_lock_file(const char *path, const struct stat &locked)
{
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0600);
    bool made = fd >= 0;
    if (!made && errno == EEXIST)
        fd = open(path, flags);
    struct stat st;
    if (fd < 0) {
        // The kernel's protected_symlinks may have said EACCES first.
        int e = errno;
        errno = e == EACCES && lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? ELOOP : e;
        return -1;
    }
    if (made)
        give_to_owner(fd, locked);
    int r = fstat(fd, &st);
    if (r == 0 && S_ISDIR(st.st_mode))
        errno = EISDIR, r = -1;
    else if (r == 0 && !S_ISREG(st.st_mode))
        errno = EINVAL, r = -1;
    else if (r == 0 && st.st_nlink != 1)
        errno = EMLINK, r = -1;
    // Anyone who may open it may take the lock and stop every run.
    else if (r == 0 && (!lock_owner_ok(st.st_uid, locked) || (st.st_mode & 077) != 0))
        errno = EACCES, r = -1;
    if (r != 0) {
        close_keeping_errno(fd);
        return -1;
    }
    return fd;
}

// The name of the lock file for the file real (a resolved path) in the
// directory dir: the file's own name and a hash of its whole path, so that
// two files of one name elsewhere do not share a lock. false with errno
// ENAMETOOLONG when it does not fit in out (PLAT_NAME_MAX bytes).
bool hashed_lock_name(const char *real, const char *dir, char *out)
{
    const char *slash = std::strrchr(real, '/');
    const char *base = slash ? slash + 1 : real;
    // FNV-1a, 64 bits.
    unsigned long long h = 14695981039346656037ULL;
    for (const char *p = real; *p; p++)
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ULL;
    const char *sep = std::strcmp(dir, "/") == 0 ? "" : "/";
    int n = std::snprintf(out, PLAT_NAME_MAX, "%s%s%s.%0*llx%s", dir, sep, base, static_cast<int>(HASH_DIGITS),
                          h, LOCK_SUFFIX);
    if (n < 0 || static_cast<std::size_t>(n) >= PLAT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Whether the open of the lock file at path failed because its directory
// takes no new file of the user's (errno as the open left it, kept).
bool refused_new_file(const char *path)
{
    int e = errno;
    struct stat st;
    bool refused = (e == EACCES || e == EPERM || e == EROFS) && lstat(path, &st) != 0 && errno == ENOENT;
    errno = e;
    return refused;
}

// Passes the name just put in lock_name (n: snprintf's result) through
// the test hook's map. false with errno.
bool finish_lock_name(int n)
{
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof lock_name) {
        errno = ENAMETOOLONG;
        return false;
    }
    return hook_in_place(lock_name, PLAT_NAME_LOCK);
}

// The lock file beside the file real: its name followed by ".lock".
int lock_beside(const char *real, const struct stat &locked)
{
    if (!finish_lock_name(std::snprintf(lock_name, sizeof lock_name, "%s%s", real, LOCK_SUFFIX)))
        return -1;
    return open_lock_file(lock_name, locked);
}

// The directory for lock files in the home of uid (from the password
// database), made when missing, into dir (PLAT_NAME_MAX bytes): a
// directory of uid's (see lock_owner_ok) that no one else may write or
// enter, in a home only uid or root may write. -1 with errno, dir then
// named in lock_name.
int private_lock_dir(uid_t uid, const struct stat &locked, char *dir)
{
    struct passwd *pw = getpwuid(uid);
    const char *home = lock_home ? lock_home : pw ? pw->pw_dir : nullptr;
    if (!home) {
        errno = ENOENT;
        return -1;
    }
    int n = std::snprintf(dir, PLAT_NAME_MAX, "%s/%s", home, LOCK_DIR);
    std::snprintf(lock_name, sizeof lock_name, "%s", dir);
    if (n < 0 || static_cast<std::size_t>(n) >= PLAT_NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat hs, st;
    if (stat(home, &hs) != 0)
        return -1;
    if (!S_ISDIR(hs.st_mode) || !dir_is_private(hs, uid)) {
        errno = EACCES;
        return -1;
    }
    if (mkdir(dir, 0700) == 0) {
        if (geteuid() == 0 && uid != 0 && lchown(dir, locked.st_uid, locked.st_gid) != 0)
            return -1;
    } else if (errno != EEXIST) {
        return -1;
    }
    if (lstat(dir, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode) || !lock_owner_ok(st.st_uid, locked) || (st.st_mode & 077) != 0) {
        errno = S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
        return -1;
    }
    return 0;
}

// The lock file of the file real in the directory of fallback_path (a
// mapped name), named after the file and a hash of its path.
int lock_in_fallback(const char *real, const char *fallback_path, const struct stat &locked)
{
    char dir[PLAT_NAME_MAX];
    parent_of(fallback_path, dir);
    if (!hashed_lock_name(real, dir, lock_name) || !hook_in_place(lock_name, PLAT_NAME_LOCK))
        return -1;
    return open_lock_file(lock_name, locked);
}

// The lock file of the file real somewhere no one else can put a file:
// in the fallback's directory when that is private, else in the lock
// directory of the user's home (root: of the file owner's home), named
// after the file as there. (Not after its inode: every run replaces the
// file, and each would leave a lock file behind.) *no_place is set when
// neither could be had.
int lock_elsewhere(const char *real, const char *fallback, const struct stat &locked, bool *no_place)
{
    char dir[PLAT_NAME_MAX];
    struct stat ds;
    *no_place = false;
    if (fallback && !map_name(fallback, dir))
        return -1;
    if (fallback && stat_parent(dir, &ds) == 0 && dir_is_private(ds, locked.st_uid))
        return lock_in_fallback(real, dir, locked);
    uid_t uid = geteuid() == 0 ? locked.st_uid : geteuid();
    if (private_lock_dir(uid, locked, dir) != 0) {
        *no_place = true;
        return -1;
    }
    if (!hashed_lock_name(real, dir, lock_name) || !hook_in_place(lock_name, PLAT_NAME_LOCK))
        return -1;
    return open_lock_file(lock_name, locked);
}

// For a user with no home to keep lock files in: the lock file beside the
// file (unless tried already), or, where its directory refuses a new file,
// in the fallback's directory, wherever those are. -1 with errno and
// lock_name of the last try.
int lock_without_place(const char *real, const char *fallback, const struct stat &locked, bool tried_beside)
{
    char home_err[PLAT_NAME_MAX];
    std::snprintf(home_err, sizeof home_err, "%s", lock_name);
    int e = errno;
    if (!tried_beside) {
        int fd = lock_beside(real, locked);
        if (fd >= 0 || !refused_new_file(lock_name))
            return fd;
    }
    char dir[PLAT_NAME_MAX];
    if (!fallback || !map_name(fallback, dir)) {
        // Nothing else to try: the home is what failed.
        std::snprintf(lock_name, sizeof lock_name, "%s", home_err);
        errno = e;
        return -1;
    }
    return lock_in_fallback(real, dir, locked);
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
    struct stat locked, ds;
    lock_name[0] = '\0';
    if (!map_name(name, path))
        return -1;
    // Runs through different names of the file (symlinks) share one lock.
    if (!realpath(path, real) || stat(real, &locked) != 0 || stat_parent(real, &ds) != 0)
        return -1;
    int fd = -1;
    bool beside = dir_is_private(ds, locked.st_uid);
    bool elsewhere = !beside;
    if (beside) {
        fd = lock_beside(real, locked);
        // Only a directory that refuses a new file sends the lock elsewhere;
        // a lock file that is there and refused stays refused.
        elsewhere = fd < 0 && refused_new_file(lock_name);
    }
    bool no_place = false;
    if (elsewhere)
        fd = lock_elsewhere(real, fallback, locked, &no_place);
    if (no_place)
        fd = lock_without_place(real, fallback, locked, beside);
    if (fd < 0)
        return -1;
    return take_lock(fd, f, path, true);
}

const char *plat_lock_file_name(void)
{
    return lock_name;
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

void plat_set_lock_home(const char *home)
{
    lock_home = home;
}

// Replacing a file: new contents written beside it, then renamed over it.
#include "files_impl.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// Ending of the name of the new file that replaces a file.
constexpr const char *NEW_SUFFIX = ".gathrix-new";
constexpr std::size_t NEW_SUFFIX_LEN = 12;

// Added to that name when another user's file holds it: mkostemp's pattern.
constexpr const char *UNIQUE_SUFFIX = ".XXXXXX";
constexpr std::size_t UNIQUE_SUFFIX_LEN = 7;

// The replacement begun by plat_replace_open, if any.
struct replacement {
    FILE *stream;            // null when none is under way
    bool in_place;           // writing over the file itself
    char real[PLAT_NAME_MAX];                    // the file replaced
    char fresh[PLAT_NAME_MAX + NEW_SUFFIX_LEN + UNIQUE_SUFFIX_LEN];  // the new file beside it
    char dir[PLAT_NAME_MAX];                     // their directory
};
replacement rep;

// Whether name is "<base>.gathrix-new." and six of mkostemp's characters.
bool leftover_name(const char *name, const char *base, std::size_t base_len)
{
    if (std::strncmp(name, base, base_len) != 0 || std::strncmp(name + base_len, NEW_SUFFIX, NEW_SUFFIX_LEN) != 0)
        return false;
    const char *tail = name + base_len + NEW_SUFFIX_LEN;
    if (tail[0] != '.' || std::strlen(tail) != UNIQUE_SUFFIX_LEN)
        return false;
    for (const char *p = tail + 1; *p; p++)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Deletes the new files under a name of their own that killed runs left
// beside the file rep.real (st its status): regular files with one link,
// of the user's own (for root also of the file's owner, whom root gives
// them). The caller holds the file's lock, so no live run is writing one.
void remove_leftovers(const struct stat &st)
{
    DIR *d = opendir(rep.dir);
    if (!d)
        return;
    const char *slash = std::strrchr(rep.real, '/');
    const char *base = slash ? slash + 1 : rep.real;
    std::size_t base_len = std::strlen(base);
    while (const dirent *e = readdir(d)) {
        struct stat ls;
        if (!leftover_name(e->d_name, base, base_len) ||
            fstatat(dirfd(d), e->d_name, &ls, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool ours = ls.st_uid == geteuid() || (geteuid() == 0 && ls.st_uid == st.st_uid);
        if (S_ISREG(ls.st_mode) && ls.st_nlink == 1 && ours)
            unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

// Starts a replacement that writes over the file at path itself.
FILE *replace_in_place(const char *path)
{
    rep.stream = std::fopen(path, "wb");
    rep.in_place = rep.stream != nullptr;
    return rep.stream;
}

// Refuses a replacement that would have to write over the file itself.
FILE *refuse_in_place(void)
{
    errno = EPERM;
    return nullptr;
}

// Ends the replacement under way, deleting its new file when unlink is set.
void end_replacement(bool unlink_fresh)
{
    if (unlink_fresh && !rep.in_place)
        unlink(rep.fresh);
    rep.stream = nullptr;
    rep.in_place = false;
}

}  // namespace

namespace {

// plat_replace_open, or, unless in_place_too, null with EPERM where the
// file would have to be written in place.
FILE *replace_open(const char *name, bool in_place_too)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return nullptr;
    end_replacement(false);
    // Whether the file itself may be written decides, as it did when it was
    // simply rewritten; a missing file is created, as "wb" would.
    int probe = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (probe < 0)
        return nullptr;
    struct stat st;
    int r = fstat(probe, &st);
    close_keeping_errno(probe);
    if (r != 0)
        return nullptr;
    // Devices and the like cannot be renamed over: they are written to.
    if (!S_ISREG(st.st_mode))
        return in_place_too ? replace_in_place(path) : refuse_in_place();
    if (!realpath(path, rep.real))
        return nullptr;
    std::size_t n = std::strlen(rep.real);
    if (n + NEW_SUFFIX_LEN + UNIQUE_SUFFIX_LEN >= sizeof rep.fresh) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    std::memcpy(rep.fresh, rep.real, n);
    std::memcpy(rep.fresh + n, NEW_SUFFIX, NEW_SUFFIX_LEN + 1);
    parent_of(rep.real, rep.dir);
    // New files left by runs that were killed; the caller holds the lock
    // that keeps any other run away from them.
    unlink(rep.fresh);
    remove_leftovers(st);
    int fd = open(rep.fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Another user's file holds the name (a sticky directory kept it from
        // being deleted): a name of our own that no one can know beforehand.
        std::memcpy(rep.fresh + n + NEW_SUFFIX_LEN, UNIQUE_SUFFIX, UNIQUE_SUFFIX_LEN + 1);
        fd = mkostemp(rep.fresh, O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            return in_place_too ? replace_in_place(path) : refuse_in_place();
        return nullptr;
    }
    if (st.st_uid != geteuid() || st.st_gid != getegid()) {
        // Only root may give a file away; others keep what they may.
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        }
    }
    FILE *f = nullptr;
    if (fchmod(fd, st.st_mode & 07777) == 0)
        f = stream_of(fd, "wb");
    else
        close_keeping_errno(fd);
    if (!f) {
        int e = errno;
        unlink(rep.fresh);
        errno = e;
        return nullptr;
    }
    rep.stream = f;
    rep.in_place = false;
    return f;
}

}  // namespace

FILE *plat_replace_open(const char *name)
{
    return replace_open(name, true);
}

FILE *plat_replace_open_beside(const char *name)
{
    return replace_open(name, false);
}

int plat_replace_commit(FILE *f)
{
    if (f != rep.stream) {
        errno = EINVAL;
        return -1;
    }
    if (rep.in_place) {
        end_replacement(false);
        return plat_sync_close(f);
    }
    int e = 0;
    if (plat_sync_close(f) != 0 || rename(rep.fresh, rep.real) != 0) {
        e = errno;
        end_replacement(true);
        errno = e;
        return -1;
    }
    end_replacement(false);
    // The rename itself is durable only once the directory is.
    return sync_dir(rep.dir);
}

void plat_replace_abort(FILE *f)
{
    if (f != rep.stream)
        return;
    std::fclose(f);
    end_replacement(true);
}

namespace plat_files_impl {

void replace_reset(void)
{
    if (rep.stream) {
        std::fclose(rep.stream);
        end_replacement(true);
    }
}

}  // namespace plat_files_impl

// Files of the run's own and files that hold secrets: the temporary file,
// opened only when no one else can have put it there, and the netrc, read
// only when no one else may read it.
#include "files_impl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

using namespace plat_files_impl;

namespace {

// Refuses what plat_open_private must not open: 0, or -1 with errno.
int check_private(int fd, const char *path)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // A second name may be another user's link to a file of ours.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    struct stat ds;
    if (stat_parent(path, &ds) != 0)
        return -1;
    if (planted(st.st_uid, ds)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

}  // namespace

FILE *plat_open_private(const char *name, const char *mode)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path, PLAT_NAME_PRIVATE))
        return nullptr;
    bool writing = mode[0] == 'w';
    if (std::strcmp(mode, "wb") != 0 && std::strcmp(mode, "rb") != 0 && std::strcmp(mode, "w+b") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    int flags = (writing ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags, 0600);
    if (fd < 0)
        return nullptr;
    if (check_private(fd, path) != 0 || fcntl(fd, F_SETFL, flags & O_ACCMODE) != 0) {
        close_keeping_errno(fd);
        return nullptr;
    }
    return stream_of(fd, mode);
}

int plat_read_private(const char *name, char *buf, std::size_t size, std::size_t *len)
{
    *len = 0;
    const char *path = hooked(name, PLAT_NAME_SECRET);
    if (!path)
        return -1;
    // Non-blocking, so a FIFO put in its place cannot stall the run.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) != 0) {
        result = -1;
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        result = -1;
    } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        result = -2;
    } else {
        for (;;) {
            if (*len == size) {
                errno = EFBIG;
                result = -1;
                break;
            }
            ssize_t r = read(fd, buf + *len, size - *len);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                result = -1;
                break;
            }
            if (r == 0)
                break;
            *len += static_cast<std::size_t>(r);
        }
    }
    close_keeping_errno(fd);
    if (result != 0) {
        plat_wipe(buf, *len);
        *len = 0;
    }
    return result;
}

void plat_wipe(void *p, std::size_t n)
{
    explicit_bzero(p, n);
}

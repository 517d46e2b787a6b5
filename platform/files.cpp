// Text-mode streams over glibc's fopencookie, so that the programs keep
// using plain stdio (fgets, fread, fwrite, printf) on them.
#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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


constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
constexpr unsigned char EOF_MARK = 0x1A;

// Text streams open at once: the programs need at most three. A fixed
// pool keeps the layer free of dynamic memory of its own.
constexpr int TEXT_STREAMS = 8;

// Bytes of caller data converted per write: LF doubles at most.
constexpr std::size_t WRITE_CHUNK = 8192;

struct text_stream {
    bool used;
    FILE *file;              // the stream handed out
    int fd;
    std::size_t block;
    bool eof;                // the descriptor has reported its end
    std::size_t pos;         // next raw byte to look at
    std::size_t len;         // raw bytes held
    // One more than a block: a CR or 0x1A that ends a block is carried to
    // the front of the next one, where its follower can be seen.
    unsigned char raw[PLAT_TEXT_BLOCK + 1];
};

// Locks held at once: the configuration file and the temporary file.
constexpr int LOCK_SLOTS = 4;

// Ending of the name of the new file that replaces a file.
constexpr const char *NEW_SUFFIX = ".gathrix-new";
constexpr std::size_t NEW_SUFFIX_LEN = 12;

// Added to that name when another user's file holds it: mkostemp's pattern.
constexpr const char *UNIQUE_SUFFIX = ".XXXXXX";
constexpr std::size_t UNIQUE_SUFFIX_LEN = 7;

// Ending of the name of a lock file.
constexpr const char *LOCK_SUFFIX = ".lock";
constexpr std::size_t LOCK_SUFFIX_LEN = 5;

// A lock file in the fallback directory: "<name>.<16 hex digits>.lock".
constexpr std::size_t HASH_DIGITS = 16;

static_assert(PATH_MAX <= PLAT_NAME_MAX, "realpath needs PATH_MAX bytes");

text_stream pool[TEXT_STREAMS];            // the text streams' state
text_stream console;                       // standard output's (writes only)
void (*before_console)(void) = nullptr;    // plat_console_on_write's hook
std::size_t text_block = PLAT_TEXT_BLOCK;  // read size for new text streams

// Descriptors that hold the locks of plat_lock; -1 for a free slot.
int held_locks[LOCK_SLOTS] = {-1, -1, -1, -1};

// The replacement begun by plat_replace_open, if any.
struct replacement {
    FILE *stream;            // null when none is under way
    bool in_place;           // writing over the file itself
    char real[PLAT_NAME_MAX];                    // the file replaced
    char fresh[PLAT_NAME_MAX + NEW_SUFFIX_LEN + UNIQUE_SUFFIX_LEN];  // the new file beside it
    char dir[PLAT_NAME_MAX];                     // their directory
};
replacement rep;

// The test hook's map of names, or null.
const char *(*name_map)(const char *path, plat_name_use use) = nullptr;

// The name a call of this layer works on: name, or what the test hook's map
// makes of it. Null with errno ENOENT when the map refuses it.
const char *hooked(const char *name, plat_name_use use)
{
    if (!name_map)
        return name;
    const char *to = name_map(name, use);
    if (!to)
        errno = ENOENT;
    return to;
}

// Puts the name in buf (PLAT_NAME_MAX bytes) through the test hook's map
// in place. false with errno ENOENT when the map refuses it, ENAMETOOLONG
// when its answer does not fit.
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
    std::memmove(buf, to, n + 1);
    return true;
}

// Maps "\" to "/" into out, after the test hook's map. false with errno
// ENAMETOOLONG when it does not fit, or ENOENT when the map refuses it.
bool map_name(const char *name, char *out, plat_name_use use = PLAT_NAME_FILE)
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

// Closes fd on a failure path, keeping the failure's errno.
void close_keeping_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

// A binary stdio stream over fd; null with errno when there is none, fd
// then closed.
FILE *stream_of(int fd, const char *mode)
{
    FILE *f = fdopen(fd, mode);
    if (!f)
        close_keeping_errno(fd);
    return f;
}

// Writes all of buf or fails. 0 or -1 with errno set.
int write_all(int fd, const unsigned char *buf, std::size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, buf, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        buf += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

// Refills raw from the descriptor. When keep is set, the byte at pos (the
// last one held) moves to the front first. -1 on a read error.
int refill(text_stream *t, bool keep)
{
    std::size_t k = 0;
    if (keep) {
        t->raw[0] = t->raw[t->pos];
        k = 1;
    }
    ssize_t n;
    do
        n = read(t->fd, t->raw + k, t->block);
    while (n < 0 && errno == EINTR);
    t->pos = 0;
    t->len = k;
    if (n < 0)
        return -1;
    if (n == 0)
        t->eof = true;
    t->len += static_cast<std::size_t>(n);
    return 0;
}

ssize_t text_read(void *cookie, char *buf, std::size_t size)
{
    text_stream *t = static_cast<text_stream *>(cookie);
    std::size_t out = 0;
    while (out < size) {
        if (t->pos >= t->len) {
            if (out > 0 || t->eof)
                break;
            if (refill(t, false) < 0)
                return -1;
            continue;
        }
        unsigned char c = t->raw[t->pos];
        bool last_held = t->pos + 1 == t->len;
        if ((c == CR || c == EOF_MARK) && last_held && !t->eof) {
            // Its meaning depends on the next byte: fetch it first.
            if (refill(t, true) < 0)
                return out > 0 ? static_cast<ssize_t>(out) : -1;
            continue;
        }
        if (c == CR && !last_held && t->raw[t->pos + 1] == LF) {
            buf[out++] = static_cast<char>(LF);
            t->pos += 2;
            continue;
        }
        t->pos++;
        if (c == EOF_MARK && last_held)
            continue;  // the file's last byte: the input ends before it
        buf[out++] = static_cast<char>(c);
    }
    return static_cast<ssize_t>(out);
}

ssize_t text_write(void *cookie, const char *buf, std::size_t size)
{
    text_stream *t = static_cast<text_stream *>(cookie);
    if (t == &console && before_console)
        before_console();
    unsigned char conv[2 * WRITE_CHUNK];
    std::size_t done = 0;
    while (done < size) {
        std::size_t take = size - done < WRITE_CHUNK ? size - done : WRITE_CHUNK;
        std::size_t n = 0;
        for (std::size_t i = 0; i < take; i++) {
            unsigned char c = static_cast<unsigned char>(buf[done + i]);
            if (c == LF)
                conv[n++] = CR;
            conv[n++] = c;
        }
        if (write_all(t->fd, conv, n) < 0)
            return static_cast<ssize_t>(done);  // 0 tells stdio it failed
        done += take;
    }
    return static_cast<ssize_t>(done);
}

int text_close(void *cookie)
{
    text_stream *t = static_cast<text_stream *>(cookie);
    int r = close(t->fd);
    t->used = false;
    return r;
}

FILE *open_text(const char *path, const char *mode)
{
    int flags;
    if (std::strcmp(mode, "r") == 0)
        flags = O_RDONLY;
    else if (std::strcmp(mode, "w") == 0)
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    else {
        errno = EINVAL;
        return nullptr;
    }
    text_stream *t = nullptr;
    for (text_stream &s : pool)
        if (!s.used) {
            t = &s;
            break;
        }
    if (!t) {
        errno = EMFILE;
        return nullptr;
    }
    int fd = open(path, flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    t->used = true;
    t->fd = fd;
    t->block = text_block;
    t->eof = false;
    t->pos = t->len = 0;
    cookie_io_functions_t io = {text_read, text_write, nullptr, text_close};
    FILE *f = fopencookie(t, mode, io);
    if (!f) {
        close_keeping_errno(fd);
        t->used = false;
    }
    t->file = f;
    return f;
}

}  // namespace

FILE *plat_fopen(const char *name, const char *mode)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return nullptr;
    if (std::strchr(mode, 'b'))
        return std::fopen(path, mode);
    return open_text(path, mode);
}

bool plat_map_name(const char *name, char *out) { return map_name(name, out); }

int plat_remove(const char *name)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path, PLAT_NAME_REMOVE))
        return -1;
    return std::remove(path);
}

void plat_console_text(void)
{
    console.used = true;
    console.fd = STDOUT_FILENO;
    // The descriptor stays open for the whole run: closing the stream at
    // exit must not close it under anything else.
    cookie_io_functions_t io = {nullptr, text_write, nullptr, nullptr};
    FILE *f = fopencookie(&console, "w", io);
    if (!f)
        return;
    // Line by line whatever the descriptor is: a run that is killed or
    // hangs (from cron, into a log) has still logged every line it printed.
    setvbuf(f, nullptr, _IOLBF, 0);
    stdout = f;
}

namespace {

// The directory part of path into dir (PLAT_NAME_MAX bytes): "." when path
// has no "/".
void parent_of(const char *path, char *dir)
{
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        std::strcpy(dir, ".");
        return;
    }
    std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(dir, path, n);
    dir[n] = '\0';
}

// fsync, where a file that cannot be synced by its nature (a device, a
// FIFO) counts as synced. 0, or -1 with errno.
int sync_fd(int fd)
{
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS)
        return 0;
    return -1;
}

// Makes the entries of directory dir durable. 0, or -1 with errno.
int sync_dir(const char *dir)
{
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return -1;
    int r = sync_fd(d);
    close_keeping_errno(d);
    return r;
}

// The descriptor under f, a text stream of ours included (it has none of
// stdio's own). -1 with errno EBADF when there is none.
int fd_of(FILE *f)
{
    int fd = fileno(f);
    if (fd >= 0)
        return fd;
    for (const text_stream &s : pool)
        if (s.used && s.file == f)
            return s.fd;
    errno = EBADF;
    return -1;
}

// The status of the directory that holds path. 0, or -1 with errno.
int stat_parent(const char *path, struct stat *ds)
{
    char dir[PLAT_NAME_MAX];
    parent_of(path, dir);
    return stat(dir, ds);
}

// Whether a file of owner in the directory ds may have been planted by
// another user: what the kernel's protected_symlinks and protected_regular
// refuse where they are on, whatever the sysctls say. In a sticky directory
// that group or others may write, only the user's own file or the
// directory owner's is trusted.
bool planted(uid_t owner, const struct stat &ds)
{
    bool shared = (ds.st_mode & S_ISVTX) && (ds.st_mode & (S_IWOTH | S_IWGRP));
    return shared && owner != geteuid() && owner != ds.st_uid;
}

// Whether st is the null device, under whatever name.
bool is_null_device(const struct stat &st)
{
    struct stat null_st;
    return S_ISCHR(st.st_mode) && stat("/dev/null", &null_st) == 0 && S_ISCHR(null_st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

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

// Starts a replacement that writes over the file at path itself.
FILE *replace_in_place(const char *path)
{
    rep.stream = std::fopen(path, "wb");
    rep.in_place = rep.stream != nullptr;
    return rep.stream;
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

FILE *plat_open_output(const char *name, bool append)
{
    char path[PLAT_NAME_MAX];
    if (!map_name(name, path))
        return nullptr;
    int kept = O_WRONLY | (append ? O_APPEND : 0);
    // Non-blocking only while it opens: a FIFO must not hold the run up.
    int flags = kept | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A file this run creates has its name made durable at once: articles
    // written to a file whose name a crash takes away would be lost while
    // the configuration counts them as read. (Through a dangling symlink the
    // exclusive open fails and the plain one creates the target unsynced.)
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        char dir[PLAT_NAME_MAX];
        parent_of(path, dir);
        if (sync_dir(dir) != 0) {
            close_keeping_errno(fd);
            return nullptr;
        }
    } else if (errno == EEXIST) {
        fd = open_existing_output(path, flags);
    }
    if (fd < 0)
        return nullptr;
    if (fcntl(fd, F_SETFL, kept) != 0) {
        close_keeping_errno(fd);
        return nullptr;
    }
    behind = {0, 0};
    return stream_of(fd, append ? "ab" : "wb");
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

FILE *plat_replace_open(const char *name)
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
        return replace_in_place(path);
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
    // A new file left by a run that was killed; the caller holds the lock
    // that keeps any other run away from it.
    unlink(rep.fresh);
    int fd = open(rep.fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Another user's file holds the name (a sticky directory kept it from
        // being deleted): a name of our own that no one can know beforehand.
        std::memcpy(rep.fresh + n + NEW_SUFFIX_LEN, UNIQUE_SUFFIX, UNIQUE_SUFFIX_LEN + 1);
        fd = mkostemp(rep.fresh, O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM)
            return replace_in_place(path);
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

void plat_files_reset(void)
{
    for (int &fd : held_locks) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
    if (rep.stream) {
        std::fclose(rep.stream);
        end_replacement(true);
    }
    before_console = nullptr;
    behind = {0, 0};
}

void plat_console_on_write(void (*before)(void))
{
    before_console = before;
}

bool plat_is_terminal(FILE *f)
{
    return isatty(fileno(f)) == 1;
}

long long plat_clock_ms(void)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void plat_set_name_map(const char *(*map)(const char *path, plat_name_use use))
{
    name_map = map;
}

void plat_set_text_block(std::size_t bytes)
{
    if (bytes < 1)
        bytes = 1;
    if (bytes > PLAT_TEXT_BLOCK)
        bytes = PLAT_TEXT_BLOCK;
    text_block = bytes;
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

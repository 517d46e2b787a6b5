// Text-mode streams over glibc's fopencookie, so that the programs keep
// using plain stdio (fgets, fread, fwrite, printf) on them; the console,
// the terminal and the clock the progress line reads; the reset of the
// whole file layer.
#include "files_impl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

using plat_files_impl::close_keeping_errno;
using plat_files_impl::map_name;

namespace {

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

text_stream pool[TEXT_STREAMS];            // the text streams' state
text_stream console;                       // standard output's (writes only)
void (*before_console)(void) = nullptr;    // plat_console_on_write's hook
std::size_t text_block = PLAT_TEXT_BLOCK;  // read size for new text streams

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

namespace plat_files_impl {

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

}  // namespace plat_files_impl

void plat_files_reset(void)
{
    plat_files_impl::locks_reset();
    plat_files_impl::replace_reset();
    plat_files_impl::write_behind_reset();
    plat_files_impl::syncs_reset();
    before_console = nullptr;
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

void plat_set_text_block(std::size_t bytes)
{
    if (bytes < 1)
        bytes = 1;
    if (bytes > PLAT_TEXT_BLOCK)
        bytes = PLAT_TEXT_BLOCK;
    text_block = bytes;
}

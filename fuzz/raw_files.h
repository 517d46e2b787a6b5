// Helpers the fuzz targets share: plain file access that bypasses the
// platform layer, and the reference model of the text rules.
#ifndef FUZZ_RAW_FILES_H
#define FUZZ_RAW_FILES_H

#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

namespace raw {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
constexpr unsigned char EOF_MARK = 0x1A;

// Writes n bytes to path, replacing what it held. false on any failure.
inline bool put(const char *path, const void *data, std::size_t n)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, data, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

// Reads at most cap bytes of path into out: the count, or -1 when the file
// cannot be opened.
inline long get(const char *path, void *out, std::size_t cap)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    char *p = static_cast<char *>(out);
    std::size_t n = 0;
    ssize_t r;
    while (n < cap && (r = read(fd, p + n, cap - n)) > 0)
        n += static_cast<std::size_t>(r);
    close(fd);
    return static_cast<long>(n);
}

// What a text read of the n bytes of a file must deliver into out: each
// CR LF as LF, every other byte unchanged, except a 0x1A that is the last
// byte. The delivered count.
inline std::size_t text_read_model(const unsigned char *file, std::size_t n, unsigned char *out)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (file[i] == CR && i + 1 < n && file[i + 1] == LF) {
            out[o++] = LF;
            i++;
        } else if (!(file[i] == EOF_MARK && i + 1 == n)) {
            out[o++] = file[i];
        }
    }
    return o;
}

// What a text write of n bytes must store into out: each LF as CR LF. The
// stored count.
inline std::size_t text_write_model(const unsigned char *data, std::size_t n, unsigned char *out)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (data[i] == LF)
            out[o++] = CR;
        out[o++] = data[i];
    }
    return o;
}

}  // namespace raw

#endif

// Text-mode streams against a plain reference model of the text rules.
//
// Reading: each CR LF is delivered as one LF, also when the CR ends one
// read of the disk and the LF begins the next; a lone CR, a lone LF and a
// 0x1A inside the file are delivered unchanged; a 0x1A that is the file's
// last byte is not delivered. Writing: every LF is stored as CR LF.
//
// The input's first three bytes choose the sizes that move the seams: the
// stream's disk read (plat_set_text_block), the stdio buffer in front of
// it, and the caller's fread chunk. The rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "raw_files.h"

namespace {

// Largest input the target looks at; libFuzzer's default max_len is below.
constexpr std::size_t LARGEST_INPUT = 1 << 16;

// Small sizes put many seams into short inputs.
constexpr std::size_t MAX_SMALL_SIZE = 64;

char file_path[64];

// The file the streams work on, one per process so parallel jobs do not
// share it.
const char *work_file(void)
{
    if (file_path[0] == '\0') {
        const char *dir = std::getenv("TMPDIR");
        std::snprintf(file_path, sizeof file_path, "%s/text_read_fuzz.XXXXXX",
                      dir && std::strlen(dir) < 32 ? dir : "/tmp");
        int fd = mkstemp(file_path);
        if (fd < 0)
            std::abort();
        close(fd);
        std::atexit([] { unlink(file_path); });
    }
    return file_path;
}

// A size from one control byte: mostly small; 0xFF stands for the largest.
std::size_t pick_size(unsigned char b, std::size_t largest)
{
    if (b == 0xFF)
        return largest;
    return b % MAX_SMALL_SIZE + 1;
}

// Gives f a stdio buffer of the chosen size; 1 means unbuffered.
void set_buffer(FILE *f, std::size_t size, char *space)
{
    if (size == 1)
        std::setvbuf(f, nullptr, _IONBF, 0);
    else
        std::setvbuf(f, space, _IOFBF, size);
}

void fail(const char *what)
{
    std::fprintf(stderr, "text stream: %s\n", what);
    std::abort();
}

unsigned char want[LARGEST_INPUT];
unsigned char got[LARGEST_INPUT + 1];
unsigned char stored[2 * LARGEST_INPUT + 1];
unsigned char want_stored[2 * LARGEST_INPUT];
char stdio_space[BUFSIZ];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 3 || size - 3 > LARGEST_INPUT)
        return -1;
    std::size_t block = pick_size(data[0], PLAT_TEXT_BLOCK);
    std::size_t buffer = pick_size(data[1], BUFSIZ);
    std::size_t chunk = pick_size(data[2], LARGEST_INPUT);
    const unsigned char *raw = data + 3;
    std::size_t n = size - 3;
    const char *path = work_file();

    // Reading.
    if (!raw::put(path, raw, n))
        fail("cannot write the work file");
    plat_set_text_block(block);
    FILE *f = plat_fopen(path, "r");
    if (!f)
        fail("open for reading failed");
    set_buffer(f, buffer, stdio_space);
    std::size_t have = 0;
    for (;;) {
        std::size_t room = sizeof got - have;
        std::size_t r = std::fread(got + have, 1, chunk < room ? chunk : room, f);
        have += r;
        if (r == 0 || have == sizeof got)
            break;
    }
    if (std::ferror(f))
        fail("read error");
    if (!std::feof(f))
        fail("stopped before the end");
    if (std::fclose(f) != 0)
        fail("close after reading failed");
    std::size_t expect = raw::text_read_model(raw, n, want);
    if (have != expect || std::memcmp(got, want, have) != 0)
        fail("delivered bytes differ from the text rules");

    // Writing back what was delivered.
    f = plat_fopen(path, "w");
    if (!f)
        fail("open for writing failed");
    set_buffer(f, buffer, stdio_space);
    for (std::size_t off = 0; off < have; off += chunk) {
        std::size_t part = have - off < chunk ? have - off : chunk;
        if (std::fwrite(got + off, 1, part, f) != part)
            fail("write failed");
    }
    if (std::fclose(f) != 0)
        fail("close after writing failed");
    long on_disk = raw::get(path, stored, sizeof stored);
    std::size_t expect_disk = raw::text_write_model(got, have, want_stored);
    if (on_disk != static_cast<long>(expect_disk) || std::memcmp(stored, want_stored, expect_disk) != 0)
        fail("stored bytes differ from the text rules");
    plat_set_text_block(PLAT_TEXT_BLOCK);
    return 0;
}

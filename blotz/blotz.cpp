// blotz: copies "incomp.zup" to "incomp.out" as text, turning every Ctrl-Z
// byte (0x1A) it reads into a space, and shows its progress on the console.
// A Ctrl-Z that is the input's last byte ends the text and is not copied.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files.h"

// Bytes handled per pass: the work buffer, taken from the heap once.
constexpr std::size_t BUF_SIZE = 500000;

// The end-of-file marker of text files, and what it becomes in the copy.
constexpr char EOF_MARK = 0x1A;
constexpr char SPACE = 0x20;

// Fixed names, relative to the current directory.
static const char IN_NAME[] = "incomp.zup";
static const char OUT_NAME[] = "incomp.out";

// Reports a failed write of incomp.out, whose errno was e, and ends with 1.
[[noreturn]] static void write_failed(int e)
{
    printf("write failed: %s\n", strerror(e));
    exit(1);
}

// Runs the copy. Arguments are ignored. Ends with status 0 once the input
// is used up and incomp.out is written and closed, 1 when the buffer cannot
// be had, a file cannot be opened, the input cannot be read or the output
// cannot be written or closed.
int main(void)
{
    plat_console_text();
    // Every piece of progress shows at once, not when a buffer fills.
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stdin, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    char *buffer = static_cast<char *>(malloc(BUF_SIZE));
    if (!buffer) {
        printf("malloc failed.\n");
        exit(1);
    }

    // Both opens come first: the output is created or emptied even when
    // the input is missing.
    FILE *in = plat_fopen(IN_NAME, "r");
    FILE *out = plat_fopen(OUT_NAME, "w");
    if (!in) {
        printf("fopen in failed.\n");
        exit(1);
    }
    if (!out) {
        printf("fopen out failed.\n");
        exit(1);
    }

    while (!feof(in)) {
        std::size_t n = fread(buffer, 1, BUF_SIZE, in);
        // A failed read never reaches the end of the input, so the loop
        // would go round for ever; what it did deliver is still copied.
        int read_errno = ferror(in) ? errno : 0;
        printf(" Read %d ", static_cast<int>(n));
        for (std::size_t i = 0; i < n; i++) {
            if (buffer[i] == EOF_MARK) {
                buffer[i] = SPACE;
                printf("x");
            }
        }
        std::size_t written = fwrite(buffer, 1, n, out);
        int write_errno = errno;
        printf(" - wrote %d \n", static_cast<int>(written));
        if (written < n)
            write_failed(write_errno);
        if (ferror(in)) {
            printf("read failed: %s\n", strerror(read_errno));
            exit(1);
        }
    }
    // What the stream still holds reaches the file at the close: a full
    // disk may show only here.
    if (fclose(out) != 0)
        write_failed(errno);
    free(buffer);
    return 0;
}

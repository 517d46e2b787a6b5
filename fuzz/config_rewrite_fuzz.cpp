// The whole run of gathrix over any configuration file: the reader, the
// group loop and the rewrite through the temporary file.
//
// The input is the configuration file, byte for byte. The server (a fake
// socket library) greets, refuses every group with 411, so every group
// keeps its number, and takes the QUIT. Checked: the run ends with status
// 0, the temporary file is gone, and the configuration file holds every
// line: each good line before the first malformed one rebuilt as
// "<group> <file> <number>\r\n", and the malformed line and everything
// after it as read in text mode, each LF as CR LF.
//
// The reading side is modelled here from the rules of the configuration
// file, not from the program: text reading (CR LF as LF, a final 0x1A
// dropped), lines read from their first 1023 characters (a longer line's
// number must end within them, and the rest of it is a note), three
// white-space separated
// fields (the names at most 259 characters; a number with an optional sign
// and at least one digit; values beyond 32 bits saturate), where the
// line's text ends at its first NUL byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gathrix_in_process.h"
#include "raw_files.h"

using in_process::cfg_path;
using in_process::tmp_path;

namespace {

using raw::CR;
using raw::LF;

constexpr std::size_t LARGEST_INPUT = 1 << 16;
constexpr std::size_t LONGEST_CFG_LINE = 1023;
constexpr std::size_t LONGEST_NAME = 259;

unsigned char text[LARGEST_INPUT];
unsigned char want[2 * LARGEST_INPUT + 16];
unsigned char got[sizeof want + 1];

void fail(const char *what)
{
    std::fprintf(stderr, "configuration rewrite: %s\n", what);
    std::abort();
}

// Every output file is the null device, so no name in the input can reach
// the file system; a name with a "?" in it cannot be opened, as if its
// directory were missing.
const char *null_output(const char *name)
{
    return std::strchr(name, '?') ? nullptr : "/dev/null";
}

void on_command(const char *line)
{
    static const char refused[] = "411 no such group\r\n";
    if (std::strncmp(line, "GROUP ", 6) == 0)
        fuzz_net::push_data(refused, sizeof refused - 1);
    else if (std::strcmp(line, "QUIT") != 0)
        fail("command other than GROUP or QUIT");
}

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One name field at p (up to end): its length, 0 when missing or too long.
std::size_t name_field(const unsigned char *p, const unsigned char *end)
{
    std::size_t n = 0;
    while (p + n < end && !is_space(p[n]))
        n++;
    return n <= LONGEST_NAME ? n : 0;
}

// Parses one configuration line; false when malformed. On success appends
// its rebuilt form to want at *w. cut: the line goes on past these len
// characters, so its number must end inside them.
bool rebuild(const unsigned char *line, std::size_t len, bool cut, std::size_t *w)
{
    const unsigned char *nul = static_cast<const unsigned char *>(std::memchr(line, 0, len));
    const unsigned char *end = nul ? nul : line + len;
    const unsigned char *p = line;
    const unsigned char *field[2];
    std::size_t field_len[2];
    for (int f = 0; f < 2; f++) {
        while (p < end && is_space(*p))
            p++;
        field[f] = p;
        field_len[f] = name_field(p, end);
        if (field_len[f] == 0)
            return false;
        p += field_len[f];
    }
    while (p < end && is_space(*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-'))
        negative = *p++ == '-';
    if (p == end || !std::isdigit(*p))
        return false;
    long long value = 0;
    for (; p < end && std::isdigit(*p); p++)
        if (value <= INT32_MAX)
            value = value * 10 + (*p - '0');
    if (cut && p == line + len)
        return false;
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        value = INT32_MAX;
    if (value < INT32_MIN)
        value = INT32_MIN;
    for (int f = 0; f < 2; f++) {
        std::memcpy(want + *w, field[f], field_len[f]);
        *w += field_len[f];
        want[(*w)++] = ' ';
    }
    *w += static_cast<std::size_t>(
        std::snprintf(reinterpret_cast<char *>(want + *w), 16, "%lld\r\n", value));
    return true;
}

// The configuration file the run must leave behind.
std::size_t expected_rewrite(const unsigned char *raw, std::size_t n)
{
    std::size_t len = raw::text_read_model(raw, n, text);
    std::size_t w = 0;
    std::size_t at = 0;
    while (at < len) {
        std::size_t line = 0;
        while (at + line < len && line < LONGEST_CFG_LINE) {
            if (text[at + line++] == LF)
                break;
        }
        // A line longer than LONGEST_CFG_LINE stays one line: read from its
        // first characters, the rest skipped to its end.
        bool cut = line == LONGEST_CFG_LINE && text[at + line - 1] != LF && at + line < len;
        if (!rebuild(text + at, line, cut, &w))
            break;
        at += line;
        while (cut && at < len && text[at++] != LF)
            ;
    }
    for (; at < len; at++) {
        if (text[at] == LF)
            want[w++] = CR;
        want[w++] = text[at];
    }
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    in_process::make_work_dir("config_rewrite_fuzz");
    std::atexit(in_process::remove_work_dir);
    in_process::map_output = null_output;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size > LARGEST_INPUT)
        return -1;
    if (!raw::put(cfg_path, data, size))
        fail("cannot write the configuration file");

    fuzz_net::start(on_command);
    static const char greeting[] = "200 fuzz server ready\r\n";
    fuzz_net::push_data(greeting, sizeof greeting - 1);

    static char arg_server[] = "-sfuzz.invalid";
    static char arg_cfg[sizeof cfg_path + 2];
    static char arg_tmp[sizeof tmp_path + 2];
    std::snprintf(arg_cfg, sizeof arg_cfg, "-c%s", cfg_path);
    std::snprintf(arg_tmp, sizeof arg_tmp, "-t%s", tmp_path);
    static char arg0[] = "gathrix";
    char *argv[] = {arg0, arg_server, arg_cfg, arg_tmp, nullptr};

    if (in_process::run(argv) != 0)
        fail("the run did not end with status 0");
    if (!fake_tcpip::state.script.empty())
        fail("a server reply was left unread");
    if (access(tmp_path, F_OK) == 0)
        fail("temporary file left behind");

    std::size_t expect = expected_rewrite(data, size);
    long got_count = raw::get(cfg_path, got, sizeof got);
    if (got_count < 0)
        fail("configuration file gone");
    std::size_t have = static_cast<std::size_t>(got_count);
    if (have != expect || std::memcmp(got, want, have) != 0)
        fail("rewritten configuration file differs from the lines read");
    return 0;
}

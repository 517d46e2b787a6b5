// A whole run of gathrix against a server that says anything: the greeting,
// the replies and the articles are the fuzzer's bytes, cut into receives
// the fuzzer chooses, with "nothing yet", receive failures and the end of
// the connection in between.
//
// Input: the first byte picks the options (bit 0 Append mode, bit 1
// Receive Header mode, bits 2 and 3 the window: none, -w2, -w16, -w100,
// bit 4 -g* (the server's groups added), bit 5 -m2, bit 6 the mbox format
// when bit 4 is clear);
// the rest are records as in nntp_framing_fuzz: 0xFD
// a receive that finds nothing yet, 0xFE a receive that fails, 0xFF the end
// of the connection, any other byte c followed by c + 1 bytes of data. When
// the records are used up the connection ends, so every run ends.
//
// The configuration file names three groups with their output files. Checked:
// - the run ends with status 0, or with 255 (-1) before the group loop,
//   and then the configuration file is as it was;
// - after status 0 the configuration file holds the three lines, in order,
//   with their names and files, then (with -g) only lines of groups added:
//   a plain name (no "/", "\", leading ".", "..", space or control
//   character), its name with ".txt" as the file, a number; and the
//   temporary file is gone; an added group's output, a name in the
//   working directory, is the null device;
// - a group's number moves only to 0 (a reset) or to that of an article the
//   run stored whole: the output file then ends with a separator line (in
//   mbox an empty line after the article's LF) that this run wrote.
// Sanitizers and the link's own assertions catch the rest.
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


constexpr int GROUPS = 3;
const char *const group_names[GROUPS] = {"g.one", "g.two", "g.three"};
const long first_numbers[GROUPS] = {5, 0, -7};
char out_paths[GROUPS][128];

// What each output file holds before the run.
const char previous[] = "from an earlier run\r\n";
const char separator[] = "******************************************\r\n";

char config[1024];
std::size_t config_len;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "run against any server: %s\n", what);
    std::abort();
}

// Whether name could be a group's name that -g adds.
bool plain_name(const char *name, std::size_t n)
{
    if (n == 0 || name[0] == '.')
        return false;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || (c == '.' && i + 1 < n && name[i + 1] == '.'))
            return false;
    }
    return true;
}

bool adding = false;

const char *sandbox_output(const char *name)
{
    for (const char *path : out_paths)
        if (std::strcmp(name, path) == 0)
            return path;
    std::size_t n = std::strlen(name);
    if (adding && n > 4 && std::strcmp(name + n - 4, ".txt") == 0 && plain_name(name, n - 4))
        return "/dev/null";
    fail("output file name not from the configuration file");
}

// Writes a file of the run, or gives up.
void write_file(const char *path, const void *data, std::size_t n)
{
    if (!raw::put(path, data, n))
        fail("cannot write a file of the run");
}

void remove_dir(void)
{
    for (const char *path : out_paths)
        unlink(path);
    in_process::remove_work_dir();
}

bool ends_with(const char *data, long n, const char *tail)
{
    long t = static_cast<long>(std::strlen(tail));
    return n >= t && std::memcmp(data + n - t, tail, static_cast<std::size_t>(t)) == 0;
}

char file_buf[1 << 20];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    in_process::make_work_dir("server_replies_fuzz");
    for (int g = 0; g < GROUPS; g++) {
        std::snprintf(out_paths[g], sizeof out_paths[g], "%s/%d.out", in_process::dir_path, g);
        config_len += static_cast<std::size_t>(
            std::snprintf(config + config_len, sizeof config - config_len, "%s %s %ld\r\n",
                          group_names[g], out_paths[g], first_numbers[g]));
    }
    std::atexit(remove_dir);
    in_process::map_output = sandbox_output;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 1)
        return -1;
    bool append = data[0] & 1;
    bool receive_header = data[0] & 2;
    int window = (data[0] >> 2) & 3;
    adding = data[0] & 16;
    bool catch_up = data[0] & 32;
    // Groups added are named for the text format, so mbox goes without -g.
    bool mbox = (data[0] & 64) && !adding;

    fuzz_net::start(nullptr);
    fuzz_net::push_records(data + 1, size - 1);
    write_file(cfg_path, config, config_len);
    for (const char *path : out_paths)
        write_file(path, previous, sizeof previous - 1);
    unlink(tmp_path);

    static char arg0[] = "gathrix";
    static char arg_server[] = "-sfuzz.invalid";
    static char arg_append[] = "-a";
    static char arg_header[] = "-r";
    static char arg_windows[3][8] = {"-w2", "-w16", "-w100"};
    static char arg_pattern[] = "-g*";
    static char arg_catch_up[] = "-m2";
    static char arg_mbox[] = "-fmbox";
    static char arg_cfg[sizeof cfg_path + 2];
    static char arg_tmp[sizeof tmp_path + 2];
    std::snprintf(arg_cfg, sizeof arg_cfg, "-c%s", cfg_path);
    std::snprintf(arg_tmp, sizeof arg_tmp, "-t%s", tmp_path);
    char *argv[11] = {arg0, arg_server, arg_cfg, arg_tmp};
    int argc = 4;
    if (append)
        argv[argc++] = arg_append;
    if (receive_header)
        argv[argc++] = arg_header;
    if (window)
        argv[argc++] = arg_windows[window - 1];
    if (adding)
        argv[argc++] = arg_pattern;
    if (catch_up)
        argv[argc++] = arg_catch_up;
    if (mbox)
        argv[argc++] = arg_mbox;
    argv[argc] = nullptr;

    int status = in_process::run(argv);
    long n = raw::get(cfg_path, file_buf, sizeof file_buf);
    if (status == -1) {
        if (n != static_cast<long>(config_len) ||
            std::memcmp(file_buf, config, config_len) != 0)
            fail("status 255, but the configuration file changed");
        return 0;
    }
    if (status != 0)
        fail("status neither 0 nor 255");
    if (access(tmp_path, F_OK) == 0)
        fail("temporary file left behind");

    // The three lines, each with its group's name and file.
    long numbers[GROUPS];
    const char *p = file_buf;
    const char *end = file_buf + (n < 0 ? 0 : n);
    for (int g = 0; g < GROUPS; g++) {
        char head[256];
        int h = std::snprintf(head, sizeof head, "%s %s ", group_names[g], out_paths[g]);
        if (end - p < h || std::memcmp(p, head, static_cast<std::size_t>(h)) != 0)
            fail("a group line lost or changed");
        p += h;
        char *after;
        numbers[g] = std::strtol(p, &after, 10);
        if (after == p || end - after < 2 || after[0] != '\r' || after[1] != '\n')
            fail("a group line without its number");
        p = after + 2;
    }
    // Lines of groups added: "name name.txt number".
    while (adding && p != end) {
        const char *space = static_cast<const char *>(std::memchr(p, ' ', static_cast<std::size_t>(end - p)));
        std::size_t len = space ? static_cast<std::size_t>(space - p) : 0;
        if (!space || !plain_name(p, len) || end - space < static_cast<long>(len) + 6 ||
            std::memcmp(space + 1, p, len) != 0 || std::memcmp(space + 1 + len, ".txt ", 5) != 0)
            fail("a line added that is not a plain group's");
        char *after;
        std::strtol(space + len + 6, &after, 10);
        if (after == space + len + 6 || end - after < 2 || after[0] != '\r' || after[1] != '\n')
            fail("a line added without its number");
        p = after + 2;
    }
    if (p != end)
        fail("more than the group lines in the configuration file");

    for (int g = 0; g < GROUPS; g++) {
        if (numbers[g] == first_numbers[g] || numbers[g] == 0)
            continue;
        long m = raw::get(out_paths[g], file_buf, sizeof file_buf);
        if (m < 0 || !ends_with(file_buf, m, mbox ? "\n\n" : separator) ||
            (append && m == static_cast<long>(sizeof previous - 1)))
            fail("a number moved, but no article was stored whole");
    }
    return 0;
}

// A whole run of gathrix with any command line: options of any length and
// content, in any number and order.
//
// Input: the arguments after the program name, separated by NUL bytes (at
// most MAX_ARGS of them). Every file the run names (configuration and
// output files) is the null device, so the configuration is empty; the
// temporary file, which may be no device, is one file in the target's work
// directory; the server greets. Checked: the run ends with status 0 or 255
// (-1): 0 exactly when it is asked for help (an argument that begins with
// "?", or an option letter h, H or ?, before any wrong argument) or when it
// has a server and no wrong argument (the value of option w must be 1 to
// 100, of option i 0 to 999999, of option k 0 to 100, of option m 1 to
// 2147483647, of option g a wildmat a server may be sent), so it runs to
// its end; with its empty
// configuration no group can fail, so option e changes nothing, and with
// option z or g the server's silence after the greeting ends its link,
// not the run. Sanitizers catch the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "gathrix_in_process.h"

namespace {

constexpr int MAX_ARGS = 16;
constexpr std::size_t LARGEST_INPUT = 1 << 16;

char args[LARGEST_INPUT + 1];

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "command line: %s\n", what);
    std::abort();
}

const char *null_output(const char *)
{
    return "/dev/null";
}

// Whether v is lowest to highest in at most max_digits decimal digits and
// nothing else: the value of option w (1 to 100 in three), i (0 to 999999
// in six), k (0 to 100 in three) or m (1 to 2147483647 in ten).
bool number_ok(const char *v, std::size_t max_digits, long lowest, long highest)
{
    std::size_t n = std::strlen(v);
    if (n == 0 || n > max_digits)
        return false;
    long w = 0;
    for (std::size_t i = 0; i < n; i++) {
        if (v[i] < '0' || v[i] > '9')
            return false;
        w = w * 10 + (v[i] - '0');
    }
    return w >= lowest && w <= highest;
}

// Whether v is a wildmat gathrix may send: 1 to 497 bytes of no space,
// control character or DEL; patterns between commas, each maybe led by
// "!", none empty; every "[" closed by a "]" (one right after "[" or "[^"
// belongs to the class); no "\" last.
bool wildmat_ok(const char *v)
{
    std::size_t n = std::strlen(v);
    if (n == 0 || n > 497)
        return false;
    for (std::size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(v[i]) <= ' ' || v[i] == 0x7F)
            return false;
    std::size_t i = 0;
    for (;;) {
        if (v[i] == '!')
            i++;
        std::size_t begin = i;
        while (i < n && v[i] != ',') {
            if (v[i] == '\\') {
                if (i + 1 == n)
                    return false;
                i += 2;
            } else if (v[i] == '[') {
                i++;
                if (i < n && v[i] == '^')
                    i++;
                if (i < n && v[i] == ']')
                    i++;
                while (i < n && v[i] != ']')
                    i++;
                if (i == n)
                    return false;
                i++;
            } else {
                i++;
            }
        }
        if (i == begin)
            return false;
        if (i == n)
            return true;
        i++;
    }
}

// The status the command line must end with: 0 for help asked before any
// wrong argument, -1 for a wrong argument or no server, else 0 (the run
// goes to its end with an empty configuration).
int expected_status(char **argv)
{
    if (!argv[1])
        return -1;
    bool server = false;
    for (int i = 1; argv[i]; i++) {
        const char *a = argv[i];
        if (a[0] == '?')
            return 0;
        if (a[0] != '-' && a[0] != '/')
            return -1;
        if (a[1] != '\0' && std::strchr("hH?", a[1]))
            return 0;
        if (a[1] == '\0' || !std::strchr("sSpPcClLtTaArRwWiIeEqQzZfFmMgGkK", a[1]))
            return -1;
        if ((a[1] == 'f' || a[1] == 'F') && strcasecmp(a + 2, "text") != 0 &&
            strcasecmp(a + 2, "mbox") != 0 && strcasecmp(a + 2, "maildir") != 0)
            return -1;
        if ((a[1] == 'w' || a[1] == 'W') && !number_ok(a + 2, 3, 1, 100))
            return -1;
        if ((a[1] == 'i' || a[1] == 'I') && !number_ok(a + 2, 6, 0, 999999))
            return -1;
        if ((a[1] == 'm' || a[1] == 'M') && !number_ok(a + 2, 10, 1, 2147483647))
            return -1;
        if ((a[1] == 'g' || a[1] == 'G') && !wildmat_ok(a + 2))
            return -1;
        if ((a[1] == 'k' || a[1] == 'K') && !number_ok(a + 2, 3, 0, 100))
            return -1;
        if (a[1] == 's' || a[1] == 'S')
            server = true;
    }
    return server ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    in_process::map_output = null_output;  // and no real files but one:
    in_process::make_work_dir("command_line_fuzz");
    static char private_file[sizeof in_process::tmp_path];
    std::memcpy(private_file, in_process::tmp_path, sizeof private_file);
    in_process::private_path = private_file;
    // No name of a run is taken as the target's own.
    in_process::tmp_path[0] = in_process::cfg_path[0] = '\0';
    std::atexit([] {
        unlink(in_process::private_path);
        unlink(in_process::netrc_path);
        unlink(in_process::lock_path);
        rmdir(in_process::dir_path);
    });
    unsetenv("TEMP");
    unsetenv("TMP");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size > LARGEST_INPUT)
        return -1;
    std::memcpy(args, data, size);
    args[size] = '\0';
    static char arg0[] = "gathrix";
    char *argv[MAX_ARGS + 2] = {arg0};
    int argc = 1;
    if (size > 0) {
        char *p = args;
        while (argc <= MAX_ARGS) {
            argv[argc++] = p;
            p += std::strlen(p);
            if (p == args + size)
                break;
            p++;
        }
    }
    argv[argc] = nullptr;

    fuzz_net::start(nullptr);
    static const char greeting[] = "200 fuzz server ready\r\n";
    fuzz_net::push_data(greeting, sizeof greeting - 1);
    int status = in_process::run(argv);
    if (status != expected_status(argv))
        fail(status == 0 || status == -1 ? "wrong status for the command line"
                                         : "status neither 0 nor 255");
    return 0;
}

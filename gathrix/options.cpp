// The command line of gathrix.
#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "nntp.h"

Options options;

namespace {

constexpr const char *DEFAULT_CFG_NAME = "GATHRIX.CFG";
constexpr const char *DEFAULT_SEP_LINE = "******************************************";
// Longest value of option w: "100"; of option i: "999999".
constexpr std::size_t MAX_WINDOW_DIGITS = 3;
constexpr std::size_t MAX_IDLE_DIGITS = 6;
// A server named nntps://HOST is reached over TLS.
constexpr const char *TLS_SCHEME = "nntps://";
constexpr std::size_t TLS_SCHEME_LEN = 8;

// A number of at most max_digits decimal digits and nothing else, or -1.
int32_t digits_value(const char *value, std::size_t max_digits)
{
    std::size_t n = strlen(value);
    if (n == 0 || n > max_digits || strspn(value, "0123456789") != n)
        return -1;
    return static_cast<int32_t>(atoi(value));
}

// The value of option w: 1 to MAX_WINDOW in decimal digits alone, else 0.
int32_t window_value(const char *value)
{
    int32_t w = digits_value(value, MAX_WINDOW_DIGITS);
    return w >= 1 && w <= MAX_WINDOW ? w : 0;
}

// Reports an argument that is no option of the run, then the usage text.
int32_t unknown_option(const char *arg)
{
    printf("Error: unknown option %s\r\n", arg);
    return usage(-1);
}

}  // namespace

void options_reset(void)
{
    options = Options{};
    options.port = DEFAULT_PORT;
    options.cfg_name = DEFAULT_CFG_NAME;
    options.sep_line = DEFAULT_SEP_LINE;
    options.window = 1;
    options.idle_limit = DEFAULT_IDLE_LIMIT;
}

int32_t usage(int32_t x_code)
{
    puts("USAGE: gathrix -s<server> {options}");
    puts("Options: [-p<port>] [-a] [-r] [-c<config file>] [-l<seperator>] [-t<temp file>] [-w<n>]"
         " [-i<seconds>] [-e] [-q] [-z] [-k<n>]");
    puts("\t<server> = NNTP server host name (e.g. news.example.com)");
    puts("\t<port> = TCP/IP port number for NNTP in decimal (default = 119)");
    puts("\t<config file> = full name & path of a configuration file");
    puts("\t<temp file> = full name and path of a temporary file to use");
    puts("\t<seperator> = line to seperate messages in output file");
    puts("\r\n\t-a specifies Append mode (output files are not overwritten)");
    puts("\t-r specifies Receive Header mode (writes time received to message)");
    puts("\t-w<n> keeps up to n (1-100) article requests in flight (default 1)");
    puts("\t-i<seconds> gives up on a server silent that long (0 = never, default 600)");
    puts("\t-e exits with status 1 when a group or the config file update failed");
    puts("\t-q shows no progress line on a terminal");
    puts("\t-z asks the server to compress the link (COMPRESS DEFLATE)");
    puts("\t-k<n> reconnects up to n (0-100) times after a lost link (default 0)");
    return x_code;
}

bool parse_cmd(char **argv, int32_t *x_code)
{
    bool port_given = false;
    for (int i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        if (arg[0] == '?') {
            *x_code = usage(0);
            return false;
        }
        if (arg[0] != '-' && arg[0] != '/') {
            *x_code = unknown_option(arg);
            return false;
        }
        const char *value = arg[1] ? arg + 2 : arg + 1;
        switch (tolower(static_cast<unsigned char>(arg[1]))) {
        case 's':
            options.server = value;
            break;
        case 'p':
            // atoi's reading, without its undefined overflow.
            options.port = clamp32(strtol(value, nullptr, 10));
            port_given = true;
            break;
        case 'c':
            options.cfg_name = value;
            break;
        case 'l':
            options.sep_line = value;
            break;
        case 't':
            options.tmp_file_name = value;
            break;
        case 'a':
            options.append_mode = true;
            break;
        case 'r':
            options.receive_header = true;
            break;
        case 'e':
            options.fail_status = true;
            break;
        case 'q':
            options.quiet = true;
            break;
        case 'z':
            options.compress = true;
            break;
        case 'h':
        case '?':
            *x_code = usage(0);
            return false;
        case 'i':
            // A limit that is not 0 to MAX_IDLE_LIMIT in digits alone is an
            // unknown option.
            options.idle_limit = digits_value(value, MAX_IDLE_DIGITS);
            if (options.idle_limit >= 0 && options.idle_limit <= MAX_IDLE_LIMIT)
                break;
            *x_code = unknown_option(arg);
            return false;
        case 'k':
            // A count that is not 0 to MAX_RECONNECTS in digits alone is an
            // unknown option.
            options.reconnects = digits_value(value, MAX_WINDOW_DIGITS);
            if (options.reconnects >= 0 && options.reconnects <= MAX_RECONNECTS)
                break;
            *x_code = unknown_option(arg);
            return false;
        case 'w':
            // A window out of range is an unknown option.
            options.window = window_value(value);
            if (options.window)
                break;
            [[fallthrough]];
        default:
            *x_code = unknown_option(arg);
            return false;
        }
    }
    if (!options.server) {
        puts("Error: server not specified.");
        *x_code = usage(-1);
        return false;
    }
    options.use_tls = strncasecmp(options.server, TLS_SCHEME, TLS_SCHEME_LEN) == 0;
    options.host_name = options.use_tls ? options.server + TLS_SCHEME_LEN : options.server;
    if (options.use_tls && !port_given)
        options.port = TLS_PORT;
    return true;
}

// The command line of gathrix: one table of options, read by the parser
// and printed by the usage text.
#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "numbers.h"
#include "session.h"
#include "wildmat.h"

Options options;

namespace {

constexpr const char *DEFAULT_CFG_NAME = "GATHRIX.CFG";
constexpr const char *DEFAULT_SEP_LINE = "******************************************";
// A server named nntps://HOST is reached over TLS.
constexpr const char *TLS_SCHEME = "nntps://";
constexpr std::size_t TLS_SCHEME_LEN = 8;

// How an option's value is read.
enum OptKind {
    OPT_TEXT,    // the rest of the argument, as given
    OPT_FLAG,    // no value: the option sets its field
    OPT_PORT,    // a number as atoi reads it, clamped to 32 bits
    OPT_NUMBER,  // lowest to highest in decimal digits alone
    OPT_WILDMAT, // a group pattern a server may be sent (see wildmat_valid)
    OPT_FORMAT,  // an output format's name (see format_value)
    OPT_HELP,    // asks for the usage text
};

// One option: its letter (either case), how its value is read, the field
// it fills, its part of the synopsis line and its line of the usage text
// (null: none).
struct OptRow {
    char letter;
    OptKind kind;
    int32_t lowest;
    int32_t highest;
    const char *Options::*text;
    bool Options::*flag;
    int32_t Options::*number;
    const char *synopsis;
    const char *about;
};

constexpr OptRow text_opt(char letter, const char *Options::*field, const char *synopsis)
{
    return {letter, OPT_TEXT, 0, 0, field, nullptr, nullptr, synopsis, nullptr};
}

constexpr OptRow flag_opt(char letter, bool Options::*field, const char *synopsis, const char *about)
{
    return {letter, OPT_FLAG, 0, 0, nullptr, field, nullptr, synopsis, about};
}

constexpr OptRow number_opt(char letter, int32_t lowest, int32_t highest, int32_t Options::*field,
                            const char *synopsis, const char *about)
{
    return {letter, OPT_NUMBER, lowest, highest, nullptr, nullptr, field, synopsis, about};
}

constexpr OptRow wildmat_opt(char letter, const char *Options::*field, const char *synopsis,
                             const char *about)
{
    return {letter, OPT_WILDMAT, 0, 0, field, nullptr, nullptr, synopsis, about};
}

constexpr OptRow help_opt(char letter)
{
    return {letter, OPT_HELP, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
}

// The options in the order of the synopsis line; the usage lines follow
// the same order.
constexpr OptRow OPTION_TABLE[] = {
    text_opt('s', &Options::server, nullptr),
    {'p', OPT_PORT, 0, 0, nullptr, nullptr, &Options::port, "[-p<port>]", nullptr},
    flag_opt('a', &Options::append_mode, "[-a]", "\t-a specifies Append mode (output files are not overwritten)"),
    flag_opt('r', &Options::receive_header, "[-r]",
             "\t-r specifies Receive Header mode (writes time received to message)"),
    text_opt('c', &Options::cfg_name, "[-c<config file>]"),
    text_opt('l', &Options::sep_line, "[-l<seperator>]"),
    text_opt('t', &Options::tmp_file_name, "[-t<temp file>]"),
    number_opt('w', 1, MAX_WINDOW, &Options::window, "[-w<n>]",
               "\t-w<n> keeps up to n (1-100) article requests in flight (default 1)"),
    number_opt('i', 0, MAX_IDLE_LIMIT, &Options::idle_limit, "[-i<seconds>]",
               "\t-i<seconds> gives up on a server silent that long (0 = never, default 600)"),
    flag_opt('e', &Options::fail_status, "[-e]",
             "\t-e exits with status 1 when a group or the config file update failed"),
    flag_opt('q', &Options::quiet, "[-q]", "\t-q shows no progress line on a terminal"),
    flag_opt('z', &Options::compress, "[-z]", "\t-z asks the server to compress the link (COMPRESS DEFLATE)"),
    {'f', OPT_FORMAT, 0, 0, nullptr, nullptr, nullptr, "[-f<format>]",
     "\t-f<format> writes output as text (default), mbox or maildir"},
    number_opt('k', 0, MAX_RECONNECTS, &Options::reconnects, "[-k<n>]",
               "\t-k<n> reconnects up to n (0-100) times after a lost link (default 0)"),
    number_opt('m', 1, MAX_CATCH_UP, &Options::catch_up, "[-m<n>]",
               "\t-m<n> starts a new or reset group at its newest n articles"),
    wildmat_opt('g', &Options::group_pattern, "[-g<wildmat>]",
                "\t-g<wildmat> adds the server's groups matching wildmat to the config file"),
    help_opt('h'),
    help_opt('?'),
};

// What the values in the synopsis stand for, printed before the options'
// own lines.
constexpr const char *VALUE_LINES[] = {
    "\t<server> = NNTP server host name (e.g. news.example.com)",
    "\t<port> = TCP/IP port number for NNTP in decimal (default = 119)",
    "\t<config file> = full name & path of a configuration file",
    "\t<temp file> = full name and path of a temporary file to use",
    "\t<seperator> = line to seperate messages in output file",
};

// The row of option letter c (either case), or null.
const OptRow *option_row(char c)
{
    for (const OptRow &row : OPTION_TABLE)
        if (row.letter == tolower(static_cast<unsigned char>(c)))
            return &row;
    return nullptr;
}

// Decimal digits in highest: the longest value an option may be given.
std::size_t digits_of(int32_t highest)
{
    std::size_t n = 1;
    while (highest >= 10) {
        highest /= 10;
        n++;
    }
    return n;
}

// Whether value is lowest to highest in decimal digits alone (no more of
// them than highest has), stored in *n.
bool number_in_range(const char *value, const OptRow &row, int32_t *n)
{
    std::size_t len = strlen(value);
    if (len == 0 || len > digits_of(row.highest) || strspn(value, "0123456789") != len)
        return false;
    int64_t v = 0;
    for (std::size_t i = 0; i < len; i++)
        v = v * 10 + (value[i] - '0');
    if (v < row.lowest || v > row.highest)
        return false;
    *n = static_cast<int32_t>(v);
    return true;
}

// The format option f names: text, mbox or maildir, in any case. false
// for any other, which is an unknown option.
bool format_value(const char *value, OutputFormat *format)
{
    static const struct {
        const char *name;
        OutputFormat format;
    } FORMATS[] = {{"text", FORMAT_TEXT}, {"mbox", FORMAT_MBOX}, {"maildir", FORMAT_MAILDIR}};
    for (const auto &f : FORMATS)
        if (strcasecmp(value, f.name) == 0) {
            *format = f.format;
            return true;
        }
    return false;
}

// Stores the value of an option of row's kind; false when it is out of
// its range.
bool store_value(const OptRow &row, const char *value)
{
    switch (row.kind) {
    case OPT_TEXT:
        options.*row.text = value;
        return true;
    case OPT_FLAG:
        options.*row.flag = true;
        return true;
    case OPT_PORT:
        // atoi's reading, without its undefined overflow.
        options.*row.number = clamp32(strtol(value, nullptr, 10));
        return true;
    case OPT_NUMBER:
        return number_in_range(value, row, &(options.*row.number));
    case OPT_WILDMAT:
        options.*row.text = value;
        return wildmat_valid(value);
    case OPT_FORMAT:
        return format_value(value, &options.format);
    case OPT_HELP:
        break;
    }
    return false;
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
    fputs("Options:", stdout);
    for (const OptRow &row : OPTION_TABLE)
        if (row.synopsis)
            printf(" %s", row.synopsis);
    putchar('\n');
    for (const char *line : VALUE_LINES)
        puts(line);
    // The options' own lines begin after an empty line.
    const char *gap = "\r\n";
    for (const OptRow &row : OPTION_TABLE) {
        if (!row.about)
            continue;
        printf("%s%s\n", gap, row.about);
        gap = "";
    }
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
        const OptRow *row = arg[1] ? option_row(arg[1]) : nullptr;
        if (row && row->kind == OPT_HELP) {
            *x_code = usage(0);
            return false;
        }
        // A value out of its range is an unknown option.
        if (!row || !store_value(*row, arg + 2)) {
            *x_code = unknown_option(arg);
            return false;
        }
        port_given = port_given || row->kind == OPT_PORT;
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

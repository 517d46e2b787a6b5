// gathrix: dumps the new articles of the newsgroups listed in a
// configuration file into one output file per group, then rewrites the
// configuration file with the new article numbers.
#include "files.h"
#include "netrc.h"
#include "nntp.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

// The build's date and time for the banner: fixed by the build when it
// must be reproducible, the compiler's otherwise.
#ifdef GATHRIX_BUILD_DATE
#define BUILD_DATE GATHRIX_BUILD_DATE
#define BUILD_TIME GATHRIX_BUILD_TIME
#else
#define BUILD_DATE __DATE__
#define BUILD_TIME __TIME__
#endif

namespace {

// Names and paths: 259 characters and the NUL.
constexpr int NAME_BUF = 260;
// One configuration line: 1023 characters and the NUL.
constexpr int CFG_LINE_BUF = 1024;
// One block of the configuration copy.
constexpr int COPY_BLOCK = 1024;

constexpr const char *DEFAULT_CFG_NAME = "GATHRIX.CFG";
constexpr const char *TMP_NAME = "\\GATHRIX.TMP";
constexpr int32_t DEFAULT_PORT = 119;
// Most articles option w may have asked for at once.
constexpr int32_t MAX_WINDOW = 100;
// Longest value of option w: "100".
constexpr std::size_t MAX_WINDOW_DIGITS = 3;
// Commands that can be in flight: NEXT and ARTICLE of every pair ahead.
constexpr int32_t MAX_PENDING = 2 * (MAX_WINDOW - 1);
constexpr const char *DEFAULT_SEP_LINE = "******************************************";
// A server named nntps://HOST is reached over TLS, by default on port 563.
constexpr const char *TLS_SCHEME = "nntps://";
constexpr std::size_t TLS_SCHEME_LEN = 8;
constexpr int32_t TLS_PORT = 563;

// Results of send_command.
constexpr int32_t SENT_REPLY = 0;
constexpr int32_t LOGIN_REFUSED = 1;
constexpr int32_t LINK_LOST = -1;

// Replies that steer a login.
constexpr int32_t AUTH_REQUIRED = 480;
constexpr int32_t AUTH_CONTINUE = 381;
constexpr int32_t AUTH_ACCEPTED = 281;
constexpr int32_t ENCRYPTION_REQUIRED = 483;

// Why a file cannot serve the role asked of it, in place of a system text.
constexpr const char *IN_USE = "in use by another run";
constexpr const char *IS_CFG = "it is the configuration file";
constexpr const char *IS_TMP = "it is the temporary file";
constexpr const char *WRITTEN = "an earlier group wrote it";

// Output files written in overwrite mode that a run remembers, so that a
// later group naming one again cannot empty it: a table of twice as many
// slots, which stays sparse enough for short searches and small enough
// (under half a megabyte) to leave the run's memory flat.
constexpr int WRITTEN_MAX = 8192;
constexpr int WRITTEN_SLOTS = 2 * WRITTEN_MAX;

// Run settings, set from the command line.
int32_t append_mode = 0;                    // option a
int32_t receive_header = 0;                 // option r
const char *sep_line = DEFAULT_SEP_LINE;    // option l
const char *tmp_file_name = nullptr;        // option t, or the default path
int32_t window = 1;                         // option w: articles asked for at once

// What a command sent ahead of its turn waits for; PENDING_UNSENT marks a
// send that failed, reported when its reply's turn comes.
enum Pending : char { PENDING_NEXT, PENDING_ARTICLE, PENDING_UNSENT };
// Commands sent ahead whose replies have not been read, oldest first.
Pending pending[MAX_PENDING];  // a ring of pending_count entries
int32_t pending_first = 0;     // index of the oldest
int32_t pending_count = 0;     // entries in the ring

// Work buffers; each is written before it is read, so no run sees what an
// earlier one left in them.
char in_line[MAX_LINE];              // the server's greeting
char group_name[NAME_BUF];           // the group of the current line
char group_file[NAME_BUF];           // its output file
char tmp_file_name_buff[NAME_BUF];   // the default temporary path
char cfg_line[CFG_LINE_BUF];         // the configuration line last read
char buffer[COPY_BLOCK];             // one block of the configuration copy

// The server's host name (the -s value without nntps://) and whether the
// link runs over TLS.
const char *host_name = nullptr;
bool use_tls = false;

// Set once a login has been tried (or found impossible): there is at most
// one per run.
bool login_tried = false;

// The credentials and the AUTHINFO command lines during a login; wiped
// right after it.
char auth_login[NETRC_FIELD];
char auth_password[NETRC_FIELD];
char auth_request[MAX_LINE];

// The configuration and the temporary file of the run, as files: no other
// role may be given to either.
plat_file_id cfg_id;
plat_file_id tmp_id;

// The output files written in overwrite mode so far, and how many. A slot
// is used when it holds the number of the current run, so a new run (a
// fuzz target runs many in one process) starts afresh by counting on.
plat_file_id written[WRITTEN_SLOTS];
uint32_t written_run[WRITTEN_SLOTS];
uint32_t run_number = 1;
int written_count = 0;

// What get_next_cfg_line last read: its length (it may hold NUL bytes),
// and whether it was a malformed line.
std::size_t cfg_len = 0;
bool cfg_bogus = false;

// Puts the settings and the reader's state back as they are at program
// start. main calls it first, so that a run inside a test harness starts
// as a process would.
void reset_run(void)
{
    append_mode = 0;
    receive_header = 0;
    sep_line = DEFAULT_SEP_LINE;
    tmp_file_name = nullptr;
    window = 1;
    pending_first = 0;
    pending_count = 0;
    cfg_len = 0;
    cfg_bogus = false;
    host_name = nullptr;
    use_tls = false;
    login_tried = false;
    plat_wipe(auth_login, sizeof auth_login);
    plat_wipe(auth_password, sizeof auth_password);
    plat_wipe(auth_request, sizeof auth_request);
    netrc_reset();
    cfg_id = tmp_id = plat_file_id{};
    // Forgets every written file at once; the table is large.
    if (++run_number == 0) {
        memset(written_run, 0, sizeof written_run);
        run_number = 1;
    }
    written_count = 0;
}

// Prints the usage text and ends the process with x_code.
[[noreturn]] void usage(int32_t x_code)
{
    puts("USAGE: gathrix -s<server> {options}");
    puts("Options: [-p<port>] [-a] [-r] [-c<config file>] [-l<seperator>] [-t<temp file>] [-w<n>]");
    puts("\t<server> = NNTP server host name (e.g. news.example.com)");
    puts("\t<port> = TCP/IP port number for NNTP in decimal (default = 119)");
    puts("\t<config file> = full name & path of a configuration file");
    puts("\t<temp file> = full name and path of a temporary file to use");
    puts("\t<seperator> = line to seperate messages in output file");
    puts("\r\n\t-a specifies Append mode (output files are not overwritten)");
    puts("\t-r specifies Receive Header mode (writes time received to message)");
    puts("\t-w<n> keeps up to n (1-100) article requests in flight (default 1)");
    exit(x_code);
}

// The value of option w: 1 to MAX_WINDOW in decimal digits alone, else 0.
int32_t window_value(const char *value)
{
    std::size_t n = strlen(value);
    if (n == 0 || n > MAX_WINDOW_DIGITS || strspn(value, "0123456789") != n)
        return 0;
    int32_t w = static_cast<int32_t>(atoi(value));
    return w <= MAX_WINDOW ? w : 0;
}

// Reads the options into server, port, cfg_name and the run settings.
// Values point into argv; nothing is copied. Ends the process through
// usage on help, on an unknown argument, and when no server was given.
void parse_cmd(char **argv, const char **server, int32_t *port, const char **cfg_name)
{
    *server = nullptr;
    *port = DEFAULT_PORT;
    *cfg_name = DEFAULT_CFG_NAME;
    bool port_given = false;
    for (int i = 1; argv[i]; i++) {
        const char *arg = argv[i];
        if (arg[0] == '-' || arg[0] == '/') {
            const char *value = arg[1] ? arg + 2 : arg + 1;
            switch (tolower(static_cast<unsigned char>(arg[1]))) {
            case 's':
                *server = value;
                break;
            case 'p':
                // atoi's reading, without its undefined overflow.
                *port = clamp32(strtol(value, nullptr, 10));
                port_given = true;
                break;
            case 'c':
                *cfg_name = value;
                break;
            case 'l':
                sep_line = value;
                break;
            case 't':
                tmp_file_name = value;
                break;
            case 'a':
                append_mode = 1;
                break;
            case 'r':
                receive_header = 1;
                break;
            case 'h':
            case '?':
                usage(0);
            case 'w':
                window = window_value(value);
                if (window)
                    break;
                // A window out of range is an unknown option.
                [[fallthrough]];
            default:
                printf("Error: unknown option %s\r\n", arg);
                usage(-1);
            }
        } else if (arg[0] == '?') {
            usage(0);
        } else {
            printf("Error: unknown option %s\r\n", arg);
            usage(-1);
        }
    }
    if (!*server) {
        puts("Error: server not specified.");
        usage(-1);
    }
    use_tls = strncasecmp(*server, TLS_SCHEME, TLS_SCHEME_LEN) == 0;
    host_name = use_tls ? *server + TLS_SCHEME_LEN : *server;
    if (use_tls && !port_given)
        *port = TLS_PORT;
}

// True when a scanned field of at most 259 characters ended at white space
// or at the end of the line, not because the field was longer.
bool field_ended(int end)
{
    return end > 0 && (cfg_line[end] == '\0' || isspace(static_cast<unsigned char>(cfg_line[end])));
}

// Reads and parses the next configuration line into name, file_name (both
// NAME_BUF bytes) and last_read. 1 for a good line; 0 at end of file, on a
// read failure, or at a malformed line (reported, and left in cfg_line).
int32_t get_next_cfg_line(FILE *fp, char *name, char *file_name, int32_t *last_read)
{
    // fgets's reading, but keeping the count: the line may hold NUL bytes
    // and must be carried on whole if it is malformed.
    std::size_t n = 0;
    int c;
    while (n < CFG_LINE_BUF - 1 && (c = getc(fp)) != EOF) {
        cfg_line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    cfg_line[n] = '\0';
    cfg_len = n;
    if (n == 0 || ferror(fp))
        return 0;

    int name_end = -1;
    int file_end = -1;
    long number = 0;
    int got = sscanf(cfg_line, "%259s%n %259s%n %ld", name, &name_end, file_name, &file_end, &number);
    if (got == 3 && field_ended(name_end) && field_ended(file_end)) {
        *last_read = clamp32(number);
        return 1;
    }
    printf("Bogus line in configuration file: %s\r\n", cfg_line);
    cfg_bogus = true;
    return 0;
}

// Writes n bytes of text-mode input to a binary file, each LF as CR LF.
// 0, or -1 when a write failed.
int32_t put_text(FILE *out, const char *text, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        if (text[i] == '\n' && putc('\r', out) == EOF)
            return -1;
        if (putc(text[i], out) == EOF)
            return -1;
    }
    return 0;
}

// Carries the malformed configuration line and everything after it into
// the temporary file unchanged, so no group line is lost. 0, or -1 when a
// write failed.
int32_t carry_rest(FILE *cfg_file, FILE *tmp_file)
{
    if (put_text(tmp_file, cfg_line, cfg_len) < 0)
        return -1;
    std::size_t n;
    while ((n = fread(cfg_line, 1, sizeof cfg_line, cfg_file)) > 0)
        if (put_text(tmp_file, cfg_line, n) < 0)
            return -1;
    return 0;
}

// Replaces to_name by a byte for byte copy of from_name. 0, or -1 after a
// reported open or write failure, or a read failure of the source; to_name
// is then as it was, unless it had to be written in place.
int32_t copy_file(const char *from_name, const char *to_name)
{
    FILE *from = plat_open_private(from_name, "rb");
    if (!from) {
        printf("Cannot open source file %s: %s\r\n", from_name, strerror(errno));
        return -1;
    }
    FILE *to = plat_replace_open(to_name);
    if (!to) {
        printf("Cannot open dstination file %s: %s\r\n", to_name, strerror(errno));
        fclose(from);
        return -1;
    }
    int32_t result = 0;
    std::size_t bytes_read;
    do {
        bytes_read = fread(buffer, 1, COPY_BLOCK, from);
        if (bytes_read != 0 && fwrite(buffer, 1, bytes_read, to) < bytes_read) {
            printf("Error writing to file %s: %s\r\n", to_name, strerror(errno));
            result = -1;
            break;
        }
    } while (bytes_read == COPY_BLOCK);
    if (ferror(from))
        result = -1;
    fclose(from);
    if (result != 0) {
        plat_replace_abort(to);
        return result;
    }
    // The data reaches the disk at the commit: a full disk shows here.
    if (plat_replace_commit(to) != 0) {
        printf("Error writing to file %s: %s\r\n", to_name, strerror(errno));
        result = -1;
    }
    return result;
}

// Reports a failed write to an output file. -1.
int32_t write_failed(void)
{
    printf("\r\nError writing to file: %s\r\n", strerror(errno));
    return -1;
}

// Reads the next piece of article text into piece (MAX_LINE bytes).
// *at_line_start says whether the piece begins a line, and is updated for
// the piece after it; *more is set when the line goes on in the next piece.
// 1 with a piece; 0 at the "." line that ends the article; -1 when the link
// failed.
int32_t next_article_piece(char *piece, bool *at_line_start, int32_t *more)
{
    bool starts = *at_line_start;
    if (get_next_text(piece, more))
        return -1;
    *at_line_start = !*more;
    // Only a whole line of one period ends the article, never the tail of a
    // long line.
    return starts && !*more && strcmp(piece, ".") == 0 ? 0 : 1;
}

// Reads the rest of an article's text up to its "." into piece
// (MAX_LINE bytes); at_line_start: whether the next piece read begins a
// line. 0, or -1 when the link failed (reported by the link).
int32_t skip_article_text(char *piece, bool at_line_start)
{
    int32_t more;
    int32_t got;
    while ((got = next_article_piece(piece, &at_line_start, &more)) > 0)
        ;
    return got;
}

// Reports a write that failed inside an article, then reads the rest of
// the article, so that the next reply is not taken from this article's
// text. at_line_start: whether the next piece read begins a line. -1.
int32_t write_failed_in_article(char *piece, bool at_line_start)
{
    write_failed();
    skip_article_text(piece, at_line_start);
    return -1;
}

// An accepted ARTICLE reply is the head of an article's text only when it
// carries an article number.
bool article_head(const char *reply, long *number)
{
    int status;
    return sscanf(reply, "%d %ld", &status, number) == 2;
}

// Sends one command ahead of its turn and records what its reply will be.
// false when the send failed (recorded too).
bool send_ahead(const char *command, Pending kind)
{
    bool sent = nntp_send_host_msg(command) == 0;
    pending[(pending_first + pending_count) % MAX_PENDING] = sent ? kind : PENDING_UNSENT;
    pending_count++;
    return sent;
}

// Takes the oldest command sent ahead.
Pending take_pending(void)
{
    Pending kind = pending[pending_first];
    pending_first = (pending_first + 1) % MAX_PENDING;
    pending_count--;
    return kind;
}

// The turn of command: the oldest command in flight when any is (sent
// ahead as this one), else command sent now. false when its send failed.
bool take_turn(const char *command)
{
    return pending_count > 0 ? take_pending() != PENDING_UNSENT : nntp_send_host_msg(command) == 0;
}

// After a lost link nothing in flight can still be answered.
void forget_pending(void)
{
    pending_first = 0;
    pending_count = 0;
}

// Reports a link lost inside the article loop; nothing in flight can
// still be answered. -1.
int32_t link_lost(void)
{
    forget_pending();
    puts("\r\nHost link lost.");
    return -1;
}

// Reads and drops the replies to the commands that the last group left in
// flight, article text included, so the next command's reply is its own.
// 0, or -1 when the link failed (reported by the link) or one of those
// commands could not be sent.
int32_t drain_pending(char *line)
{
    while (pending_count > 0) {
        Pending kind = take_pending();
        if (kind == PENDING_UNSENT || get_next_message(line)) {
            forget_pending();
            return -1;
        }
        long number;
        if (kind == PENDING_ARTICLE && reply_status(line) < 400 && article_head(line, &number) &&
            skip_article_text(line, true)) {
            forget_pending();
            return -1;
        }
    }
    return 0;
}

// Puts NEXT/ARTICLE pairs in flight while the window has room and the
// group can still hold that many articles after number got; where it can
// hold no more, one NEXT alone goes ahead to learn that the group has
// ended, a line instead of an article's text. Nothing goes after that NEXT
// (an odd count), as an ARTICLE must not follow it unless it is accepted.
// Stops for the rest of the group once a send has failed (*broken).
void fill_window(int64_t got, int32_t last_msg, bool *broken)
{
    while (!*broken && pending_count % 2 == 0 && pending_count / 2 < window - 1) {
        if (pending_count / 2 < last_msg - got)
            *broken = !send_ahead("NEXT", PENDING_NEXT) || !send_ahead("ARTICLE", PENDING_ARTICLE);
        else
            *broken = !send_ahead("NEXT", PENDING_NEXT);
    }
}

// Sends one AUTHINFO line and reads its reply into reply; the line is
// wiped at once, since it may hold the password. 0, or -1 on a lost link.
int32_t send_auth(const char *format, const char *value, char *reply)
{
    snprintf(auth_request, sizeof auth_request, format, value);
    int32_t sent = nntp_send_host_msg(auth_request);
    plat_wipe(auth_request, sizeof auth_request);
    return sent || get_next_message(reply) ? -1 : 0;
}

// Logs in with the netrc credentials for the server, first dropping the
// replies to the commands in flight. 0 when logged in;
// 1 when the server refused (its reply, in reply, has been printed); 2
// when there are no credentials (reply untouched); -1 on a lost link.
int32_t log_in(char *reply)
{
    login_tried = true;
    if (!netrc_lookup(host_name, auth_login, auth_password))
        return 2;
    // The replies still in flight were refused as well: they are dropped,
    // and the caller goes on from where the refusal came.
    int32_t result = drain_pending(reply);
    if (result == 0)
        result = send_auth("AUTHINFO USER %s", auth_login, reply);
    if (result == 0 && reply_status(reply) == AUTH_CONTINUE)
        result = send_auth("AUTHINFO PASS %s", auth_password, reply);
    plat_wipe(auth_login, sizeof auth_login);
    plat_wipe(auth_password, sizeof auth_password);
    if (result != 0)
        return result;
    int32_t status = reply_status(reply);
    if (status == AUTH_ACCEPTED)
        return 0;
    printf("Error: %s\r\n", reply);
    if (status == ENCRYPTION_REQUIRED && !use_tls)
        printf("The server takes a login only over TLS: use -snntps://%s\r\n", host_name);
    return 1;
}

// Judges the reply just read to cmd: a 480 leads to the run's one login,
// and then cmd is sent again and its reply read into reply. SENT_REPLY
// with the reply, to be judged by the caller; LOGIN_REFUSED when the login
// was refused (reported; reply holds the refusal); LINK_LOST when the link
// failed.
int32_t log_in_on_480(const char *cmd, char *reply)
{
    if (login_tried || reply_status(reply) != AUTH_REQUIRED)
        return SENT_REPLY;
    switch (log_in(reply)) {
    case 0:
        return nntp_send_host_msg(cmd) || get_next_message(reply) ? LINK_LOST : SENT_REPLY;
    case 1:
        return LOGIN_REFUSED;
    case 2:
        return SENT_REPLY;
    default:
        return LINK_LOST;
    }
}

// Sends cmd and reads its reply into reply (MAX_LINE bytes), logging in on
// a 480 as log_in_on_480 does. Its results; LINK_LOST also when cmd could
// not be sent.
int32_t send_command(const char *cmd, char *reply)
{
    if (nntp_send_host_msg(cmd) || get_next_message(reply))
        return LINK_LOST;
    return log_in_on_480(cmd, reply);
}

// Copies the articles from number start onward into out, each followed by
// the separator line, until the server refuses NEXT. With a window, pairs
// of NEXT and ARTICLE go ahead of their turn (never more than last_msg
// says the group can still hold); their replies are taken in order, so
// what is written and printed is as without one, and what is still in
// flight at the end is dropped by the next group. 0 when the group is
// exhausted or was reset (*end then 0); -1 on a lost link, a malformed
// reply or a write failure. *end holds the number of the last article
// whose ARTICLE reply was accepted.
int32_t dump_messages(int32_t start, int32_t last_msg, int32_t *end, FILE *out)
{
    static char request[MAX_LINE];
    static char reply[MAX_LINE];
    int32_t msg_count = 0;
    bool broken = false;

    snprintf(request, sizeof request, "ARTICLE %ld", static_cast<long>(start));
    const char *command = request;
    if (nntp_send_host_msg(request)) {
        puts("Host link lost.");
        return -1;
    }
    fill_window(start, last_msg, &broken);
    for (;;) {
        bool had_subject = false;
        if (get_next_message(reply))
            return link_lost();
        int32_t sent = log_in_on_480(command, reply);
        if (sent < 0)
            return link_lost();
        // A refused login ends the group where it stands: the refusal says
        // nothing about the article, so the group is not reset.
        if (sent == LOGIN_REFUSED)
            return -1;
        if (!check_result(reply, nullptr)) {
            puts("Warning: group will be reset. Some messages may be duplicated.");
            *end = 0;
            return 0;
        }
        long number;
        if (!article_head(reply, &number)) {
            printf("\r\nBogus response from server: %s\r\n", reply);
            return -1;
        }
        *end = clamp32(number);
        fill_window(*end, last_msg, &broken);
        msg_count++;
        printf("\rMessages: %ld", static_cast<long>(msg_count));
        fflush(stdout);

        // A line longer than reply comes in pieces and is written piece by
        // piece; its X-Received line follows the whole line.
        bool at_line_start = true;
        bool stamp_due = false;
        for (;;) {
            bool starts = at_line_start;
            int32_t more;
            int32_t got = next_article_piece(reply, &at_line_start, &more);
            if (got < 0)
                return link_lost();
            if (got == 0)
                break;
            // fputs twice writes what "%s\r\n" would, without the formatting.
            if (fputs(reply, out) == EOF || (!more && fputs("\r\n", out) == EOF))
                return write_failed_in_article(reply, at_line_start);
            if (starts && receive_header && !had_subject && strncasecmp(reply, "Newsgroups:", 11) == 0)
                stamp_due = true;
            if (stamp_due && !more) {
                stamp_due = false;
                time_t now = time(nullptr);
                const struct tm *t = localtime(&now);
                snprintf(reply, sizeof reply, "%s%d:%d:%d %d:%d\r\n", "X-Received: ", t->tm_mon + 1,
                         t->tm_mday, t->tm_year + 1900, t->tm_hour, t->tm_min);
                if (fputs(reply, out) == EOF)
                    return write_failed_in_article(reply, true);
                had_subject = true;
            }
        }
        if (fputs(sep_line, out) == EOF || fputs("\r\n", out) == EOF)
            return write_failed();

        // The next NEXT is in flight already, or goes now. Its ARTICLE is in
        // flight behind it, or goes once the NEXT is accepted.
        if (!take_turn("NEXT") || get_next_message(reply))
            return link_lost();
        int32_t sent_next = log_in_on_480("NEXT", reply);
        if (sent_next < 0)
            return link_lost();
        // A refused login after NEXT ends the group as a refused NEXT does:
        // every article so far is in the file.
        if (sent_next == LOGIN_REFUSED || !check_result(reply, nullptr)) {
            puts("\r\n");
            return 0;
        }
        if (!take_turn("ARTICLE"))
            return link_lost();
        command = "ARTICLE";
    }
}

// Slot of id in the table of written files: its own, or the free one
// where it would go.
int written_slot(const plat_file_id &id)
{
    unsigned long long h = (id.ino * 0x9E3779B97F4A7C15ULL) ^ id.dev;
    int i = static_cast<int>(h % WRITTEN_SLOTS);
    while (written_run[i] == run_number && !plat_same_file(written[i], id))
        i = (i + 1) % WRITTEN_SLOTS;
    return i;
}

// Notes the file open on out as written in overwrite mode. Only regular
// files are noted: a device such as /dev/null may serve many groups.
// Beyond WRITTEN_MAX files no more are noted.
void remember_written(FILE *out)
{
    plat_file_id id;
    if (written_count >= WRITTEN_MAX || plat_file_id_of(out, &id) != 0 || !id.regular)
        return;
    int i = written_slot(id);
    if (written_run[i] != run_number) {
        written[i] = id;
        written_run[i] = run_number;
        written_count++;
    }
}

// Opens a group's output file: appending in append mode, else emptied, but
// only once it is known to be neither the configuration file nor the
// temporary file nor one that an earlier group of this run wrote. Null
// after a reported failure.
FILE *open_output(const char *group_file)
{
    FILE *out = plat_open_output(group_file, append_mode != 0);
    if (!out) {
        printf("Cannot open %s for output: %s\r\n", group_file, strerror(errno));
        return nullptr;
    }
    plat_file_id id;
    const char *why = nullptr;
    if (plat_file_id_of(out, &id) != 0)
        why = strerror(errno);
    else if (plat_same_file(id, cfg_id))
        why = IS_CFG;
    else if (plat_same_file(id, tmp_id))
        why = IS_TMP;
    else if (!append_mode && written_run[written_slot(id)] == run_number)
        why = WRITTEN;
    else if (!append_mode && plat_empty(out) != 0)
        why = strerror(errno);
    if (why) {
        printf("Cannot open %s for output: %s\r\n", group_file, why);
        fclose(out);
        return nullptr;
    }
    return out;
}

// Fetches the new articles of one group into group_file. 0 with the number
// to store in *new_last; -1 on failure (the caller keeps last_read).
int32_t dump_group(const char *group_name, const char *group_file, int32_t last_read, int32_t *new_last)
{
    static char request[MAX_LINE];
    static char reply[MAX_LINE];

    FILE *out = open_output(group_file);
    if (!out)
        return -1;
    snprintf(request, sizeof request, "GROUP %s", group_name);
    int32_t sent = drain_pending(reply) ? LINK_LOST : send_command(request, reply);
    if (sent < 0) {
        puts("Host link lost.");
        fclose(out);
        return -1;
    }
    if (sent == LOGIN_REFUSED || !check_result(reply, nullptr)) {
        printf("Host will not enter group %s: %s\r\n", group_name, reply);
        fclose(out);
        return -1;
    }
    puts(group_name);
    int status;
    long count, first, last;
    if (sscanf(reply, "%d %ld %ld %ld", &status, &count, &first, &last) < 4) {
        printf("Bogus server response: %s\r\n", reply);
        fclose(out);
        return -1;
    }
    int32_t first_msg = clamp32(first);
    int32_t last_msg = clamp32(last);

    if (last_read == last_msg) {
        puts("No new messages in group.\r\n");
        fclose(out);
        if (!append_mode)
            plat_remove(group_file);
        *new_last = last_msg;
        return 0;
    }
    // The stored article is asked for again: the start is last_read itself.
    int32_t start = first_msg < last_read ? last_read : first_msg;
    int32_t result = dump_messages(start, last_msg, new_last, out);
    if (!append_mode)
        remember_written(out);
    // The articles are on the disk before their number is recorded; a full
    // disk shows here, and the group must then keep its old number.
    if (plat_sync_close(out) != 0 && result == 0)
        result = write_failed();
    return result;
}

// Points tmp_file_name at TEMP (or TMP) + "\GATHRIX.TMP" unless option t
// gave a path. false when the path would not fit (errno ENAMETOOLONG);
// env_temp then holds the directory part.
bool default_tmp_name(const char **env_temp)
{
    if (tmp_file_name)
        return true;
    *env_temp = getenv("TEMP");
    if (!*env_temp)
        *env_temp = getenv("TMP");
    if (!*env_temp)
        *env_temp = "";
    if (strlen(*env_temp) + strlen(TMP_NAME) >= NAME_BUF) {
        errno = ENAMETOOLONG;
        return false;
    }
    snprintf(tmp_file_name_buff, sizeof tmp_file_name_buff, "%s%s", *env_temp, TMP_NAME);
    tmp_file_name = tmp_file_name_buff;
    return true;
}

// Notes the identity of the open file f, named name, in *id and locks it
// for this run. Null, or why the run may not use it.
const char *claim_file(FILE *f, const char *name, bool follow_links, plat_file_id *id)
{
    if (plat_file_id_of(f, id) != 0)
        return strerror(errno);
    // Locking the configuration file a second time would read as "in use".
    if (id != &cfg_id && plat_same_file(*id, cfg_id))
        return IS_CFG;
    int r = plat_lock(f, name, follow_links);
    if (r == PLAT_IN_USE)
        return IN_USE;
    return r == PLAT_LOCKED ? nullptr : strerror(errno);
}

// Opens the temporary file safely, locks it and empties it. Null with *why
// set when it cannot be had; nothing has been written then.
FILE *open_tmp_file(const char **why)
{
    FILE *f = plat_open_private(tmp_file_name, "wb");
    if (!f) {
        *why = strerror(errno);
        return nullptr;
    }
    *why = claim_file(f, tmp_file_name, false, &tmp_id);
    if (!*why && plat_empty(f) != 0)
        *why = strerror(errno);
    if (*why) {
        fclose(f);
        return nullptr;
    }
    return f;
}

// Ends the run with status -1 before the configuration file is touched,
// closing whichever of the two files is open (null: not open).
[[noreturn]] void fatal_end(FILE *cfg_file, FILE *tmp_file)
{
    if (cfg_file)
        fclose(cfg_file);
    if (tmp_file)
        fclose(tmp_file);
    exit(-1);
}

// Reports that the temporary file could not be written, then ends as
// fatal_end does.
[[noreturn]] void temp_write_failed(FILE *cfg_file, FILE *tmp_file)
{
    printf("Error writing temporary file %s: %s\r\n", tmp_file_name, strerror(errno));
    fatal_end(cfg_file, tmp_file);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *server;
    int32_t port;
    const char *cfg_file_name;
    const char *env_temp = "";
    int32_t last_read = 0;
    int32_t new_last = 0;

    reset_run();
    plat_console_text();
    puts("Gathrix beta one\r\nCompiled " BUILD_DATE " @ " BUILD_TIME);
    fflush(stdout);

    if (argc < 2) {
        puts("Error: server must be specified.");
        usage(-1);
    }
    parse_cmd(argv, &server, &port, &cfg_file_name);

    FILE *cfg_file = plat_fopen(cfg_file_name, "r");
    if (!cfg_file) {
        printf("Cannot open configuration file %s: %s\r\n", cfg_file_name, strerror(errno));
        exit(-1);
    }
    const char *why = claim_file(cfg_file, cfg_file_name, true, &cfg_id);
    if (why) {
        printf("Cannot open configuration file %s: %s\r\n", cfg_file_name, why);
        fatal_end(cfg_file, nullptr);
    }
    if (!default_tmp_name(&env_temp)) {
        printf("Cannot open temporary file %s%s: %s\r\n", env_temp, TMP_NAME, strerror(errno));
        fatal_end(cfg_file, nullptr);
    }
    FILE *tmp_file = open_tmp_file(&why);
    if (!tmp_file) {
        printf("Cannot open temporary file %s: %s\r\n", tmp_file_name, why);
        fatal_end(cfg_file, nullptr);
    }

    if (nntp_init(host_name, port, use_tls)) {
        puts("Cannot connect to server!");
        fatal_end(cfg_file, tmp_file);
    }
    // A TLS server waits for the client to speak first, so a plain client
    // on its port would wait for a greeting that never comes.
    if (!use_tls && port == TLS_PORT)
        printf("Port 563 is usually NNTP over TLS: if no greeting comes, use -snntps://%s\r\n", host_name);
    if (get_next_message(in_line))
        fatal_end(cfg_file, tmp_file);
    if (!check_result(in_line, nullptr)) {
        puts("Server will not talk to me!");
        fatal_end(cfg_file, tmp_file);
    }
    puts(in_line);
    printf("\r\n");

    while (get_next_cfg_line(cfg_file, group_name, group_file, &last_read)) {
        if (dump_group(group_name, group_file, last_read, &new_last) == 0)
            last_read = new_last;
        if (fprintf(tmp_file, "%s %s %ld\r\n", group_name, group_file, static_cast<long>(last_read)) < 0)
            temp_write_failed(cfg_file, tmp_file);
    }
    if (cfg_bogus && carry_rest(cfg_file, tmp_file) < 0)
        temp_write_failed(cfg_file, tmp_file);
    // A file that could not be read to its end must not be replaced by
    // the part that was read.
    if (ferror(cfg_file)) {
        printf("Error reading configuration file %s: %s\r\n", cfg_file_name, strerror(errno));
        fatal_end(cfg_file, tmp_file);
    }
    fclose(cfg_file);
    // The new numbers are on the disk before the configuration file is
    // replaced, so that the temporary file holds them whatever happens.
    if (plat_sync_close(tmp_file) != 0)
        temp_write_failed(nullptr, nullptr);

    if (copy_file(tmp_file_name, cfg_file_name) == 0) {
        if (plat_remove(tmp_file_name) != 0)
            printf("Cannot delete temporary file %s: %s\r\n", tmp_file_name, strerror(errno));
    } else {
        printf("Cannot update configuration file %s: new file is in %s\r\n", cfg_file_name, tmp_file_name);
    }

    printf("Disconnecting from %s.\r\n", server);
    nntp_send_host_msg("QUIT");
    nntp_quit();
    puts("Gathrix completed.");
    exit(0);
}

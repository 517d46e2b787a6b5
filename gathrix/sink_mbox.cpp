// The mbox format, in its mboxrd variant.
#include "sink_mail.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "sink_file.h"

namespace {

// The header block is held until it is whole, as the "From " line before
// it needs the From header's address. A longer block goes out as it comes,
// after a "From " line with the address found so far.
constexpr std::size_t HEAD_MAX = 65536;
// Longest address the "From " line takes from the From header.
constexpr std::size_t ADDRESS_MAX = 256;
// The address when there is no usable one.
constexpr const char *NO_ADDRESS = "MAILER-DAEMON";
// What a line quoted with ">" begins with, after its ">"s.
constexpr const char *FROM_ = "From ";
constexpr std::size_t FROM_LEN = 5;

char head[HEAD_MAX];           // the header block so far
std::size_t head_len = 0;
bool in_head = false;          // the header block is still held
std::size_t line_at = 0;       // where its current line starts
char address[ADDRESS_MAX];     // the From header's address, or ""
time_t received;               // when the article began

// Where the start of a line stands in deciding on its quoting.
bool line_start = true;        // the next piece starts a line
bool deciding = false;         // the line so far is ">"s and part of "From "
long quotes = 0;               // the ">"s seen
std::size_t from_seen = 0;     // the characters of "From " seen

// Writes the "From " line and the header block held, which ends holding.
bool flush_head(void)
{
    char line[ADDRESS_MAX + 64];
    struct tm t;
    gmtime_r(&received, &t);
    char when[32];
    strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &t);
    int n = snprintf(line, sizeof line, "From %s %s\n", address[0] ? address : NO_ADDRESS, when);
    in_head = false;
    return file_put(line, static_cast<std::size_t>(n)) && file_put(head, head_len);
}

// Writes n bytes of the article, holding them while in the header block.
bool put(const char *bytes, std::size_t n)
{
    if (!in_head)
        return file_put(bytes, n);
    if (n <= HEAD_MAX - head_len) {
        memcpy(head + head_len, bytes, n);
        head_len += n;
        return true;
    }
    return flush_head() && file_put(bytes, n);
}

// Puts the header line just ended (in head from line_at) to use: its
// address when it is the From header, the end of the block when empty.
bool header_line_done(void)
{
    const char *line = head + line_at;
    std::size_t n = head_len - line_at;
    line_at = head_len;
    if (n == 1)
        return flush_head();
    if (address[0] || n < 6 || strncasecmp(line, "From:", 5) != 0)
        return true;
    // The address in angle brackets, else the first word.
    const char *from = line + 5, *end = line + n - 1;
    const char *lt = static_cast<const char *>(memrchr(from, '<', static_cast<std::size_t>(end - from)));
    if (lt) {
        from = lt + 1;
        const char *gt = static_cast<const char *>(memchr(from, '>', static_cast<std::size_t>(end - from)));
        end = gt ? gt : from;
    } else {
        from += strspn(from, " \t");
        end = from + strcspn(from, " \t(\n");
    }
    std::size_t len = static_cast<std::size_t>(end - from);
    if (len >= ADDRESS_MAX)
        return true;
    // A usable address is printable and has no space.
    for (std::size_t i = 0; i < len; i++)
        if (from[i] <= ' ' || from[i] > '~')
            return true;
    memcpy(address, from, len);
    address[len] = '\0';
    return true;
}

// Writes what a line's start held back while its quoting was undecided:
// quoted, one more ">" in front, when it proved to be ^>*From .
bool release(bool quoted)
{
    static const char GTS[] = ">>>>>>>>>>>>>>>>";
    deciding = false;
    long n = quotes + (quoted ? 1 : 0);
    for (; n > 0; n -= 16)
        if (!put(GTS, n < 16 ? static_cast<std::size_t>(n) : 16))
            return false;
    return put(FROM_, from_seen);
}

// Passes the start of a line through the quoting decision; *rest is what
// is left of piece once decided (null: all held back).
bool decide(const char *piece, const char **rest)
{
    for (; *piece; piece++) {
        if (from_seen == 0 && *piece == '>') {
            quotes++;
            continue;
        }
        if (*piece == FROM_[from_seen]) {
            if (++from_seen < FROM_LEN)
                continue;
            *rest = piece + 1;
            return release(true);
        }
        *rest = piece;
        return release(false);
    }
    *rest = nullptr;
    return true;
}

bool mbox_begin(void)
{
    if (!file_mark())
        return false;
    received = time(nullptr);
    head_len = line_at = 0;
    in_head = true;
    address[0] = '\0';
    line_start = true;
    return true;
}

bool mbox_write(const char *piece, bool more)
{
    if (line_start) {
        // The wire's dot-stuffing undone.
        if (piece[0] == '.')
            piece++;
        deciding = true;
        quotes = 0;
        from_seen = 0;
    }
    line_start = !more;
    const char *rest = piece;
    if (deciding && !decide(piece, &rest))
        return false;
    if (rest && !put(rest, strlen(rest)))
        return false;
    if (more)
        return true;
    if (deciding && !release(false))
        return false;
    if (!put("\n", 1))
        return false;
    return !in_head || header_line_done();
}

bool mbox_end(void)
{
    if (in_head && !flush_head())
        return false;
    if (!file_put("\n", 1))
        return false;
    file_article_done();
    return true;
}

void mbox_take_back(void)
{
    in_head = false;
    file_take_back();
}

}  // namespace

// The stored article is not written again: each article is in the file once.
const Sink MBOX_SINK = {false, file_open, file_reopen, mbox_begin, mbox_write, mbox_end, mbox_take_back, file_finish};

void mbox_reset(void)
{
    head_len = line_at = 0;
    in_head = false;
    address[0] = '\0';
    received = 0;
    line_start = true;
    deciding = false;
    quotes = 0;
    from_seen = 0;
}

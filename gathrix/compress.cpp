// Asking the server for a compressed link.
#include "compress.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "article.h"
#include "login.h"
#include "nntp.h"
#include "nntp_status.h"

namespace {

// Separators of a capability line's words.
constexpr const char *BLANKS = " \t";

// Results of asking for the capability list.
enum CapsRead { CAPS_READ, CAPS_REFUSED, CAPS_LOST };

// What the capability list offers.
struct Caps {
    bool deflate;   // COMPRESS with DEFLATE
    bool authinfo;  // a login (AUTHINFO, any methods)
};

// The replies and capability lines of the exchange.
char line[MAX_LINE];

// The next word of text from *at on, NUL-terminated in place; *at moves
// past it. Null when none is left.
char *next_word(char **at)
{
    char *word = *at + std::strspn(*at, BLANKS);
    if (*word == '\0')
        return nullptr;
    std::size_t len = std::strcspn(word, BLANKS);
    *at = word + len;
    if (**at != '\0')
        *(*at)++ = '\0';
    return word;
}

// Whether a capability line (without its line end) is COMPRESS with
// DEFLATE among its methods; both words in any case.
bool offers_deflate(char *text)
{
    char *word = next_word(&text);
    if (!word || strcasecmp(word, "COMPRESS") != 0)
        return false;
    while ((word = next_word(&text)))
        if (strcasecmp(word, "DEFLATE") == 0)
            return true;
    return false;
}

// Whether a capability line (without its line end) is AUTHINFO, in any
// case.
bool offers_login(const char *text)
{
    const char *word = text + std::strspn(text, BLANKS);
    std::size_t len = std::strcspn(word, BLANKS);
    return len == 8 && strncasecmp(word, "AUTHINFO", len) == 0;
}

// Reads the capability list up to its "." line into *caps.
CapsRead read_capabilities(Caps *caps)
{
    bool at_line_start = true;
    *caps = Caps{false, false};
    for (;;) {
        bool starts = at_line_start;
        int32_t more;
        PieceRead got = next_article_piece(line, &at_line_start, &more);
        if (got == PIECE_LOST)
            return CAPS_LOST;
        if (got == PIECE_END)
            return CAPS_READ;
        // A line too long for the buffer names no capability we know.
        if (!starts || more)
            continue;
        if (offers_login(line))
            caps->authinfo = true;
        else if (offers_deflate(line))
            caps->deflate = true;
    }
}

// Sends CAPABILITIES and reads the list into *caps; a refusal is reported.
CapsRead ask_capabilities(Caps *caps)
{
    if (nntp_command("CAPABILITIES", line))
        return CAPS_LOST;
    if (reply_status(line) != CAPABILITY_LIST) {
        printf("Link not compressed: the server refused CAPABILITIES: %s\r\n", printable(line));
        return CAPS_REFUSED;
    }
    return read_capabilities(caps);
}

}  // namespace

void compress_reset(void)
{
    line[0] = '\0';
}

void compress_link(void)
{
    Caps caps;
    if (ask_capabilities(&caps) != CAPS_READ)
        return;
    // No login can follow compression, and the password must not pass
    // through the compressor: it comes first, but only for a server that
    // takes one. A server that lists no AUTHINFO is never sent credentials;
    // a 480 after compression is then answered as on any compressed link.
    if (caps.authinfo) {
        bool logged_in = false;
        if (log_in_now(line, &logged_in) == LINK_LOST)
            return;
        // What was listed before the login no longer holds after it.
        if (logged_in && ask_capabilities(&caps) != CAPS_READ)
            return;
    }
    if (!caps.deflate) {
        printf("Link not compressed: the server does not offer COMPRESS DEFLATE.\r\n");
        return;
    }
    // zlib's state first, so that a failure leaves the link uncompressed
    // and in step.
    if (nntp_compress_prepare() != 0) {
        puts("Link not compressed.");
        return;
    }
    if (nntp_command("COMPRESS DEFLATE", line)) {
        nntp_compress_cancel();
        return;
    }
    if (reply_status(line) != COMPRESSION_ACTIVE) {
        nntp_compress_cancel();
        printf("Link not compressed: the server refused COMPRESS: %s\r\n", printable(line));
        return;
    }
    if (nntp_compress_start() != 0)
        return;
    login_shut();
    puts("Link compressed (deflate).");
}

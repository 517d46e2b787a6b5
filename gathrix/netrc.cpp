// The netrc reader. The file holds passwords, so it is read into a buffer
// of our own that is wiped after each lookup, never through stdio.
#include "netrc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "files.h"

namespace {

// Path of the netrc file: the longest path the file layer takes.
constexpr std::size_t NETRC_PATH = PLAT_NAME_MAX;

// The file's contents during a lookup; wiped afterwards.
char netrc_text[NETRC_MAX];
// The path of the file looked at.
char netrc_path[NETRC_PATH];

// One token of netrc text, read from *pos onward.
struct token_reader {
    const char *text;
    std::size_t len;
    std::size_t pos;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Whether the text before pos on its line is blank only.
bool line_blank_before(const token_reader *r, std::size_t pos)
{
    while (pos > 0 && r->text[pos - 1] != '\n') {
        if (!is_blank(r->text[pos - 1]))
            return false;
        pos--;
    }
    return true;
}

// Skips blanks and comment lines: a line whose first non-blank character
// is "#" is a comment (an old password kept for reference is no entry).
void skip_blanks(token_reader *r)
{
    for (;;) {
        while (r->pos < r->len && is_blank(r->text[r->pos]))
            r->pos++;
        if (r->pos >= r->len || r->text[r->pos] != '#' || !line_blank_before(r, r->pos))
            return;
        while (r->pos < r->len && r->text[r->pos] != '\n')
            r->pos++;
    }
}

// Reads the next token into out (size bytes). false at the end of the text.
// A token too long for out comes back cut short, with *too_long set.
bool next_token(token_reader *r, char *out, std::size_t size, bool *too_long)
{
    skip_blanks(r);
    if (r->pos >= r->len)
        return false;
    bool quoted = r->text[r->pos] == '"';
    if (quoted)
        r->pos++;
    std::size_t n = 0;
    *too_long = false;
    while (r->pos < r->len) {
        char c = r->text[r->pos];
        if (quoted ? c == '"' : is_blank(c)) {
            if (quoted)
                r->pos++;
            break;
        }
        if (c == '\\' && r->pos + 1 < r->len)
            c = r->text[++r->pos];
        r->pos++;
        if (n + 1 < size)
            out[n++] = c;
        else
            *too_long = true;
    }
    out[n] = '\0';
    return true;
}

// Skips a macro body: everything up to an empty line.
void skip_macro(token_reader *r)
{
    // The macro's name ends its line; the body starts on the next.
    while (r->pos < r->len && r->text[r->pos] != '\n')
        r->pos++;
    while (r->pos < r->len) {
        r->pos++;
        if (r->pos < r->len && r->text[r->pos] == '\n')
            return;
        if (r->pos + 1 < r->len && r->text[r->pos] == '\r' && r->text[r->pos + 1] == '\n')
            return;
        while (r->pos < r->len && r->text[r->pos] != '\n')
            r->pos++;
    }
}

// Reads the entry for host ("machine host"), or with host null the
// "default" entry, the first one of its kind, into login and password.
// false when the text has no such entry; true when it has one, usable or
// not (*usable says which; *overlong whether a value of it is too long).
bool find_entry(const char *text, std::size_t len, const char *host, char *login, char *password,
                bool *usable, bool *overlong)
{
    token_reader r = {text, len, 0};
    char word[NETRC_FIELD];
    bool in_match = false;  // inside the entry that matched
    bool bad = false;       // that entry has a value it cannot use
    bool too_long = false;
    *overlong = false;
    login[0] = password[0] = '\0';
    while (next_token(&r, word, sizeof word, &too_long)) {
        bool machine = std::strcmp(word, "machine") == 0;
        if (machine || std::strcmp(word, "default") == 0) {
            if (in_match)
                break;
            if (machine) {
                if (!next_token(&r, word, sizeof word, &too_long))
                    break;
                in_match = host && !too_long && strcasecmp(word, host) == 0;
            } else {
                in_match = !host;
            }
        } else if (std::strcmp(word, "login") == 0 || std::strcmp(word, "password") == 0) {
            char *field = word[0] == 'l' ? login : password;
            if (!next_token(&r, in_match ? field : word, NETRC_FIELD, &too_long))
                break;
            if (!in_match)
                continue;
            // A line end inside a value would end the AUTHINFO command early
            // and make the rest a command of its own.
            bad = bad || too_long || std::strpbrk(field, "\r\n") != nullptr;
            *overlong = *overlong || too_long;
        } else if (std::strcmp(word, "account") == 0) {
            if (!next_token(&r, word, sizeof word, &too_long))
                break;
        } else if (std::strcmp(word, "macdef") == 0) {
            skip_macro(&r);
        }
    }
    plat_wipe(word, sizeof word);
    *usable = in_match && !bad && login[0] && password[0];
    return in_match;
}

}  // namespace

// A "default" entry is a fallback wherever it stands: one written before
// the host's own entry must not take its place.
int32_t netrc_find(const char *text, std::size_t len, const char *host, char *login, char *password)
{
    bool usable = false;
    bool overlong = false;
    if (!find_entry(text, len, host, login, password, &usable, &overlong))
        find_entry(text, len, nullptr, login, password, &usable, &overlong);
    if (usable)
        return 1;
    plat_wipe(login, NETRC_FIELD);
    plat_wipe(password, NETRC_FIELD);
    return overlong ? -1 : 0;
}

int32_t netrc_lookup(const char *host, char *login, char *password)
{
    const char *path = std::getenv("NETRC");
    if (path && path[0]) {
        std::snprintf(netrc_path, sizeof netrc_path, "%s", path);
    } else {
        const char *home = std::getenv("HOME");
        if (!home || !home[0])
            return 0;
        std::snprintf(netrc_path, sizeof netrc_path, "%s/.netrc", home);
    }
    std::size_t len = 0;
    int r = plat_read_private(netrc_path, netrc_text, sizeof netrc_text, &len);
    if (r == -2) {
        printf("Error: netrc file %s is readable by others; not using it (chmod 600 it).\r\n", netrc_path);
        return 0;
    }
    if (r != 0) {
        if (errno != ENOENT)
            printf("Cannot read netrc file %s: %s\r\n", netrc_path, strerror(errno));
        return 0;
    }
    int32_t found = netrc_find(netrc_text, len, host, login, password);
    plat_wipe(netrc_text, len);
    if (found < 0) {
        printf("Error: netrc file %s has a login or password longer than %d characters; not using it.\r\n",
               netrc_path, static_cast<int>(NETRC_FIELD - 1));
        return 0;
    }
    return found;
}

void netrc_reset(void)
{
    plat_wipe(netrc_text, sizeof netrc_text);
    netrc_path[0] = '\0';
}

// Article text from the link.
#include "article.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nntp.h"

PieceRead next_article_piece(char *piece, bool *at_line_start, int32_t *more)
{
    bool starts = *at_line_start;
    if (get_next_text(piece, more))
        return PIECE_LOST;
    *at_line_start = !*more;
    // Only a whole line of one period ends the article, never the tail of a
    // long line.
    return starts && !*more && strcmp(piece, ".") == 0 ? PIECE_END : PIECE_TEXT;
}

PieceRead skip_article_text(char *piece, bool at_line_start)
{
    int32_t more;
    PieceRead got;
    while ((got = next_article_piece(piece, &at_line_start, &more)) == PIECE_TEXT)
        ;
    return got;
}

bool article_head(const char *reply, long *number)
{
    int status;
    return sscanf(reply, "%d %ld", &status, number) == 2;
}

namespace {

// The largest article number, as text.
constexpr const char *NUMBER_MAX = "2147483647";

bool is_digit(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

// Judged as text: a number converted first would wrap or saturate, and the
// number stored would be the server's choice.
NextNamed next_named(const char *reply, long current, long *number)
{
    const char *at = reply;
    while (is_blank(*at))
        at++;
    if (*at == '+' || *at == '-')
        at++;
    while (is_digit(*at))
        at++;
    while (is_blank(*at))
        at++;
    bool sign = *at == '+' || *at == '-';
    const char *digits = sign ? at + 1 : at;
    if (!is_digit(*digits))
        return NEXT_NAMES_NONE;
    while (*digits == '0')
        digits++;
    std::size_t len = 0;
    while (is_digit(digits[len]))
        len++;
    std::size_t max_len = strlen(NUMBER_MAX);
    if (sign || len == 0 || len > max_len || (len == max_len && strncmp(digits, NUMBER_MAX, len) > 0))
        return NEXT_NAMES_BOGUS;
    *number = strtol(digits, nullptr, 10);
    return *number > current ? NEXT_NAMES_NUMBER : NEXT_NAMES_BOGUS;
}

PieceRead skip_after_overflow(char *reply, bool text_may_follow)
{
    long number;
    if (!text_may_follow || reply_status(reply) >= 400 || !article_head(reply, &number))
        return PIECE_END;
    return skip_article_text(reply, true);
}

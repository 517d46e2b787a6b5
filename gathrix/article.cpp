// Article text from the link.
#include "article.h"

#include <cstdio>
#include <cstring>

#include "nntp.h"
#include "progress.h"

PieceRead next_article_piece(char *piece, bool *at_line_start, int32_t *more)
{
    bool starts = *at_line_start;
    if (get_next_text(piece, more))
        return PIECE_LOST;
    progress_tick();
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

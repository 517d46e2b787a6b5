// Article text as it comes from the link: pieces of lines up to the "."
// line that ends an article.
#ifndef GATHRIX_ARTICLE_H
#define GATHRIX_ARTICLE_H

#include <cstdint>

// What next_article_piece read.
enum PieceRead {
    PIECE_TEXT,     // a piece of text
    PIECE_END,      // the "." line that ends the article
    PIECE_LOST,     // the link failed (reported by the link)
};

// Reads the next piece of article text into piece (MAX_LINE bytes).
// *at_line_start says whether the piece begins a line, and is updated for
// the piece after it; *more is set when the line goes on in the next piece.
PieceRead next_article_piece(char *piece, bool *at_line_start, int32_t *more);

// Reads the rest of an article's text up to its "." into piece (MAX_LINE
// bytes); at_line_start: whether the next piece read begins a line.
// PIECE_END, or PIECE_LOST when the link failed.
PieceRead skip_article_text(char *piece, bool at_line_start);

// An accepted ARTICLE reply is the head of an article's text only when it
// carries an article number, stored in *number.
bool article_head(const char *reply, long *number);

#endif

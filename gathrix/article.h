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

// What a NEXT reply names.
enum NextNamed {
    NEXT_NAMES_NONE,    // no number (the article that follows is judged alone)
    NEXT_NAMES_NUMBER,  // a number in 1..2147483647 above current, in *number
    NEXT_NAMES_BOGUS,   // a number out of that range, or not above current
};

// Reads the article number an accepted NEXT reply names: the word after
// the status, judged as text before any conversion (a sign, or more digits
// than the range has, is out of range). A word that does not begin with a
// digit or a sign names none, as does a missing one.
NextNamed next_named(const char *reply, long current, long *number);

// After a reply line too long for the buffer, whose head is in reply
// (MAX_LINE bytes): when text_may_follow and the head is an accepted one
// with a number, reads past the article's text it starts. PIECE_END when
// the link is in step again, PIECE_LOST when it failed.
PieceRead skip_after_overflow(char *reply, bool text_may_follow);

#endif

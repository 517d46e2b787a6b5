// The sinks of the formats, and the text format's: each article as sent,
// CR LF line ends, the separator line after it.
#include "sink.h"

#include <cstring>

#include "options.h"
#include "sink_file.h"
#include "sink_mail.h"

namespace {

bool text_begin(void)
{
    file_mark();
    return true;
}

bool text_write(const char *piece, bool more)
{
    return file_put(piece, strlen(piece)) && (more || file_put("\r\n", 2));
}

bool text_end(void)
{
    const char *sep = options.sep_line;
    if (!file_put(sep, strlen(sep)) || !file_put("\r\n", 2))
        return false;
    file_article_done();
    return true;
}

// The stored article is written again: a night's file starts where the
// last one ended.
const Sink TEXT_SINK = {true, file_open, file_reopen, text_begin, text_write, text_end, file_take_back, file_finish};

}  // namespace

const Sink *sink_of(OutputFormat format)
{
    switch (format) {
    case FORMAT_MBOX:
        return &MBOX_SINK;
    case FORMAT_MAILDIR:
        return &MAILDIR_SINK;
    case FORMAT_TEXT:
        break;
    }
    return &TEXT_SINK;
}

void sink_reset(void)
{
    file_reset();
    mbox_reset();
    maildir_reset();
}

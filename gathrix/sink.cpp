// The sinks of the formats, and the text format's: each article as sent,
// CR LF line ends, the separator line after it.
#include "sink.h"

#include <cstring>

#include "sink_file.h"
#include "sink_mail.h"

namespace {

// The line after each article of the text format (option l).
const char *sep_line = "";

bool text_begin(void)
{
    return file_mark();
}

bool text_write(const char *piece, bool more)
{
    return file_put(piece, strlen(piece)) && (more || file_put("\r\n", 2));
}

bool text_end(void)
{
    if (!file_put(sep_line, strlen(sep_line)) || !file_put("\r\n", 2))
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

namespace {

// The deferred sync the output finished last waits for, or -1.
int last_deferred = -1;

}  // namespace

void sink_note_deferred(int slot)
{
    last_deferred = slot;
}

int sink_take_deferred(void)
{
    int slot = last_deferred;
    last_deferred = -1;
    return slot;
}

void sink_start(const char *separator, bool append)
{
    sep_line = separator;
    file_start(append);
}

void sink_reset(void)
{
    sep_line = "";
    last_deferred = -1;
    file_reset();
    mbox_reset();
    maildir_reset();
}

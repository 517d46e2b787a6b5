// The output of a group as a sink: the fetch hands it each article's text
// as it comes from the link, and the sink alone knows the files. Each
// format of the output is one table of these operations.
#ifndef GATHRIX_SINK_H
#define GATHRIX_SINK_H

#include <cstdint>

// The formats of option f.
enum OutputFormat {
    FORMAT_TEXT,     // articles as sent, CR LF, the separator line after each
    FORMAT_MBOX,     // mboxrd, LF
    FORMAT_MAILDIR,  // one file per article in a Maildir, LF
};

// How a group's output ends.
enum SinkEnd {
    SINK_ABANDON,      // the group failed before its articles: closed as it is
    SINK_NOTHING_NEW,  // the group had nothing new
    SINK_DONE,         // articles were fetched (or tried): made durable,
                       // now or by a deferred sync (sink_take_deferred)
};

// A sink's operations. Those that answer bool give false with errno set
// after a failed write, which the caller reports.
struct Sink {
    // Whether the article at the stored number, asked for again, is
    // written again.
    bool repeats_stored;
    // Opens the output named by the configuration line for a group (a
    // file, or a directory), refusing what it must not write to. false
    // after a reported failure ("Cannot open NAME for output: WHY").
    bool (*open)(const char *name);
    // Opens the output again, for adding to whatever the mode, for a group
    // that goes on in a new session of the run; as open otherwise.
    bool (*reopen)(const char *name);
    // Begins an article, received now.
    bool (*begin)(void);
    // Writes a piece of the article's text as the link gave it (the wire's
    // dot-stuffing in place, no line end): more is set when its line goes
    // on in the next piece. The first piece after begin starts a line.
    bool (*write)(const char *piece, bool more);
    // Ends the article begun, whole.
    bool (*end)(void);
    // Takes the article begun back out of the output, as if never begun.
    void (*take_back)(void);
    // Ends the group's output as how says; the output is closed whatever
    // the result. false only when what was written could not be made
    // durable (SINK_DONE).
    bool (*finish)(SinkEnd how);
};

// A sink may finish SINK_DONE with the sync put off to one the run makes
// for many groups at once (plat_sync_deferred): it notes the slot of that
// sync here, and the group's new number must wait for it.
void sink_note_deferred(int slot);

// The slot noted by the output finished last since the last call, or -1
// when it is durable already.
int sink_take_deferred(void);

// The sink of format.
const Sink *sink_of(OutputFormat format);

// Sets the sinks up for the run: the text format's separator line
// (option l), and whether output files are added to (option a) rather than
// emptied.
void sink_start(const char *separator, bool append);

// Forgets a group's output left open by a run before (closed unsynced).
void sink_reset(void);

#endif

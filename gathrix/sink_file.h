// A group's output file, as the formats that write one file share it:
// opened with the checks of what it may be, written with a count of the
// article's bytes so that an article can be taken back, and finished.
#ifndef GATHRIX_SINK_FILE_H
#define GATHRIX_SINK_FILE_H

#include <cstddef>

#include "sink.h"

// Sets whether output files are added to (option a) rather than emptied.
void file_start(bool append);

// Opens the group's output file name: appending in append mode, else
// emptied, but only once it is known to be neither the configuration file
// nor the temporary file nor one that an earlier group of this run wrote.
// When nothing is at name and a file could be made there, the file is
// made only by the first article, or by file_finish unless the group had
// nothing new in overwrite mode. false after a reported failure.
bool file_open(const char *name);

// Opens it again for adding to, whatever the mode, with the same checks
// but the emptying's: a group that goes on in a new session of the run.
bool file_reopen(const char *name);

// file_open in append mode or not, as append says.
bool file_open_as(const char *name, bool append);

// Starts the count of an article's bytes, making the file when it was put
// off. false after a reported failure to make it, errno set.
bool file_mark(void);

// Writes n bytes of an article. false with errno on a failed write.
bool file_put(const char *bytes, std::size_t n);

// Ends an article: lets the disk start on what was written.
void file_article_done(void);

// Takes the article's bytes counted since file_mark back out of the file.
void file_take_back(void);

// Ends the file as how says: SINK_ABANDON closes it; SINK_NOTHING_NEW
// closes it and, in overwrite mode, deletes it when it is a regular file
// (a device such as /dev/null serves many groups); SINK_DONE notes it as
// written in overwrite mode, syncs and closes it, or, when its file
// system's sync is deferred, writes what is buffered, closes it and notes
// the deferred sync (sink_note_deferred). false with errno when that
// sync, or a write, failed.
bool file_finish(SinkEnd how);

// Closes a file a run before left open, unsynced.
void file_reset(void);

#endif

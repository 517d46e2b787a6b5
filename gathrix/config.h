// The configuration file: reading its group lines, the temporary file that
// collects the new ones, carrying on what cannot be read as a group line,
// and the rewrite of the configuration file from the temporary file.
#ifndef GATHRIX_CONFIG_H
#define GATHRIX_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Names and paths: 259 characters and the NUL.
constexpr int NAME_BUF = 260;

// One group line of the configuration file.
struct CfgLine {
    char name[NAME_BUF];  // the group
    char file[NAME_BUF];  // its output file
    int32_t last_read;    // the last article read
};

// What get_next_cfg_line found.
enum CfgRead {
    CFG_GROUP,  // a group line, parsed
    CFG_END,    // the end of the file, or a read failure (see ferror)
    CFG_BOGUS,  // a malformed line, reported; carry_rest carries it on
};

// Results of the writes and the rewrite.
enum CfgResult { CFG_OK, CFG_FAILED };

// Group lines that may be read ahead of the one being fetched.
constexpr int32_t CFG_AHEAD = 64;

// Forgets the line last read and the lines read ahead.
void config_reset(void);

// The next configuration line at its turn, parsed into *line: one read
// ahead by peek_cfg_line, or read now. After the file's group lines come
// the groups added from the server's list (next_added_line), then what
// ended the file's group lines. A malformed line is reported here,
// at its turn. A line longer than the buffer (1023 characters) stays one
// line: when its first 1023 characters hold the three fields, the number
// ending inside them, the rest up to the line end is skipped as a note;
// otherwise the line is malformed, and carry_rest carries it whole.
CfgRead get_next_cfg_line(FILE *fp, CfgLine *line);

// The group line k places after the one get_next_cfg_line returned last
// (1 <= k <= CFG_AHEAD), read now when it has not been. CFG_GROUP with
// *line pointing at it; else what ends the group lines there (the end, or
// a malformed line, not reported until its turn). Nothing is read past
// the first line that is not a group line.
CfgRead peek_cfg_line(FILE *fp, int32_t k, const CfgLine **line);

// The group lines of configuration file name that a run fetches (those
// before the first malformed line), read apart from the run's own reading
// and reporting nothing; 0 when it cannot be opened. Call it before the
// run reads its first line: it forgets the line last read.
int32_t count_cfg_groups(const char *name);

// Calls seen with the group of every line of configuration file name that
// reads as a group line, malformed lines and what follows them included,
// reporting nothing; false when the file cannot be opened. Call it before
// the run reads its first line: it forgets the line last read.
bool each_cfg_group(const char *name, void (*seen)(const char *group));

// True once a malformed line has been read: the rest is to be carried.
bool cfg_bogus_seen(void);

// Writes one group line, with its number, to the temporary file.
CfgResult put_group_line(FILE *tmp_file, const CfgLine &line);

// Carries the malformed configuration line and everything after it into
// the temporary file unchanged, so no group line is lost. CFG_FAILED when
// a write failed.
CfgResult carry_rest(FILE *cfg_file, FILE *tmp_file);

// Points *name at TEMP (or TMP) + "\GATHRIX.TMP" (a buffer of this
// module's) unless it is set already (option t gave a path). false when
// the path would not fit; report_tmp_name then says so.
bool default_tmp_name(const char **name);

// Reports that the default temporary path does not fit:
// "Cannot open temporary file ...: File name too long".
void report_tmp_name(void);

// Opens the temporary file name safely for writing and reading back,
// locks it and empties it. Null with *why set when it cannot be had;
// nothing has been written then.
FILE *open_tmp_file(const char *name, const char **why);

// A checkpoint: replaces the configuration file cfg_name, through a new
// file beside it (never writing it in place), with what the temporary
// file holds so far followed by what the configuration file holds after
// its first done group lines. The temporary file goes on at its end. Reports nothing;
// CFG_FAILED when it could not be done, the configuration file then as it
// was.
CfgResult write_checkpoint(FILE *tmp_file, const char *cfg_name, int32_t done);

// Replaces to_name by a byte for byte copy of what from (open for reading,
// at its start) holds. CFG_FAILED after a reported open or write failure,
// or a read failure of from; to_name is then as it was, unless it had to
// be written in place. from stays open.
CfgResult copy_file(FILE *from, const char *to_name);

#endif

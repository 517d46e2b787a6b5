// File roles: which file serves the run as its configuration file, which
// as its temporary file, and which output files it has written, so that no
// file serves two roles and no group empties what an earlier group wrote.
#ifndef GATHRIX_ROLES_H
#define GATHRIX_ROLES_H

#include <cstdio>

#include "files.h"

// The roles a run claims a file for.
enum FileRole { ROLE_CFG, ROLE_TMP };

// Forgets every file of the run before.
void roles_reset(void);

// Notes the identity of the open file f, named name, as the file of role
// and locks it for this run (name's links followed only when follow_links
// is set): the configuration file through its lock file (name.lock, or in
// the temporary file's directory when name's refuses new files), the
// temporary file itself. Null, or why the run may not use it: a system
// text, "in use by another run", or, for the temporary file, "it is the
// configuration file".
const char *claim_file(FILE *f, const char *name, bool follow_links, FileRole role);

// Opens a group's output file: appending in append mode, else emptied, but
// only once it is known to be neither the configuration file nor the
// temporary file nor one that an earlier group of this run wrote. Null
// after a reported failure.
FILE *open_output(const char *group_file);

// Opens again, for appending whatever the mode, the output file of a group
// that goes on in a new session of the run, with open_output's checks of
// its role. Null after a reported failure.
FILE *open_output_again(const char *group_file);

// Notes the file open on out as written in overwrite mode. Only regular
// files are noted: a device such as /dev/null may serve many groups.
// Beyond a fixed number of files no more are noted.
void remember_written(FILE *out);

#endif

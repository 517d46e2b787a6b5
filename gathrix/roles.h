// File roles: which file serves the run as its configuration file, which
// as its temporary file, and which output files it has written, so that no
// file serves two roles and no group empties what an earlier group wrote.
// The output sinks ask before they write.
#ifndef GATHRIX_ROLES_H
#define GATHRIX_ROLES_H

#include <cstdio>

#include "files.h"

// The roles a run claims a file for.
enum FileRole { ROLE_CFG, ROLE_TMP };

// Forgets every file of the run before.
void roles_reset(void);

// The run's temporary file name (null: none), whose directory may hold
// the configuration's lock file; not copied.
void roles_start(const char *tmp_name);

// Notes the identity of the open file f, named name, as the file of role
// and locks it for this run (name's links followed only when follow_links
// is set): the configuration file through its lock file (name.lock, or in
// the temporary file's directory when name's refuses new files), the
// temporary file itself. Null, or why the run may not use it: a system
// text, "in use by another run", or, for the temporary file, "it is the
// configuration file".
const char *claim_file(FILE *f, const char *name, bool follow_links, FileRole role);

// Notes the file id as the configuration file as well: the copy that is
// about to replace it by name. The file the run reads stays noted too.
void note_config_copy(const plat_file_id &id);

// Why the file id may not serve as a group's output file, or null: it is
// the configuration file, the temporary file, or, when it is to be
// emptied, a file that an earlier group of this run wrote.
const char *output_conflict(const plat_file_id &id, bool emptying);

// Notes the file id as written in overwrite mode. Only regular files are
// noted: a device such as /dev/null may serve many groups. Beyond a fixed
// number of files no more are noted.
void remember_written(const plat_file_id &id);

#endif

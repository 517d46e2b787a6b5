// Groups added from the server's list (option g): LIST ACTIVE with the
// run's wildmat, and each listed group the configuration does not hold
// yet kept, in the server's order, as a line to fetch after the
// configuration's group lines (number 0) and to write back with them.
#ifndef GATHRIX_GROUPS_LIST_H
#define GATHRIX_GROUPS_LIST_H

#include <cstdint>

#include "config.h"
#include "sink.h"

// Most groups one run adds; the rest are added by later runs.
constexpr int32_t MAX_ADDED_GROUPS = 1000;

// Forgets the groups of the run before.
void groups_list_reset(void);

// Asks the server for its groups matching the wildmat pattern (a 480
// leads to the run's login): LIST ACTIVE with the wildmat, and when the
// server refuses the argument (501), LIST ACTIVE alone. Each listed name
// is matched here too; a name that is no plain newsgroup name (empty, a
// "/" or "\", a leading ".", "..", a control character, or too long for
// the configuration's fields with its output file's ending) is refused
// with one line naming it. Groups that some line of the configuration
// file cfg_name names are left out. Prints how many groups were
// added, and when more matched than MAX_ADDED_GROUPS, that the rest wait
// for a later run. A refused LIST is one error line and adds nothing; so
// does a lost link, which the link reports. Call it before the run reads
// its first configuration line. The added groups' files are named for
// format (added_file_name). pattern and cfg_name are not copied.
void add_listed_groups(const char *pattern, const char *cfg_name, OutputFormat format);

// How many groups add_listed_groups added.
int32_t groups_added(void);

// The next added group as a configuration line (its output file named by
// added_file_name, number 0), in the server's order; false when none is
// left.
bool next_added_line(CfgLine *line);

// The output file name of an added group, into file (NAME_BUF bytes):
// "<group>.txt", "<group>.mbox" with the mbox format, "<group>" (a
// Maildir) with the Maildir format. false when it would not fit.
bool added_file_name(const char *group, char *file);

#endif

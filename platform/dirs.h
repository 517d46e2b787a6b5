// Directories and the files in them, by descriptor: what an output of one
// file per article needs (a Maildir). Names given to plat_dir_open go
// through the same mapping as the other calls of the file layer.
#ifndef PLATFORM_DIRS_H
#define PLATFORM_DIRS_H

#include <cstddef>
#include <cstdio>

// Longest name plat_unique_name makes, NUL included.
constexpr std::size_t PLAT_UNIQUE_MAX = 320;

// Opens the directory name (made with mode 0700 when missing, its parent
// then synced) and gives its descriptor. Refused, whatever the system's
// own protections are set to: a name that is no directory (ENOTDIR), and,
// in a sticky directory that group or others may write, a symlink or a
// directory that belongs neither to the user nor to the directory's owner
// (EACCES; such a symlink is not followed). A symlink of the user's own
// is followed. -1 with errno on failure or refusal.
int plat_dir_open(const char *name);

// Opens the directory name inside the directory dir, made with mode 0700
// when missing (dir then synced); a symlink there is refused (ENOTDIR or
// ELOOP). Its descriptor, or -1 with errno.
int plat_subdir_open(int dir, const char *name);

// Creates the file name in the directory dir, mode 0600, never over an
// existing name nor through a symlink, and gives a binary stream to write
// it. Null with errno.
FILE *plat_dir_create(int dir, const char *name);

// Makes everything written to the file system of the directory dir
// durable, at the cost of one sync of the disk however many files were
// written (and of whatever else waits to be written there). 0, or -1 with
// errno (a failed write of any file there since the last such call).
int plat_dir_sync_all(int dir);

// Moves the file name of the directory from into the directory to under
// the same name. 0, or -1 with errno.
int plat_dir_rename(int from, const char *name, int to);

// Deletes the file name of the directory dir. 0, or -1 with errno.
int plat_dir_unlink(int dir, const char *name);

// Makes the entries of the directory dir durable. 0, or -1 with errno.
int plat_dir_sync(int dir);

// Closes a directory's descriptor (nothing for -1).
void plat_dir_close(int dir);

// A name no other call of any process on this host gives: the time in
// seconds, "M" and its microseconds, "P" and the process id, "Q" and a
// counter of the process, ".", and the host name, its "/" and ":" written
// as "\057" and "\072" (Maildir's form). Into buf (PLAT_UNIQUE_MAX bytes).
void plat_unique_name(char *buf);

#endif

// What the platform's file sources share among themselves (names, the
// descriptors under streams, syncing, the planted-file rule, the resets).
// Not for the programs: they use files.h alone.
#ifndef PLATFORM_FILES_IMPL_H
#define PLATFORM_FILES_IMPL_H

#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "files.h"

namespace plat_files_impl {

// The name a call of this layer works on: name, or what the test hook's map
// makes of it. Null with errno ENOENT when the map refuses it.
const char *hooked(const char *name, plat_name_use use);

// Puts the name in buf (PLAT_NAME_MAX bytes) through the test hook's map
// in place. false with errno ENOENT when the map refuses it, ENAMETOOLONG
// when its answer does not fit.
bool hook_in_place(char *buf, plat_name_use use);

// Maps "\" to "/" into out (PLAT_NAME_MAX bytes), after the test hook's
// map. false with errno ENAMETOOLONG when it does not fit, or ENOENT when
// the map refuses it.
bool map_name(const char *name, char *out, plat_name_use use = PLAT_NAME_FILE);

// Closes fd on a failure path, keeping the failure's errno.
void close_keeping_errno(int fd);

// A binary stdio stream over fd; null with errno when there is none, fd
// then closed.
FILE *stream_of(int fd, const char *mode);

// The directory part of path into dir (PLAT_NAME_MAX bytes): "." when path
// has no "/".
void parent_of(const char *path, char *dir);

// fsync, where a file that cannot be synced by its nature (a device, a
// FIFO) counts as synced. 0, or -1 with errno.
int sync_fd(int fd);

// Makes the entries of directory dir durable. 0, or -1 with errno.
int sync_dir(const char *dir);

// The descriptor under f, a text stream of ours included (it has none of
// stdio's own). -1 with errno EBADF when there is none.
int fd_of(FILE *f);

// The status of the directory that holds path. 0, or -1 with errno.
int stat_parent(const char *path, struct stat *ds);

// Whether a file of owner in the directory ds may have been planted by
// another user: what the kernel's protected_symlinks and protected_regular
// refuse where they are on, whatever the sysctls say. In a sticky directory
// that group or others may write, only the user's own file or the
// directory owner's is trusted.
bool planted(uid_t owner, const struct stat &ds);

// Each file source's part of plat_files_reset.
void locks_reset(void);
void replace_reset(void);
void write_behind_reset(void);
void syncs_reset(void);

}  // namespace plat_files_impl

#endif

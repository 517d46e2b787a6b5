// Files and console the way the programs expect them from their original
// system: text-mode streams with CR LF line ends and the Ctrl-Z end marker,
// and "\" as the directory separator. This is the only file layer the
// programs use; everything it hands out is a plain stdio FILE.
#ifndef PLATFORM_FILES_H
#define PLATFORM_FILES_H

#include <cstddef>
#include <cstdio>

// Longest file name the layer accepts, NUL included. Longer names fail
// with ENAMETOOLONG before anything is opened.
constexpr std::size_t PLAT_NAME_MAX = 4096;

// Size of one read of the underlying file by a text-mode stream.
constexpr std::size_t PLAT_TEXT_BLOCK = 16384;

// Opens a file. Modes "r" and "w" give a text stream: reading turns each
// CR LF into LF (also across the seam between two reads of the disk), keeps
// a lone CR, a lone LF and a 0x1A inside the file, and ends before a 0x1A
// that is the file's last byte; writing turns every LF into CR LF. Any mode
// with "b" is byte for byte; any other mode fails with EINVAL. Every "\" in
// the name is taken as "/". Returns null with errno set on failure.
FILE *plat_fopen(const char *name, const char *mode);

// The name a call of this layer works on, into out (PLAT_NAME_MAX bytes),
// for the layer's other files. false with errno.
bool plat_map_name(const char *name, char *out);

// Deletes a file, with the same name mapping. 0 on success, else -1 with
// errno set.
int plat_remove(const char *name);

// Turns standard output into a text stream on file descriptor 1: every LF
// written reaches the descriptor as CR LF. The stream is line-buffered,
// whether the descriptor is a terminal, a file or a pipe. Call first thing
// in main.
void plat_console_text(void);

// Calls before (null: nothing) just before bytes printed on the console of
// plat_console_text reach its descriptor, so that a line drawn on the
// terminal by other means can be taken away first.
void plat_console_on_write(void (*before)(void));

// True when f is open on a terminal.
bool plat_is_terminal(FILE *f);

// Milliseconds on a clock that only goes forward (from an arbitrary start).
long long plat_clock_ms(void);

// Reads a whole file that holds secrets into buf (size bytes) without any
// buffer of its own, and sets *len. The name is used as it is (no "\"
// mapping). 0 when read; -1 with errno set when it cannot be opened or
// read (EFBIG when it does not fit in buf, EINVAL when it is no regular
// file); -2 when its group or others may read it (it is then not read).
int plat_read_private(const char *path, char *buf, std::size_t size, std::size_t *len);

// Overwrites n bytes at p with zeros, in a way the compiler keeps.
void plat_wipe(void *p, std::size_t n);
// Identity of an open file: its device and inode, and whether it is a
// regular file.
struct plat_file_id {
    unsigned long long dev;
    unsigned long long ino;
    bool regular;
};

// Fills *id with the identity of the file open on f. 0, or -1 with errno.
int plat_file_id_of(FILE *f, plat_file_id *id);

// True when a and b are one file.
bool plat_same_file(const plat_file_id &a, const plat_file_id &b);

// Opens a file that belongs to this run alone (the temporary file), binary,
// mode "wb", "rb" or "w+b" (EINVAL for any other). "w+b" writes like "wb"
// and lets the same stream be read back after an fseek or rewind, so that
// what was written is read through the descriptor that wrote it, whatever
// has meanwhile happened to its name. It is never opened through a symlink
// (ELOOP), never a directory (EISDIR), FIFO, socket or device (EINVAL;
// opened non-blocking, so a FIFO cannot hang the open), never a file with a
// second hard link (EMLINK), and never, in a directory that others may
// write and that has the sticky bit, a file of another user (EACCES). "wb"
// and "w+b" create a missing file with mode 0600 but do not empty an
// existing one: lock it, then call plat_empty. Returns null with errno set
// on refusal or failure.
FILE *plat_open_private(const char *name, const char *mode);

// Opens an output file for writing: like "ab" when append is set, else
// like "wb" but without emptying it yet (see plat_empty), so that it can be
// checked first. A file it creates has its directory synced before it
// returns, so that the file's name is as durable as what is later synced
// into it. The open never blocks. Refused, whatever the system's own
// protections are set to: a FIFO, socket or device other than the null
// device (EINVAL; the null device, /dev/null under any name, may serve any
// number of callers), a directory (EISDIR), and, in a sticky directory that
// group or others may write, a symlink or an existing regular file that
// belongs neither to the user nor to the directory's owner (EACCES; such a
// symlink is not followed). A symlink of the user's own is followed.
// Returns null with errno set on failure or refusal.
FILE *plat_open_output(const char *name, bool append);

// plat_open_output without the sync of a new file's directory: *created
// tells whether the open made the file, so that the caller makes its name
// durable (plat_sync_parent, or a deferred sync) before it counts on it.
FILE *plat_open_output_unsynced(const char *name, bool append, bool *created);

// Makes the entry of name in its directory durable (syncs the directory).
// 0, or -1 with errno.
int plat_sync_parent(const char *name);

// True when nothing at all is at name (not even a dangling symlink) and
// plat_open_output could make a file there: the directory it would go in
// is one the user may write and search. false also when that cannot be
// told; plat_open_output then says why it fails, if it does.
bool plat_output_absent(const char *name);

// Notes that the file system holding the open file f (or descriptor fd)
// is to be synced at the next plat_sync_deferred, which then makes every
// file written there durable, names included. The answer is the file
// system's slot for plat_deferred_error, or -1 when it cannot be noted
// (more file systems than are told apart): the caller syncs at once. f
// must have been opened before the writes the sync is to cover.
int plat_defer_sync(FILE *f);
int plat_defer_sync_fd(int fd);

// Syncs each file system noted since the last call (syncfs). 0, or -1 with
// errno when any of them failed.
int plat_sync_deferred(void);

// The error of the last sync of the file system in slot (0 when it
// succeeded or was not synced).
int plat_deferred_error(int slot);

// The minute a long run waits between checkpoints, in milliseconds. Test
// hook: the environment variable GATHRIX_TEST_MINUTE_MS, when it holds a
// number, is used instead.
long long plat_checkpoint_ms(void);

// Empties a regular file opened for writing; other files are left alone,
// as opening them with "wb" would. 0, or -1 with errno.
int plat_empty(FILE *f);

// Takes the last bytes written to a regular file back out of it (what f
// buffers is written first), so that it ends where it did before them;
// writing goes on at its new end. Other files are left alone. 0, or -1
// with errno.
int plat_cut_back(FILE *f, long bytes);

// Writes what f holds buffered and makes the file's data durable (fsync);
// f stays open. A file that cannot be synced by its nature (a device, a
// FIFO) counts as synced. 0, or EOF with errno set.
int plat_sync(FILE *f);

// As plat_sync, then closes f, which is closed whatever the result. 0, or
// EOF with errno set.
int plat_sync_close(FILE *f);

// Starts the disk writing what the output file f (the one plat_open_output
// opened last) has handed to the system so far, without waiting for it,
// once about a mebibyte has come since the last start: the sync at the end
// of a group then finds little left to write. Flushes nothing; errors are
// left for the writes and that sync.
void plat_write_behind(FILE *f);

// Results of plat_lock.
constexpr int PLAT_LOCKED = 0;
constexpr int PLAT_IN_USE = 1;

// Takes an exclusive advisory lock on the file open on f without waiting,
// and holds it until the process ends, also after f is closed. Then checks
// that name (with the name mapping; its symlinks followed only when
// follow_links is set) still names that file, so that a file another run
// has meanwhile replaced or deleted does not count as locked.
// PLAT_LOCKED; PLAT_IN_USE when another process holds the lock or the name
// has moved on; -1 with errno on failure.
int plat_lock(FILE *f, const char *name, bool follow_links);

// As plat_lock with follow_links set, for a file that others may read (the
// configuration file), but the lock is taken on a lock file of the user's
// own that no one else may open, so that a reader cannot stop every run,
// kept where no one else can put a file, so that no planted file can stop
// a run or make it wait. The lock file is, for the file that name leads to
// (symlinks resolved):
// - when no one but its owner may write the file's directory, and that
//   owner is the user, root or the file's owner: beside it, its name
//   followed by ".lock";
// - else, or when that directory refuses a new file (EACCES, EPERM, EROFS):
//   when fallback is not null and its directory (with the name mapping) is
//   such a directory too, there, "<file's own name>.<16 hex digits>.lock",
//   the digits a hash of the resolved path;
// - else in ".gathrix-locks" (mode 0700, made when missing) in the home
//   directory of the user, from the password database (for root: of the
//   file's owner), named as in the fallback's directory; that home must be
//   one only its user or root may write;
// - for a user without such a home: beside the file, or where its
//   directory refuses a new file, in the fallback's directory, whoever may
//   write those.
// A lock file is created with mode 0600 and never deleted; one that root
// creates (and the lock directory) is given to the file's owner, so that
// root's runs leave nothing in the owner's way. A lock file that is a
// symlink (ELOOP, not followed), no regular file (EINVAL, EISDIR), has a
// second link (EMLINK), is another user's (root: neither root's nor the
// file owner's) or may be opened by others (EACCES) is refused and left
// as it is. PLAT_LOCKED; PLAT_IN_USE when another process holds the lock
// or the name has moved on; -1 with errno (plat_lock_file_name then names
// the lock file or directory that failed, when it got that far).
int plat_lock_file(FILE *f, const char *name, const char *fallback);

// The lock file (or lock directory) the last plat_lock_file used or failed
// on; "" when it failed before choosing one.
const char *plat_lock_file_name(void);

// Test hook: the home directory whose lock directory plat_lock_file uses,
// in place of the password database's (null: that one again).
void plat_set_lock_home(const char *home);

// Begins to replace the file name (its symlinks followed) with new
// contents: returns a binary stream to write them to, or null with errno
// set. Fails when the file exists and may not be written, whatever its
// directory allows. A regular file gets a new file beside it, its name
// followed by ".gathrix-new", created exclusively with the file's
// permission bits (and, where allowed, its owner); one left there by an
// interrupted replacement is deleted first, and so are those left under a
// name of their own (".gathrix-new." and six letters or digits) that are
// regular files with one link, of the user's own (root: also of the
// file's owner), so the caller must hold the file's lock (plat_lock,
// plat_lock_file). When something that cannot be
// deleted holds that name (another user's file in a sticky directory),
// "." and six random characters are added to it. When the directory does
// not let a new file be made, or the file is no regular file, the stream
// writes over the file in place, emptied first. Finish with
// plat_replace_commit or plat_replace_abort.
FILE *plat_replace_open(const char *name);

// plat_replace_open, but only through a new file beside the file: where it
// would have to write the file in place, null with errno EPERM, the file
// untouched.
FILE *plat_replace_open_beside(const char *name);

// Ends a replacement: the new contents are written out and synced, the new
// file is renamed over the old one and the directory synced. The stream is
// closed whatever the result. 0, or -1 with errno set; on failure the old
// file is as it was, except after an in-place write.
int plat_replace_commit(FILE *f);

// Gives a replacement up: closes the stream and deletes the new file.
void plat_replace_abort(FILE *f);

// Forgets every lock held (lock files included) and any replacement begun,
// closing their descriptors, the console's hook and where writing behind
// stands, so that a process can start a run afresh (fuzz targets).
void plat_files_reset(void);

// What a name given to this layer stands for, as the name map below sees it.
enum plat_name_use {
    PLAT_NAME_FILE,     // any file: plat_fopen, plat_open_output,
                        // plat_replace_open, plat_lock following links
    PLAT_NAME_REMOVE,   // a file to delete: plat_remove
    PLAT_NAME_PRIVATE,  // the run's own file: plat_open_private, plat_lock
                        // without following links
    PLAT_NAME_SECRET,   // a file of secrets: plat_read_private
    PLAT_NAME_LOCK,     // the lock file plat_lock_file makes of a name
};

// Test hook, for harnesses that run the programs in process and must keep
// every file they touch inside a directory of their own: from now on every
// name given to this layer goes through map first (before the "\"
// mapping), which returns the name to use instead, or null to fail the call
// with ENOENT as if the directory were missing. Null puts names back as
// they are.
void plat_set_name_map(const char *(*map)(const char *path, plat_name_use use));

// Test hook: the size of the underlying reads of text streams opened from
// now on (1 to PLAT_TEXT_BLOCK), so that tests can put a CR LF across a seam.
void plat_set_text_block(std::size_t bytes);

#endif

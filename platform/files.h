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

// Deletes a file, with the same name mapping. 0 on success, else -1 with
// errno set.
int plat_remove(const char *name);

// Turns standard output into a text stream on file descriptor 1: every LF
// written reaches the descriptor as CR LF. Call first thing in main.
void plat_console_text(void);

// Test hook: the size of the underlying reads of text streams opened from
// now on (1 to PLAT_TEXT_BLOCK), so that tests can put a CR LF across a seam.
void plat_set_text_block(std::size_t bytes);

#endif

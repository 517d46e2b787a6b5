// The command line: the run's settings and the usage text.
#ifndef GATHRIX_OPTIONS_H
#define GATHRIX_OPTIONS_H

#include <cstdint>

#include "sink.h"

// Most articles option w may ask for at once.
constexpr int32_t MAX_WINDOW = 100;
// The idle limit without option i, and the largest it may give (seconds).
constexpr int32_t DEFAULT_IDLE_LIMIT = 600;
constexpr int32_t MAX_IDLE_LIMIT = 999999;
// The largest catch-up limit of option m.
constexpr int32_t MAX_CATCH_UP = 2147483647;
// Most new sessions option k may allow in a run.
constexpr int32_t MAX_RECONNECTS = 100;

// The run's settings. Strings point into argv; nothing is copied.
struct Options {
    const char *server;         // option s, as given
    const char *host_name;      // the server without nntps://
    bool use_tls;               // the server was named nntps://HOST
    int32_t port;               // option p, or the scheme's default
    const char *cfg_name;       // option c, or the default name
    const char *sep_line;       // option l
    const char *tmp_file_name;  // option t; null until a default is chosen
    bool append_mode;           // option a
    bool receive_header;        // option r
    int32_t window;             // option w: requests in flight at most
    int32_t idle_limit;         // option i: seconds of server silence borne
    bool fail_status;           // option e: a failed group, or a configuration file
                                // not updated, makes status 1
    bool quiet;                 // option q: no progress line
    bool compress;              // option z: ask for a compressed link
    int32_t catch_up;           // option m: a group starting over takes only its
                                // newest n articles (0: all)
    const char *group_pattern;  // option g: add the server's groups matching this
                                // wildmat; null: none
    OutputFormat format;        // option f: the output files' format
    int32_t reconnects;         // option k: new sessions after a lost link, at most
};

// The settings of the run; parse_cmd fills them, and the run hands each
// module the ones it needs (default_tmp_name sets a default temporary
// file name).
extern Options options;

// Puts the settings back as they are at program start.
void options_reset(void);

// Prints the usage text. Returns x_code, the status the run ends with.
int32_t usage(int32_t x_code);

// Reads argv (null-terminated) into options. true when the run goes on;
// false when the usage text was printed (help asked, an unknown or bad
// argument, or no server), with the status to end with in *x_code.
bool parse_cmd(char **argv, int32_t *x_code);

#endif

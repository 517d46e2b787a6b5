// A whole run of gathrix inside a fuzz target. Include this file in the
// target's one source file: it compiles the server link's and the driver's
// sources into that file, with main, exit and the file calls renamed, so
// that a run happens in process, ends back in the target, cannot touch
// files outside the target's own directory, and starts from the program's
// initial state every time.
//
// The socket library is the scripted fake (fuzz_net.h); the target
// scripts the server.
#ifndef FUZZ_GATHRIX_IN_PROCESS_H
#define FUZZ_GATHRIX_IN_PROCESS_H

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <unistd.h>

#include "fuzz_net.h"
#include "files.h"
#include "nntp.h"

namespace in_process {

// The configuration and temporary files of the run; both are opened for
// real. Set by the target; left empty, every file goes through map_output.
char cfg_path[128];
char tmp_path[128];

// Where an output file name goes: the path to open instead, or null to
// fail the open as if the directory were missing. Set by the target.
const char *(*map_output)(const char *name);

// Where the temporary file goes when the run names another than tmp_path:
// a real file the target owns (the null device is no temporary file), or
// null to let map_output decide. Set by the target.
const char *private_path;

jmp_buf run_end;
int run_status;

}  // namespace in_process

FILE *sandboxed_fopen(const char *name, const char *mode)
{
    using namespace in_process;
    if (cfg_path[0] && (std::strcmp(name, cfg_path) == 0 || std::strcmp(name, tmp_path) == 0))
        return plat_fopen(name, mode);
    const char *path = map_output(name);
    if (!path) {
        errno = ENOENT;
        return nullptr;
    }
    return plat_fopen(path, mode);
}

// The path a name of the run stands for: the configuration and temporary
// files as they are, any other through map_output (null: none).
const char *sandboxed_path(const char *name)
{
    using namespace in_process;
    if (cfg_path[0] && (std::strcmp(name, cfg_path) == 0 || std::strcmp(name, tmp_path) == 0))
        return name;
    return map_output(name);
}

FILE *sandboxed_open_private(const char *name, const char *mode)
{
    const char *path = sandboxed_path(name);
    if (path != name && in_process::private_path)
        path = in_process::private_path;
    if (!path) {
        errno = ENOENT;
        return nullptr;
    }
    return plat_open_private(path, mode);
}

FILE *sandboxed_open_output(const char *name, bool append)
{
    const char *path = sandboxed_path(name);
    if (!path) {
        errno = ENOENT;
        return nullptr;
    }
    return plat_open_output(path, append);
}

// The temporary file is the one locked without following links.
int sandboxed_lock(FILE *f, const char *name, bool follow_links)
{
    const char *path = sandboxed_path(name);
    if (path != name && !follow_links && in_process::private_path)
        path = in_process::private_path;
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    return plat_lock(f, path, follow_links);
}

FILE *sandboxed_replace_open(const char *name)
{
    const char *path = sandboxed_path(name);
    if (!path) {
        errno = ENOENT;
        return nullptr;
    }
    return plat_replace_open(path);
}

int sandboxed_remove(const char *name)
{
    using namespace in_process;
    if (tmp_path[0] && std::strcmp(name, tmp_path) == 0)
        return plat_remove(name);
    const char *path = map_output(name);
    if (!path || std::strcmp(path, "/dev/null") == 0)
        return 0;
    return plat_remove(path);
}

// The console stays whatever the target made of stdout.
void quiet_console(void)
{
}

[[noreturn]] void caught_exit(int status)
{
    in_process::run_status = status;
    std::longjmp(in_process::run_end, 1);
}

#define main gathrix_main
#define exit caught_exit
#define plat_fopen sandboxed_fopen
#define plat_remove sandboxed_remove
#define plat_console_text quiet_console
#define plat_open_private sandboxed_open_private
#define plat_open_output sandboxed_open_output
#define plat_lock sandboxed_lock
#define plat_replace_open sandboxed_replace_open
#include "nntp.cpp"
#include "gathrix.cpp"
#undef main
#undef exit
#undef plat_fopen
#undef plat_remove
#undef plat_console_text
#undef plat_open_private
#undef plat_open_output
#undef plat_lock
#undef plat_replace_open

namespace in_process {

// Runs gathrix with argv (ended by a null entry) from its initial state and
// returns the status it ended with. The fake socket library must be set up.
int run(char **argv)
{
    // The driver resets its own settings when its main starts; the locks
    // and files of the run before are given up here.
    nntp_reset();
    plat_files_reset();

    int argc = 0;
    while (argv[argc])
        argc++;
    run_status = -1000;
    if (setjmp(run_end) == 0) {
        gathrix_main(argc, argv);
        std::fprintf(stderr, "gathrix: main returned instead of ending the process\n");
        std::abort();
    }
    return run_status;
}

// The target's private directory, holding its configuration and temporary
// files (and whatever else the target puts there).
char dir_path[96];

// Makes dir_path under TMPDIR (or /tmp) for the target named target and
// points cfg_path and tmp_path into it. Gives up when it cannot.
void make_work_dir(const char *target)
{
    const char *tmp = std::getenv("TMPDIR");
    std::snprintf(dir_path, sizeof dir_path, "%s/%s.XXXXXX", tmp && std::strlen(tmp) < 48 ? tmp : "/tmp",
                  target);
    if (!mkdtemp(dir_path))
        std::abort();
    std::snprintf(cfg_path, sizeof cfg_path, "%s/GATHRIX.CFG", dir_path);
    std::snprintf(tmp_path, sizeof tmp_path, "%s/GATHRIX.TMP", dir_path);
}

// Removes the configuration and temporary files and then dir_path, which
// must hold nothing else by now.
void remove_work_dir(void)
{
    unlink(cfg_path);
    unlink(tmp_path);
    rmdir(dir_path);
}

}  // namespace in_process

#endif

// A whole run of gathrix inside a fuzz target, through the driver's one
// entry (gathrix_run), linked with the real file layer and the scripted
// socket library (fuzz_net.h). The file layer's name map keeps every file
// the run touches inside the target's own directory: the configuration and
// temporary files as named, every other name where the target says.
#ifndef FUZZ_GATHRIX_IN_PROCESS_H
#define FUZZ_GATHRIX_IN_PROCESS_H

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "files.h"
#include "fuzz_net.h"
#include "raw_files.h"
#include "run.h"

namespace in_process {

// The configuration and temporary files of the run; both are opened for
// real. Set by make_work_dir; left empty, every file goes through
// map_output.
char cfg_path[128];
char tmp_path[128];

// Where an output file name goes: the path to open instead, or null to
// fail the open as if the directory were missing. Set by the target.
const char *(*map_output)(const char *name);

// Where the temporary file goes when the run names another than tmp_path:
// a real file the target owns (the null device is no temporary file), or
// null to let map_output decide. Set by the target.
const char *private_path;

// The target's private directory, the netrc file in it that gives
// credentials for any server, so that a 480 from the scripted server leads
// through the whole login, and a name in it that never exists.
char dir_path[96];
char netrc_path[128];
char absent_path[128];
char lock_path[128];

// Whether path names a file directly inside dir_path (no "..").
bool inside_work_dir(const char *path)
{
    std::size_t n = std::strlen(dir_path);
    return std::strncmp(path, dir_path, n) == 0 && path[n] == '/' && !std::strstr(path + n, "..") &&
           !std::strchr(path + n + 1, '/') && !std::strchr(path + n + 1, '\\');
}

// Where a name of the run leads (see plat_set_name_map).
const char *sandbox(const char *name, plat_name_use use)
{
    if (use == PLAT_NAME_SECRET)
        return netrc_path;
    if (use == PLAT_NAME_LOCK)
        return lock_path;
    if (cfg_path[0] && (std::strcmp(name, cfg_path) == 0 || std::strcmp(name, tmp_path) == 0))
        return name;
    if (use == PLAT_NAME_PRIVATE && private_path)
        return private_path;
    const char *path = map_output(name);
    // Only a file of the target's own directory may be deleted: any other
    // (the null device that stands in for outputs above all, also when the
    // run names it itself, as its temporary file say) fails as a missing
    // file.
    if (use == PLAT_NAME_REMOVE && !(path && inside_work_dir(path)))
        return absent_path;
    return path;
}

// Runs gathrix with argv (ended by a null entry) from its initial state and
// returns the status it ended with. The fake socket library must be set up.
int run(char **argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    plat_set_name_map(sandbox);
    int status = gathrix_run(argc, argv);
    plat_set_name_map(nullptr);
    return status;
}

// Makes dir_path under TMPDIR (or /tmp) for the target named target, points
// cfg_path and tmp_path into it and writes the netrc file there. Gives up
// when it cannot.
void make_work_dir(const char *target)
{
    const char *tmp = std::getenv("TMPDIR");
    std::snprintf(dir_path, sizeof dir_path, "%s/%s.XXXXXX", tmp && std::strlen(tmp) < 48 ? tmp : "/tmp",
                  target);
    if (!mkdtemp(dir_path))
        std::abort();
    std::snprintf(cfg_path, sizeof cfg_path, "%s/GATHRIX.CFG", dir_path);
    std::snprintf(tmp_path, sizeof tmp_path, "%s/GATHRIX.TMP", dir_path);
    std::snprintf(netrc_path, sizeof netrc_path, "%s/netrc", dir_path);
    std::snprintf(absent_path, sizeof absent_path, "%s/absent", dir_path);
    std::snprintf(lock_path, sizeof lock_path, "%s/lock", dir_path);
    static const char netrc[] = "machine other.invalid login x password y\ndefault login fuzz password secret\n";
    if (!raw::put(netrc_path, netrc, sizeof netrc - 1))
        std::abort();
}

// Removes the configuration, temporary, netrc and lock files and then dir_path,
// which must hold nothing else by now.
void remove_work_dir(void)
{
    unlink(cfg_path);
    unlink(tmp_path);
    unlink(netrc_path);
    unlink(lock_path);
    rmdir(dir_path);
}

}  // namespace in_process

#endif

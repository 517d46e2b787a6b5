// The run: claiming the files, the connection, the group loop, the rewrite
// and QUIT.
#include "run.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ahead.h"
#include "catch_up.h"
#include "checkpoint.h"
#include "compress.h"
#include "config.h"
#include "fetch.h"
#include "files.h"
#include "groups_list.h"
#include "login.h"
#include "nntp.h"
#include "options.h"
#include "progress.h"
#include "queue.h"
#include "resume.h"
#include "roles.h"
#include "session.h"
#include "sink.h"
#include "stops.h"

// The build's date and time for the banner: fixed by the build when it
// must be reproducible, the compiler's otherwise.
#ifdef GATHRIX_BUILD_DATE
#define BUILD_DATE GATHRIX_BUILD_DATE
#define BUILD_TIME GATHRIX_BUILD_TIME
#else
#define BUILD_DATE __DATE__
#define BUILD_TIME __TIME__
#endif

namespace {

// The status of a run that failed before the configuration file was
// touched, and, with option e, of one that got to its end with a group
// failed or the configuration file not updated.
constexpr int RUN_FATAL = -1;
constexpr int RUN_PARTLY_FAILED = 1;

// The group line being fetched.
CfgLine group;
// Some group kept its number because fetching it failed.
bool group_failed;
// The stop signal has been reported.
bool stop_reported;

// Puts every module back as it is at program start.
void reset_run(void)
{
    options_reset();
    catch_up_reset();
    config_reset();
    compress_reset();
    session_reset();
    resume_reset();
    roles_reset();
    queue_reset();
    ahead_reset();
    fetch_reset();
    sink_reset();
    login_reset();
    nntp_reset();
    progress_reset();
    groups_list_reset();
    checkpoint_reset();
    plat_files_reset();
    group_failed = false;
    stop_reported = false;
}

// Says, once, that a stop signal has ended the run early. Whatever is
// still to do about the files is done: nothing is lost but time.
void report_stop(void)
{
    if (!plat_stop_signal() || stop_reported)
        return;
    stop_reported = true;
    printf("Stopped by %s. Groups not fetched keep their numbers.\r\n", plat_stop_name());
}

// Closes whichever of the two files is open (null: not open) on the way
// out of a failed run. RUN_FATAL.
int fatal_end(FILE *cfg_file, FILE *tmp_file)
{
    report_stop();
    progress_end();
    if (cfg_file)
        fclose(cfg_file);
    if (tmp_file)
        fclose(tmp_file);
    return RUN_FATAL;
}

// Reports that the temporary file could not be written, then ends as
// fatal_end does.
int temp_write_failed(FILE *cfg_file, FILE *tmp_file)
{
    printf("Error writing temporary file %s: %s\r\n", options.tmp_file_name, strerror(errno));
    return fatal_end(cfg_file, tmp_file);
}

// Replaces the configuration file with the temporary file, read back
// through tmp_file, which it closes, and deletes the temporary file, or
// says where the new configuration is. false when the configuration file
// was not updated.
bool rewrite_config(FILE *tmp_file)
{
    const char *cfg_name = options.cfg_name;
    const char *tmp_name = options.tmp_file_name;
    CfgResult copied = CFG_FAILED;
    if (fseek(tmp_file, 0, SEEK_SET) != 0)
        printf("Error reading temporary file %s: %s\r\n", tmp_name, strerror(errno));
    else
        copied = copy_file(tmp_file, cfg_name);
    fclose(tmp_file);
    if (copied == CFG_OK) {
        if (plat_remove(tmp_name) != 0)
            printf("Cannot delete temporary file %s: %s\r\n", tmp_name, strerror(errno));
    } else {
        printf("Cannot update configuration file %s: new file is in %s\r\n", cfg_name, tmp_name);
    }
    return copied == CFG_OK;
}

// Opens the configuration file and the temporary file and claims both,
// into *cfg_out and *tmp_out. false after a reported failure, nothing
// left open, with the run's status in *status.
bool open_run_files(FILE **cfg_out, FILE **tmp_out, int *status)
{
    const char *cfg_name = options.cfg_name;
    FILE *cfg_file = plat_fopen(cfg_name, "r");
    if (!cfg_file) {
        printf("Cannot open configuration file %s: %s\r\n", cfg_name, strerror(errno));
        *status = RUN_FATAL;
        return false;
    }
    // The temporary file's name first: its directory may have to hold the
    // configuration's lock file.
    bool tmp_named = default_tmp_name(&options.tmp_file_name);
    roles_start(options.tmp_file_name);
    const char *why = claim_file(cfg_file, cfg_name, true, ROLE_CFG);
    if (why) {
        printf("Cannot open configuration file %s: %s\r\n", cfg_name, why);
        *status = fatal_end(cfg_file, nullptr);
        return false;
    }
    if (!tmp_named) {
        report_tmp_name();
        *status = fatal_end(cfg_file, nullptr);
        return false;
    }
    *tmp_out = open_tmp_file(options.tmp_file_name, &why);
    if (!*tmp_out) {
        printf("Cannot open temporary file %s: %s\r\n", options.tmp_file_name, why);
        *status = fatal_end(cfg_file, nullptr);
        return false;
    }
    *cfg_out = cfg_file;
    return true;
}

}  // namespace

int gathrix_run(int argc, char **argv)
{
    reset_run();
    puts("Gathrix beta one\r\nCompiled " BUILD_DATE " @ " BUILD_TIME);
    fflush(stdout);

    if (argc < 2) {
        puts("Error: server must be specified.");
        return usage(RUN_FATAL);
    }
    int32_t x_code;
    if (!parse_cmd(argv, &x_code))
        return x_code;

    FILE *cfg_file;
    FILE *tmp_file;
    int status;
    if (!open_run_files(&cfg_file, &tmp_file, &status))
        return status;
    const char *cfg_name = options.cfg_name;
    session_start({options.server, options.host_name, options.port, options.use_tls,
                   options.idle_limit, options.compress});
    resume_start({options.window, options.receive_header, options.reconnects});
    catch_up_limit(options.catch_up);
    if (!session_open())
        return fatal_end(cfg_file, tmp_file);
    if (options.group_pattern)
        add_listed_groups(options.group_pattern, options.cfg_name, options.format);
    progress_start(options.quiet, options.cfg_name);
    ahead_start(cfg_file);
    sink_start(options.sep_line, options.append_mode);
    checkpoint_start(options.cfg_name);

    for (int32_t index = 0; get_next_cfg_line(cfg_file, &group) == CFG_GROUP; index++) {
        int32_t new_last = 0;
        int32_t old_last = group.last_read;
        // After a stop signal the lines left are written back as they are.
        if (plat_stop_signal())
            report_stop();
        else if (resume_group(group, index, &new_last, sink_of(options.format)) == FETCH_DONE)
            group.last_read = new_last;
        else
            group_failed = true;
        if (put_fetched_line(tmp_file, group, old_last, &group_failed) != CFG_OK)
            return temp_write_failed(cfg_file, tmp_file);
    }
    // The outputs are durable before the lines that count on them are
    // written.
    if (put_waiting_lines(tmp_file, &group_failed) != CFG_OK)
        return temp_write_failed(cfg_file, tmp_file);
    if (cfg_bogus_seen() && carry_rest(cfg_file, tmp_file) != CFG_OK)
        return temp_write_failed(cfg_file, tmp_file);
    // A file that could not be read to its end must not be replaced by
    // the part that was read.
    if (ferror(cfg_file)) {
        printf("Error reading configuration file %s: %s\r\n", cfg_name, strerror(errno));
        return fatal_end(cfg_file, tmp_file);
    }
    fclose(cfg_file);
    report_stop();
    // The new numbers are on the disk before the configuration file is
    // replaced, so that the temporary file holds them whatever happens.
    if (plat_sync(tmp_file) != 0)
        return temp_write_failed(nullptr, tmp_file);
    // The next run would fetch again what this one fetched: with option e,
    // cron hears of it.
    bool cfg_updated = rewrite_config(tmp_file);

    session_close();
    puts("Gathrix completed.");
    progress_end();
    return options.fail_status && (group_failed || !cfg_updated) ? RUN_PARTLY_FAILED : 0;
}

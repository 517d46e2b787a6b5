// The group's output file of the formats that write one file.
#include "sink_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "roles.h"

namespace {

FILE *out = nullptr;     // the group's output file, while open
const char *out_name;    // its name, as the configuration gives it
long written = 0;        // bytes of the article begun
// Nothing was at the name: the file is made only once the group has
// something for it, so a group with nothing new costs no file work.
bool unmade = false;
// The file is added to, not emptied, when it is opened.
bool open_append = false;
// Output files are added to (option a), not emptied.
bool append_mode = false;
// The deferred sync the file waits for (plat_defer_sync), or -1: synced
// when it is finished.
int deferred = -1;

// Reports why the output file cannot be used, keeping errno.
bool cannot_open(const char *name, const char *why)
{
    int e = errno;
    printf("Cannot open %s for output: %s\r\n", name, why);
    errno = e;
    return false;
}

// Opens the output file name, appending or emptying it as append says,
// with the checks of file_open; a file made here has its name synced now
// unless its file system's sync is deferred. false after a reported
// failure, errno set.
bool open_now(const char *name, bool append)
{
    bool created = false;
    out = plat_open_output_unsynced(name, append, &created);
    if (!out)
        return cannot_open(name, strerror(errno));
    out_name = name;
    plat_file_id id;
    const char *why = nullptr;
    if (plat_file_id_of(out, &id) != 0)
        why = strerror(errno);
    else if ((why = output_conflict(id, !append)) != nullptr)
        errno = EEXIST;
    else if (!append && plat_empty(out) != 0)
        why = strerror(errno);
    else if ((deferred = id.regular ? plat_defer_sync(out) : -1) < 0 && created && plat_sync_parent(name) != 0)
        why = strerror(errno);
    if (why) {
        int e = errno;
        fclose(out);
        out = nullptr;
        errno = e;
        return cannot_open(name, why);
    }
    return true;
}

// Makes the file put off by file_open. false after a reported failure.
bool make_now(void)
{
    if (!unmade)
        return true;
    unmade = false;
    return open_now(out_name, open_append);
}

}  // namespace

void file_start(bool append)
{
    append_mode = append;
}

bool file_open(const char *name)
{
    return file_open_as(name, append_mode);
}

bool file_reopen(const char *name)
{
    return file_open_as(name, true);
}

bool file_open_as(const char *name, bool append)
{
    deferred = -1;
    open_append = append;
    unmade = plat_output_absent(name);
    if (unmade) {
        out_name = name;
        return true;
    }
    return open_now(name, append);
}

bool file_mark(void)
{
    written = 0;
    return make_now();
}

bool file_put(const char *bytes, std::size_t n)
{
    written += static_cast<long>(n);
    return fwrite(bytes, 1, n, out) == n;
}

void file_article_done(void)
{
    plat_write_behind(out);
}

void file_take_back(void)
{
    // Nothing to take back from a file that could not be made.
    if (out)
        plat_cut_back(out, written);
    written = 0;
}

bool file_finish(SinkEnd how)
{
    // In overwrite mode a group with nothing new leaves no file where
    // there was none; any other end leaves one, as when the file was made
    // at the open (in append mode an empty one).
    if (unmade && how == SINK_NOTHING_NEW && !append_mode) {
        unmade = false;
        return true;
    }
    // A file that could not be made at the group's first article (reported
    // then) has nothing to close.
    if (!make_now() || !out)
        return how != SINK_DONE;
    FILE *f = out;
    out = nullptr;
    if (how == SINK_DONE) {
        plat_file_id id;
        if (!append_mode && plat_file_id_of(f, &id) == 0)
            remember_written(id);
        // The articles are on the disk before their number is recorded:
        // now, or by the deferred sync that the number then waits for.
        if (deferred < 0)
            return plat_sync_close(f) == 0;
        sink_note_deferred(deferred);
        int r = fflush(f);
        int e = errno;
        if (fclose(f) != 0 && r == 0) {
            r = EOF;
            e = errno;
        }
        errno = e;
        return r == 0;
    }
    plat_file_id id;
    bool regular = plat_file_id_of(f, &id) == 0 && id.regular;
    fclose(f);
    if (how == SINK_NOTHING_NEW && !append_mode && regular)
        plat_remove(out_name);
    return true;
}

void file_reset(void)
{
    if (out)
        fclose(out);
    out = nullptr;
    written = 0;
    unmade = false;
    open_append = false;
    append_mode = false;
    deferred = -1;
}

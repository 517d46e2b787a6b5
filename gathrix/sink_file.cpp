// The group's output file of the formats that write one file.
#include "sink_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "options.h"
#include "roles.h"

namespace {

FILE *out = nullptr;     // the group's output file, while open
const char *out_name;    // its name, as the configuration gives it
long written = 0;        // bytes of the article begun

// Reports why the output file cannot be used.
bool cannot_open(const char *name, const char *why)
{
    printf("Cannot open %s for output: %s\r\n", name, why);
    return false;
}

}  // namespace

bool file_open(const char *name)
{
    return file_open_as(name, options.append_mode);
}

bool file_reopen(const char *name)
{
    return file_open_as(name, true);
}

bool file_open_as(const char *name, bool append)
{
    out = plat_open_output(name, append);
    if (!out)
        return cannot_open(name, strerror(errno));
    out_name = name;
    plat_file_id id;
    const char *why = nullptr;
    if (plat_file_id_of(out, &id) != 0)
        why = strerror(errno);
    else if ((why = output_conflict(id, !append)) != nullptr)
        ;
    else if (!append && plat_empty(out) != 0)
        why = strerror(errno);
    if (why) {
        fclose(out);
        out = nullptr;
        return cannot_open(name, why);
    }
    return true;
}

void file_mark(void)
{
    written = 0;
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
    plat_cut_back(out, written);
    written = 0;
}

bool file_finish(SinkEnd how)
{
    FILE *f = out;
    out = nullptr;
    if (how == SINK_DONE) {
        plat_file_id id;
        if (!options.append_mode && plat_file_id_of(f, &id) == 0)
            remember_written(id);
        // The articles are on the disk before their number is recorded.
        return plat_sync_close(f) == 0;
    }
    plat_file_id id;
    bool regular = plat_file_id_of(f, &id) == 0 && id.regular;
    fclose(f);
    if (how == SINK_NOTHING_NEW && !options.append_mode && regular)
        plat_remove(out_name);
    return true;
}

void file_reset(void)
{
    if (out)
        fclose(out);
    out = nullptr;
    written = 0;
}

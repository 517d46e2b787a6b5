// The Maildir format: one file per article, delivered through tmp/.
#include "sink_mail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dirs.h"
#include "files.h"

namespace {

// Articles written whole in tmp/ that wait to be synced and renamed into
// new/ together: a sync of the file system costs about the same for one
// file as for many, so each batch pays it once.
constexpr int BATCH = 256;

// The Maildir and its subdirectories while a group's output is open; -1
// when closed.
int maildir = -1;
int tmp_dir = -1;
int new_dir = -1;
FILE *article = nullptr;              // the article being written in tmp/
char article_name[PLAT_UNIQUE_MAX];   // its name there, and in new/ after
bool line_start = true;               // the next piece starts a line
char batch[BATCH][PLAT_UNIQUE_MAX];   // names of the articles waiting in tmp/
int batched = 0;                      // how many
// The deferred sync that the names put in new/ wait for, or -1.
int deferred = -1;

void close_dirs(void)
{
    plat_dir_close(new_dir);
    plat_dir_close(tmp_dir);
    plat_dir_close(maildir);
    maildir = tmp_dir = new_dir = -1;
}

// Opens the Maildir at name and its subdirectories, each made when
// missing. 0, or -1 with errno, nothing left open.
int open_dirs(const char *name)
{
    maildir = plat_dir_open(name);
    if (maildir < 0)
        return -1;
    tmp_dir = plat_subdir_open(maildir, "tmp");
    new_dir = tmp_dir < 0 ? -1 : plat_subdir_open(maildir, "new");
    // Readers move what they have seen into cur/; it is made, not used.
    int cur = new_dir < 0 ? -1 : plat_subdir_open(maildir, "cur");
    if (cur < 0) {
        int e = errno;
        close_dirs();
        errno = e;
        return -1;
    }
    plat_dir_close(cur);
    return 0;
}

bool maildir_open(const char *name)
{
    deferred = -1;
    if (open_dirs(name) == 0)
        return true;
    printf("Cannot open %s for output: %s\r\n", name, strerror(errno));
    return false;
}

bool maildir_begin(void)
{
    plat_unique_name(article_name);
    line_start = true;
    article = plat_dir_create(tmp_dir, article_name);
    return article != nullptr;
}

bool maildir_write(const char *piece, bool more)
{
    // The wire's dot-stuffing undone.
    if (line_start && piece[0] == '.')
        piece++;
    line_start = !more;
    return fputs(piece, article) != EOF && (more || fputc('\n', article) != EOF);
}

// Deletes the article's file in tmp/, keeping errno.
void drop_article(void)
{
    int e = errno;
    plat_dir_unlink(tmp_dir, article_name);
    errno = e;
}

// Delivers the articles waiting in tmp/: all synced at once, then each
// renamed into new/, so that a name in new/ is always a whole article on
// the disk; then new/ is synced, or its sync deferred to the run's next
// sync of the file system, before the group's number is stored.
bool deliver_batch(void)
{
    int n = batched;
    batched = 0;
    if (n == 0)
        return true;
    if (plat_dir_sync_all(tmp_dir) != 0)
        return false;
    for (int i = 0; i < n; i++)
        if (plat_dir_rename(tmp_dir, batch[i], new_dir) != 0)
            return false;
    int slot = plat_defer_sync_fd(new_dir);
    if (slot >= 0)
        deferred = slot;
    return slot >= 0 || plat_dir_sync(new_dir) == 0;
}

bool maildir_end(void)
{
    FILE *f = article;
    article = nullptr;
    if (fclose(f) != 0) {
        drop_article();
        return false;
    }
    memcpy(batch[batched], article_name, sizeof article_name);
    return ++batched < BATCH || deliver_batch();
}

void maildir_take_back(void)
{
    if (!article)
        return;
    fclose(article);
    article = nullptr;
    drop_article();
}

// Whatever ends the group, the articles written whole are delivered.
bool maildir_finish(SinkEnd)
{
    // An article a failed write left unfinished goes.
    maildir_take_back();
    int r = deliver_batch() ? 0 : -1;
    int e = errno;
    close_dirs();
    if (deferred >= 0)
        sink_note_deferred(deferred);
    errno = e;
    return r == 0;
}

}  // namespace

// The stored article is not written again: each article is delivered once.
// A Maildir only ever adds, so opening it again is opening it.
const Sink MAILDIR_SINK = {false,       maildir_open,      maildir_open,  maildir_begin, maildir_write,
                           maildir_end, maildir_take_back, maildir_finish};

void maildir_reset(void)
{
    if (article)
        fclose(article);
    article = nullptr;
    close_dirs();
    article_name[0] = '\0';
    line_start = true;
    batched = 0;
    deferred = -1;
}

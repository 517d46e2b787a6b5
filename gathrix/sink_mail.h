// The formats that mail readers open: mbox and Maildir.
#ifndef GATHRIX_SINK_MAIL_H
#define GATHRIX_SINK_MAIL_H

#include "sink.h"

// mboxrd: a "From " line (the From header's address, else MAILER-DAEMON,
// and the time received in asctime's form, UTC) before each article, the
// article with LF line ends and its dot-stuffing undone, every line that
// matches ^>*From  given one more ">", an empty line after it. One file,
// as for text: emptied each run, or appended to with option a.
extern const Sink MBOX_SINK;

// Maildir: each article a file of its own with LF line ends and its
// dot-stuffing undone, written in tmp/, synced and renamed into new/; new/
// is synced when the group ends. A Maildir is only ever added to.
extern const Sink MAILDIR_SINK;

// Forget the state of a run before.
void mbox_reset(void);
void maildir_reset(void);

#endif

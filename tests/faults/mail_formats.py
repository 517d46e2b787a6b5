#!/usr/bin/env python3
"""The mail formats read back as mail readers read them, and a Maildir
delivery killed at each of its file-system steps.

Usage: mail_formats.py PATH_TO_GATHRIX [NAME_PART ...]

- round trips: runs of -fmbox -a and of -fmaildir, with -w1 and -w16,
  against a server whose groups grow between runs. After each run Python's
  mailbox module reads every article back: each one once (the stored
  article asked for again is not written again), in order, as posted: its
  headers and body, dot lines as posted, and in mbox the "From " lines of
  the body given back with one ">" taken off ^>+From  lines; the "From "
  line names the From header's address, or MAILER-DAEMON.
- crash steps: a Maildir run killed before each of its file-system calls
  (strace counts each kind of call apart) leaves in new/ only whole
  articles, no number stored past an article that is not in new/, and at
  worst files in tmp/; the next run then brings every article.
- stop signals between and inside articles: what came whole stays, an
  article cut short is taken back, the numbers are those of text.
"""

import calendar
import mailbox
import os
import re
import shutil
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fault_steps import DOMAIN, Group, config_bytes  # noqa: E402
from fixtures import CFG, WRAPPER, read  # noqa: E402
from test_faults import parse_config, step_run  # noqa: E402

# Bodies as posted; the wire doubles a leading ".".
TRICKY = ["From the first column.", ">From quoted once.", ">>From quoted twice.", "From",
          " From indented.", ".", ".leading dot", "..two dots", "", "last line"]


class MailGroup(Group):
    """A group whose articles test the mail formats: every third one has a
    body mbox must quote; article numbers 3 mod 5 have no From header,
    4 mod 5 one with the address in angle brackets."""

    def but(self, out=None, bodies=None, newsgroups=None, last=None):
        return MailGroup(self.name, out or self.out, self.first, last or self.last)

    def posted(self, num):
        lines = Group.lines(self, num)
        if num % 5 == 3:
            lines = [ln for ln in lines if not ln.startswith("From:")]
        elif num % 5 == 4:
            lines = ["From: Poster %d <p%d@example.org>" % (num, num) if ln.startswith("From:")
                     else ln for ln in lines]
        if num % 3 == 0:
            lines = lines[:lines.index("") + 1] + TRICKY
        return lines

    def address(self, num):
        return {3: "MAILER-DAEMON", 4: "p%d@example.org" % num}.get(num % 5, "poster@example.com")

    def lines(self, num):
        return ["." + ln if ln.startswith(".") else ln for ln in self.posted(num)]

    def text(self, num):
        return "".join(ln + "\n" for ln in self.posted(num)).encode("latin-1")


def message_id(raw):
    m = re.search(rb"(?m)^Message-ID: <([0-9]+)@" + DOMAIN.encode() + rb">$", raw)
    return int(m.group(1)) if m else None


def read_mbox(path, g, t0, t1):
    """The articles of the mbox file at path as (number, failures)."""
    got, failures = [], []
    box = mailbox.mbox(path, create=False)
    try:
        for key in box.keys():
            raw = re.sub(rb"(?m)^>(>*From )", rb"\1", box.get_bytes(key))
            num = message_id(raw)
            got.append(num)
            if num is None:
                failures.append("an article without our Message-ID: %r" % raw[:200])
                continue
            if raw != g.text(num):
                failures.append("article %d read back as %r" % (num, raw[:400]))
            sender, _, when = box.get_message(key).get_from().partition(" ")
            stamp = calendar.timegm(time.strptime(when, "%a %b %d %H:%M:%S %Y"))
            if sender != g.address(num) or not t0 - 1 <= stamp <= t1 + 1:
                failures.append("article %d: From line %r" % (num, sender + " " + when))
    finally:
        box.close()
    return got, failures


def read_maildir(path, g):
    """The articles in new/ of the Maildir at path, in delivery order, as
    (numbers, failures); a file there that is no whole article fails."""
    box = mailbox.Maildir(path, factory=None, create=False)
    keys = sorted(box.keys(), key=lambda k: [int(x) for x in re.findall(r"[0-9]+", k)[:4]])
    got, failures = [], []
    for key in keys:
        raw = box.get_bytes(key)
        num = message_id(raw)
        got.append(num)
        if num is None or raw != g.text(num):
            failures.append("new/%s holds %r" % (key, raw[:400]))
    if os.listdir(os.path.join(path, "cur")):
        failures.append("cur/ is not empty")
    return got, failures


def round_trip(fmt, options):
    def run(program, base):
        cdir = tempfile.mkdtemp(prefix="round-%s." % fmt, dir=base)
        try:
            return round_trip_in(program, cdir, fmt, options)
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    return run


def round_trip_in(program, cdir, fmt, options):
    groups = [MailGroup("mail.one", os.path.join(cdir, "one"), 1, 3),
              MailGroup("mail.two", os.path.join(cdir, "two"), 10, 11)]
    numbers = {g.name: 0 for g in groups}
    failures = []
    t_first = time.time()
    for run, grow in enumerate([0, 4, 3]):
        groups = [g.but(last=g.last + grow) for g in groups]
        with open(os.path.join(cdir, CFG), "wb") as f:
            f.write(config_bytes(numbers, groups))
        status, out, problems = step_run(program, cdir, groups, numbers,
                                         options=["-f" + fmt] + options)
        t1 = time.time()
        failures += ["run %d: %s" % (run, p) for p in problems]
        if status != 0:
            failures.append("run %d: status %r: %r" % (run, status, out[-300:]))
        numbers = {name: num for name, _, num in parse_config(read(os.path.join(cdir, CFG)))}
        for g in groups:
            got, f = (read_mbox(g.out, g, t_first, t1) if fmt == "mbox"
                      else read_maildir(g.out, g))
            failures += ["run %d, %s: %s" % (run, g.name, x) for x in f]
            if got != list(range(g.first, g.last + 1)) or numbers[g.name] != g.last:
                failures.append("run %d, %s: articles %r, stored %d" % (run, g.name, got,
                                                                        numbers[g.name]))
    return failures


# --- a Maildir delivery killed at each file-system step ----------------------------

STEP_CALLS = ["openat", "write", "close", "fsync", "syncfs", "mkdir", "mkdirat", "rename",
              "renameat", "renameat2", "unlink", "unlinkat"]
STEP_GROUPS = [MailGroup("step.one", "md", 1, 2), MailGroup("step.two", "md", 5, 6),
               MailGroup("step.three", "other", 9, 9)]


def maildir_state(cdir, groups, numbers):
    """What a Maildir holds after a run: failures when new/ holds anything
    but whole articles, or a number is stored past an article not in new/.
    Returns (failures, numbers in new/)."""
    failures, have = [], set()
    for out in sorted({g.out for g in groups}):
        path = os.path.join(cdir, out)
        if not os.path.isdir(os.path.join(path, "new")):
            continue
        for name in os.listdir(os.path.join(path, "new")):
            raw = read(os.path.join(path, "new", name))
            num = message_id(raw)
            g = next((g for g in groups if g.out == out and g.first <= (num or 0) <= g.last), None)
            if g is None or raw != g.text(num):
                failures.append("%s/new/%s is no whole article: %r" % (out, name, raw[:200]))
            else:
                have.add(num)
    for g in groups:
        if numbers[g.name] and not set(range(g.first, numbers[g.name] + 1)) <= have:
            failures.append("%s stores %d, but new/ holds only %r" % (g.name, numbers[g.name],
                                                                    sorted(have)))
    return failures, have


def sync_order(trace, cdir):
    """Failures of the order of a Maildir delivery in a trace (strace -y):
    each article made in tmp/ synced (its own fsync, or a syncfs of its
    file system after it was written) before its rename into new/, and
    new/ synced after it (its fsync, or a syncfs of the file system), before
    the temporary file gets the next group line."""
    failures, unsynced_new, new_synced = [], None, False
    written, synced = set(), set()
    for line in trace.splitlines():
        m = re.search(r' openat\([0-9]+<(.*/tmp)>, "([^"]*)", O_WRONLY\|O_CREAT', line)
        if m:
            written.add("%s/%s" % m.groups())
        if re.search(r" syncfs\([0-9]+<%s/.*>\) += 0" % re.escape(cdir), line):
            synced |= written
            written = set()
            if unsynced_new:
                new_synced = True
            unsynced_new = None
        m = re.search(r" fsync\([0-9]+<(.*)>\)", line)
        if m:
            synced.add(m.group(1))
            if m.group(1) == unsynced_new:
                unsynced_new = None
                new_synced = True
        m = re.search(r' renameat2?\([0-9]+<(.*/tmp)>, "([^"]*)", [0-9]+<(.*/new)>', line)
        if m:
            if "%s/%s" % (m.group(1), m.group(2)) not in synced:
                failures.append("renamed unsynced: %s" % line)
            unsynced_new = m.group(3)
        if re.search(r" write\([0-9]+<.*/%s>" % re.escape(fixtures.TMP), line) and unsynced_new:
            failures.append("group line written before %s was synced" % unsynced_new)
            unsynced_new = None
    if not new_synced:
        failures.append("no sync of new/ in the trace")
    return failures


def traced(cdir, calls, inject=None, log=None):
    argv = ["strace", "-f", "-qq", "-y", "-e", "trace=" + ",".join(calls)]
    if inject:
        argv += ["-e", "inject=%s:signal=KILL:when=%d" % inject]
    return argv + (["-o", log] if log else [])


def fresh(base, tag, groups):
    cdir = tempfile.mkdtemp(prefix=tag + ".", dir=base)
    with open(os.path.join(cdir, CFG), "wb") as f:
        f.write(config_bytes({g.name: 0 for g in groups}, groups))
    return cdir


def crash_steps(program, base):
    """Kills a -fmaildir run before the N-th call of each kind that touches
    the run's directory, for every such N; then lets a run finish."""
    if WRAPPER or not shutil.which("strace"):
        return None
    zero = {g.name: 0 for g in STEP_GROUPS}
    options = ["-fmaildir"]
    cdir = fresh(base, "count", STEP_GROUPS)
    log = os.path.join(base, "maildir.trace")
    status, _, problems = step_run(program, cdir, STEP_GROUPS, zero,
                                   traced(cdir, STEP_CALLS, log=log), options=options)
    shutil.rmtree(cdir, ignore_errors=True)
    if status != 0 or problems:
        return ["traced run: status %r, %r" % (status, problems)]
    with open(log) as f:
        failures = sync_order(f.read(), cdir)
    # The calls of each kind in order, and those among them on the run's files.
    points, seen = [], {}
    with open(log) as f:
        for line in f:
            m = re.match(r"[0-9]+ +(\w+)\(", line)
            if not m or m.group(1) not in STEP_CALLS:
                continue
            seen[m.group(1)] = seen.get(m.group(1), 0) + 1
            if cdir in line:
                points.append((m.group(1), seen[m.group(1)]))
    kills = 0
    for call, n in points:
        cdir = fresh(base, "step-%s-%d" % (call, n), STEP_GROUPS)
        try:
            where = "killed at %s #%d" % (call, n)
            status, out, problems = step_run(program, cdir, STEP_GROUPS, zero,
                                             traced(cdir, [call], (call, n)), script_end=False,
                                             options=options)
            kills += status == -signal.SIGKILL
            lines = parse_config(read(os.path.join(cdir, CFG)) or b"")
            if [l[0] if l else None for l in lines] != [g.name for g in STEP_GROUPS]:
                failures.append("%s: configuration %r" % (where, lines))
                continue
            numbers = {name: num for name, _, num in lines}
            f, _ = maildir_state(cdir, STEP_GROUPS, numbers)
            status, out, problems = step_run(program, cdir, STEP_GROUPS, numbers,
                                             options=options)
            f += problems + ([] if status == 0 else ["next run: status %r" % status])
            numbers = {name: num for name, _, num in parse_config(read(os.path.join(cdir, CFG)))}
            g_f, have = maildir_state(cdir, STEP_GROUPS, numbers)
            f += ["next run: " + x for x in g_f]
            for g in STEP_GROUPS:
                if not set(range(g.first, g.last + 1)) <= have or numbers[g.name] != g.last:
                    f.append("next run: %s stores %d, new/ holds %r" % (g.name, numbers[g.name],
                                                                       sorted(have)))
            failures += ["%s: %s" % (where, x) for x in f]
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    print("maildir crash steps: %d kills at %d points" % (kills, len(points)))
    if not kills:
        failures.append("no run was killed")
    return failures


# --- stop signals -----------------------------------------------------------------

def mail_of(fmt, path, g, numbers):
    """Failures when the archive at path does not hold exactly the articles
    numbers of g (nothing else, in mbox in order; in Maildir nothing left
    in tmp/)."""
    want = [g.text(n) if isinstance(g, MailGroup) else
            "".join(ln + "\n" for ln in g.lines(n)).encode() for n in numbers]
    if fmt == "mbox":
        got = read(path)
        parts = re.split(rb"(?m)^From \S+ [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                         rb"[0-9:]{8} [0-9]{4}\n", got or b"")
        if got is None or parts[0] != b"" or parts[1:] != [w + b"\n" for w in want]:
            return ["%s holds %r" % (path, (got or b"")[-300:])]
        return []
    failures = []
    if os.listdir(os.path.join(path, "tmp")):
        failures.append("tmp/ holds %r" % os.listdir(os.path.join(path, "tmp")))
    names = sorted(os.listdir(os.path.join(path, "new")),
                   key=lambda k: [int(x) for x in re.findall(r"[0-9]+", k)[:4]])
    if [read(os.path.join(path, "new", n)) for n in names] != want:
        failures.append("new/ holds %r" % names)
    return failures


def stops(program, base):
    """The stop cases of the text format between and inside articles, in
    mbox and Maildir: what was received whole stays, an article cut short
    is taken back, the numbers are as for text."""
    from fault_cases import A, STOP_BEFORE, STOP_CASES, STOP_GROUPS, STOP_HERE
    from fixtures import HOST, TMP
    from scripted_server import Call, Expect, ScriptedServer, Send
    from test_faults import SLOW, kill_run, run_program
    wanted = {"stop_between_articles": [1, 2], "stop_inside_an_article": [1],
              "stop_inside_the_first_article": []}
    failures = []
    for name, sig_name, steps, numbers, _, _, _, _ in STOP_CASES:
        for fmt in ("mbox", "maildir") if name in wanted else ():
            sig = getattr(signal, sig_name)
            cdir = tempfile.mkdtemp(prefix="stop.", dir=base)
            pid_box = []

            def stop(sig=sig):
                time.sleep(0.2 * SLOW)
                kill_run(pid_box, sig)
            # The article cut short goes past its headers, so that its
            # body has reached the file too.
            steps = [Send(x.data + b"Subject: cut\r\n\r\nFrom the body.\r\n")
                     if isinstance(x, Send) and b"Path: " in x.data and b"\r\n.\r\n" not in x.data
                     else x for x in steps]
            script = ([Send(fixtures.GREETING + "\r\n")]
                      + [Call(stop) if x == STOP_HERE else x for x in steps] + [Expect("QUIT")])
            with open(os.path.join(cdir, CFG), "wb") as f:
                f.write(config_bytes(STOP_BEFORE, STOP_GROUPS))
            server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
            status, out, err, _, _ = run_program(
                program, ["-s" + HOST, "-p%d" % server.port, "-c" + os.path.join(cdir, CFG),
                          "-t" + os.path.join(cdir, TMP), "-f" + fmt], cdir, pid_box)
            server.stop_waiting()
            server.wait(30.0 * SLOW)
            f = ["server: " + p for p in server.problems]
            if status != -sig or err:
                f.append("status %r, stderr %r" % (status, err[:300]))
            if read(os.path.join(cdir, CFG)) != config_bytes(numbers, STOP_GROUPS):
                f.append("configuration %r" % read(os.path.join(cdir, CFG)))
            f += mail_of(fmt, os.path.join(cdir, A.out), A, wanted[name])
            failures += ["%s -f%s: %s" % (name, fmt, x) for x in f]
            shutil.rmtree(cdir, ignore_errors=True)
    return failures


CASES = []
EXTRA = [("round_trip_mbox", round_trip("mbox", [])),
         ("round_trip_mbox_w16", round_trip("mbox", ["-w16"])),
         ("round_trip_maildir", round_trip("maildir", [])),
         ("round_trip_maildir_w16", round_trip("maildir", ["-w16"])),
         ("maildir_crash_steps", crash_steps),
         ("stop_signals", stops)]

if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "mail", CASES, lambda c, p, b: [], extra=EXTRA))

#!/usr/bin/env python3
"""Fault injection: what must survive when the server, the disk or the
process itself fails in the middle of a run of gathrix.

Usage: test_faults.py PATH_TO_GATHRIX [CASE_NAME_SUBSTRING ...]

Every case runs gathrix against a scripted NNTP server on 127.0.0.1 with a
configuration of three groups; the fault strikes in the middle group, so
the first group shows that progress made before a fault is kept. After
every run, whatever the fault:
- the program ended by itself within its time limit, with status 0 or 255,
  not by a signal, and wrote nothing to standard error;
- every group line survived, in its order, with its file name: in the
  configuration file, or, when the run said the configuration file could
  not be updated, in the temporary file it named; a run that ended with
  status 255 left the configuration file byte for byte as it was;
- no group's number moved past an article that is not, complete with its
  separator line, in the group's output file;
and then each case's own expectations: the numbers stored, the console
texts that name the fault, the output files' contents.

The kill case runs gathrix against a large group again and again, killing
it with SIGKILL at points drawn from a seeded generator (FAULT_SEED picks
another seed), and checks the same after each kill, then lets a last run
finish and checks that every article arrived.

GATHRIX_WRAPPER, when set, is a command put in front of the program (for
example valgrind with its options); time limits are then stretched, and
the CPU-time check of the stall cases is left out.
"""

import os
import random
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
from scripted_server import Call, Close, Expect, Pause, ScriptedServer, Send, reply  # noqa: E402

HOST = "127.0.0.1"
CFG = "GATHRIX.CFG"
TMP = "GATHRIX.TMP"
SEP = b"*" * 42
STATUS_FATAL = 255

WRAPPER = shlex.split(os.environ.get("GATHRIX_WRAPPER", ""))
SLOW = 10 if WRAPPER else 1
RUN_TIMEOUT = 30.0 * SLOW
# A stalled server costs the client nothing: a spinning client would burn
# about STALL_SECONDS of CPU time, a polling one a few hundredths.
STALL_SECONDS = 2.0
STALL_CPU_LIMIT = 1.0

IS_ROOT = os.geteuid() == 0


# --- articles and groups -----------------------------------------------------

def article_lines(num, body=None):
    """The lines of article num; its Message-ID names its number."""
    if body is None:
        body = [b"Body of article %d." % num]
    return [b"From: poster@example.com",
            b"Newsgroups: fault.test",
            b"Subject: article %d" % num,
            b"Message-ID: <%d@fault>" % num,
            b""] + list(body)


def article_reply(num, lines=None):
    lines = article_lines(num) if lines is None else lines
    return (b"220 %d <%d@fault> article\r\n" % (num, num)
            + b"".join(ln + b"\r\n" for ln in lines) + b".\r\n")


def stored(lines):
    """What an article's lines become in an output file."""
    return b"".join(ln + b"\r\n" for ln in lines) + SEP + b"\r\n"


def complete_articles(data):
    """Numbers of the articles held complete in an output file: a
    Message-ID line of ours, then, before any other article starts, the
    separator line. A line with our header inside it, not at its start (the
    rest of an article cut short by a kill, joined to the next run's first
    line), spoils the article it is in."""
    done = set()
    current = None
    for line in data.split(b"\r\n"):
        if line.startswith(b"Message-ID: <") and line.endswith(b"@fault>"):
            try:
                current = int(line[len(b"Message-ID: <"):-len(b"@fault>")])
            except ValueError:
                current = None
        elif b"Message-ID: <" in line:
            current = None
        elif line == SEP:
            if current is not None:
                done.add(current)
            current = None
    return done


class Group:
    def __init__(self, name, out, first, last, bodies=None):
        self.name = name
        self.out = out
        self.first = first
        self.last = last
        self.bodies = bodies or {}

    def lines(self, num):
        return article_lines(num, self.bodies.get(num))

    def start(self, last_read):
        return max(self.first, last_read)

    def steps(self, last_read):
        """The server's side of the group, as (tag, steps) pairs, for a
        client whose stored number is last_read."""
        out = [("group", reply("GROUP " + self.name, "211 %d %d %d %s\r\n" % (
            self.last - self.first + 1, self.first, self.last, self.name)))]
        if last_read == self.last:
            return out
        start = self.start(last_read)
        for num in range(start, self.last + 1):
            if num == start:
                out.append(("article", reply("ARTICLE %d" % num,
                                             article_reply(num, self.lines(num)))))
            else:
                out.append(("next", reply("NEXT", "223 %d <%d@fault> next\r\n" % (num, num))))
                out.append(("bare_article", reply("ARTICLE", article_reply(num, self.lines(num)))))
        out.append(("end", reply("NEXT", "421 no next article\r\n")))
        return out


A = Group("fault.first", "first.out", 1, 3)
B = Group("fault.middle", "middle.out", 10, 12)
C = Group("fault.last", "last.out", 20, 21)
GROUPS = [A, B, C]
GREETING = b"200 fault server ready\r\n"


def config_bytes(numbers, groups=GROUPS, cfg_dir=""):
    return b"".join(b"%s %s %d\r\n" % (g.name.encode(), (cfg_dir + g.out).encode(), numbers[g.name])
                    for g in groups)


def steps_of(pairs):
    return [s for _, pairs_steps in pairs for s in pairs_steps]


# --- faults: each turns the middle group's conversation into a faulty one ----
#
# A fault gets B's (tag, steps) pairs and returns (steps, link_lives): the
# server's steps for B, and whether the conversation goes on after them
# (then C's conversation and the QUIT follow; else the server only listens
# until the client goes).

def close_after(tag, mode, nth=1):
    def fault(pairs):
        out, seen = [], 0
        for t, steps in pairs:
            out += steps
            if t == tag:
                seen += 1
                if seen == nth:
                    break
        return out + [Close(mode)], False
    return fault


def close_before_reply(tag, mode, nth=1):
    """The client's command of the nth pair tagged tag arrives; the server
    closes instead of answering."""
    def fault(pairs):
        out, seen = [], 0
        for t, steps in pairs:
            if t == tag:
                seen += 1
                if seen == nth:
                    return out + [steps[0], Close(mode)], False
            out += steps
        raise AssertionError("no step tagged " + tag)
    return fault


def close_mid_article(mode):
    """The first article's reply stops half-way, inside a line."""
    def fault(pairs):
        out = []
        for t, steps in pairs:
            if t == "article":
                data = steps[1].data
                return out + [steps[0], Send(data[:len(data) // 2]), Close(mode)], False
            out += steps
    return fault


def stall_in(tag, seconds):
    """The reply of the first pair tagged tag stops half-way for a while,
    then comes whole."""
    def fault(pairs):
        out, done = [], False
        for t, steps in pairs:
            if t == tag and not done:
                data = steps[1].data
                out += [steps[0], Send(data[:len(data) // 2]), Pause(seconds),
                        Send(data[len(data) // 2:])]
                done = True
            else:
                out += steps
        return out, True
    return fault


def replace_reply(tag, data, link_lives):
    """The reply of the first pair tagged tag is data instead. When the
    link lives on, the conversation goes on with the next group."""
    def fault(pairs):
        out = []
        for t, steps in pairs:
            if t == tag:
                return out + [steps[0], Send(data)], link_lives
            out += steps
    return fault


def no_fault(pairs):
    return steps_of(pairs), True


def call_at(tag, fn, before_reply=True, last=False):
    """Runs fn in the server when the command of the first (or last) pair
    tagged tag has arrived, before (or after) its reply."""
    def fault(pairs):
        idx = [i for i, (t, _) in enumerate(pairs) if t == tag]
        pick = idx[-1] if last else idx[0]
        out = []
        for i, (t, steps) in enumerate(pairs):
            if i == pick:
                out += [steps[0], Call(fn), steps[1]] if before_reply else steps + [Call(fn)]
            else:
                out += steps
        return out, True
    return fault


def padded_status(total):
    """A GROUP reply for B of exactly total characters (CR LF not counted)."""
    head = b"211 3 10 12 fault.middle "
    return head + b"x" * (total - len(head)) + b"\r\n"


def with_article_line(num, line):
    lines = article_lines(num, [b"before", line, b"after"])
    return Group(B.name, B.out, B.first, B.last, {num: lines[5:]}), lines


# --- running and checking ------------------------------------------------------

def run_program(program, args, cwd, pid_box=None):
    """Runs the program; (status, stdout, stderr, cpu seconds, timed out)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    argv = WRAPPER + [program] + args
    env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP")}
    env["TEMP"] = cwd
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if pid_box is not None:
        pid_box.append(proc.pid)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        timed_out = True
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc.returncode, out, err, cpu, timed_out


def parse_config(data, tail=b""):
    """[(name, file, number)] of the lines of a rewritten configuration or
    temporary file; None for a line that is not name, file and number. With
    a tail, the file must end in it (the lines carried unchanged from a
    malformed line on), else the result is [None]."""
    if tail:
        if not data.endswith(tail):
            return [None]
        data = data[:len(data) - len(tail)]
    out = []
    for line in data.split(b"\r\n"):
        if not line:
            continue
        f = line.split(b" ")
        if len(f) != 3:
            out.append(None)
            continue
        try:
            out.append((f[0].decode(), f[1].decode(), int(f[2])))
        except ValueError:
            out.append(None)
    return out


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def check_survival(cdir, groups, old, status, console, cfg_before, cfg_path, tmp_path,
                   killed=False, tail=b""):
    """The promises every run keeps, whatever the fault. Returns (failures,
    numbers now stored per group or None, where they were found). tail:
    lines after the groups that every rewrite carries unchanged."""
    failures = []
    if status == STATUS_FATAL and not killed:
        if read(cfg_path) != cfg_before:
            failures.append("status 255 but the configuration file changed")
        return failures, dict(old), "config"
    cfg_now = read(cfg_path)
    where = "config"
    lines = parse_config(cfg_now or b"", tail)
    want_names = [(g.name, g.out) for g in groups]
    has_all = [(l[0], l[1]) if l else None for l in lines] == want_names
    if b"Cannot update configuration file" in console or (killed and not has_all):
        where = "temporary file"
        lines = parse_config(read(tmp_path) or b"", tail)
    elif not killed and os.path.exists(tmp_path):
        failures.append("temporary file left although the configuration was updated")
    got_names = [(l[0], l[1]) if l else None for l in lines]
    if got_names != want_names:
        failures.append("group lines lost or changed in the %s: %r" % (where, lines))
        return failures, None, where
    numbers = {name: num for name, _, num in lines}
    for g in groups:
        new = numbers[g.name]
        if new == old[g.name]:
            continue
        have = complete_articles(read(os.path.join(cdir, g.out)) or b"")
        if new not in have:
            failures.append("%s moved from %d to %d, but article %d is not complete in %s "
                            "(complete: %s)" % (g.name, old[g.name], new, new, g.out,
                                                sorted(have)[-5:]))
    return failures, numbers, where


def check_process(status, err, timed_out):
    failures = []
    if timed_out:
        failures.append("did not end within %.0f s" % RUN_TIMEOUT)
    elif status is None or status < 0:
        failures.append("ended by signal %r" % (-status if status else status))
    elif status not in (0, STATUS_FATAL):
        failures.append("exit status %r" % status)
    if err:
        failures.append("stderr: %r" % err[:3000])
    return failures


# --- the table of faults ---------------------------------------------------------

CASES = []


def case(name, fault, numbers, status=0, console=(), outputs=None, greeting=GREETING,
         setup=None, cpu_limit=None, groups=None, args=(), where="config",
         server_problems_ok=False):
    """One fault.

    fault     turns B's conversation into the faulty one (see above).
    numbers   the numbers each group must have stored afterwards.
    console   texts the console must show.
    outputs   output file name -> bytes it must hold, or a function of
              its bytes returning an error text or None.
    greeting  the bytes the server sends first (None: close at once).
    setup     function(case dir) -> (config dir prefix, temporary path or
              None, cleanup function); for cases that put files on mounts.
    cpu_limit the most CPU time the run may use.
    where     where the lines must be found: "config" or "temporary file".
    server_problems_ok  the client may leave the script (the link is out
              of step after the fault).
    """
    CASES.append(dict(name=name, fault=fault, numbers=numbers, status=status,
                      console=list(console), outputs=outputs or {}, greeting=greeting,
                      setup=setup, cpu_limit=cpu_limit, groups=groups or GROUPS,
                      args=list(args), where=where,
                      server_problems_ok=server_problems_ok))


ZERO = {A.name: 0, B.name: 0, C.name: 0}
ALL_DONE = {A.name: A.last, B.name: B.last, C.name: C.last}
ONLY_A = {A.name: A.last, B.name: 0, C.name: 0}
B_FAILS = {A.name: A.last, B.name: 0, C.name: C.last}
LOST = "Error: connection closed by host."
HOST_LINK_LOST = "Host link lost."
OVERFLOW = "Error: buffer overflow on receive."


def whole_group(g):
    return stored_range(g, g.first, g.last)


def stored_range(g, a, b):
    return b"".join(stored(g.lines(n)) for n in range(a, b + 1))


# The server closes the connection at each step of the conversation, with
# a clean end of stream and with a reset. After a clean end the client
# says so; after a reset the report depends on whether its next step was a
# receive (a network error report) or a send (no message of its own).
for mode, seen in (("half", [LOST]), ("reset", [])):
    case("close_%s_before_greeting" % mode, no_fault, ZERO, STATUS_FATAL, seen,
         greeting=None)
    case("close_%s_after_greeting" % mode, None, ZERO, 0, seen + [HOST_LINK_LOST])
    case("close_%s_after_group" % mode, close_after("group", mode), ONLY_A, 0,
         seen + [HOST_LINK_LOST], outputs={A.out: whole_group(A), B.out: b""})
    case("close_%s_mid_article" % mode, close_mid_article(mode), ONLY_A, 0,
         seen + [HOST_LINK_LOST], outputs={A.out: whole_group(A)})
    case("close_%s_after_next" % mode, close_after("next", mode), ONLY_A, 0,
         seen + [HOST_LINK_LOST], outputs={B.out: stored_range(B, 10, 10)})
    case("close_%s_after_bare_article" % mode, close_before_reply("bare_article", mode),
         ONLY_A, 0, seen + [HOST_LINK_LOST], outputs={B.out: stored_range(B, 10, 10)})
    case("close_%s_after_article" % mode, close_after("bare_article", mode), ONLY_A, 0,
         seen + [HOST_LINK_LOST], outputs={B.out: stored_range(B, 10, 11)})

# The server stops answering for a while, then answers: nothing is lost,
# and the client waits without spinning.
case("stall_before_greeting", no_fault, ALL_DONE, 0,
     outputs={g.out: whole_group(g) for g in GROUPS},
     cpu_limit=None if WRAPPER else STALL_CPU_LIMIT)
for tag in ("group", "article", "next", "bare_article"):
    case("stall_in_%s" % tag, stall_in(tag, STALL_SECONDS), ALL_DONE, 0,
         outputs={g.out: whole_group(g) for g in GROUPS},
         cpu_limit=None if WRAPPER else STALL_CPU_LIMIT)

# Lines at and beyond the longest the link can take (1021 characters).
B_1021, _ = with_article_line(10, b"L" * 1021)
case("reply_line_1021", lambda p: ([p[0][1][0], Send(padded_status(1021))]
                                   + steps_of(p[1:]), True),
     ALL_DONE, 0, outputs={B.out: whole_group(B)})
for size in (1022, 5000):
    case("reply_line_%d" % size, replace_reply("group", padded_status(size), False),
         ONLY_A, 0, [OVERFLOW], outputs={B.out: b""})
case("article_line_1021", no_fault, ALL_DONE, 0, groups=[A, B_1021, C],
     outputs={B.out: whole_group(B_1021)})
def cut_after_article(num):
    """The server says nothing after article num (the client cannot take
    it whole, and its link stays failed)."""
    def fault(pairs):
        out = []
        for t, steps in pairs:
            out += steps
            if t in ("article", "bare_article") and steps[1].data.startswith(b"220 %d " % num):
                return out, False
        raise AssertionError("no article %d" % num)
    return fault


for size in (1022, 5000):
    g_long, _ = with_article_line(11, b"L" * size)
    case("article_line_%d" % size, cut_after_article(11), ONLY_A, 0, [OVERFLOW],
         groups=[A, g_long, C],
         outputs={B.out: lambda got: None if got.startswith(stored_range(B, 10, 10))
                  and 11 not in complete_articles(got) else "article 10 whole, 11 not"})

# NUL bytes are handed out as spaces: no line is cut short, and ".\0" does
# not end an article.
B_NUL = Group(B.name, B.out, B.first, B.last,
              {11: [b"a\0b", b"\0", b".\0", b"\0.", b"end"]})
B_NUL_SEEN = Group(B.name, B.out, B.first, B.last,
                   {11: [b"a b", b" ", b". ", b" .", b"end"]})
case("nul_bytes", no_fault, ALL_DONE, 0, groups=[A, B_NUL, C],
     outputs={B.out: whole_group(B_NUL_SEEN)})

# Garbage instead of status lines.
GARBAGE = b"\x01\xfe#garbage% \x7f\r\n"
case("garbage_greeting", no_fault, ALL_DONE, 0, greeting=GARBAGE,
     outputs={g.out: whole_group(g) for g in GROUPS})
case("garbage_group_reply", replace_reply("group", GARBAGE, True), B_FAILS, 0,
     ["Bogus server response"])
case("garbage_article_reply", replace_reply("article", GARBAGE, True), B_FAILS, 0,
     ["Bogus response from server"])
case("huge_status_group_reply", replace_reply("group", b"99999999999999999999 no\r\n", True),
     B_FAILS, 0, ["Host will not enter group"])


def garbage_next(pairs):
    """A NEXT reply without a status counts as accepted: the article after
    it is fetched as usual."""
    out = []
    for t, steps in pairs:
        out += [steps[0], Send(GARBAGE)] if t == "next" else steps
    return out, True


case("garbage_next_reply", garbage_next, ALL_DONE, 0,
     outputs={g.out: whole_group(g) for g in GROUPS})


# Disks that fill up or refuse writing (root only: they need mounts).
class NoMount(Exception):
    """The system does not let us mount (no privilege for it)."""


class Mount:
    """A small tmpfs in the case directory; it can be filled up or made
    read-only."""

    def __init__(self, cdir, name, size_kb=64):
        self.path = os.path.join(cdir, name)
        os.mkdir(self.path)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dk" % size_kb, "tmpfs",
                            self.path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise NoMount(r.stdout.decode(errors="replace").strip())

    def fill(self):
        """Writes a file until the file system is full."""
        with open(os.path.join(self.path, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        # Small writes take the last part of a page.
        with open(os.path.join(self.path, "filler2"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", self.path], check=True)

    def unmount(self):
        subprocess.run(["umount", "-l", self.path], check=False)


# About 80 KB; every line would be refused as a status line (5xxxx).
BIG_BODY = [b"5%04d " % i + b"x" * 94 for i in range(800)]
B_BIG = Group(B.name, "disk/middle.out", B.first, B.last, {11: BIG_BODY})


def stop_after_big_article(pairs):
    """The client stops reading the big article when its disk is full, so
    the link is out of step: the next group's GROUP reply is read from the
    rest of the article, and is refused."""
    out = []
    for t, steps in pairs:
        out += steps
        if t == "bare_article":
            break
    return out + [Expect("GROUP " + C.name)], False


def output_on_small_disk(cdir):
    m = Mount(cdir, "disk")
    return "", None, m.unmount


def output_on_full_disk(cdir):
    m = Mount(cdir, "disk")
    m.fill()
    return "", None, m.unmount


# A group's articles fit the output file's buffer, so the full disk shows
# only when the file is closed: the group must still keep its number.
B_ON_DISK = Group(B.name, "disk/middle.out", B.first, B.last)
case("output_disk_full_at_close", no_fault, B_FAILS, 0,
     ["Error writing to file: No space left on device"],
     groups=[A, B_ON_DISK, C], setup=output_on_full_disk,
     outputs={A.out: whole_group(A), C.out: whole_group(C)})


# The link is out of step after the failed write (the rest of the article
# is still to come), so what becomes of the next group is not fixed here;
# the promises above still hold for it.
case("output_disk_full", stop_after_big_article, {A.name: A.last, B.name: 0}, 0,
     ["Error writing to file: No space left on device"],
     groups=[A, B_BIG, C], setup=output_on_small_disk, outputs={A.out: whole_group(A)},
     server_problems_ok=True)


def big_article_then_next_group(pairs):
    """B's conversation up to its big article; then the client must come
    back in step for the next group."""
    out = []
    for t, steps in pairs:
        out += steps
        if t == "bare_article":
            break
    return out, True


# The client reads the rest of the article it could not store, so the next
# group's GROUP reply is read as such and the group is fetched.
case("output_disk_full_next_group_in_step", big_article_then_next_group,
     {A.name: A.last, B.name: 0, C.name: C.last}, 0,
     ["Error writing to file: No space left on device"],
     groups=[A, B_BIG, C], setup=output_on_small_disk,
     outputs={A.out: whole_group(A), C.out: whole_group(C)})

MOUNTS = {}


def config_on_mount(cdir, tmp_on_mount=False):
    m = Mount(cdir, "cfgdir")
    MOUNTS[cdir] = m
    tmp = os.path.join(m.path if tmp_on_mount else cdir, TMP)
    return "", tmp, m.unmount


def fill_mount_of(cdir):
    return lambda: MOUNTS[cdir].fill()


def protect_mount_of(cdir):
    return lambda: MOUNTS[cdir].read_only()


# The configuration file's directory fills up before the rewrite: the copy
# over the configuration file fails at its flush (the new file needs one
# more page than the old one: long names, numbers that grow), the
# temporary file elsewhere is kept and holds every line.
# Ten lines of 405 bytes (4050) become ten of 414 (4140).
LONG = [Group(("fault.long%d." % i).ljust(205, "n"), ("o%d." % i).ljust(195, "o"),
              1000000001, 1000000001)
        for i in range(10)]
LONG_DONE = {g.name: g.last for g in LONG}
case("config_dir_full_at_rewrite", "fill_last", LONG_DONE, 0,
     ["Error writing to file", "Cannot update configuration file"],
     groups=LONG, setup=config_on_mount, where="temporary file")
# The temporary file is on the full disk: status 255, configuration intact.
case("temp_dir_full_at_rewrite", "fill_last", {g.name: 0 for g in LONG}, STATUS_FATAL,
     ["Error writing temporary file"], groups=LONG,
     setup=lambda d: config_on_mount(d, tmp_on_mount=True))
# The configuration file's file system turns read-only before the rewrite.
case("config_dir_read_only_at_rewrite", "protect_last", ALL_DONE, 0,
     ["Cannot open dstination file", "Read-only file system",
      "Cannot update configuration file"],
     setup=config_on_mount, where="temporary file")


def run_case(c, program, base):
    cdir = tempfile.mkdtemp(prefix=c["name"] + ".", dir=base)
    groups = c["groups"]
    cleanup = None
    cfg_prefix = ""
    tmp_path = os.path.join(cdir, TMP)
    try:
        if c["setup"]:
            if not IS_ROOT:
                return None  # skipped
            try:
                cfg_prefix, tmp_custom, cleanup = c["setup"](cdir)
            except NoMount as e:
                print("cannot mount here: %s" % e)
                return None
            if tmp_custom:
                tmp_path = tmp_custom
        cfg_dir = os.path.join(cdir, "cfgdir") if cdir in MOUNTS else cdir
        cfg_path = os.path.join(cfg_dir, CFG)
        old = {g.name: 0 for g in groups}
        cfg_before = config_bytes(old, groups)
        with open(cfg_path, "wb") as f:
            f.write(cfg_before)

        fault = c["fault"]
        script = [Pause(STALL_SECONDS)] if c["name"] == "stall_before_greeting" else []
        if c["greeting"] is not None:
            script.append(Send(c["greeting"]))
        if c["greeting"] is None:
            script.append(Close("half"))
        elif fault is None:
            script.append(Close("half" if "half" in c["name"] else "reset"))
        elif fault in ("fill_last", "protect_last"):
            fn = fill_mount_of(cdir) if fault == "fill_last" else protect_mount_of(cdir)
            pairs = [p for g in groups for p in g.steps(old[g.name])]
            last_end = max(i for i, (t, _) in enumerate(pairs) if t in ("end", "group"))
            for i, (t, steps) in enumerate(pairs):
                script += [steps[0], Call(fn), steps[1]] if i == last_end else steps
            if c["status"] != STATUS_FATAL:  # a fatal end sends no QUIT
                script.append(Expect("QUIT"))
        else:
            script += steps_of(groups[0].steps(0))
            steps, lives = fault(groups[1].steps(0))
            script += steps
            if lives:
                for g in groups[2:]:
                    script += steps_of(g.steps(0))
                script.append(Expect("QUIT"))

        server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                drain_timeout=10.0 * SLOW).start()
        args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path] + c["args"]
        status, out, err, cpu, timed_out = run_program(program, args, cdir)
        server.stop_waiting()
        server.wait(30.0 * SLOW)

        failures = check_process(status, err, timed_out)
        if not c["server_problems_ok"]:
            failures += ["server: " + p for p in server.problems]
        if status != c["status"]:
            failures.append("status %r, expected %r" % (status, c["status"]))
        console = out.decode("latin-1")
        for text in c["console"]:
            if text not in console:
                failures.append("console lacks %r" % text)
        f, numbers, where = check_survival(cdir, groups, old, status, out, cfg_before,
                                           cfg_path, tmp_path)
        failures += f
        if numbers is not None:
            if where != c["where"] and status == 0:
                failures.append("lines found in the %s, expected in the %s" % (where, c["where"]))
            for name, want in c["numbers"].items():
                if numbers.get(name) != want:
                    failures.append("%s stored %r, expected %r" % (name, numbers.get(name), want))
        for name, want in c["outputs"].items():
            got = read(os.path.join(cdir, name))
            if callable(want):
                bad = want(got or b"")
                if bad:
                    failures.append("output %s: %s; holds %r" % (name, bad, (got or b"")[:300]))
            elif got != want:
                failures.append("output %s holds %r, expected %r" % (
                    name, (got or b"")[:300], want[:300]))
        if c["cpu_limit"] is not None and cpu > c["cpu_limit"]:
            failures.append("used %.2f s of CPU time while the server stalled (limit %.2f s)"
                            % (cpu, c["cpu_limit"]))
        if failures:
            failures.append("console: %r" % out[-1500:])
        return failures
    finally:
        if cleanup:
            cleanup()
        MOUNTS.pop(cdir, None)
        shutil.rmtree(cdir, ignore_errors=True)


# --- the kill case -----------------------------------------------------------------

KILL_RUNS = 12
BIG = Group("fault.big", "big.out", 1, 400)
KILL_GROUPS = [Group("fault.before", "before.out", 1, 2), BIG,
               Group("fault.after", "after.out", 5, 6)]
# Everything from a malformed line on is carried into the new file
# unchanged: two megabytes of it make the final rewrite and copy last long
# enough for a kill to fall inside them.
KILL_TAIL = (b"# everything below is kept as it is\r\n"
             + b"".join(b"# filler line %06d %s\r\n" % (i, b"." * 40) for i in range(32768)))


def rewrite_seconds(program, base):
    """How long a run takes from the server's last reply to its end (the
    rewrite, the copy, the QUIT), measured on a run of its own."""
    cdir = tempfile.mkdtemp(prefix="kill-measure.", dir=base)
    try:
        numbers = {g.name: 0 for g in KILL_GROUPS}
        cfg_path = os.path.join(cdir, CFG)
        with open(cfg_path, "wb") as f:
            f.write(config_bytes(numbers, KILL_GROUPS) + KILL_TAIL)
        marks = []
        script = ([Send(GREETING)]
                  + steps_of([p for g in KILL_GROUPS for p in g.steps(0)])
                  + [Call(lambda: marks.append(time.monotonic())), Expect("QUIT")])
        server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
        run_program(program, ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path,
                              "-t" + os.path.join(cdir, TMP), "-a"], cdir)
        end = time.monotonic()
        server.stop_waiting()
        server.wait(30.0 * SLOW)
        return end - marks[0] if marks else 0.0
    finally:
        shutil.rmtree(cdir, ignore_errors=True)


def kill_when_truncated(pid_box, path, size, stop):
    """Kills the run as soon as the configuration file is shorter than size:
    the final copy has emptied it and is writing it anew."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            now = os.stat(path).st_size
        except FileNotFoundError:
            now = 0
        if now < size and pid_box:
            try:
                os.kill(pid_box[0], signal.SIGKILL)
            except ProcessLookupError:
                pass
            return


def run_kills(program, base):
    """Runs gathrix (Append mode) again and again against a large group,
    killing it with SIGKILL: at a step of the conversation drawn from a
    seeded generator, inside the final copy over the configuration file
    (the moment it is emptied), or at a drawn moment after the server's last
    reply. After each run the group lines and the numbers must hold; a last
    run must then fetch everything. Returns the failures."""
    seed = int(os.environ.get("FAULT_SEED", "2"))
    rng = random.Random(seed)
    failures = []
    cdir = tempfile.mkdtemp(prefix="kill.", dir=base)
    cfg_path = os.path.join(cdir, CFG)
    tmp_path = os.path.join(cdir, TMP)
    numbers = {g.name: 0 for g in KILL_GROUPS}
    with open(cfg_path, "wb") as f:
        f.write(config_bytes(numbers, KILL_GROUPS) + KILL_TAIL)
    landed = {}
    late_window = max(0.005, 1.2 * rewrite_seconds(program, base))
    try:
        for run in range(KILL_RUNS + 1):
            final = run == KILL_RUNS
            kind = "none" if final else ("step", "copy", "late")[run % 3]
            pairs = [p for g in KILL_GROUPS for p in g.steps(numbers[g.name])]
            pid_box = []
            cfg_before = read(cfg_path)

            def kill():
                deadline = time.monotonic() + 5
                while not pid_box and time.monotonic() < deadline:
                    time.sleep(0.001)
                if pid_box:
                    try:
                        os.kill(pid_box[0], signal.SIGKILL)
                    except ProcessLookupError:
                        pass

            script = [Send(GREETING)]
            watcher = None
            stop_watching = threading.Event()
            if kind == "step":
                at = rng.randrange(len(pairs))
                for i, (t, steps) in enumerate(pairs):
                    script += [steps[0], Call(kill)] if i == at else steps
                    if i == at:
                        break
                point = "at %s step %d of %d" % (pairs[at][0], at, len(pairs))
            elif kind == "late":
                delay = rng.uniform(0.0, late_window)
                script += steps_of(pairs)
                script.append(Call(lambda d=delay: (time.sleep(d), kill())))
                point = "%.4f s after the last reply" % delay
            else:
                script += steps_of(pairs) + [Expect("QUIT")]
                point = "inside the copy" if kind == "copy" else "none (last run)"
                if kind == "copy":
                    watcher = threading.Thread(
                        target=kill_when_truncated,
                        args=(pid_box, cfg_path, len(cfg_before), stop_watching), daemon=True)
                    watcher.start()
            server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                    drain_timeout=10.0 * SLOW).start()
            args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path, "-a"]
            status, out, err, _, timed_out = run_program(program, args, cdir, pid_box)
            stop_watching.set()
            if watcher:
                watcher.join(10)
            server.stop_waiting()
            server.wait(30.0 * SLOW)
            killed = status == -signal.SIGKILL
            where = "run %d (seed %d, kill %s)" % (run, seed, point)
            f = [] if killed else check_process(status, err, timed_out)
            if err and killed:
                f.append("stderr: %r" % err[:3000])
            if final and (status != 0 or server.problems):
                f.append("last run: status %r, server %r" % (status, server.problems))
            g, now, found = check_survival(cdir, KILL_GROUPS, numbers, status, out, cfg_before,
                                           cfg_path, tmp_path, killed=killed, tail=KILL_TAIL)
            f += g
            if not final:
                what = "%s kill: %s" % (kind, "missed" if not killed else "lines in the " + found)
                landed[what] = landed.get(what, 0) + 1
            if f:
                failures += ["%s: %s" % (where, x) for x in f]
                break
            # Recovery, as a user would do after a killed copy: the
            # temporary file holds the lines.
            if found == "temporary file":
                shutil.copyfile(tmp_path, cfg_path)
            numbers = now
        if not failures:
            for g in KILL_GROUPS:
                have = complete_articles(read(os.path.join(cdir, g.out)) or b"")
                missing = set(range(g.first, g.last + 1)) - have
                if missing or numbers[g.name] != g.last:
                    failures.append("after the last run %s stores %d, articles missing: %s"
                                    % (g.name, numbers[g.name], sorted(missing)[:10]))
    finally:
        shutil.rmtree(cdir, ignore_errors=True)
    print("kills (seed %d, rewrite window %.1f ms): %s" % (
        seed, late_window * 1000, ", ".join("%s %d" % kv for kv in sorted(landed.items()))))
    return failures


def main(argv):
    if len(argv) < 2:
        print("usage: test_faults.py PATH_TO_GATHRIX [NAME_PART ...]")
        return 2
    program = os.path.abspath(argv[1])
    wanted = argv[2:]
    base = tempfile.mkdtemp(prefix="gathrix-faults.")
    passed = failed = skipped = 0

    def report(name, failures):
        nonlocal passed, failed, skipped
        if failures is None:
            skipped += 1
            print("skip %s (needs root and mounts)" % name)
        elif failures:
            failed += 1
            print("FAIL %s" % name)
            for f in failures:
                print("  " + f.replace("\n", "\n  "))
        else:
            passed += 1
            print("ok   %s" % name)
        sys.stdout.flush()

    try:
        for c in CASES:
            if wanted and not any(w in c["name"] for w in wanted):
                continue
            report(c["name"], run_case(c, program, base))
        if not wanted or any(w in "kill_at_random_points" for w in wanted):
            report("kill_at_random_points", run_kills(program, base))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

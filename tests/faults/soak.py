#!/usr/bin/env python3
"""A randomized fault soak: episodes of several runs of gathrix (append
mode) against the model server (model_server.py) on 127.0.0.1, each run
with a fault drawn at random, then clean runs.

Usage: soak.py PATH_TO_GATHRIX

An episode draws groups with gaps in their numbers (some sparse: far
fewer articles than numbers, which a client with a window learns with
LISTGROUP), long lines and
dot-stuffed lines, the numbers stored at its start (0, an article, one
that is gone, one below the group's first or beyond its last), whether a
netrc answers a 480, and whether the output files live on a small disk;
now and then its configuration holds only the first few groups and every
run asks with -g for the server's groups, so the others are added (as
"<group> <group>.txt 0", after the configured ones) by the first run whose
LIST gets through, from a server that may refuse the wildmat.
Each run draws -w1..100 and one fault: the link cut (closed or reset)
after a number of bytes or at a command, a stall ended by the harness's
bound, "400" and a close, a kill at a command, at a moment or before a
file-system call (strace), the disk filled up, a reply for an article the
group cannot hold, a greeting that refuses, articles that arrive during
the fetch; now and then refusals of GROUP, ARTICLE or NEXT, replies
that go out in pieces, a server without LISTGROUP or with junk among its
list, and a hostile NEXT (naming the current article again, one before it,
or a number out of 1..2147483647). New articles arrive between runs. The episode ends
with a clean run (two when the first one resets a group whose stored
article has gone).

From the server's log of each run (model_server.Entry) the soak reads what
the client must have done with each group (with a window, from the GROUP
its articles follow: the GROUP of lines read ahead goes out early; and a
NEXT accepted past the group's last with later lines' commands behind it
ends the group): the articles it was given in
order (a later ARTICLE refused for good is skipped; a refused NEXT ends
the group, as does a hostile one; a transient refusal, a cut or a bogus
reply fails it; a refusal for good of its first ARTICLE resets it; after
a LISTGROUP answered, only the numbers listed are asked for), and which
number it may store.
After every run:
- the program ended by itself within its bound (the stall and kill faults
  excepted), with status 0 or 255 and nothing on stderr;
- every group line survived, in order, with its file name, and no number
  moved past an article not complete in its file (test_faults'
  check_survival);
- each output file only grew, by the group's articles in the order the
  server gave them, from the number stored (its article again), the last
  of them perhaps cut short; so every duplicate is the stored article
  fetched again, the articles of a run whose group failed (its number
  stayed) fetched again, or the articles after a reset;
- the client never had more commands in flight than its window allows
  (2w - 1, the GROUP of lines read ahead counted);
- each number stored is the old one or the one the conversation allows
  (the last article received, 0 after a reset), and the new one only with
  every article given complete in the file; on a run whose link stayed
  up and whose disk had room, exactly the one allowed;
- every article the server holds up to the number stored is complete in
  the file, in order (the files start with the articles up to the number
  stored at the episode's start, as earlier runs left them).
After the clean run every group stores its last article (or a later one
that has gone since), so every article the server holds is in its file.

Now and then a run reconnects instead (-k3, not on a small disk): its one
fault a cut after some bytes, a close or reset at a command or "400" and a
close, against the model over as many connections as it opens (the fault
strikes once). It must end exactly as a clean run of the same files does
in a copy of the work directory: the same status, configuration and
output files, byte for byte, each group's file grown by whole articles in
order.

SOAK_SECONDS (default 60) is how long to go on with new episodes;
SOAK_SEED=N plays episode N alone (a failing episode prints its replay
line); SOAK_BASE_SEED picks the first episode (by default one from the
clock). The disk faults need root (a tmpfs), the kills before a
file-system call strace; without them they are left out.
"""

import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fault_steps import Mount, NoMount, config_bytes  # noqa: E402
from fixtures import CFG, HOST, TMP, WRAPPER, base_env, read  # noqa: E402
from model_server import (PASSWORD, TRANSIENT, USER, Child, ModelGroup,  # noqa: E402
                          ModelServer, Plan)
from test_faults import (FILE_CALLS, check_process, check_survival,  # noqa: E402
                         parse_config, strace_argv)

SLOW = 10 if WRAPPER else 1
RUN_BOUND = 30.0 * SLOW
# How long a stalled server keeps the client waiting before the harness
# ends the run.
STALL_HOLD = 0.2 * SLOW
IS_ROOT = os.geteuid() == 0
# Kills before a file-system call need strace (and no wrapper under it).
STRACE = bool(shutil.which("strace")) and not WRAPPER
ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789 -_"
# Faults of a run and how often each is drawn.
FAULTS = [("none", 3), ("cut", 3), ("close_at_command", 2), ("reset_at_command", 2),
          ("stall", 1), ("going_down", 2), ("kill", 2), ("kill_timer", 2), ("fill", 2),
          ("bogus", 1), ("greeting_refused", 1), ("arrivals", 2), ("kill_at_file_call", 2)]


# --- what an episode is made of ---------------------------------------------

def body_of(rng):
    """An article body: ordinary lines, lines longer than the link's buffer
    (some with a period just after a piece), dot-stuffed lines as they go
    on the wire (and are stored), empty lines and lines that look like
    replies."""
    lines = []
    for i in range(rng.randint(1, 7)):
        r = rng.random()
        if r < 0.15:
            size = rng.choice([1021, 1022, 1023, 1024, 1025, 2046, 2047, 2048,
                               rng.randint(1026, 6000)])
            text = "".join(rng.choice(ALPHABET) for _ in range(min(size, 64)))
            line = (text * (size // len(text) + 1))[:size]
            lines.append(line[:-1] + "." if rng.random() < 0.3 else line)
        elif r < 0.3:
            lines.append("." + rng.choice([".", "..", ". ", ".x", ".\t.", "...."]))
        elif r < 0.35:
            lines.append("")
        elif r < 0.4:
            lines.append(rng.choice(["211 3 1 3 soak.g0", "223 5 <5@fault> next", "421 x"]))
        else:
            lines.append("Body line %d, %s." % (i, "".join(rng.choice(ALPHABET)
                                                       for _ in range(rng.randint(0, 70)))))
    return lines


def draw_groups(rng, on_disk):
    groups = []
    for i in range(rng.randint(1, 4)):
        g = ModelGroup("soak.g%d" % i, ("disk/" if on_disk else "") + "g%d.out" % i)
        g.spread = rng.choice([0, 0, 0, 200, 100000])
        g.high = rng.randint(0, 60)
        g.add(rng, rng.randint(1, 14), body_of)
        groups.append(g)
    return groups


def draw_start(rng, g):
    """The number a group stores when the episode starts."""
    held = g.held()
    r = rng.random()
    if r < 0.4:
        return 0
    if r < 0.8:
        return rng.choice(held)
    gaps = [n for n in range(held[0], held[-1]) if n not in g.articles]
    if r < 0.87 and gaps:
        return rng.choice(gaps)
    if r < 0.94 and held[0] > 1:
        return rng.randint(1, held[0] - 1)
    return g.high + rng.randint(1, 5)


def estimate(groups, numbers):
    """About how many commands and bytes a whole run takes."""
    commands, size = 1, 40
    for g in groups:
        start = max(g.first(), numbers[g.name])
        todo = [n for n in g.held() if n >= start]
        commands += 2 + 2 * len(todo)
        size += 60 + sum(len(g.articles[n].stored()) + 60 for n in todo)
    return commands, size


def draw_plan(rng, groups, numbers, mount):
    """(fault name, Plan, seconds after which the harness kills the run or
    None)."""
    names = [n for n, w in FAULTS for _ in range(w)
             if (n != "fill" or mount) and (n != "kill_at_file_call" or STRACE)]
    kind = rng.choice(names)
    commands, size = estimate(groups, numbers)
    plan = Plan()
    kill_after = None

    def at_command():
        return rng.randint(1, commands + 1)

    if kind == "cut":
        # Now and then within the greeting, before the group loop.
        plan.budget = rng.randint(0, 40) if rng.random() < 0.1 else rng.randint(0, size)
        plan.close_mode = rng.choice(["half", "full", "reset"])
    elif kind in ("close_at_command", "reset_at_command"):
        plan.at[at_command()] = ("close", "reset" if kind.startswith("reset")
                                 else rng.choice(["half", "full"]))
    elif kind == "stall":
        plan.at[at_command()] = ("stall", STALL_HOLD)
    elif kind == "going_down":
        plan.at[at_command()] = ("refuse", 0.0)
    elif kind == "kill":
        plan.at[at_command()] = ("kill", rng.choice([0.0, rng.uniform(0, 0.003)]))
    elif kind == "kill_timer":
        kill_after = rng.uniform(0.0, 0.08) * SLOW
    elif kind == "kill_at_file_call":
        kill_after = (rng.choice(FILE_CALLS), rng.randint(1, 6))
    elif kind == "fill":
        plan.at[at_command()] = ("fill", mount)
    elif kind == "arrivals":
        seed = rng.random()
        plan.at[at_command()] = ("arrive", lambda g: g.add(random.Random(seed), 3, body_of))
    elif kind == "bogus":
        plan.at[at_command()] = ("bogus",)
    elif kind == "greeting_refused":
        plan.greeting_code = rng.choice([400, 502])
    if rng.random() < 0.2:
        plan.dribble = random.Random(rng.random())
    plan.listgroup = rng.choice(["list"] * 6 + ["junk", "refuse"])
    if rng.random() < 0.15:
        g = rng.choice(groups)
        plan.on[("next", g.name, rng.choice(g.held()))] = (
            "next_named", rng.choice(["same", "back", "zero", "wrap", "top", "negative", "huge"]))
    if rng.random() < 0.45:
        for _ in range(rng.randint(1, 3)):
            plan.at.setdefault(at_command(), ("refuse", rng.random()))
    return kind, plan, kill_after


def link_stays_up(plan):
    """Whether every reply the log calls whole reached the client, and the
    disk had room: no cut, close, stall, kill or full disk."""
    return plan.budget is None and all(f[0] in ("refuse", "bogus", "arrive")
                                       for f in plan.at.values())


# --- what the client must have done with a group -----------------------------

class Expected:
    """What a run's log allows for one group: the articles given in order
    (given), one more that may be in the file at their end, whole or cut
    short (tail), the number the group may store besides its old one
    (allowed; None: only the old one), another one when articles arrived
    during the fetch (also: the last given within the group's range, where
    the client may stop), and what the client did wrong."""

    def __init__(self):
        self.given = []
        self.tail = None
        self.allowed = None
        self.also = None
        self.wrong = []


def entries_of(log, name):
    """The replies of the group's part of the conversation. With a window
    the client sends the GROUP of lines read ahead early, and again before
    a group's articles when another GROUP went out after it: the part starts
    at the GROUP its articles follow (or, when none has articles behind it,
    the last GROUP of the group) and goes up to the next GROUP of another
    group or the QUIT, taking in the 480s of commands in flight that a
    login drops (GROUP of other groups among them) and the login itself.
    Also whether a GROUP of another group ended it."""
    starts = [i for i, e in enumerate(log) if e.kind == "GROUP" and e.group == name]
    if not starts:
        return [], False
    def articles_follow(i):
        after = [e for e in log[i + 1:i + 5] if e.kind not in ("AUTH", "LISTGROUP")]
        return bool(after) and after[0].kind == "ARTICLE_N"

    # Once a batch went out behind a GROUP the server answered, a later
    # GROUP of the group is the re-selection after a login.
    followed_by_articles = [i for i in starts if articles_follow(i)]
    start = next((i for i in followed_by_articles if log[i].status == 211),
                 (followed_by_articles or starts)[-1])
    out = [log[start]]
    refused = log[start].status == 480   # since the last login
    for e in log[start + 1:]:
        if e.kind == "QUIT":
            return out, False
        if e.kind == "GROUP" and e.group != name and not (refused and e.status == 480):
            return out, True
        out.append(e)
        if e.kind == "AUTH":
            refused = False
        elif e.status == 480:
            refused = True
    return out, False


def logged_in_after(entries, i):
    """The index after the login that follows the 480 at entries[i - 1],
    or None when none follows: the server answers 480 to everything until
    the login, and the client logs in once, after reading those, and then
    sends the refused command again."""
    j = i
    while j < len(entries) and entries[j].kind != "AUTH" and entries[j].status == 480:
        j += 1
    auth = entries[j:j + 2]
    if len(auth) == 2 and all(a.kind == "AUTH" and a.whole for a in auth) \
            and auth[1].status == 281:
        return j + 2
    return None


def expected_of(log, name, old):
    """What the run's log says the client may have done with the group
    whose number was old. After the first article the client goes on with
    NEXT and ARTICLE, or (with a window) asks for the numbers up to the
    group's last one by one (a 423 is a gap, passed by) and then sends one
    NEXT; a NEXT accepted is followed by ARTICLE and NEXT again."""
    x = Expected()
    entries, followed = entries_of(log, name)
    # What may come next, by state: after a numbered ARTICLE another one or
    # the NEXT.
    due = {"GROUP": ("GROUP",), "FIRST": ("ARTICLE_N", "LISTGROUP"),
           "AFTER": ("ARTICLE_N", "NEXT", "LISTGROUP"), "NEXT": ("NEXT",), "ARTICLE": ("ARTICLE",)}
    state, start, number, i = "GROUP", None, None, 0
    # The numbers a LISTGROUP answered listed (None: every number is asked).
    listed = None

    def following(n):
        if listed is None:
            return n + 1
        return min([k for k in listed if k > n] or [last + 1])

    while i < len(entries) or (followed and state == "ARTICLE"):
        if i == len(entries) or (entries[i].kind == "GROUP" and entries[i].group != name):
            if state == "ARTICLE":
                # A NEXT accepted past the group's last with commands of
                # later lines behind it ends the group there.
                x.allowed = x.given[-1].number
                within = [a.number for a in x.given if a.number <= last]
                x.also = within[-1] if within else None
            else:
                x.wrong.append("sent GROUP %s where %s was due (%r)"
                               % (entries[i].group if i < len(entries) else "?", state,
                                  entries[:i + 1]))
            return x
        e = entries[i]
        i += 1
        if e.kind not in due[state]:
            x.wrong.append("sent %s where %s was due (%r)"
                           % (e.kind, " or ".join(due[state]), entries[:i]))
            return x
        if not e.whole:
            if e.status == 220:
                x.tail = e.article
            return x
        if e.status == 480:
            after = logged_in_after(entries, i)
            if after is not None:
                i = after
                # When the login dropped a GROUP of another line, the group
                # is selected again (and the server's article set with STAT)
                # before the refused command goes again.
                if state != "GROUP" and i < len(entries) and entries[i].kind == "GROUP":
                    again = entries[i:i + 2]
                    if len(again) < 2 or again[1].kind != "STAT":
                        again = again[:1]
                    if not all(a.whole and a.status in (211, 223) for a in again):
                        if e.kind == "NEXT" and all(a.whole for a in again):
                            # In place of the NEXT: refused, it ends the
                            # group as a refused NEXT does.
                            x.allowed = x.given[-1].number
                        return x
                    i += len(again)
                continue
        if state == "GROUP":
            if e.status != 211:
                return x
            if old == e.last:
                x.allowed = old
                return x
            start, last, state = max(e.first, old), e.last, "FIRST"
            number = start
        elif e.kind == "LISTGROUP":
            # A sparse group's numbers; refused, the group is walked.
            listed = sorted(set(listed or []) | set(e.listed)) if e.status == 211 else None
            if state == "AFTER":
                number = following(number - 1)
        elif e.kind == "ARTICLE_N":
            if e.asked != number or (state != "FIRST" and number > last):
                x.wrong.append("asked for article %s where %d was due (stored %d, group's "
                               "first %d, last %d)" % (e.asked, number, old, start, last))
                return x
            number = following(number)
            if e.status == 220 and e.bogus:
                x.tail = e.article
                return x
            if e.status == 220:
                x.given.append(e.article)
            elif state == "FIRST":
                # The stored article refused for good: the group is reset.
                if e.status not in TRANSIENT:
                    x.allowed = 0
                return x
            elif e.status in TRANSIENT:
                return x
            state = "AFTER"
        elif e.kind == "NEXT":
            if e.status == 223 and e.bogus:
                # A NEXT that names a number out of range or not past the
                # current article ends the group at its last article.
                x.allowed = x.given[-1].number if x.given else None
                return x
            if e.status != 223:
                x.allowed = x.given[-1].number
                within = [a.number for a in x.given if a.number <= last]
                x.also = within[-1] if within else None
                return x
            state = "ARTICLE"
        else:
            if e.status == 220 and e.bogus:
                x.tail = e.article
                return x
            if e.status == 220:
                x.given.append(e.article)
            elif e.status in TRANSIENT:
                return x
            state = "NEXT"
    return x


# --- one run ----------------------------------------------------------------

def check_group(g, x, old, new, before, after, link_up, status):
    """Failures of one group after a run, and the numbers of the articles
    the run completed in its file."""
    failures = []
    if not after.startswith(before):
        return ["%s: the file did not only grow (%d bytes before, %d now)"
                % (g.out, len(before), len(after))], []
    appended, pos, done = after[len(before):], 0, []
    for a in x.given:
        s = a.stored()
        if not appended.startswith(s, pos):
            break
        pos += len(s)
        done.append(a.number)
    rest = appended[pos:]
    if rest:
        nxt = x.given[len(done)] if len(done) < len(x.given) else x.tail
        if nxt is None or not nxt.stored().startswith(rest):
            failures.append("%s: after articles %s it holds %r, not the server's next "
                            "article %s" % (g.out, done, rest[:200],
                                            nxt.number if nxt else None))
    allowed = [n for n in (x.allowed, x.also) if n is not None]
    if new != old:
        owed = [a.number for a in x.given if a.number <= new]
        if new not in allowed:
            failures.append("%s stores %d (old %d); the conversation allows only %s"
                            % (g.name, new, old, [old] + allowed))
        elif new and len(done) < len(owed):
            failures.append("%s stores %d, but its file lacks articles %s given in this run"
                            % (g.name, new, owed[len(done):]))
    elif link_up and status == 0 and allowed and old not in allowed:
        failures.append("%s kept %d; its conversation ended so that it stores %s"
                        % (g.name, old, " or ".join(map(str, allowed))))
    return failures + ["%s: %s" % (g.name, w) for w in x.wrong], done


def whole_articles(g, grown):
    """The numbers of the group's articles that grown is made of, whole and
    in order, or None when it is not."""
    got, pos = [], 0
    for k in g.held():
        s = g.articles[k].stored()
        if grown.startswith(s, pos):
            got.append(k)
            pos += len(s)
    return got if pos == len(grown) else None


def run_once(program, cdir, env, groups, plan, window, kill_after, pattern=None, reconnects=0):
    """One run: (status, console, stderr, timed out, server). kill_after:
    seconds after which the run is killed, or (call, n) to kill it before
    its n-th file-system call of that name on the run's files (strace), or
    None. pattern: the wildmat of option g, or None. reconnects: -k,
    against the model over that many connections more."""
    child = Child()
    if reconnects:
        from reconnect import SessionServer
        server = SessionServer(groups, child, reconnects + 1)
        server.plan = plan
        server.budget = plan.budget
        server.start()
    else:
        server = ModelServer(groups, plan, child, read_timeout=RUN_BOUND + 10).start()
    args = ["-s" + HOST, "-p%d" % server.port, "-c" + os.path.join(cdir, CFG),
            "-t" + os.path.join(cdir, TMP), "-a", "-w%d" % window]
    if pattern:
        args.append("-g" + pattern)
    if reconnects:
        args.append("-k%d" % reconnects)
    timer, prefix = None, []
    if isinstance(kill_after, tuple):
        prefix = strace_argv(cdir, groups, [kill_after[0]], kill_after) + ["-o", os.devnull]
    elif kill_after is not None:
        timer = threading.Timer(kill_after, child.kill)
        timer.start()
    try:
        status, out, err, _, timed_out = fixtures.run_program(
            prefix + WRAPPER + [program] + args, cdir, env, RUN_BOUND, child)
    finally:
        if timer:
            timer.cancel()
            timer.join()
        server.stop_waiting()
        server.wait(RUN_BOUND)
        child.close()
    return status, out, err, timed_out, server


class Episode:
    def __init__(self, program, seed, base):
        self.program = program
        self.seed = seed
        self.rng = random.Random(seed)
        self.cdir = tempfile.mkdtemp(prefix="soak-%d." % seed, dir=base)
        self.mount = None
        self.history = []
        self.faults = {}
        self.outcomes = {}
        self.runs = 0

    def play(self):
        try:
            return self._play()
        finally:
            if self.mount:
                self.mount.unmount()
            shutil.rmtree(self.cdir, ignore_errors=True)

    def _setup(self):
        rng, cdir = self.rng, self.cdir
        if IS_ROOT and rng.random() < 0.3:
            try:
                self.mount = Mount(cdir, "disk", size_kb=4096)
            except NoMount:
                self.mount = None
        self.groups = draw_groups(rng, self.mount is not None)
        self.numbers = {g.name: draw_start(rng, g) for g in self.groups}
        # The groups the configuration holds; with a pattern the others are
        # the server's to add, each at 0 with a file named after it.
        self.pattern = None
        self.active = list(self.groups)
        if rng.random() < 0.25:
            self.pattern = rng.choice(["soak.*", "soak.g[0-9],!x.*", "x.*,soak.g?"])
            self.active = self.groups[:rng.randint(0, len(self.groups) - 1)]
            for g in self.groups[len(self.active):]:
                g.out = g.name + ".txt"
                self.numbers[g.name] = 0
        for g in self.groups:
            g.floor = self.numbers[g.name]
        # The files hold what earlier runs fetched: every article up to the
        # number stored.
        self.seq = {g.name: [n for n in g.held() if n <= self.numbers[g.name]]
                    for g in self.groups}
        for g in self.active:
            with open(os.path.join(cdir, g.out), "wb") as f:
                f.write(b"".join(g.articles[n].stored() for n in self.seq[g.name]))
        with open(os.path.join(cdir, CFG), "wb") as f:
            f.write(config_bytes(self.numbers, self.active))
        self.env = base_env()
        self.env.update(TEMP=cdir, HOME=cdir, NETRC=os.path.join(cdir, "netrc"))
        self.netrc = rng.random() < 0.5
        if self.netrc:
            fd = os.open(self.env["NETRC"], os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, ("machine %s login %s password %s\n" % (HOST, USER, PASSWORD)).encode())
            os.close(fd)
        self.history.append("groups %s, stored %s, output on a small disk: %s, netrc: %s, "
                            "-g%s with %d configured"
                            % (["%s %s..%s (%d held)" % (g.name, g.first(), g.high,
                                                         len(g.articles))
                                for g in self.groups],
                               self.numbers, bool(self.mount), self.netrc, self.pattern,
                               len(self.active)))

    def _play(self):
        self._setup()
        rng = self.rng
        for _ in range(rng.randint(3, 6)):
            if rng.random() < 0.5:
                g = rng.choice(self.groups)
                g.add(rng, rng.randint(1, 8), body_of)
                self.history.append("%s gets articles up to %d" % (g.name, g.high))
            window = 1 if rng.random() < 0.3 else rng.randint(2, 100)
            if not self.mount and rng.random() < 0.25:
                failures = self._run_reconnect(rng, window)
                if failures:
                    return failures
                continue
            kind, plan, kill_after = draw_plan(rng, self.groups, self.numbers, self.mount)
            plan.list_argument = rng.random() < 0.7
            failures = self._run(kind, plan, window, kill_after)
            if failures:
                return failures
        for _ in range(2):
            failures = self._run("none", Plan(), rng.randint(1, 100), None, final=True)
            if failures or not any(n == 0 for n in self.numbers.values()):
                break
        if failures:
            return failures
        return self._check_all_fetched()

    def _run(self, kind, plan, window, kill_after, final=False):
        cdir = self.cdir
        self.runs += 1
        self.faults[kind] = self.faults.get(kind, 0) + 1
        cfg_path, tmp_path = os.path.join(cdir, CFG), os.path.join(cdir, TMP)
        cfg_before = read(cfg_path)
        old = dict(self.numbers)
        files_before = {g.name: read(os.path.join(cdir, g.out)) or b"" for g in self.groups}
        env = dict(self.env)
        may_kill = kill_after is not None or any(f[0] in ("kill", "stall")
                                                 for f in plan.at.values())
        if may_kill:
            # A kill while LeakSanitizer stops the threads makes it print.
            env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        status, out, err, timed_out, server = run_once(self.program, cdir, env, self.groups,
                                                       plan, window, kill_after, self.pattern)
        if self.mount:
            for name in ("filler", "filler2"):
                if os.path.exists(os.path.join(self.mount.path, name)):
                    os.remove(os.path.join(self.mount.path, name))
        killed = status == -signal.SIGKILL and may_kill and not timed_out
        outcome = "killed (%s)" % kind if killed else "status %s" % status
        self.outcomes[outcome] = self.outcomes.get(outcome, 0) + 1
        self.history.append("run %d: -w%d, %s%s%s; %s; status %r; log %s" % (
            self.runs, window, kind, " %r" % plan.at if plan.at else "",
            ", replies in pieces" if plan.dribble else "",
            "budget %s (%s)" % (plan.budget, plan.close_mode) if plan.budget is not None
            else "no budget", status, server.log[:60]))
        failures = [] if killed else check_process(status, err, timed_out)
        if killed and err:
            failures.append("stderr: %r" % err[:3000])
        failures += ["server: " + p for p in server.problems]
        # The reply awaited and 2 (window - 1) commands ahead, GROUP included.
        if server.most_ahead > 2 * window - 1:
            failures.append("%d commands sent ahead of their replies with -w%d"
                            % (server.most_ahead, window))
        # The groups not configured yet are in the file now, all of them
        # after the others, or none is.
        for active in [self.active] + ([self.groups] if self.active != self.groups else []):
            f, numbers, _ = check_survival(cdir, active, old, status, out, cfg_before,
                                           cfg_path, tmp_path, killed=killed)
            if numbers is not None:
                self.active = active
                break
        failures += f
        if numbers is None:
            return failures + ["console: %r" % out[-2000:]]
        numbers = dict(self.numbers, **numbers)
        link_up = link_stays_up(plan)
        for g in self.active:
            x = expected_of(server.log, g.name, old[g.name])
            after = read(os.path.join(cdir, g.out)) or b""
            f, done = check_group(g, x, old[g.name], numbers[g.name], files_before[g.name],
                                  after, link_up, status)
            failures += f
            self.seq[g.name] += done
        self.numbers = numbers
        failures += self._check_in_order()
        if final:
            if status != 0 or b"QUIT\r\n" not in server.received:
                failures.append("the clean run: status %r, no QUIT" % status)
        if failures:
            failures.append("console: %r" % out[-2000:])
        return failures

    def _run_reconnect(self, rng, window):
        """A run with -k3 and one link fault, held to a clean run of the
        same files in a copy of the work directory."""
        commands, size = estimate(self.groups, self.numbers)
        plan = Plan()
        kind = rng.choice(["cut", "close_at_command", "reset_at_command", "going_down"])
        if kind == "cut":
            # Past the greeting: a run that is never greeted is no lost link.
            plan.budget = rng.randint(40, max(40, size))
            plan.close_mode = rng.choice(["half", "full", "reset"])
        elif kind == "going_down":
            plan.at[rng.randint(1, commands + 1)] = ("refuse", 0.0)
        else:
            plan.at[rng.randint(1, commands + 1)] = ("close", "reset" if kind.startswith("reset")
                                                     else rng.choice(["half", "full"]))
        if rng.random() < 0.2:
            plan.dribble = random.Random(rng.random())
        kind = "reconnect_" + kind
        self.runs += 1
        self.faults[kind] = self.faults.get(kind, 0) + 1
        ref = self.cdir + ".clean"
        shutil.copytree(self.cdir, ref)
        try:
            env = dict(self.env, TEMP=ref, HOME=ref, NETRC=os.path.join(ref, "netrc"))
            clean = run_once(self.program, ref, env, self.groups, Plan(), window, None)
            ref_files = {n: read(os.path.join(ref, n)) for n in [CFG] + [g.out for g in self.groups]}
        finally:
            shutil.rmtree(ref, ignore_errors=True)
        before = {g.name: read(os.path.join(self.cdir, g.out)) or b"" for g in self.groups}
        status, out, err, timed_out, server = run_once(self.program, self.cdir, self.env,
                                                       self.groups, plan, window, None, reconnects=3)
        self.outcomes["status %s" % status] = self.outcomes.get("status %s" % status, 0) + 1
        self.history.append("run %d: -w%d -k3, %s%s; budget %s; status %r (clean %r); "
                            "%d connections" % (self.runs, window, kind,
                                                " %r" % plan.at if plan.at else "", plan.budget,
                                                status, clean[0], server.connections))
        failures = check_process(status, err, timed_out) + ["server: " + p for p in server.problems]
        if status != clean[0]:
            failures.append("status %r, a clean run %r" % (status, clean[0]))
        for name, want in ref_files.items():
            if read(os.path.join(self.cdir, name)) != want:
                failures.append("%s differs from a clean run's" % name)
        cfg = parse_config(read(os.path.join(self.cdir, CFG)) or b"")
        for g, line in zip(self.groups, cfg):
            after = read(os.path.join(self.cdir, g.out)) or b""
            grown = whole_articles(g, after[len(before[g.name]):])
            if grown is None or not after.startswith(before[g.name]):
                failures.append("%s did not grow by whole articles in order" % g.out)
                continue
            self.seq[g.name] += grown
            self.numbers[g.name] = line[2] if line else self.numbers[g.name]
        failures += self._check_in_order()
        if failures:
            failures.append("console: %r" % out[-2000:])
        return failures

    def _check_in_order(self):
        """Every article the server holds up to the number stored is
        complete in the file, in order (the file held those up to the
        episode's first number when it began)."""
        failures = []
        for g in self.groups:
            n = self.numbers[g.name]
            need = [k for k in g.held() if k <= n]
            it = iter(self.seq[g.name])
            missing = [k for k in need if not any(k == got for got in it)]
            if missing:
                failures.append("%s stores %d, but %s are not complete in %s in order "
                                "(complete, in file order: %s)"
                                % (g.name, n, missing, g.out, self.seq[g.name]))
        return failures

    def _check_all_fetched(self):
        failures = []
        cfg = parse_config(read(os.path.join(self.cdir, CFG)) or b"")
        for g in self.groups:
            # Its last article may have gone since it was stored.
            if not g.held()[-1] <= self.numbers[g.name] <= g.high:
                failures.append("after the clean run %s stores %d, its last article is %d"
                                % (g.name, self.numbers[g.name], g.held()[-1]))
        if [line and line[2] for line in cfg] != [self.numbers[g.name] for g in self.groups]:
            failures.append("configuration file %r" % cfg)
        return failures


def main(argv):
    if len(argv) != 2:
        print("usage: %s PATH_TO_GATHRIX" % os.path.basename(argv[0]))
        return 2
    program = os.path.abspath(argv[1])
    one = os.environ.get("SOAK_SEED")
    seconds = float(os.environ.get("SOAK_SECONDS", "60"))
    first = int(os.environ.get("SOAK_BASE_SEED", "0")) or int(time.time()) % 1000000 * 1000
    seeds = [int(one)] if one else None
    base = tempfile.mkdtemp(prefix="gathrix-soak.")
    began = time.monotonic()
    failed, episodes, runs, faults = [], 0, 0, {}
    try:
        seed = first
        while True:
            if seeds is not None:
                if not seeds:
                    break
                seed = seeds.pop()
            elif time.monotonic() - began > seconds or len(failed) >= 5:
                break
            ep = Episode(program, seed, base)
            failures = ep.play()
            episodes += 1
            runs += ep.runs
            for k, v in list(ep.faults.items()) + list(ep.outcomes.items()):
                faults[k] = faults.get(k, 0) + v
            if failures:
                failed.append(seed)
                print("FAIL episode %d" % seed)
                for line in ep.history:
                    print("    " + line)
                for f in failures:
                    print("  " + f.replace("\n", "\n  "))
                print("  replay: SOAK_SEED=%d python3 %s %s" % (seed, os.path.abspath(__file__),
                                                               program))
                sys.stdout.flush()
            seed += 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("soak: %d episodes from seed %d, %d runs in %.0f s; faults and ends: %s; %d failed%s"
          % (episodes, int(one) if one else first, runs, time.monotonic() - began,
             ", ".join("%s %d" % kv for kv in sorted(faults.items())), len(failed),
             (" (seeds %s)" % failed) if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""A window changes only the waiting: each case is played to gathrix with
-w1, -w16 and -w64, each run in a fresh copy of the same files against a
fresh model server (model_server.py) holding the same groups and the same
faults, and the console, every file of the work directory (output files,
the rewritten configuration, a temporary file left behind) and the exit
status must be byte for byte the same. The -w1 run is also held to what
the model says: each group line stores the number its conversation
allows, and each group that completed holds exactly its articles.

Usage: window_identity.py PATH_TO_GATHRIX [NAME_PART ...]

The faults are keyed by what is asked (a group, an article of a group, the
NEXT from an article), not by the count of commands: with a window the
client asks for later groups before earlier ones are done, so a fault at
"the 40th command" would fall elsewhere in each run.
"""

import os
import random
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fixtures import CFG, HOST, TMP, WRAPPER, base_env  # noqa: E402
from model_server import (PASSWORD, TRANSIENT, USER, Article, Child,  # noqa: E402
                          ModelGroup, ModelServer, Plan)
from soak import body_of  # noqa: E402

WINDOWS = (1, 16, 64)
SLOW = 10 if WRAPPER else 1
RUN_BOUND = 30.0 * SLOW


# --- the groups the server holds -------------------------------------------------

def make_group(name, count, high=0, gaps=True, spread=0):
    """A group of count articles numbered after high, some numbers skipped
    when gaps (most by up to spread numbers: a sparse group); the articles'
    bodies are drawn from the group's name, so the same group is the same
    in every case."""
    g = ModelGroup(name, None)
    g.high = high
    g.spread = spread
    rng = random.Random(name)
    if count:
        if gaps:
            g.add(rng, count, body_of)
        else:
            for num in range(high + 1, high + count + 1):
                g.articles[num] = Article(name, num, body_of(rng))
            g.high = high + count
    return g


def forty():
    """40 groups: wi.g05 empty (never had an article), wi.g17 not on the
    server, wi.g23 whose articles have all gone; the rest of 1 to 9
    articles, some with gaps, some numbered from far up."""
    groups = []
    for i in range(40):
        name = "wi.g%02d" % i
        if i == 17:
            continue
        if i == 5:
            groups.append(make_group(name, 0))
        elif i == 23:
            g = make_group(name, 4, high=30)
            g.articles.clear()
            groups.append(g)
        else:
            groups.append(make_group(name, 1 + (i * 7) % 9, high=(i * 37) % 200,
                                     gaps=i % 3 != 0))
    return {g.name: g for g in groups}


FORTY = forty()
SMALL = {g.name: g for g in (make_group("wi.s.a", 3, gaps=False), make_group("wi.s.b", 6),
                             make_group("wi.s.c", 2, high=10, gaps=False),
                             make_group("wi.s.d", 5, high=40), make_group("wi.s.e", 1, gaps=False))}


# Sparse groups, far fewer articles than numbers (with a window their
# numbers are learned with LISTGROUP), between two dense ones.
SPARSE = {g.name: g for g in (make_group("wi.p.a", 3, gaps=False),
                              make_group("wi.p.b", 6, spread=40000),
                              make_group("wi.p.c", 9, high=100, spread=300),
                              make_group("wi.p.d", 2, high=5, spread=100000),
                              make_group("wi.p.e", 4, high=3, gaps=False))}
SPARSE_LINES = [(n, n[-1] + ".txt", 0) for n in sorted(SPARSE)] + [("wi.p.c", "c2.txt", "mid")]


# --- the configuration ---------------------------------------------------------------

def at(groups, name, where):
    """A stored number: an int as it is, or "last" (the group's last: nothing
    new), "mid" (an article in the middle), "gap" (a number between two held
    articles: gone, so the group is reset), "below" (below the group's
    first), "beyond" (past the group's last: gone too), "gap" and "mid"
    only of a group with articles."""
    if isinstance(where, int):
        return where
    g = groups.get(name)
    if g is None:
        return 7    # a group the server does not carry keeps any number
    held_ = sorted(g.articles)
    if where == "last":
        return g.high
    if where == "mid":
        return held_[len(held_) // 2]
    if where == "gap":
        return [n for n in range(held_[0], held_[-1]) if n not in g.articles][0]
    if where == "below":
        return held_[0] - 1
    if where == "beyond":
        return g.high + 3
    raise ValueError(where)


def forty_lines(stored=None, skip=()):
    """The 40 groups, each to its own file, at 0 unless stored says."""
    stored = stored or {}
    return [("wi.g%02d" % i, "g%02d.txt" % i, stored.get(i, 0))
            for i in range(40) if i not in skip]


FORTY_STORED = {3: "mid", 8: "last", 11: "gap", 14: "below", 20: "last", 26: "mid",
                33: "last", 39: "mid"}
# Stored articles in the middle of more groups, for the mail formats.
MAIL_STORED = {**FORTY_STORED, 1: "mid", 20: "mid", 34: "mid"}


# --- the cases -------------------------------------------------------------------------

# Each case: name; groups (name -> ModelGroup); lines of the configuration,
# each (group, file, stored) or a str written as it is (a bogus line ends
# the groups read); options; on (Plan.on, faults keyed by what is asked);
# netrc (a login the client may use); listgroup (how the server answers
# LISTGROUP: "list", "junk" among the list, "refuse"); dirs (directories in the work
# directory, e.g. an output file that cannot be opened); files (what the
# work directory holds before the run, besides the configuration).
CASES = [
    dict(name="forty_groups_one_missing_one_empty",
         groups=FORTY, lines=forty_lines(FORTY_STORED)),
    dict(name="forty_groups_append_exit_status_and_refusals",
         groups=FORTY, lines=forty_lines(FORTY_STORED), options=["-a", "-e"],
         files={"g02.txt": b"kept from an earlier run\r\n"},
         on={("group", "wi.g09"): ("refuse", 411),
             ("group", "wi.g12"): ("reply", "211 lots of articles\r\n"),
             ("article", "wi.g15", "mid"): ("refuse", 430),
             ("article", "wi.g16", 0): ("refuse", 430),
             ("article", "wi.g21", "mid"): ("refuse", 403),
             ("next", "wi.g25", -1): ("refuse", 502),
             ("article", "wi.g29", -1): ("refuse", 503)}),
    dict(name="bogus_line_and_a_directory_for_a_file",
         groups=FORTY,
         lines=forty_lines({1: "mid"})[:12] + [("wi.g12", "adir", 0), ("wi.g13", "g13.txt", 0),
                                              ("wi.g13", "again.txt", "mid"),
                                              "this line is not a group line",
                                              ("wi.g14", "g14.txt", 0)]
         + forty_lines()[15:20],
         dirs=["adir"]),
    # More lines than the client reads ahead; most cost only their GROUP.
    dict(name="ninety_lines_most_with_nothing_new",
         groups=FORTY,
         lines=forty_lines(dict.fromkeys(range(40), "last"))
         + [(n, "b%s.txt" % n[-2:], "beyond") for n in sorted(FORTY)[:10]]
         + [(n, "c%s.txt" % n[-2:], "last") for n in sorted(FORTY)[5:35]]
         + [(n, "d%s.txt" % n[-2:], "mid") for n in sorted(FORTY)[30:] if FORTY[n].articles]),
    dict(name="one_group_on_many_lines",
         groups=SMALL,
         lines=[("wi.s.b", "b%d.txt" % i, where)
                for i, where in enumerate([0, "mid", "last", 0, "gap", "below", "mid", 0])]
         + [("wi.s.a", "a.txt", 0)]),
    dict(name="bogus_line_first",
         groups=SMALL, lines=["wi.s.a", ("wi.s.a", "a.txt", 0)]),
    dict(name="nothing_new_anywhere",
         groups=SMALL, lines=[(n, n[-1] + ".txt", "last") for n in sorted(SMALL)]),
    dict(name="login_asked_at_a_group",
         groups=FORTY, lines=forty_lines()[:12], netrc=True,
         on={("group", "wi.g06"): ("refuse", 480)}),
    dict(name="login_asked_at_a_group_far_down",
         groups=FORTY, lines=forty_lines(FORTY_STORED), netrc=True,
         on={("group", "wi.g31"): ("refuse", 480)}),
    # A group of its own that wants a login: the others are served without.
    dict(name="one_group_wants_a_login",
         groups=FORTY, lines=forty_lines(FORTY_STORED), netrc=True,
         on={("group", "wi.g12"): ("login",)}),
    dict(name="one_group_wants_a_login_without_credentials",
         groups=FORTY, lines=forty_lines(FORTY_STORED),
         on={("group", "wi.g12"): ("login",)}),
    dict(name="two_groups_want_a_login",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("group", "wi.s.b"): ("login",), ("group", "wi.s.d"): ("login",)}),
    dict(name="login_asked_at_the_first_group",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("group", "wi.s.a"): ("refuse", 480)}),
    dict(name="login_asked_in_the_middle_of_a_group",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("article", "wi.s.b", "mid"): ("refuse", 480)}),
    dict(name="login_asked_at_a_groups_last_article",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("article", "wi.s.a", -1): ("refuse", 480)}),
    dict(name="login_asked_at_a_groups_first_article",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("article", "wi.s.c", 0): ("refuse", 480)}),
    dict(name="login_asked_at_a_groups_last_next",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)], netrc=True,
         on={("next", "wi.s.b", -1): ("refuse", 480)}),
    dict(name="login_asked_in_the_middle_of_a_group_without_credentials",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)],
         on={("article", "wi.s.b", "mid"): ("refuse", 480)}),
    dict(name="link_closed_before_a_groups_first_article",
         groups=FORTY, lines=forty_lines(FORTY_STORED),
         on={("article", "wi.g10", 0): ("close", "half")}),
    dict(name="link_reset_in_the_middle_of_a_group",
         groups=FORTY, lines=forty_lines(FORTY_STORED),
         on={("article", "wi.g26", -1): ("close", "reset")}),
    dict(name="link_closed_at_a_groups_last_next",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)],
         on={("next", "wi.s.b", -1): ("close", "full")}),
    dict(name="link_cut_inside_an_article",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)],
         on={("article", "wi.s.d", 1): ("cut", "half", 150)}),
    dict(name="link_cut_inside_a_later_article_append_mode",
         groups=FORTY, lines=forty_lines(FORTY_STORED), options=["-a"],
         on={("article", "wi.g28", 3): ("cut", "full", 900)}),
    dict(name="link_closed_before_the_first_article",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)],
         on={("article", "wi.s.a", 0): ("close", "reset")}),
    dict(name="going_down_at_an_article",
         groups=FORTY, lines=forty_lines(FORTY_STORED), options=["-a"],
         on={("article", "wi.g30", "mid"): ("refuse", 400)}),
    # Groups added from the server's list (-g) join the lines read ahead:
    # more of them than the client reads ahead, some caught up (-m).
    dict(name="groups_added_by_a_wildmat",
         groups=FORTY, lines=forty_lines(FORTY_STORED)[:10], options=["-gwi.g*,!wi.g3?"]),
    dict(name="groups_added_and_caught_up",
         groups=FORTY, lines=[("wi.g%02d" % i, "g%02d.txt" % i, "mid") for i in (1, 3, 26)],
         options=["-gwi.g[0-2]?,wi.g39", "-m2"]),
    dict(name="sparse_groups_listed", groups=SPARSE, lines=SPARSE_LINES),
    dict(name="sparse_groups_junk_in_the_list", groups=SPARSE, lines=SPARSE_LINES,
         listgroup="junk"),
    dict(name="sparse_groups_without_listgroup", groups=SPARSE, lines=SPARSE_LINES,
         listgroup="refuse"),
    dict(name="sparse_groups_a_gone_article_and_a_login", groups=SPARSE, lines=SPARSE_LINES,
         netrc=True,
         on={("article", "wi.p.b", "mid"): ("refuse", 430),
             ("group", "wi.p.c"): ("login",)}),
    # A NEXT that does not move, or names a number out of range, at a
    # group's last article: the group ends there.
    dict(name="hostile_next_at_the_last_article", groups=SPARSE, lines=SPARSE_LINES,
         on={("next", "wi.p.b", -1): ("next_named", "same"),
             ("next", "wi.p.c", -1): ("next_named", "wrap"),
             ("next", "wi.p.a", -1): ("next_named", "back")}),
    # A sink that does not write the stored article again: with a window it
    # is asked for by STAT, and refused, asked to log in or there, it must
    # end the group as the ARTICLE of -w1 does.
    dict(name="mbox_stored_articles_refused_and_a_login",
         groups=FORTY, lines=forty_lines(MAIL_STORED), options=["-fmbox", "-a"], netrc=True,
         files={"g26.txt": b"From kept\n\nan earlier run\n\n"},
         on={("article", "wi.g20", "mid"): ("refuse", 430),
             ("article", "wi.g26", "mid"): ("refuse", 480),
             ("article", "wi.g34", "mid"): ("refuse", 403),
             ("article", "wi.g39", "mid"): ("refuse", 423)}),
    dict(name="maildir_stored_articles_and_a_group_wanting_a_login",
         groups=FORTY, lines=forty_lines(MAIL_STORED), options=["-fmaildir"], netrc=True,
         on={("group", "wi.g26"): ("login",),
             ("article", "wi.g03", "mid"): ("refuse", 430)}),
    dict(name="group_refused_and_bogus_group_replies_then_the_last_group",
         groups=SMALL, lines=[(n, n[-1] + ".txt", 0) for n in sorted(SMALL)],
         on={("group", "wi.s.b"): ("refuse", 502),
             ("group", "wi.s.c"): ("reply", "211 3 x 2 wi.s.c\r\n"),
             ("group", "wi.s.d"): ("reply", "299 what\r\n")}),
]


def resolve_on(case):
    """Plan.on with article numbers given as picks (0 the first held, -1 the
    last, "mid") turned into numbers."""
    groups, out = case["groups"], {}
    for key, action in case.get("on", {}).items():
        if key[0] in ("article", "next"):
            held_ = sorted(groups[key[1]].articles)
            pick = key[2]
            num = held_[len(held_) // 2] if pick == "mid" else held_[pick]
            key = (key[0], key[1], num)
        out[key] = action
    return out


def config_lines(case):
    """[(group, file, number) or the bogus line as it is]."""
    out = []
    for line in case["lines"]:
        if isinstance(line, str):
            out.append(line)
        else:
            name, path, where = line
            out.append((name, path, at(case["groups"], name, where)))
    return out


# --- what the model says the -w1 run does ---------------------------------------------

# A group with nothing new: its file is deleted (in append mode, kept as it
# was or created empty).
NOTHING_NEW = "nothing new"


def model_run(case, on, lines):
    """Per group line read (up to the first bogus one): (number stored, the
    articles the file holds, NOTHING_NEW, or None when the group did not
    complete)."""
    groups, netrc = case["groups"], case.get("netrc", False)
    dirs = set(case.get("dirs", ()))
    on = dict(on)
    lost = locked = False   # link gone; server wants a login nobody gives
    out = []

    def asks_login(key):
        nonlocal locked
        if on.get(key) == ("login",):
            if netrc:
                del on[key]
                for k in [k for k, a in on.items() if a == ("login",)]:
                    del on[k]   # one login serves them all
                return False
            return True
        if on.get(key) == ("refuse", 480):
            del on[key]
            locked = not netrc
            return locked
        return False

    for line in lines:
        if isinstance(line, str):
            break
        name, path, old = line
        if lost or locked or path in dirs:
            out.append((old, None))
            continue
        key = ("group", name)
        if asks_login(key):
            out.append((old, None))
            continue
        act = on.get(key)
        if act and (act[0] == "close" or act == ("refuse", 400)):
            lost = True
        g = groups.get(name)
        if act or g is None:
            out.append((old, None))
            continue
        if old == g.high:
            out.append((old, NOTHING_NEW))
            continue
        start = max(g.first(), old)
        if start not in g.articles:
            out.append((0, []))     # the stored article has gone: reset
            continue
        got, failed, reset = [], False, False
        for n in [k for k in sorted(g.articles) if k >= start]:
            key = ("article", name, n)
            if asks_login(key):
                failed = True
                break
            act = on.get(key)
            if act and act[0] in ("close", "cut") or act == ("refuse", 400):
                lost = failed = True
                break
            if act and act[1] in TRANSIENT:
                failed = True
                break
            if act and n == start:
                reset = True
                break
            if not act:
                got.append(n)
            key = ("next", name, n)
            if asks_login(key):
                break
            act = on.get(key)
            if act and act[0] == "close":
                lost = failed = True
                break
            if act:
                break
        if failed:
            out.append((old, None))
        elif reset:
            out.append((0, []))
        else:
            out.append((got[-1] if got else old, got))
    return out


# --- running ------------------------------------------------------------------------------

# What differs from run to run in a mail format whatever the window: the
# time on an mbox "From " line, and a Maildir message's unique name (kept
# as its place in its directory's delivery order, its Q counter).
MBOX_TIME = re.compile(rb"(?m)^(From \S+) .*$")
MAILDIR_NAME = re.compile(r"^(.*/(?:new|cur|tmp))/[^/]*Q(\d+)[^/]*$")


def snapshot(top):
    """{relative path: bytes, or None for a directory} of everything under
    top, the times of mbox "From " lines and Maildir names made steady."""
    out = {}
    for root, dirs, files in os.walk(top):
        for d in dirs:
            out[os.path.relpath(os.path.join(root, d), top)] = None
        named = {}
        for f in files:
            path = os.path.join(root, f)
            with open(path, "rb") as fh:
                data = MBOX_TIME.sub(rb"\1 <NOW>", fh.read())
            rel = os.path.relpath(path, top)
            m = MAILDIR_NAME.match(rel)
            if m:
                named.setdefault(m.group(1), []).append((int(m.group(2)), data))
            else:
                out[rel] = data
        for d, got in named.items():
            for i, (_, data) in enumerate(sorted(got)):
                out["%s/#%d" % (d, i + 1)] = data
    return out


def config_text(lines, end="\n"):
    return "".join((line if isinstance(line, str) else "%s %s %d" % line) + end
                   for line in lines)


def prepare_work(case, lines, work):
    os.makedirs(work)
    with open(os.path.join(work, CFG), "w") as f:
        f.write(config_text(lines))
    for d in case.get("dirs", ()):
        os.makedirs(os.path.join(work, d))
    for name, data in case.get("files", {}).items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)


def run_window(program, case, lines, on, window, base):
    """One run: (status, console with the port taken out, snapshot of the
    work directory, the commands the server received, its problems, the
    faults of on it met)."""
    top = os.path.join(base, "w%d" % window)
    work = os.path.join(top, "work")
    prepare_work(case, lines, work)
    env = base_env()
    env.update(TEMP=top, HOME=top, NETRC=os.path.join(top, "netrc"))
    if case.get("netrc"):
        fd = os.open(env["NETRC"], os.O_WRONLY | os.O_CREAT, 0o600)
        os.write(fd, ("machine %s login %s password %s\n" % (HOST, USER, PASSWORD)).encode())
        os.close(fd)
    child = Child()
    plan = Plan(on=on)
    plan.listgroup = case.get("listgroup", "list")
    server = ModelServer(list(case["groups"].values()), plan, child,
                         read_timeout=RUN_BOUND + 10).start()
    try:
        argv = WRAPPER + [program, "-s" + HOST, "-p%d" % server.port, "-c" + CFG,
                          "-t" + TMP, "-w%d" % window] + case.get("options", [])
        status, out, err, _, timed_out = fixtures.run_program(argv, work, env, RUN_BOUND, child)
    finally:
        server.stop_waiting()
        server.wait(RUN_BOUND)
        child.close()
    problems = list(server.problems)
    if timed_out:
        problems.append("-w%d did not end within %.0f s" % (window, RUN_BOUND))
    if err:
        problems.append("-w%d wrote to stderr: %r" % (window, err[:2000]))
    out = out.replace(b"(%d)" % server.port, b"(PORT)")
    return status, out, snapshot(work), server.received, problems, server.fired


def first_difference(a, b):
    """Where two byte strings part, with the lines around it."""
    if a == b:
        return None
    al, bl = a.split(b"\n"), b.split(b"\n")
    for i, (x, y) in enumerate(zip(al, bl)):
        if x != y:
            break
    else:
        i = min(len(al), len(bl))
    return "line %d, after %r:\n      %r\n  vs  %r" % (
        i + 1, b"\n".join(al[max(0, i - 3):i]), b"\n".join(al[i:i + 3]), b"\n".join(bl[i:i + 3]))


def check_model(case, lines, expected, status, console, files):
    """Failures of the -w1 run against the model."""
    failures = []
    if status not in (0, 1) or b"Gathrix completed." not in console:
        failures.append("-w1 ended with status %r: %r" % (status, console[-1500:]))
    cfg = files.get(CFG)
    if cfg is None:
        return failures + ["-w1 left no configuration file"]
    got = cfg.split(b"\r\n")
    for i, line in enumerate(lines):
        have = got[i] if i < len(got) else None
        if isinstance(line, str):
            if not cfg.endswith(config_text(lines[i:], "\r\n").encode()):
                failures.append("-w1 changed the lines from the bogus one on: %r" % cfg)
            break
        name, path, _ = line
        number, articles = expected[i]
        want = b"%s %s %d" % (name.encode(), path.encode(), number)
        if have != want:
            failures.append("-w1 stored %r; the model says %r" % (have, want))
        # The model's files are of the text format; mail formats are held
        # to the -w1 run's alone.
        if articles is None or any(o.startswith("-f") for o in case.get("options", [])):
            continue
        g = case["groups"][name]
        body = b""
        if articles != NOTHING_NEW:
            body = b"".join(g.articles[n].stored() for n in articles)
        if "-a" in case.get("options", []):
            body = case.get("files", {}).get(path, b"") + body
        elif articles == NOTHING_NEW:
            body = None
        if files.get(path) != body:
            failures.append("-w1 left %s with %s; the model says %s" % (
                path, "%d bytes" % len(files[path]) if path in files else "no file",
                "articles %s" % articles if body is not None else "no file"))
    return failures


def run_case(c, program, base):
    on = resolve_on(c)
    lines = config_lines(c)
    runs = {w: run_window(program, c, lines, on, w, os.path.join(base, c["name"]))
            for w in WINDOWS}
    failures = []
    status, console, files, _, problems, fired = runs[1]
    failures += ["-w1 server: " + p for p in problems]
    # A fault the conversation never reached would prove nothing.
    failures += ["-w1 never met the fault %r" % (k,) for k in sorted(set(on) - fired)]
    failures += check_model(c, lines, model_run(c, on, lines), status, console, files)
    for w in WINDOWS[1:]:
        s, out, fs, received, problems, _ = runs[w]
        failures += ["-w%d server: %s" % (w, p) for p in problems]
        if s != status:
            failures.append("exit status: -w1 %r, -w%d %r" % (status, w, s))
        diff = first_difference(console, out)
        if diff:
            failures.append("console of -w1 and -w%d differ at %s" % (w, diff))
        for name in sorted(set(files) | set(fs)):
            if files.get(name, "absent") != fs.get(name, "absent"):
                a, b = files.get(name), fs.get(name)
                failures.append("%s: -w1 %s, -w%d %s%s" % (
                    name, "absent" if name not in files else "a directory" if a is None
                    else "%d bytes" % len(a), w,
                    "absent" if name not in fs else "a directory" if b is None
                    else "%d bytes" % len(b),
                    "; " + first_difference(a, b) if a and b else ""))
        if failures and received:
            failures.append("-w%d sent: %r" % (w, received[:3000]))
    shutil.rmtree(os.path.join(base, c["name"]), ignore_errors=True)
    return failures


if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "window-identity", CASES, run_case))

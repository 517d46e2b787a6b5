"""The progress line, seen through a pseudo-terminal: gathrix runs with
standard error on the terminal's side and standard output on a pipe, and
must draw its line there while standard output keeps exactly the bytes of
a run off a terminal. Every wait is bounded; test_gathrix.py runs these
after the table.
"""

import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time

from fixtures import CFG, HOST, WRAPPER, article, base_env, dialog, session
from scripted_server import ScriptedServer, Send

RUN_TIMEOUT = 20.0 * (5 if WRAPPER else 1)
# How the line is taken away: back to the start, erased to the end.
ERASE = b"\r\x1b[K"
# One drawing of the line: place, name, articles of expected, rates.
DRAWN = re.compile(rb"\r\x1b\[K([0-9]+)/([0-9]+) (\S+) ([0-9]+)/([0-9]+) articles "
                   rb"[0-9]+/s [0-9]+ KiB/s")
# Enough articles that a line drawn for each would far pass ten a second;
# each comes in two pieces a little apart, so the run lasts long enough
# for the line to be drawn again and again. The last SLOW_TAIL of them, and
# the other group's, come with a pause longer than the redraw interval
# inside each.
MANY = 300
FEW = 3
SLOW_TAIL = 10
GROUPS = {CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"}


def script():
    steps = session(dialog("g.one", 1, MANY, 1, [(n, article(n)) for n in range(1, MANY + 1)]),
                    dialog("g.two", 1, FEW, 1, [(n, article(n)) for n in range(1, FEW + 1)]))
    slow = []
    for step in steps:
        if isinstance(step, Send) and step.data.startswith(b"220 "):
            # Four steps (NEXT, its reply, ARTICLE, its reply) an article.
            fast = len(slow) < 4 * (MANY - SLOW_TAIL)
            step = Send(step.data, chunks=[20], delay=0.005 if fast else 0.15)
        slow.append(step)
    return slow


def run(program, base, extra_args, on_terminal):
    """One run against the scripted server; (status, stdout, terminal
    bytes or None, seconds, failures)."""
    cdir = tempfile.mkdtemp(prefix="terminal.", dir=base)
    for name, content in GROUPS.items():
        with open(os.path.join(cdir, name), "wb") as f:
            f.write(content)
    failures = []
    master = slave = None
    if on_terminal:
        master, slave = pty.openpty()
    with ScriptedServer(script()) as server:
        env = base_env()
        env["TEMP"] = cdir
        argv = WRAPPER + [program, "-s" + HOST, "-p%d" % server.port] + extra_args
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cdir, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE,
                                stderr=slave if on_terminal else subprocess.PIPE)
        if slave is not None:
            os.close(slave)
        # Both sides are read as they come, so a full terminal buffer never
        # holds the run up.
        out, err, term = b"", b"", b""
        streams = {proc.stdout.fileno(): "out"}
        if on_terminal:
            streams[master] = "term"
        else:
            streams[proc.stderr.fileno()] = "err"
        deadline = t0 + RUN_TIMEOUT
        while streams and time.monotonic() < deadline:
            ready, _, _ = select.select(list(streams), [], [], 0.2)
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # the terminal's other side is gone
                    chunk = b""
                if not chunk:
                    del streams[fd]
                elif streams[fd] == "out":
                    out += chunk
                elif streams[fd] == "term":
                    term += chunk
                else:
                    err += chunk
        if streams:
            failures.append("did not end within %.0f s" % RUN_TIMEOUT)
            proc.kill()
        try:
            status = proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            status = proc.wait(timeout=10)
        seconds = time.monotonic() - t0
    if master is not None:
        os.close(master)
    failures += ["server: " + p for p in server.problems]
    if err:
        failures.append("standard error off a terminal: %r" % err[:200])
    shutil.rmtree(cdir, ignore_errors=True)
    # Each run has a server of its own, on a port of its own.
    out = out.replace(b"(%d)" % server.port, b"(PORT)")
    return status, out, term if on_terminal else None, seconds, failures


def progress_on_terminal(program, base):
    status, plain_out, _, _, failures = run(program, base, [], False)
    status_t, out, term, seconds, more = run(program, base, [], True)
    failures += more
    if (status, status_t) != (0, 0):
        failures.append("exit status %r off and %r on a terminal" % (status, status_t))
    if out != plain_out:
        n = next((i for i, (a, b) in enumerate(zip(out, plain_out)) if a != b),
                 min(len(out), len(plain_out)))
        failures.append("standard output differs on a terminal at byte %d:\n  %r\n  %r"
                        % (n, plain_out[max(0, n - 40):n + 80], out[max(0, n - 40):n + 80]))
    if b"\x1b" in out:
        failures.append("the progress line reached standard output")
    drawn = DRAWN.findall(term)
    places = [(int(p), int(n), name.decode()) for p, n, name, _, _ in drawn]
    if (1, 2, "g.one") not in places or (2, 2, "g.two") not in places:
        failures.append("no line for each group and its place: %r" % term[:300])
    for _, _, name, done, expected in drawn:
        if int(done) > int(expected) or int(expected) != (MANY if name == b"g.one" else FEW):
            failures.append("articles %s/%s in %s" % (done.decode(), expected.decode(), name))
    # At most ten drawings a second, and one at each group's start.
    if len(drawn) > 10 * seconds + 1 + 2:
        failures.append("%d drawings in %.1f s" % (len(drawn), seconds))
    # Nothing but drawings and erasures, and the line taken away at the end.
    if DRAWN.sub(b"", term).replace(ERASE, b"") != b"" or not term.endswith(ERASE):
        failures.append("terminal bytes: %r" % term[-300:])
    return failures


def quiet_on_terminal(program, base):
    status, out, term, _, failures = run(program, base, ["-q"], True)
    if status != 0:
        failures.append("exit status %r" % status)
    if term:
        failures.append("-q drew on the terminal: %r" % term[:200])
    return failures


TERMINAL_CASES = [("progress_on_terminal", progress_on_terminal),
                  ("quiet_on_terminal", quiet_on_terminal)]

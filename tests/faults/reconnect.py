#!/usr/bin/env python3
"""Reconnecting within a run (-k), with and without a window and over a
compressed link: a server that ends its sessions, played over as many
connections as the client opens, each answered from one model of the
groups (model_server.py), so every session sees the same articles.

Session faults: a count of GROUP commands after which a session ends with
"400 Session limit reached"; a link cut inside every n-th article served;
a server that goes silent after n commands of a session (the idle limit
ends the wait); a farewell 400 to the n-th article command of a session;
and one-off faults keyed by what is asked (a GROUP sent ahead, the NEXT
after a group's last article). Each run must end with exit status 0 under
-e, every group's file holding each of its articles once, in order, and
every configuration line at its group's last article, in at most k new
sessions.

Usage: reconnect.py PATH_TO_GATHRIX [NAME_PART ...]
"""

import os
import re
import shutil
import signal
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fixtures import CFG, HOST, TMP, WRAPPER, article_reply, base_env, data  # noqa: E402
from model_server import DOMAIN, Child, Entry, ModelServer, Plan  # noqa: E402
from scripted_server import Call, Compress  # noqa: E402
from window_identity import make_group  # noqa: E402

SLOW = 10 if WRAPPER else 1
RUN_BOUND = 90.0 * SLOW
LIMIT = "400 Session limit reached\r\n"
CAPS = "101 Capability list:\r\nVERSION 2\r\nREADER\r\nCOMPRESS DEFLATE\r\n.\r\n"
RECONNECTING = re.compile(rb"Host link lost\. Reconnecting \((\d+) of (\d+)\) in \d+ seconds?\.\r*\n")


class SessionServer(ModelServer):
    """The model over several connections in turn, with faults that strike
    each session alike."""

    def __init__(self, groups, child, sessions, on=None, group_limit=None, cut_every=None,
                 silent_after=None, farewell_at=None, compress=False):
        super().__init__(groups, Plan(on=on), child, read_timeout=RUN_BOUND)
        self.more = [[Call(self._serve)] for _ in range(sessions - 1)]
        self.group_limit = group_limit
        self.cut_every = cut_every
        self.silent_after = silent_after
        self.farewell_at = farewell_at
        self.compress = compress
        self.served = 0          # articles whose text went out, over all sessions
        self.sessions = 0

    def _serve(self):
        self.sessions += 1
        self.session_commands = self.session_groups = self.session_articles = 0
        self.group = self.current = None
        if self.sessions > 1:
            # A cut of the plan's budget strikes the first session alone;
            # a new connection knows no login.
            self.budget = None
            self.cut = False
            self.auth_wanted = self.user_given = self.logged_in = False
        return super()._serve()

    def _pieces(self, raw):
        for piece in super()._pieces(raw):
            yield (self._deflater.compress(piece) + self._deflater.flush(zlib.Z_SYNC_FLUSH)
                   if self._deflater else piece)

    def _recv_ready(self):
        # Compressed bytes go through the inflater, line by line.
        if not self._deflater:
            super()._recv_ready()

    def _answer(self, words, fault):
        self.session_commands += 1
        verb = words[0].upper() if words else ""
        if self.silent_after and self.session_commands > self.silent_after:
            # Reads on and says nothing; the client's idle limit ends it.
            while self._read_line(0.5 * SLOW) is not None or not self.client_closed:
                if not self._read_open:
                    break
            return False
        if verb == "CAPABILITIES":
            return self._send(CAPS if self.compress else "101 Capability list:\r\nVERSION 2\r\n.\r\n")
        if verb == "COMPRESS":
            return self._step(Compress(b"206 compression active\r\n"))
        if verb == "GROUP":
            self.session_groups += 1
            if self.group_limit and self.session_groups > self.group_limit:
                return self._farewell()
        if verb == "ARTICLE":
            self.session_articles += 1
            if self.farewell_at and self.session_articles == self.farewell_at:
                return self._farewell()
        return super()._answer(words, fault)

    def _farewell(self):
        self._send(LIMIT, Entry("OTHER", self.group, 400))
        self._close("half")
        return False

    def _article_text(self, kind, num, asked=None):
        self.served += 1
        if self.cut_every and self.served % self.cut_every == 0:
            # The link goes inside the article's text.
            art = self.groups[self.group].articles[num]
            text = data(article_reply(num, art.lines, domain=DOMAIN))
            self.budget, self.plan.close_mode = len(text) // 2, "half"
        return super()._article_text(kind, num, asked)


def case(name, groups, options, **server):
    CASES.append(dict(name=name, groups=groups, options=options, server=server))


CASES = []


def eight():
    return [make_group("rk.g%d" % i, 3 + i, gaps=i % 3 == 0) for i in range(1, 9)]


def fifty():
    return [make_group("rk.big", 50, gaps=False)]


# The server ends each session after 3 GROUP commands: with a window the
# GROUPs sent ahead reach the limit before any article, so the next
# sessions send them only at their turns.
for w in (1, 16):
    case("session_limit_w%d" % w, eight, ["-k5", "-w%d" % w], sessions=6, group_limit=3)
case("session_limit_z_w16", eight, ["-k5", "-w16", "-z"], sessions=6, group_limit=3,
     compress=True)
# The link dropped inside every 21st article served.
for w in (1, 16):
    case("cut_every_21st_w%d" % w, fifty, ["-k5", "-w%d" % w], sessions=6, cut_every=21)
case("cut_every_21st_z", fifty, ["-k5", "-z"], sessions=6, cut_every=21, compress=True)
case("cut_every_21st_z_w16", fifty, ["-k5", "-z", "-w16"], sessions=6, cut_every=21,
     compress=True)
# Silent after 12 commands of a session. With -w1 each session brings
# five articles (GROUP, STAT, then NEXT and ARTICLE for each), so five new
# sessions take a group of 20.
case("silent_after_12_w16", fifty, ["-k5", "-i2", "-w16"], sessions=6, silent_after=12)
case("silent_after_12_w1", lambda: [make_group("rk.twenty", 20, gaps=False)],
     ["-k5", "-i1", "-w1"], sessions=6, silent_after=12)
# A farewell 400 to the 30th ARTICLE of each session.
for w in (1, 16):
    case("farewell_400_w%d" % w, eight, ["-k5", "-w%d" % w], sessions=6, farewell_at=30)
# One-off cuts: at a GROUP sent ahead (reset), and on the NEXT after a
# group's last article (the group then has nothing new).
for w in (1, 16):
    case("cut_at_group_w%d" % w, eight, ["-k2", "-w%d" % w], sessions=3,
         on={("group", "rk.g3"): ("cut", "reset", 0)})
    case("cut_after_last_w%d" % w, eight, ["-k2", "-w%d" % w], sessions=3,
         on={("next", "rk.g2", "last"): ("cut", "half", 0)})
case("cut_after_last_z_w16", eight, ["-k2", "-w16", "-z"], sessions=3, compress=True,
     on={("next", "rk.g2", "last"): ("cut", "half", 0)})
# One-off cuts where a reply is awaited: no reply to the third article of
# a group (reset), and half a GROUP reply read ahead.
for w in (1, 16):
    case("cut_at_article_reply_w%d" % w, eight, ["-k2", "-w%d" % w], sessions=3,
         on={("article", "rk.g4", "#2"): ("cut", "reset", 0)})
case("cut_at_article_reply_z_w16", eight, ["-k2", "-w16", "-z"], sessions=3, compress=True,
     on={("article", "rk.g4", "#2"): ("cut", "reset", 0)})
case("cut_in_group_reply_z_w16", eight, ["-k2", "-w16", "-z"], sessions=3, compress=True,
     on={("group", "rk.g6"): ("cut", "half", 10)})


def run_against(program, server, child, work, options):
    """Runs gathrix in work against server (started), with options after
    the server, configuration and temporary file: (status, console, stderr,
    timed out, seconds taken); the server is waited for."""
    env = base_env()
    env.update(TEMP=work, HOME=work)
    try:
        argv = WRAPPER + [program, "-s" + HOST, "-p%d" % server.port, "-c" + CFG, "-t" + TMP]
        t0 = time.monotonic()
        status, out, err, _, timed_out = fixtures.run_program(argv + options, work, env,
                                                              RUN_BOUND, child)
        took = time.monotonic() - t0
    finally:
        server.stop_waiting()
        server.wait(RUN_BOUND)
        child.close()
    return status, out, err, timed_out, took


def resolve(on, groups):
    """Keys naming a group's "last" article, or its "#i"-th (from 0), get
    its number."""
    by_name = {g.name: g for g in groups}

    def number(key):
        if len(key) < 3 or not isinstance(key[2], str):
            return key
        held = sorted(by_name[key[1]].articles)
        return key[:2] + (held[-1] if key[2] == "last" else held[int(key[2][1:])],)
    return {number(k): v for k, v in (on or {}).items()}


def run_case(c, program, base):
    groups = c["groups"]()
    work = os.path.join(base, c["name"])
    os.makedirs(work)
    with open(os.path.join(work, CFG), "w") as f:
        for i, g in enumerate(groups):
            f.write("%s out%d.txt 0\n" % (g.name, i))
    child = Child()
    server_args = dict(c["server"])
    server_args["on"] = resolve(server_args.get("on"), groups)
    server = SessionServer(groups, child, **server_args).start()
    status, out, err, timed_out, took = run_against(program, server, child, work,
                                                    ["-e"] + c["options"])
    failures = ["server: " + p for p in server.problems]
    if timed_out:
        failures.append("did not end within %.0f s" % RUN_BOUND)
    if err:
        failures.append("stderr: %r" % err[:500])
    if status != 0:
        failures.append("exit status %r" % status)
    k = int(next(o for o in c["options"] if o.startswith("-k"))[2:])
    shown = [(int(a), int(b)) for a, b in RECONNECTING.findall(out)]
    if [a for a, _ in shown] != list(range(1, len(shown) + 1)) or any(b != k for _, b in shown):
        failures.append("reconnecting lines %r" % shown)
    if not shown:
        failures.append("the run never reconnected")
    with open(os.path.join(work, CFG), "rb") as f:
        cfg = f.read()
    want_cfg = b"".join(b"%s out%d.txt %d\r\n" % (g.name.encode(), i, max(g.articles))
                        for i, g in enumerate(groups))
    if cfg != want_cfg:
        failures.append("configuration %r, expected %r" % (cfg, want_cfg))
    for i, g in enumerate(groups):
        want = b"".join(g.articles[n].stored() for n in sorted(g.articles))
        path = os.path.join(work, "out%d.txt" % i)
        got = open(path, "rb").read() if os.path.exists(path) else None
        if got != want:
            failures.append("out%d.txt (%s): %s bytes, expected %d (each article once, in order)"
                            % (i, g.name, None if got is None else len(got), len(want)))
    if failures:
        failures.append("console: %r" % out[-3000:])
    else:
        print("     %d new sessions, %.1f s" % (len(shown), took))
    shutil.rmtree(work, ignore_errors=True)
    return failures


def stop_in_the_wait(program, base):
    """SIGTERM while the run waits to reconnect: the wait ends at once, the
    group ends at its last article whole, the next keeps its number, and
    the process ends by the signal."""
    groups = fifty() + [make_group("rk.after", 3, gaps=False)]
    work = os.path.join(base, "stop_in_the_wait")
    os.makedirs(work)
    with open(os.path.join(work, CFG), "w") as f:
        f.write("rk.big big.txt 0\nrk.after after.txt 0\n")
    child = Child()
    server = SessionServer(groups, child, 2, cut_every=21)

    def signal_once_closed():
        # The client closes its side as it starts to wait.
        deadline = time.monotonic() + 10 * SLOW
        while server._recv_some(deadline):
            pass
        signal.pidfd_send_signal(child.fd, signal.SIGTERM)

    server.script = [Call(server._serve), Call(signal_once_closed)]
    server.start()
    status, out, err, timed_out, took = run_against(program, server, child, work, ["-k3"])
    failures = ["server: " + p for p in server.problems]
    if status != -signal.SIGTERM or timed_out or err:
        failures.append("status %r, timed out %s, stderr %r" % (status, timed_out, err[:300]))
    if server.connections != 1 or took > 0.9 * SLOW + 1:
        failures.append("%d connections in %.1f s" % (server.connections, took))
    if not re.search(rb"Reconnecting \(1 of 3\) in 1 second\.\r\r\nStopped by SIGTERM\. ", out):
        failures.append("console %r" % out[-600:])
    big = groups[0]
    want = b"".join(big.articles[n].stored() for n in range(1, 21))
    if open(os.path.join(work, "big.txt"), "rb").read() != want:
        failures.append("big.txt is not articles 1 to 20")
    cfg = open(os.path.join(work, CFG), "rb").read()
    if cfg != b"rk.big big.txt 20\r\nrk.after after.txt 0\r\n":
        failures.append("configuration %r" % cfg)
    shutil.rmtree(work, ignore_errors=True)
    return failures


if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "reconnect", CASES, run_case,
                           extra=[("stop_in_the_wait", stop_in_the_wait)]))

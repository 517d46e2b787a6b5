"""An NNTP server that answers from a model of its groups, for the soak
and the window identity test.

Where the scripted server plays a fixed conversation, this one holds
groups of articles (with gaps in their numbers) and answers GROUP,
LISTGROUP (a range), ARTICLE, NEXT, STAT, LIST ACTIVE, AUTHINFO and QUIT
from that state, in the order the
commands arrive, so a client may send any number of commands ahead and
may stop anywhere. A plan of faults changes the conversation: the link cut
after so many bytes, or a fault at the n-th command (a close or reset, a
stall, a refusal, a reply for an article the group cannot hold, a kill of
the client, a disk filled up). Faults keyed by what is asked instead
(Plan.on: a group, an article of a group, the NEXT from an article) come
at the same point of the conversation however many commands the client
keeps in flight, so one plan can be played to runs with different windows
and their results compared. Every reply is logged with what it said and
whether it went out whole; soak.py reads from that log what the client
must have done.

The listener, the one connection and the bounded reads are the scripted
server's: the model plays as one Call step of its script.
"""

import errno
import fcntl
import os
import signal
import socket
import struct
import termios
import threading
import time

from fault_steps import DOMAIN
from fixtures import article, article_reply, data, group_reply, next_reply, stored
from scripted_server import Call, ScriptedServer

# A refusal of an article that says nothing of the article: the group is
# fetched again later from where it stands.
TRANSIENT = (400, 403, 480)
# Replies a refused command may get, by command.
REFUSALS = {
    "GROUP": (400, 403, 411, 480, 502, 503),
    "ARTICLE_N": (400, 403, 420, 423, 430, 480, 502, 503),
    "ARTICLE": (400, 403, 420, 423, 430, 480, 502, 503),
    "NEXT": (400, 403, 420, 421, 480, 502, 503),
    "STAT": (400, 403, 423, 430, 480, 502, 503),
    "LIST": (400, 403, 480, 501, 502, 503),
    "LISTGROUP": (400, 403, 411, 480, 500, 501, 502, 503),
}
GOING_DOWN = 400
USER, PASSWORD = "soak", "soak-secret"


class Article:
    def __init__(self, group, num, body):
        self.number = num
        self.lines = article(num, group, body=body, domain=DOMAIN)
        self._stored = None

    def stored(self):
        """The article as the output file holds it, separator included."""
        if self._stored is None:
            self._stored = data(stored(self.lines))
        return self._stored


class Child(list):
    """The pid box of a run (fixtures.run_program appends the pid as soon
    as the process exists): it holds a pidfd as well, so a kill can never
    reach another process that got the pid after the run ended."""

    def __init__(self):
        super().__init__()
        self.fd = None

    def append(self, pid):
        super().append(pid)
        self.fd = os.pidfd_open(pid)

    def kill(self):
        if self.fd is None:
            return
        try:
            signal.pidfd_send_signal(self.fd, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class ModelGroup:
    """A group: its articles by number and its high-water mark (the last
    number the server has ever given out, which stays when articles go)."""

    def __init__(self, name, out):
        self.name = name
        self.out = out
        self.articles = {}
        self.high = 0
        # New articles are numbered above this too: a client that stores a
        # number beyond the group's last has seen that number given out.
        self.floor = 0
        # Gaps of up to this many numbers between most new articles (0:
        # small gaps now and then).
        self.spread = 0

    def add(self, rng, count, body_of):
        """count new articles after the high-water mark (and the floor),
        some numbers skipped; with a spread, gaps of up to that many
        numbers after most (a sparse group, as after cancels and expiry)."""
        num = max(self.high, self.floor)
        for _ in range(count):
            if self.spread and rng.random() < 0.8:
                num += 1 + rng.randint(1, self.spread)
            else:
                num += 1 + (rng.randint(1, 6) if rng.random() < 0.25 else 0)
            self.articles[num] = Article(self.name, num, body_of(rng))
        self.high = num

    def held(self):
        return sorted(self.articles)

    def first(self):
        return min(self.articles) if self.articles else self.high + 1

    def next_after(self, num):
        later = [n for n in self.articles if n > num]
        return min(later) if later else None


class Entry:
    """One reply: to which command (kind GROUP, LISTGROUP, ARTICLE_N,
    ARTICLE, NEXT, AUTH, QUIT, OTHER), in which group (for GROUP and
    LISTGROUP, the group asked for), its status, the article number it
    named, the number asked for (ARTICLE n), the group's first and last
    (GROUP), the Article sent, whether that is one the group cannot hold
    (or a NEXT that names a number out of range or not past the current
    article), the numbers listed (LISTGROUP), and whether the reply went
    out whole."""

    def __init__(self, kind, group, status, number=None, asked=None, first=None, last=None,
                 article=None, bogus=False, listed=None):
        self.kind, self.group, self.status = kind, group, status
        self.number, self.asked, self.first, self.last = number, asked, first, last
        self.article = article
        self.bogus = bogus
        self.listed = listed
        self.whole = False

    def __repr__(self):
        return "%s %s %d%s%s%s" % (self.kind, self.group, self.status,
                                   " %s-%s" % (self.first, self.last) if self.kind == "GROUP" else "",
                                 " #%s" % self.number if self.number is not None else "",
                                 "" if self.whole else " (cut)")


class Plan:
    """The faults of one run. budget: bytes the server sends before it
    cuts the link (None: no limit), the cut made as close_mode says.
    at: command number (from 1) -> fault, one of ("close", mode),
    ("stall", seconds), ("refuse", pick), ("bogus",), ("kill", delay),
    ("fill", mount), ("arrive", add) (add(group) gives the group selected
    new articles); pick in [0, 1) chooses the refusal's code. dribble: see
    below."""

    def __init__(self, budget=None, close_mode="half", at=None, greeting_code=200,
                 dribble=None, on=None, list_argument=True):
        self.budget = budget
        self.close_mode = close_mode
        self.at = dict(at or {})
        # Faults keyed by what is asked: ("group", name) for GROUP name,
        # ("article", name, n) for article n of the group (asked by number
        # or as the current article), ("next", name, n) for NEXT while
        # article n is current -> ("refuse", code) (480 once: from then on
        # every command is answered 480 until a login; 400 then closes the
        # link), ("login",) (480 to this command alone, each time it comes
        # before a login), ("close", mode) before the reply, ("cut", mode,
        # size) after size bytes of the reply, ("reply", text) in place of
        # the reply.
        self.on = dict(on or {})
        self.greeting_code = greeting_code
        # A random.Random: each reply then goes out in pieces, split
        # anywhere (inside a CR LF, at the link's buffer size), each piece
        # its own send after a short pause.
        self.dribble = dribble
        # False: LIST ACTIVE with an argument is refused (501), as by a
        # server that takes none; LIST ACTIVE alone lists every group.
        self.list_argument = list_argument
        # LISTGROUP: "list" answers it, "junk" answers it with lines that
        # are no numbers of the range asked for among the numbers (out of
        # range, repeated, not numbers), "refuse" answers 500 (a server
        # without it).
        self.listgroup = "list"


class ModelServer(ScriptedServer):
    def __init__(self, groups, plan, child, read_timeout=40.0):
        super().__init__([Call(self._serve)], read_timeout=read_timeout,
                         drain_timeout=read_timeout)
        self.groups = {g.name: g for g in groups}
        self.plan = plan
        self.child = child
        self.budget = plan.budget
        self.log = []
        self.removed = []        # (group, number) of the articles refused for good
        self.commands = 0
        self.group = None
        self.current = None
        self.auth_wanted = False  # every command is answered 480 until a login
        self.user_given = False
        self.logged_in = False
        self.cut = False
        # The most commands the client had sent past the replies it could
        # have read (at least as many were in flight on its side).
        self.most_ahead = 0
        self._replies = 0
        self.fired = set()       # the keys of Plan.on met
        self._settle = False     # a keyed close waits for the client first

    # -- sending ---------------------------------------------------------

    def _send(self, text, entry=None):
        """Sends text within the budget; False once the link is cut (or the
        client has gone). The entry, logged first, notes whether it went out
        whole."""
        if entry is not None:
            self.log.append(entry)
        raw = data(text)
        if self.budget is not None and len(raw) > self.budget:
            raw, self.cut = raw[:self.budget], True
        try:
            for piece in self._pieces(raw):
                self._conn.sendall(piece)
                self.sent += piece
        except OSError:
            return False
        if self.cut:
            self._close(self.plan.close_mode)
            return False
        if self.budget is not None:
            self.budget -= len(raw)
        if entry is not None:
            entry.whole = True
            self._replies += 1
        return True

    def _pieces(self, raw):
        """The pieces raw goes out in, a pause before each but the first."""
        rng = self.plan.dribble
        if rng is None or len(raw) < 2:
            yield raw
            return
        cuts = {rng.randrange(1, len(raw)) for _ in range(rng.randint(1, 3))}
        crlf = raw.find(b"\r\n", rng.randrange(len(raw)))
        if crlf > 0:
            cuts.add(crlf + 1)
        cuts |= {n for n in (1023, 1024, 1025) if n < len(raw) and rng.random() < 0.3}
        edges = [0] + sorted(cuts) + [len(raw)]
        for a, b in zip(edges, edges[1:]):
            if a:
                time.sleep(0.0005)
            yield raw[a:b]

    def _recv_ready(self):
        """Takes in whatever the client has sent by now, without waiting."""
        while self._read_open:
            self._conn.setblocking(False)
            try:
                chunk = self._conn.recv(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            finally:
                self._conn.setblocking(True)
            if not chunk:
                return
            self.received += chunk

    # -- the conversation --------------------------------------------------

    def _serve(self):
        code = self.plan.greeting_code
        if not self._send("%d model server %s\r\n" % (code, "ready" if code < 400
                                                        else "going down")):
            return
        if code >= 400:
            self._close("half")
            return
        while True:
            line = self._read_line(self.read_timeout)
            if line is None:
                return
            self.commands += 1
            self._recv_ready()
            self.most_ahead = max(self.most_ahead,
                                  self.received.count(b"\n") - self._replies)
            words = line.decode("latin-1").split()
            fault = self.plan.at.get(self.commands)
            if not self._answer(words, fault):
                return

    def _kind(self, words):
        verb = words[0].upper() if words else ""
        if verb == "ARTICLE":
            return "ARTICLE_N" if len(words) > 1 else "ARTICLE"
        if verb in ("GROUP", "LISTGROUP", "NEXT", "STAT", "QUIT", "LIST"):
            return verb
        return "AUTH" if verb == "AUTHINFO" else "OTHER"

    def _answer(self, words, fault):
        """Answers one command, with the fault planned for it; False ends
        the conversation."""
        kind = self._kind(words)
        if fault and fault[0] == "kill":
            time.sleep(fault[1])
            self.child.kill()
        elif fault and fault[0] == "fill":
            fault[1].fill()
        elif fault and fault[0] == "arrive" and self.group:
            fault[1](self.groups[self.group])
        elif fault and fault[0] == "close":
            self._close(fault[1])
            return False
        elif fault and fault[0] == "stall":
            # The server says nothing more; the harness's bound ends the run.
            time.sleep(fault[1])
            self.child.kill()
            return False
        if kind == "QUIT":
            self._send("205 bye\r\n", Entry(kind, self.group, 205))
            return False
        if kind == "AUTH":
            return self._auth(words)
        if kind == "OTHER":
            self.problems.append("unknown command %r" % " ".join(words))
            return self._send("500 what?\r\n", Entry(kind, self.group, 500))
        name = (words[1] if len(words) > 1 else "") if kind in ("GROUP", "LISTGROUP") else self.group
        if self.auth_wanted:
            asked = int(words[1]) if kind == "ARTICLE_N" and words[1].isdigit() else None
            return self._send("480 authentication required\r\n", Entry(kind, name, 480, asked=asked))
        if fault and fault[0] == "refuse":
            return self._refuse(kind, name, words, fault[1])
        keyed = self._keyed(kind, words)
        if keyed is not None:
            return keyed
        if fault and fault[0] == "bogus" and kind in ("ARTICLE_N", "ARTICLE"):
            return self._bogus(kind, words)
        return getattr(self, "_" + kind.lower())(words)

    def _auth(self, words):
        what = words[1].upper() if len(words) > 1 else ""
        value = words[2] if len(words) > 2 else ""
        if what == "USER":
            self.user_given = value == USER
            return self._send("381 password please\r\n", Entry("AUTH", self.group, 381))
        if what == "PASS" and self.user_given and value == PASSWORD:
            self.auth_wanted = False
            self.logged_in = True
            return self._send("281 welcome\r\n", Entry("AUTH", self.group, 281))
        return self._send("481 no\r\n", Entry("AUTH", self.group, 481))

    def _group(self, words):
        g = self.groups.get(words[1]) if len(words) > 1 else None
        if g is None:
            return self._send("411 no such group\r\n", Entry("GROUP", " ".join(words[1:]), 411))
        self.group = g.name
        self.current = min(g.articles) if g.articles else None
        first, last = g.first(), g.high
        # The count is the articles held: far below the range in a sparse
        # group.
        return self._send("211 %d %d %d %s\r\n" % (len(g.articles), first, last, g.name),
                          Entry("GROUP", g.name, 211, first=first, last=last))

    def _list(self, words):
        """Every group, whatever the wildmat: the client matches them too."""
        if len(words) > 2 and not self.plan.list_argument:
            return self._send("501 no argument taken\r\n", Entry("LIST", None, 501))
        lines = "".join("%s %d %d y\r\n" % (g.name, g.high, g.first())
                        for g in self.groups.values())
        return self._send("215 groups follow\r\n" + lines + ".\r\n", Entry("LIST", None, 215))

    def _listgroup(self, words):
        """The numbers of the group held in the range asked for (N-M, N-,
        N); the group becomes the current one, its first article the
        current article."""
        g = self.groups.get(words[1]) if len(words) > 1 else None
        if self.plan.listgroup == "refuse":
            return self._send("500 what?\r\n", Entry("LISTGROUP", words[1] if len(words) > 1 else "",
                                                      500))
        if g is None:
            return self._send("411 no such group\r\n", Entry("LISTGROUP", " ".join(words[1:]), 411))
        low, _, high = (words[2] if len(words) > 2 else "1-").partition("-")
        low = int(low) if low.isdigit() else 1
        high = int(high) if high.isdigit() else (g.high if _ else low)
        listed = [n for n in g.held() if low <= n <= high]
        self.group = g.name
        self.current = min(g.articles) if g.articles else None
        lines = [str(n) for n in listed]
        if self.plan.listgroup == "junk":
            # Nothing here is a number of the range the client may take.
            junk = ["0", "-3", "x%d" % low, str(high + 1), "4294967303", "99999999999",
                    str(max(low - 1, 0)), " %d" % low]
            lines = junk[:4] + [n for pair in zip(lines, lines) for n in pair] + junk[4:]
        first, last = g.first(), g.high
        text = ("211 %d %d %d %s list follows\r\n" % (len(g.articles), first, last, g.name)
                + "".join(ln + "\r\n" for ln in lines) + ".\r\n")
        return self._send(text, Entry("LISTGROUP", g.name, 211, first=first, last=last,
                                      listed=listed))

    def _article_text(self, kind, num, asked=None):
        art = self.groups[self.group].articles[num]
        return self._send(article_reply(num, art.lines, domain=DOMAIN),
                          Entry(kind, self.group, 220, number=num, asked=asked, article=art))

    def _article_n(self, words):
        asked = int(words[1]) if words[1].isdigit() else -1
        if self.group is None:
            return self._send("412 no group\r\n", Entry("ARTICLE_N", None, 412, asked=asked))
        if asked not in self.groups[self.group].articles:
            return self._send("423 no such article\r\n",
                              Entry("ARTICLE_N", self.group, 423, asked=asked))
        self.current = asked
        return self._article_text("ARTICLE_N", asked, asked)

    def _article(self, words):
        if self.group is None or self.current is None:
            return self._send("420 no current article\r\n", Entry("ARTICLE", self.group, 420))
        if self.current not in self.groups[self.group].articles:
            return self._send("430 no such article\r\n", Entry("ARTICLE", self.group, 430))
        return self._article_text("ARTICLE", self.current)

    def _next(self, words):
        if self.group is None or self.current is None:
            return self._send("420 no current article\r\n", Entry("NEXT", self.group, 420))
        num = self.groups[self.group].next_after(self.current)
        if num is None:
            return self._send("421 no next article\r\n", Entry("NEXT", self.group, 421))
        self.current = num
        return self._send(next_reply(num, DOMAIN), Entry("NEXT", self.group, 223, number=num))

    def _stat(self, words):
        g = self.groups[self.group] if self.group else None
        if g is None:
            return self._send("412 no group\r\n", Entry("STAT", None, 412))
        if len(words) < 2:
            num = self.current
            if num is None or num not in g.articles:
                return self._send("420 no current article\r\n", Entry("STAT", g.name, 420))
        else:
            num = int(words[1]) if words[1].isdigit() else -1
            if num not in g.articles:
                return self._send("423 no such article\r\n",
                                  Entry("STAT", g.name, 423, asked=num))
            self.current = num
        return self._send("223 %d <%d@%s> status\r\n" % (num, num, DOMAIN),
                          Entry("STAT", g.name, 223, number=num, asked=num))

    def _keyed(self, kind, words):
        """The fault the plan keys to what this command asks for, played;
        None when there is none (the command is answered as usual)."""
        if kind == "GROUP":
            key = ("group", words[1] if len(words) > 1 else "")
        elif kind == "ARTICLE_N":
            key = ("article", self.group, int(words[1]) if words[1].isdigit() else -1)
        elif kind in ("ARTICLE", "NEXT"):
            key = (kind.lower(), self.group, self.current)
            if kind == "ARTICLE":
                key = ("article",) + key[1:]
        elif kind == "STAT" and len(words) > 1 and words[1].isdigit():
            # A stored article a client with a window asks for by STAT (it
            # does not write it) is refused as its ARTICLE would be.
            key = ("article", self.group, int(words[1]))
            if self.plan.on.get(key, ("",))[0] not in ("refuse", "login"):
                return None
        else:
            return None
        action = self.plan.on.get(key)
        if action is None:
            return None
        self.fired.add(key)
        name = key[1]
        asked = key[2] if kind in ("ARTICLE_N", "STAT") else None
        if action[0] == "refuse":
            if action[1] == 480:
                del self.plan.on[key]
            return self._refusal(kind, name, action[1], asked)
        if action[0] == "login":
            if self.logged_in:
                return None
            return self._send("480 log in first\r\n", Entry(kind, name, 480, asked=asked))
        if action[0] == "close":
            self._settle = True
            self._close(action[1])
            return False
        if action[0] == "cut":
            # The reply goes out as usual up to the cut.
            del self.plan.on[key]
            self.plan.close_mode, self.budget = action[1], action[2]
            self._settle = True
            return None
        if action[0] == "reply":
            return self._send(action[1], Entry(kind, name, int(action[1][:3]), asked=asked))
        if action[0] == "next_named":
            # A NEXT that names a number it must not: the current article
            # again, one before it, or one out of 1..2147483647 (as text).
            cur = self.current or 0
            named = {"same": str(cur), "back": str(cur - 1), "zero": "0", "wrap": str(cur + 2 ** 32),
                     "top": "2147483648", "negative": str(-cur - 1),
                     "huge": "99999999999999999999"}[action[1]]
            return self._send("223 %s <%s@%s> next\r\n" % (named, named, DOMAIN),
                              Entry(kind, name, 223, bogus=True))
        raise ValueError("unknown keyed fault %r" % (action,))

    def _refuse(self, kind, name, words, pick):
        codes = REFUSALS[kind]
        code = codes[int(pick * len(codes))]
        asked = int(words[1]) if kind == "ARTICLE_N" and words[1].isdigit() else None
        if kind.startswith("ARTICLE") and code not in TRANSIENT and self.group:
            # A refusal for good means the article is gone: it is no longer
            # the server's to give (a group keeps one article at least).
            g = self.groups[self.group]
            num = asked if kind == "ARTICLE_N" else self.current
            if num in g.articles and len(g.articles) > 1:
                del g.articles[num]
                self.removed.append((g.name, num))
            elif num in g.articles:
                code = 403
        return self._refusal(kind, name, code, asked)

    def _refusal(self, kind, name, code, asked):
        """Refuses the command with code: after a 480 every command is
        refused so until a login; after a 400 the link is closed."""
        if code == 480:
            self.auth_wanted = True
        ok = self._send("%d refused\r\n" % code, Entry(kind, name, code, asked=asked))
        if ok and code == GOING_DOWN:
            self._close(self.plan.close_mode)
            return False
        return ok

    def _wait_for_client(self, bound=3.0):
        """Waits, within bound, until the client has every byte sent so far
        and has sent nothing for a while: it then waits for the next reply.
        A reset (or a close with commands of the client unread, which the
        kernel turns into one) throws away what the client has not read
        yet, so without this wait a client with commands in flight would
        lose replies that one waiting for each reply has read: the same
        fault would fall at another point of the conversation."""
        deadline = time.monotonic() + bound
        seen, quiet_since = len(self.received), time.monotonic()
        while time.monotonic() < deadline:
            self._recv_ready()
            now = time.monotonic()
            if len(self.received) != seen:
                seen, quiet_since = len(self.received), now
            try:
                unsent = struct.unpack("i", fcntl.ioctl(self._conn.fileno(), termios.TIOCOUTQ,
                                                        b"\0\0\0\0"))[0]
            except OSError:
                return
            if unsent == 0 and now - quiet_since >= 0.1:
                return
            time.sleep(0.005)

    def _close(self, mode):
        if self._settle and mode != "half":
            self._wait_for_client()
        # A client that has already closed (it may, with replies still in
        # flight after its QUIT) leaves nothing to shut down.
        if mode == "half":
            try:
                self._conn.shutdown(socket.SHUT_WR)
            except OSError as e:
                if e.errno not in (errno.ENOTCONN, errno.ECONNRESET, errno.EPIPE):
                    self.problems.append("shutdown failed: %r" % (e,))
            return True
        return ScriptedServer._close(self, mode)

    def _bogus(self, kind, words):
        """An article the group cannot hold: its number lies beyond the
        group's last."""
        g = self.groups[self.group] if self.group else None
        if g is None:
            return self._send("412 no group\r\n", Entry(kind, None, 412))
        num = g.high + 1 + len(self.log)
        asked = int(words[1]) if kind == "ARTICLE_N" and words[1].isdigit() else None
        if num == asked:
            # A client that asks for a number past the last could take
            # that one for the article it asked for.
            num += 1
        art = Article(g.name, num, ["Not an article of this group."])
        return self._send(article_reply(num, art.lines, domain=DOMAIN),
                          Entry(kind, g.name, 220, number=num, asked=asked, article=art,
                                bogus=True))

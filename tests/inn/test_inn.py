#!/usr/bin/env python3
"""gathrix against a real news server: a private INN instance on 127.0.0.1.

Usage: test_inn.py GATHRIX SCRIPTS_DIR [unittest arguments, e.g. a class name]

Each test class starts its own INN instance under /tmp (scripts/inn.sh),
fills its groups, runs gathrix, and compares what gathrix wrote with what
the server holds, read back independently with a plain socket reader that
keeps every line as it came over the wire (doubled periods included).
Exit status 77 (skipped) when inn2 is not installed or we are not root.
"""

import mailbox
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

GATHRIX = None
SCRIPTS = None
INN_SH = None
SEP = b"*" * 42
TIMEOUT = 120
X_RECEIVED = object()  # stands for the X-Received line in an expected dump


class InnServer:
    """A private INN instance whose whole state lives in a directory under /tmp."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="gx-inn-", dir="/tmp")
        self.port = None

    def _sh(self, *args):
        return subprocess.run(["bash", INN_SH] + list(args), check=True,
                              stdout=subprocess.PIPE, timeout=TIMEOUT).stdout

    def start(self):
        self.port = int(self._sh("start", self.dir).split()[-1])

    def fill(self, group, count, body_lines=8):
        self._sh("fill", self.dir, group, str(count), str(body_lines))

    def newgroup(self, group):
        self._sh("newgroup", self.dir, group)

    def secure(self, user, password, encrypted=False):
        """Requires a login as user on both ports (with encrypted, over TLS
        only) and serves implicit TLS on a second port; returns that port.
        The private CA's certificate is ca_file."""
        out = subprocess.run(["bash", INN_SH, "secure", self.dir, user]
                             + (["encrypted"] if encrypted else []), check=True,
                             input=password.encode() + b"\n", stdout=subprocess.PIPE,
                             timeout=TIMEOUT).stdout
        self.ca_file = os.path.join(self.dir, "tls", "ca.pem")
        return int(out.split()[-1])

    def feed(self, articles):
        """Posts articles given as (message_id, lines) by IHAVE."""
        inn_feed.feed(os.path.join(self.dir, "run", "nntpin"), articles)

    def cancel(self, message_id):
        """Removes an article, leaving a gap in its group's numbers."""
        subprocess.run(["runuser", "-u", "news", "--", "env",
                        "INNCONF=%s" % os.path.join(self.dir, "etc", "inn.conf"),
                        "/usr/lib/news/bin/ctlinnd", "-s", "cancel", message_id],
                       check=True, timeout=TIMEOUT)

    def expire_overview(self):
        """Drops the overview of articles gone (cancelled), so that GROUP
        counts what is left."""
        subprocess.run(["runuser", "-u", "news", "--", "env",
                        "INNCONF=%s" % os.path.join(self.dir, "etc", "inn.conf"),
                        "/usr/lib/news/bin/expireover", "-s"],
                       check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)

    def stop(self):
        try:
            self._sh("stop", self.dir)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class Reader:
    """A plain NNTP reader that keeps every line as it was sent."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.file = self.sock.makefile("rb")
        greeting = self.line()
        assert greeting.startswith(b"200"), greeting

    def line(self):
        data = self.file.readline(65536)
        if not data.endswith(b"\r\n"):
            raise AssertionError("line without CR LF from the server: %r" % data)
        return data[:-2]

    def command(self, text):
        self.sock.sendall(text.encode("ascii") + b"\r\n")
        return self.line()

    def group(self, name):
        """(first, last) of the group."""
        reply = self.command("GROUP " + name).split()
        assert reply[0] == b"211", reply
        return int(reply[2]), int(reply[3])

    def articles(self, numbers, window=50):
        """{number: the article's lines as they came over the wire, up to the
        ending period (not included)}. Commands go out in batches: a reader
        that waits for each whole article meets the server's 40 ms Nagle
        and delayed-ACK stall on every one."""
        numbers = list(numbers)
        result = {}
        for start in range(0, len(numbers), window):
            batch = numbers[start:start + window]
            self.sock.sendall(b"".join(b"ARTICLE %d\r\n" % n for n in batch))
            for n in batch:
                reply = self.line()
                assert reply.startswith(b"220 %d " % n), reply
                lines = []
                while True:
                    line = self.line()
                    if line == b".":
                        break
                    lines.append(line)
                result[n] = lines
        return result

    def close(self):
        try:
            self.command("QUIT")
        finally:
            self.file.close()
            self.sock.close()


def server_articles(port, group):
    """Every article of the group as the server sends it: {number: lines},
    and the group's last number."""
    reader = Reader(port)
    try:
        first, last = reader.group(group)
        return reader.articles(range(first, last + 1)), last
    finally:
        reader.close()


def expected_dump(articles, numbers, receive_header=False):
    """What gathrix writes for these articles: each line and CR LF, the
    separator after each article; with receive_header, X_RECEIVED after the
    first line that begins with Newsgroups: (in any case)."""
    out = []
    for n in numbers:
        stamped = not receive_header
        for line in articles[n]:
            out.append(line)
            if not stamped and line[:11].lower() == b"newsgroups:":
                out.append(X_RECEIVED)
                stamped = True
        out.append(SEP)
    return out


def dump_bytes(lines):
    return b"".join(line + b"\r\n" for line in lines)


def x_received(t):
    tm = time.localtime(t)
    return ("X-Received: %d:%d:%d %d:%d" % (tm.tm_mon, tm.tm_mday, tm.tm_year,
                                            tm.tm_hour, tm.tm_min)).encode()


class GathrixCase(unittest.TestCase):
    """Starts an INN instance for the class and gives each test a work
    directory for gathrix's configuration and output files."""

    server = None

    @classmethod
    def setUpClass(cls):
        cls.server = InnServer()
        cls.addClassCleanup(cls.server.stop)
        cls.server.start()
        cls.fill_server(cls.server)

    @classmethod
    def fill_server(cls, server):
        pass

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="gx-work-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cfg = os.path.join(self.work, "gathrix.cfg")
        self.tmp = os.path.join(self.work, "gathrix.tmp")

    def write_cfg(self, text):
        with open(self.cfg, "wb") as f:
            f.write(text.encode())

    def read(self, name):
        with open(os.path.join(self.work, name), "rb") as f:
            return f.read()

    def exists(self, name):
        return os.path.exists(os.path.join(self.work, name))

    def gathrix(self, *options, server="127.0.0.1", port=None, env=None, work=None):
        """Runs gathrix over the configuration file (in work, by default the
        test's directory), with env added to the environment; the finished
        process."""
        work = work or self.work
        cfg = os.path.join(work, os.path.basename(self.cfg))
        tmp = os.path.join(work, os.path.basename(self.tmp))
        return subprocess.run(
            [GATHRIX, "-s" + server, "-p%d" % (port or self.server.port), "-c" + cfg,
             "-t" + tmp] + list(options),
            cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, **(env or {})), timeout=TIMEOUT)

    def run_gathrix(self, *options, work=None, **how):
        """Runs gathrix as gathrix does; it must succeed."""
        work = work or self.work
        tmp = os.path.join(work, os.path.basename(self.tmp))
        proc = self.gathrix(*options, work=work, **how)
        self.assertEqual(proc.returncode, 0, proc.stdout.decode("latin-1"))
        self.assertEqual(proc.stderr, b"")
        self.assertIn(b"Gathrix completed.\r\n", proc.stdout)
        self.assertFalse(os.path.exists(tmp), "temporary file left behind")
        return proc.stdout

    def runs_side_by_side(self, cfg, option_sets):
        """Runs gathrix once with each set of options, each in a fresh work
        directory of its own holding the configuration text cfg; {options:
        (the console without its build date, {file name: bytes})}."""
        runs = {}
        for options in option_sets:
            work = tempfile.mkdtemp(prefix="gx-work-", dir="/tmp")
            self.addCleanup(shutil.rmtree, work, True)
            with open(os.path.join(work, "gathrix.cfg"), "wb") as f:
                f.write(cfg.encode())
            out = self.run_gathrix(*options, work=work)
            files = {}
            for name in sorted(os.listdir(work)):
                with open(os.path.join(work, name), "rb") as f:
                    files[name] = f.read()
            runs[tuple(options)] = (re.sub(rb"Compiled [^\r]*", b"", out), files)
        return runs

    def assertSameAsOneAtATime(self, cfg, options):
        """Runs gathrix over cfg without options and with them, side by
        side: the console and every file must be the same byte for byte.
        The console and files of the run without."""
        runs = self.runs_side_by_side(cfg, [(), tuple(options)])
        (out_1, files_1), (out_w, files_w) = runs[()], runs[tuple(options)]
        self.assertEqual(sorted(files_1), sorted(files_w))
        for name in files_1:
            self.assertEqual(files_1[name], files_w[name], name)
        self.assertEqual(out_1, out_w)
        return out_1, files_1

    def assertDump(self, name, lines):
        """The output file holds exactly the lines (compared line by line,
        so a failure names the first differing line)."""
        got = self.read(name)
        want = dump_bytes(lines)
        if got != want:
            got_lines = got.split(b"\r\n")
            want_lines = want.split(b"\r\n")
            for i, (g, w) in enumerate(zip(got_lines, want_lines)):
                self.assertEqual(g, w, "%s: line %d differs" % (name, i + 1))
            self.assertEqual(len(got_lines), len(want_lines), "%s: length" % name)


class FirstRunTest(GathrixCase):
    """A first run over a full group, a small one, an empty one and one the
    server does not carry."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.first.big", 300, 8)
        server.fill("gx.first.small", 3, 3)
        server.newgroup("gx.first.empty")

    def test_first_run(self):
        self.write_cfg("gx.first.big big.txt 0\n"
                       "gx.first.empty empty.txt 0\n"
                       "gx.first.missing missing.txt 7\n"
                       "gx.first.small small.txt 0\n")
        out = self.run_gathrix()

        big, big_last = server_articles(self.server.port, "gx.first.big")
        small, small_last = server_articles(self.server.port, "gx.first.small")
        self.assertEqual(len(big), 300)
        self.assertDump("big.txt", expected_dump(big, sorted(big)))
        self.assertDump("small.txt", expected_dump(small, sorted(small)))

        # The fixture holds what matters on the wire: a dot-stuffed line,
        # kept doubled, and a long line.
        text = self.read("big.txt")
        self.assertIn(b"\r\n..This line starts with a period", text)
        self.assertTrue(any(len(line) >= 900 for line in text.split(b"\r\n")))

        # Nothing new in the empty group: its file is deleted again.
        self.assertFalse(self.exists("empty.txt"))
        # The missing group: refused, its file emptied, its number kept.
        self.assertEqual(self.read("missing.txt"), b"")
        self.assertIn(b"Host will not enter group gx.first.missing", out)

        self.assertEqual(self.read("gathrix.cfg"),
                         ("gx.first.big big.txt %d\r\n"
                          "gx.first.empty empty.txt 0\r\n"
                          "gx.first.missing missing.txt 7\r\n"
                          "gx.first.small small.txt %d\r\n"
                          % (big_last, small_last)).encode())
        self.assertIn(b"\rMessages: 300", out)


class LaterRunTest(GathrixCase):
    """Runs after new articles were posted, and runs with nothing new."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.later", 40, 5)

    def test_second_run_starts_at_stored_number_then_nothing_new(self):
        self.write_cfg("gx.later later.txt 0\n")
        self.run_gathrix()
        articles, stored = server_articles(self.server.port, "gx.later")
        self.assertDump("later.txt", expected_dump(articles, sorted(articles)))

        self.server.fill("gx.later", 6, 5)
        self.run_gathrix()
        articles, last = server_articles(self.server.port, "gx.later")
        self.assertEqual(last, stored + 6)
        # By design the stored article is fetched again, then the new ones.
        self.assertDump("later.txt",
                        expected_dump(articles, range(stored, last + 1)))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.later later.txt %d\r\n" % last)

        out = self.run_gathrix()
        self.assertIn(b"No new messages in group.\r\r\n", out)
        self.assertFalse(self.exists("later.txt"))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.later later.txt %d\r\n" % last)


class AppendTest(GathrixCase):
    """Append mode keeps what the files hold and adds the new articles."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.append", 20, 4)
        server.newgroup("gx.append.empty")

    def test_append_mode(self):
        prefix = b"kept from an earlier run\r\n"
        with open(os.path.join(self.work, "append.txt"), "wb") as f:
            f.write(prefix)
        self.write_cfg("gx.append append.txt 0\n"
                       "gx.append.empty append-empty.txt 0\n")
        self.run_gathrix("-a")
        articles, stored = server_articles(self.server.port, "gx.append")
        first = expected_dump(articles, sorted(articles))
        self.assertEqual(self.read("append.txt"), prefix + dump_bytes(first))
        # Nothing new in Append mode: the file is created empty, not deleted.
        self.assertEqual(self.read("append-empty.txt"), b"")

        self.server.fill("gx.append", 5, 4)
        self.run_gathrix("-a")
        articles, last = server_articles(self.server.port, "gx.append")
        second = expected_dump(articles, range(stored, last + 1))
        self.assertEqual(self.read("append.txt"),
                         prefix + dump_bytes(first) + dump_bytes(second))

        # Nothing new: the file stays as it is.
        out = self.run_gathrix("-A")
        self.assertIn(b"No new messages in group.\r\r\n", out)
        self.assertEqual(self.read("append.txt"),
                         prefix + dump_bytes(first) + dump_bytes(second))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.append append.txt %d\r\n"
                         b"gx.append.empty append-empty.txt 0\r\n" % last)


class ReceiveHeaderTest(GathrixCase):
    """Receive Header mode: one X-Received line with the local time after
    the first Newsgroups: line of each article."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.received", 12, 4)
        # A body line that begins with Newsgroups: gets no second stamp.
        tag = inn_feed.unique_tag()
        msgid, lines = inn_feed.make_article("gx.received", 13, 3, tag)
        lines += ["Newsgroups: a body line that looks like the header", "end"]
        server.feed([(msgid, lines)])

    def test_receive_header_mode(self):
        self.write_cfg("gx.received received.txt 0\n")
        before = time.time()
        self.run_gathrix("-r")
        after = time.time()
        articles, last = server_articles(self.server.port, "gx.received")
        self.assertEqual(len(articles), 13)
        want = expected_dump(articles, sorted(articles), receive_header=True)
        self.assertEqual(want.count(X_RECEIVED), 13)

        stamps = {x_received(t) for t in range(int(before), int(after) + 2)}
        got = self.read("received.txt").split(b"\r\n")
        self.assertEqual(got[-1], b"")
        got = got[:-1]
        self.assertEqual(len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            if w is X_RECEIVED:
                self.assertRegex(g, rb"^X-Received: [1-9]\d?:[1-9]\d?:\d{4} "
                                    rb"(0|[1-9]\d?):(0|[1-9]\d?)$")
                self.assertIn(g, stamps, "line %d" % (i + 1))
            else:
                self.assertEqual(g, w, "line %d differs" % (i + 1))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.received received.txt %d\r\n" % last)


class LongLineTest(GathrixCase):
    """Lines longer than the client's receive buffer (unwrapped HTML, base64
    without line breaks, long References headers) reach the file whole."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.long", 2, 3)
        digits = "".join("%09d " % i for i in range(500))  # 5000 characters
        tag = inn_feed.unique_tag()
        articles = [inn_feed.make_article("gx.long", 3, 3, tag,
                                          ["References: " + " ".join(
                                              "<ref.%d.%s@newsbench.test>" % (i, tag)
                                              for i in range(150))])]
        msgid, lines = inn_feed.make_article("gx.long", 4, 3, tag)
        lines += [digits, "x" * 1022, "y" * 1023 + ".", "z" * 2045 + "\r", "end"]
        articles.append((msgid, lines))
        server.feed(articles)
        server.fill("gx.long", 2, 3)

    def test_long_lines_fetched_byte_exact(self):
        self.write_cfg("gx.long long.txt 0\n")
        self.run_gathrix()
        articles, last = server_articles(self.server.port, "gx.long")
        self.assertEqual(len(articles), 6)
        self.assertDump("long.txt", expected_dump(articles, sorted(articles)))
        lines = self.read("long.txt").split(b"\r\n")
        self.assertIn(b"".join(b"%09d " % i for i in range(500)), lines)
        self.assertTrue(any(line.startswith(b"References: ") and len(line) > 5000
                            for line in lines))
        self.assertEqual(self.read("gathrix.cfg"), b"gx.long long.txt %d\r\n" % last)


class WindowTest(GathrixCase):
    """Requests in flight (-w32) against the real server: byte for byte
    what one command at a time fetches, writes, prints and stores, over a
    full group, a group with gaps in its numbers (articles cancelled, the
    last one among them), a group of one article and an empty one."""

    GAPS = (2, 3, 4, 17, 30)
    # A sparse group: 100 numbers, these articles left.
    SPARSE_KEPT = (1, 2, 50, 99, 100)

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.window.full", 300, 8)
        server.fill("gx.window.gaps", 30, 3)
        server.fill("gx.window.one", 1, 3)
        server.fill("gx.window.sparse", 100, 2)
        server.newgroup("gx.window.empty")
        for group, gone in (("gx.window.gaps", cls.GAPS),
                            ("gx.window.sparse",
                             [n for n in range(1, 101) if n not in cls.SPARSE_KEPT])):
            articles, _ = server_articles(server.port, group)
            for num in gone:
                msgid = [ln for ln in articles[num] if ln.startswith(b"Message-ID: ")][0]
                server.cancel(msgid[len(b"Message-ID: "):].decode())
        server.expire_overview()

    def test_window_fetches_what_one_at_a_time_fetches(self):
        cfg = ("gx.window.full full.txt 0\n"
               "gx.window.gaps gaps.txt 0\n"
               "gx.window.one one.txt 0\n"
               "gx.window.empty empty.txt 0\n"
               "gx.window.full again.txt 290\n")
        out_32, files_32 = self.assertSameAsOneAtATime(cfg, ["-w32"])

        # And what was fetched is what the server holds.
        self.assertIn(b"\rMessages: 300\r", out_32)
        self.assertEqual(files_32["gaps.txt"].count(SEP + b"\r\n"), 30 - len(self.GAPS))
        self.assertEqual(files_32["one.txt"].count(SEP + b"\r\n"), 1)
        self.assertNotIn("empty.txt", files_32)
        full, last = server_articles(self.server.port, "gx.window.full")
        self.assertEqual(files_32["full.txt"], dump_bytes(expected_dump(full, sorted(full))))
        self.assertEqual(files_32["again.txt"],
                         dump_bytes(expected_dump(full, range(290, last + 1))))


    def test_sparse_group_fetches_what_one_at_a_time_fetches(self):
        """A group whose count is well below its range: its numbers are
        learned with LISTGROUP, and the fetch is what NEXT finds."""
        reader = Reader(self.server.port)
        try:
            count, first, last = [int(w) for w in
                                  reader.command("GROUP gx.window.sparse").split()[1:4]]
            listed = reader.command("LISTGROUP gx.window.sparse 2-%d" % last)
            numbers = []
            while True:
                line = reader.line()
                if line == b".":
                    break
                numbers.append(int(line))
        finally:
            reader.close()
        # The server's count says the group is sparse, and it has LISTGROUP.
        self.assertLess(count * 2, last - first + 1)
        self.assertTrue(listed.startswith(b"211 "), listed)
        self.assertEqual(numbers, list(self.SPARSE_KEPT[1:]))
        cfg = "gx.window.sparse sparse.txt 0\ngx.window.sparse again.txt 2\n"
        out, files = self.assertSameAsOneAtATime(cfg, ["-w32"])
        self.assertIn(b"\rMessages: 5\r", out)
        self.assertEqual(files["sparse.txt"].count(SEP + b"\r\n"), 5)
        self.assertEqual(files["again.txt"].count(SEP + b"\r\n"), 4)


class ManyGroupsWindowTest(GathrixCase):
    """40 group lines against the real server, with -w1 and with -w64 (which
    asks for groups ahead of their turn): byte for byte the same console,
    files and configuration. One group the server does not carry, one
    empty, one with cancelled articles, some with nothing new, one stored
    past its last (reset), the same group on two lines."""

    COUNT = 40
    MISSING, EMPTY, GAPS = 17, 5, 10
    GAP_ARTICLES = (2, 5, 6)

    @classmethod
    def name(cls, i):
        return "gx.many.g%02d" % i

    @classmethod
    def articles_in(cls, i):
        return 1 + (i * 7) % 9

    @classmethod
    def fill_server(cls, server):
        for i in range(cls.COUNT):
            if i == cls.EMPTY:
                server.newgroup(cls.name(i))
            elif i != cls.MISSING:
                server.fill(cls.name(i), cls.articles_in(i), 3)
        articles, _ = server_articles(server.port, cls.name(cls.GAPS))
        for num in cls.GAP_ARTICLES:
            msgid = [ln for ln in articles[num] if ln.startswith(b"Message-ID: ")][0]
            server.cancel(msgid[len(b"Message-ID: "):].decode())

    def stored(self, i):
        """The number line i stores before the run."""
        count = self.articles_in(i)
        if i in (self.MISSING, self.EMPTY, self.GAPS):
            return 0
        return {0: 0, 1: count, 2: count // 2, 3: 0}[i % 4] if i != 38 else count + 4

    def test_forty_groups_with_a_window_give_what_one_at_a_time_gives(self):
        cfg = "".join("%s g%02d.txt %d\n" % (self.name(i), i, self.stored(i))
                      for i in range(self.COUNT))
        cfg += "%s again.txt 0\n" % self.name(self.COUNT - 1)
        out_1, files_1 = self.assertSameAsOneAtATime(cfg, ["-w64"])

        # And -w1 did what the server's groups call for.
        self.assertIn(b"Host will not enter group %s: 411" % self.name(self.MISSING).encode(),
                      out_1)
        self.assertNotIn("g%02d.txt" % self.EMPTY, files_1)
        self.assertIn(b"Warning: group will be reset", out_1)
        gaps = files_1["g%02d.txt" % self.GAPS]
        self.assertEqual(gaps.count(SEP + b"\r\n"),
                         self.articles_in(self.GAPS) - len(self.GAP_ARTICLES))
        want = []
        for i in range(self.COUNT):
            last = 0 if i == self.EMPTY else self.articles_in(i)
            if i == self.MISSING:
                last = 0
            elif i == 38:
                last = 0      # stored past the group's last: reset
            want.append("%s g%02d.txt %d" % (self.name(i), i, last))
        want.append("%s again.txt %d" % (self.name(self.COUNT - 1),
                                         self.articles_in(self.COUNT - 1)))
        self.assertEqual(files_1["gathrix.cfg"], ("\r\n".join(want) + "\r\n").encode())
        for i in range(self.COUNT):
            name = "g%02d.txt" % i
            if i in (self.MISSING, self.EMPTY, self.GAPS, 38) \
                    or self.stored(i) == self.articles_in(i):
                continue
            arts, last = server_articles(self.server.port, self.name(i))
            start = max(self.stored(i), min(arts))
            self.assertEqual(files_1[name],
                             dump_bytes(expected_dump(arts, [n for n in sorted(arts)
                                                             if n >= start])), name)


COMPRESSED_LINE = b"Link compressed (deflate).\r\n"


class StopTest(GathrixCase):
    """SIGTERM while a window of articles streams in: the run saves what it
    fetched, and the next run goes on from there with nothing lost."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.stop.big", 3000, 20)
        server.fill("gx.stop.after", 3, 4)

    def test_stopped_run_keeps_what_it_fetched(self):
        self.write_cfg("gx.stop.big big.txt 0\ngx.stop.after after.txt 0\n")
        proc = subprocess.Popen(
            [GATHRIX, "-s127.0.0.1", "-p%d" % self.server.port, "-c" + self.cfg,
             "-t" + self.tmp, "-a", "-w64"],
            cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        big = os.path.join(self.work, "big.txt")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None and \
                (not os.path.exists(big) or os.path.getsize(big) < 100000):
            time.sleep(0.002)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, -signal.SIGTERM, out.decode("latin-1"))
        self.assertEqual(err, b"")
        self.assertIn(b"Stopped by SIGTERM. Groups not fetched keep their numbers.\r\r\n", out)
        self.assertFalse(os.path.exists(self.tmp), "temporary file left behind")

        # The group stored the last article it holds whole, and holds every
        # one before it; the next group was not asked for.
        articles, last = server_articles(self.server.port, "gx.stop.big")
        cfg = self.read("gathrix.cfg")
        stored = int(cfg.split(b"\r\n")[0].split(b" ")[2])
        self.assertTrue(0 < stored < last, cfg)
        self.assertEqual(cfg.split(b"\r\n")[1], b"gx.stop.after after.txt 0")
        first = dump_bytes(expected_dump(articles, range(1, stored + 1)))
        self.assertEqual(self.read("big.txt"), first)
        self.assertFalse(self.exists("after.txt"))

        # The next run goes on from there (the stored article again).
        self.run_gathrix("-a", "-w64")
        self.assertEqual(self.read("big.txt"),
                         first + dump_bytes(expected_dump(articles, range(stored, last + 1))))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.stop.big big.txt %d\r\ngx.stop.after after.txt 3\r\n" % last)


class CompressTest(GathrixCase):
    """A compressed link (-z) to the real server, which offers COMPRESS
    DEFLATE: byte for byte the files, numbers and console of a run without
    it (but for the line that says so), one command at a time and with
    requests in flight, over groups of prose, long lines and a gap."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.zip.full", 300, 8)
        server.fill("gx.zip.one", 1, 3)
        server.newgroup("gx.zip.empty")
        tag = inn_feed.unique_tag()
        msgid, lines = inn_feed.make_article("gx.zip.long", 1, 3, tag)
        lines += ["q" * 5000, "r" * 1023 + ".", ".. a doubled period"]
        server.newgroup("gx.zip.long")
        server.feed([(msgid, lines)])
        server.fill("gx.zip.long", 3, 4)

    def test_compressed_runs_write_what_plain_runs_write(self):
        cfg = ("gx.zip.full full.txt 0\n"
               "gx.zip.long long.txt 0\n"
               "gx.zip.one one.txt 0\n"
               "gx.zip.empty empty.txt 0\n"
               "gx.zip.full again.txt 290\n")
        runs = self.runs_side_by_side(cfg, [(), ("-z",), ("-z", "-w32")])
        plain_out, plain_files = runs[()]
        self.assertNotIn(b"compressed", plain_out)
        for options in (("-z",), ("-z", "-w32")):
            out, files = runs[options]
            self.assertIn(b"\r\n\r\r\n" + COMPRESSED_LINE, out)
            self.assertEqual(out.replace(COMPRESSED_LINE, b"", 1), plain_out)
            self.assertEqual(sorted(files), sorted(plain_files))
            for name in plain_files:
                self.assertEqual(files[name], plain_files[name], "%s %s" % (options, name))
        full, last = server_articles(self.server.port, "gx.zip.full")
        self.assertEqual(plain_files["full.txt"], dump_bytes(expected_dump(full, sorted(full))))
        long_articles, _ = server_articles(self.server.port, "gx.zip.long")
        self.assertEqual(plain_files["long.txt"],
                         dump_bytes(expected_dump(long_articles, sorted(long_articles))))


class LoginAndTlsTest(GathrixCase):
    """A server that wants a login on every port and serves implicit TLS
    on a second one: over nntps, verified and logged in, gathrix writes
    exactly what a plain fetch with a login writes."""

    USER = "reader"
    PASSWORD = "pw-%d-secret" % os.getpid()
    GROUPS = "gx.secure.big big.txt 0\ngx.secure.small small.txt 0\n"

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.secure.big", 150, 8)
        server.fill("gx.secure.small", 4, 3)
        cls.tls_port = server.secure(cls.USER, cls.PASSWORD)

    def netrc(self, password):
        path = os.path.join(self.work, "netrc")
        with open(path, "w") as f:
            for host in ("localhost", "127.0.0.1"):
                f.write("machine %s login %s password %s\n" % (host, self.USER, password))
        os.chmod(path, 0o600)
        return {"NETRC": path, "SSL_CERT_FILE": self.server.ca_file}

    def fetch(self, *options, **how):
        """A first run over both groups: the console, the output files and
        the rewritten configuration file."""
        self.write_cfg(self.GROUPS)
        names = [line.split()[1] for line in self.GROUPS.splitlines()]
        for name in names:
            if self.exists(name):
                os.remove(os.path.join(self.work, name))
        out = self.run_gathrix(*options, **how)
        self.assertNotIn(self.PASSWORD.encode(), out)
        return out, {name: self.read(name) for name in names + ["gathrix.cfg"]}

    def test_tls_fetch_with_login_equals_plain_fetch(self):
        env = self.netrc(self.PASSWORD)
        out, plain = self.fetch(env=env)
        self.assertIn(b"\rMessages: 150", out)
        out, secure = self.fetch(server="nntps://localhost", port=self.tls_port, env=env)
        self.assertIn(b"Connected to localhost\r\r\n200 ", out)
        self.assertIn(b"\rMessages: 150", out)
        self.assertEqual(secure, plain)
        self.assertEqual(plain["big.txt"].count(SEP + b"\r\n"), 150)

    def test_compressed_fetch_after_login_equals_plain_fetch(self):
        """With -z the login comes first (none can follow compression),
        in plain text and over TLS."""
        env = self.netrc(self.PASSWORD)
        out, plain = self.fetch(env=env)
        for how in (dict(), dict(server="nntps://localhost", port=self.tls_port)):
            out, compressed = self.fetch("-z", env=env, **how)
            self.assertIn(COMPRESSED_LINE, out)
            self.assertEqual(compressed, plain, how)
        self.assertEqual(plain["big.txt"].count(SEP + b"\r\n"), 150)

    def test_without_credentials_or_with_a_wrong_password_groups_keep_their_numbers(self):
        for password, first_error in [(None, b"480"), ("wrong", b"481")]:
            env = self.netrc(password) if password else {"NETRC": os.path.join(self.work, "none")}
            self.write_cfg(self.GROUPS)
            out = self.run_gathrix(server="nntps://127.0.0.1", port=self.tls_port,
                                   env=dict(env, SSL_CERT_FILE=self.server.ca_file))
            self.assertRegex(out, rb"Host will not enter group gx.secure.big: " + first_error)
            # After a refused login no other is tried: the next group gets 480.
            self.assertRegex(out, rb"Host will not enter group gx.secure.small: 480")
            self.assertEqual(self.read("gathrix.cfg"),
                             self.GROUPS.replace("\n", "\r\n").encode())

    def test_unknown_ca_yields_nothing(self):
        env = self.netrc(self.PASSWORD)
        env["SSL_CERT_FILE"] = "/dev/null"
        env["SSL_CERT_DIR"] = self.work
        self.write_cfg(self.GROUPS)
        proc = self.gathrix(server="nntps://localhost", port=self.tls_port, env=env)
        self.assertEqual(proc.returncode, 255)
        self.assertIn(b"TLS handshake with localhost failed: certificate verify failed: ", proc.stdout)
        self.assertTrue(proc.stdout.endswith(b"Cannot connect to server!\r\n"))
        self.assertFalse(self.exists("big.txt"))
        self.assertEqual(self.read("gathrix.cfg"), self.GROUPS.encode())


class EncryptionRequiredTest(LoginAndTlsTest):
    """A server that takes a login only over TLS: in plain text the login
    meets 483 and gathrix suggests nntps://; over TLS the fetch works."""

    GROUPS = "gx.encrypted big.txt 0\n"

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.encrypted", 20, 3)
        cls.tls_port = server.secure(cls.USER, cls.PASSWORD, encrypted=True)

    def test_login_in_plain_text_is_refused_with_a_hint(self):
        env = self.netrc(self.PASSWORD)
        self.write_cfg(self.GROUPS)
        out = self.run_gathrix(env=env)
        self.assertRegex(out, rb"\r\n\r\r\nError: 483 [^\r\n]*\r\r\n"
                              rb"The server takes a login only over TLS: use -snntps://127.0.0.1\r\r\n"
                              rb"Host will not enter group gx.encrypted: 483 ")
        self.assertEqual(self.read("gathrix.cfg"), b"gx.encrypted big.txt 0\r\n")
        out, files = self.fetch(server="nntps://localhost", port=self.tls_port, env=env)
        self.assertIn(b"\rMessages: 20", out)
        self.assertEqual(files["big.txt"].count(SEP + b"\r\n"), 20)

    # The cases of the base class that need a server with a login in plain text.
    test_tls_fetch_with_login_equals_plain_fetch = None
    test_without_credentials_or_with_a_wrong_password_groups_keep_their_numbers = None
    test_unknown_ca_yields_nothing = None
    test_compressed_fetch_after_login_equals_plain_fetch = None


class GroupsByPatternTest(GathrixCase):
    """Groups added from the real server's list (-g) and caught up (-m),
    with -w1 and -w16 side by side: a wildmat with a class, a comma and an
    exclusion; a configuration with a malformed line, a group named after it
    not added again; a second run that adds nothing."""

    WILDMAT = "gx.pat.[ab].*,!gx.pat.a.on?"

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.pat.a.one", 3, 3)
        server.fill("gx.pat.a.two", 5, 3)
        server.newgroup("gx.pat.a.empty")
        server.fill("gx.pat.b.x", 2, 3)
        server.fill("gx.pat.c.z", 1, 3)

    def listed(self):
        """The server's gx.pat.a.* groups in its own order."""
        reader = Reader(self.server.port)
        try:
            self.assertTrue(reader.command("LIST ACTIVE gx.pat.a.*").startswith(b"215"))
            names = []
            while True:
                line = reader.line()
                if line == b".":
                    return names
                names.append(line.split()[0].decode())
        finally:
            reader.close()

    def test_groups_added_fetched_and_stored(self):
        cfg = "gx.pat.a.one one.txt 0\nbogus line\ngx.pat.b.x x.txt 0\n"
        options = ("-g" + self.WILDMAT, "-m2")
        runs = self.runs_side_by_side(cfg, [options, options + ("-w16",)])
        (out_1, files_1), (out_w, files_w) = runs.values()
        self.assertEqual(out_1, out_w)
        self.assertEqual(files_1, files_w)

        self.assertIn(b"Groups added: 2\r\r\n", out_1)
        self.assertIn(b"Catching up: the newest 2 articles, from 4 on.", out_1)
        one, one_last = server_articles(self.server.port, "gx.pat.a.one")
        two, two_last = server_articles(self.server.port, "gx.pat.a.two")
        self.assertEqual(files_1["one.txt"],
                         dump_bytes(expected_dump(one, range(one_last - 1, one_last + 1))))
        self.assertEqual(files_1["gx.pat.a.two.txt"],
                         dump_bytes(expected_dump(two, range(two_last - 1, two_last + 1))))
        self.assertNotIn("gx.pat.a.empty.txt", files_1)
        self.assertNotIn("x.txt", files_1)
        lasts = {"gx.pat.a.two": two_last, "gx.pat.a.empty": 0}
        added = "".join("%s %s.txt %d\r\n" % (g, g, lasts[g])
                        for g in self.listed() if g in lasts)
        self.assertEqual(files_1["gathrix.cfg"],
                         ("gx.pat.a.one one.txt %d\r\n" % one_last + added
                          + "bogus line\r\ngx.pat.b.x x.txt 0\r\n").encode())

        # The same run again adds nothing and finds nothing new.
        self.write_cfg(files_1["gathrix.cfg"].decode())
        out = self.run_gathrix(*options)
        self.assertIn(b"Groups added: 0\r\r\n", out)
        self.assertNotIn(b"Messages:", out)
        self.assertEqual(self.read("gathrix.cfg"), files_1["gathrix.cfg"])


class MailFormatsTest(GathrixCase):
    """-fmbox -a and -fmaildir over runs with new articles in between:
    Python's mailbox module reads every article back once, as the server
    holds it (dot-stuffing undone, LF line ends; in mbox one ">" taken off
    lines matching ^>+From )."""

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.mail", 12, 4)
        tag = inn_feed.unique_tag()
        msgid, lines = inn_feed.make_article("gx.mail", 13, 3, tag)
        lines += ["From the first column", ">From quoted", ".", "..", "end"]
        server.feed([(msgid, lines)])

    def read_back(self, fmt, name):
        """The articles of the archive, in order, as bytes."""
        path = os.path.join(self.work, name)
        if fmt == "mbox":
            box = mailbox.mbox(path, create=False)
            got = [re.sub(rb"(?m)^>(>*From )", rb"\1", box.get_bytes(k)) for k in box.keys()]
        else:
            box = mailbox.Maildir(path, factory=None, create=False)
            keys = sorted(box.keys(), key=lambda k: [int(x) for x in re.findall(r"[0-9]+", k)[:4]])
            got = [box.get_bytes(k) for k in keys]
        box.close()
        return got

    def test_mail_formats_hold_each_article_once_as_posted(self):
        # With a window the stored article, not written again, is asked for by
        # STAT: the Maildir runs have a window, the mbox runs none.
        for fmt, options in (("mbox", ("-fmbox", "-a")), ("maildir", ("-fmaildir", "-w16"))):
            self.write_cfg("gx.mail %s 0\n" % fmt)
            for more in (0, 5, 3):
                if more:
                    self.server.fill("gx.mail", more, 4)
                self.run_gathrix(*options)
                articles, last = server_articles(self.server.port, "gx.mail")
                want = [b"".join((ln[1:] if ln.startswith(b".") else ln) + b"\n"
                                 for ln in articles[n]) for n in sorted(articles)]
                got = self.read_back(fmt, fmt)
                self.assertEqual(len(got), len(want), fmt)
                for i, (g, w) in enumerate(zip(got, want)):
                    self.assertEqual(g, w, "%s: article %d" % (fmt, i + 1))
                self.assertEqual(self.read("gathrix.cfg"), b"gx.mail %s %d\r\n" % (fmt.encode(), last))
            self.assertTrue(any(b"\nFrom the first column\n" in a for a in want))
            self.assertTrue(any(b"\n.\n" in a for a in want))


class ReconnectTest(GathrixCase):
    """The reader process serving the connection killed in the middle of a
    big group, over TLS with a login: with -k the run opens the session
    again (TLS, the login) and ends with every article once, in order."""

    USER = "reader"
    PASSWORD = "pw-%d-again" % os.getpid()

    @classmethod
    def fill_server(cls, server):
        server.fill("gx.again.big", 3000, 20)
        server.fill("gx.again.after", 3, 4)
        cls.tls_port = server.secure(cls.USER, cls.PASSWORD)

    def reader_of(self, client_pid, port):
        """The pid of the nnrpd serving the connection of gathrix (pid
        client_pid) to port, or None."""
        out = subprocess.run(["ss", "-tnpH", "state", "established"], stdout=subprocess.PIPE,
                             timeout=TIMEOUT).stdout.decode("latin-1")
        client_ports = set()
        for line in out.splitlines():
            if "pid=%d," % client_pid in line:
                client_ports.add(line.split()[2].rsplit(":", 1)[1])
        for line in out.splitlines():
            cols = line.split()
            if (len(cols) > 4 and cols[2].endswith(":%d" % port)
                    and cols[3].rsplit(":", 1)[1] in client_ports):
                found = re.search(r'"nnrpd",pid=(\d+)', line)
                if found:
                    return int(found.group(1))
        return None

    def test_reader_killed_mid_group_is_followed_by_a_new_session(self):
        path = os.path.join(self.work, "netrc")
        with open(path, "w") as f:
            f.write("machine localhost login %s password %s\n" % (self.USER, self.PASSWORD))
        os.chmod(path, 0o600)
        env = dict(os.environ, NETRC=path, SSL_CERT_FILE=self.server.ca_file)
        self.write_cfg("gx.again.big big.txt 0\ngx.again.after after.txt 0\n")
        proc = subprocess.Popen(
            [GATHRIX, "-snntps://localhost", "-p%d" % self.tls_port, "-c" + self.cfg,
             "-t" + self.tmp, "-w16", "-k3", "-e"],
            cwd=self.work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        big = os.path.join(self.work, "big.txt")
        killed = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and proc.poll() is None and killed is None:
            if os.path.exists(big) and os.path.getsize(big) > 200000:
                killed = self.reader_of(proc.pid, self.tls_port)
                if killed:
                    os.kill(killed, signal.SIGKILL)
            time.sleep(0.002)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertIsNotNone(killed, "no reader found to kill: " + out.decode("latin-1")[-2000:])
        self.assertEqual(proc.returncode, 0, out.decode("latin-1")[-3000:])
        self.assertEqual(err, b"")
        self.assertIn(b"Host link lost. Reconnecting (1 of 3) in 1 second.", out)
        self.assertNotIn(self.PASSWORD.encode(), out)
        reader = Reader(self.server.port)
        try:
            self.assertTrue(reader.command("AUTHINFO USER " + self.USER).startswith(b"381"))
            self.assertTrue(reader.command("AUTHINFO PASS " + self.PASSWORD).startswith(b"281"))
            first, last = reader.group("gx.again.big")
            articles = reader.articles(range(first, last + 1))
        finally:
            reader.close()
        self.assertEqual(self.read("big.txt"),
                         dump_bytes(expected_dump(articles, range(1, last + 1))))
        self.assertEqual(self.read("gathrix.cfg"),
                         b"gx.again.big big.txt %d\r\ngx.again.after after.txt 3\r\n" % last)


def main():
    global GATHRIX, SCRIPTS, INN_SH, inn_feed
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    GATHRIX = os.path.abspath(sys.argv[1])
    SCRIPTS = os.path.abspath(sys.argv[2])
    INN_SH = os.path.join(SCRIPTS, "inn.sh")
    sys.path.insert(0, SCRIPTS)
    import inn_feed  # noqa: E402  (the feeder lives with the scripts)

    if os.geteuid() != 0 or not os.path.exists("/usr/lib/news/bin/innd"):
        print("SKIPPED: needs root and inn2 (bash scripts/inn.sh install)")
        return 77
    program = unittest.main(argv=[sys.argv[0]] + sys.argv[3:], exit=False,
                            verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Feeds generated articles to a private INN instance by IHAVE over its
Unix-domain socket (DIR/run/nntpin), which takes articles from any local
process without a feed peer.

Every article has a Message-ID of its own, a Newsgroups: header, an empty
line between header and body, and body lines of which one begins with a
period (so it is dot-stuffed on the wire) and one is about 900 characters
long. Up to WINDOW exchanges are kept in flight: innd reads its input in
order, and with fresh Message-IDs no IHAVE is refused before its article.

With --prose, the bodies are real text instead: the lines of the text
files given (say /usr/share/common-licenses), each article the next lines,
so that articles compress as news does, not as a repeated line would.

Usable as a program (see --help) and as a module (feed, make_article).
"""

import argparse
import itertools
import os
import socket
import sys
import time
from email.utils import formatdate

WINDOW = 100
TIMEOUT = 30.0
PERIOD_LINE = ".This line starts with a period, so it is dot-stuffed on the wire."
LONG_LINE_LEN = 900

_serial = itertools.count(1)


def unique_tag():
    """A text that no other call, in this or another process, returns."""
    return "%x.%x.%x" % (time.time_ns(), os.getpid(), next(_serial))


def body_lines(number, count):
    """The body of article `number`: `count` lines; line 2 starts with a
    period and line 3 is a long line, when there are that many."""
    lines = []
    for i in range(1, count + 1):
        if i == 2:
            lines.append(PERIOD_LINE)
        elif i == 3:
            head = "Long line of article %d: " % number
            filler = "abcdefghij" * (LONG_LINE_LEN // 10)
            lines.append((head + filler)[:LONG_LINE_LEN])
        else:
            lines.append(
                "Body line %d of article %d: the quick brown fox jumps over the lazy dog."
                % (i, number))
    return lines


def prose_lines(paths):
    """Every line of the text files (directories: the files in them, by
    name), in order, without line ends; bytes kept as latin-1."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            files += [os.path.join(path, n) for n in sorted(os.listdir(path))
                      if os.path.isfile(os.path.join(path, n))]
        else:
            files.append(path)
    lines = []
    for name in files:
        with open(name, "rb") as f:
            lines += [ln.rstrip(b"\r\n").decode("latin-1") for ln in f]
    return lines


def make_article(group, number, body_count, tag=None, extra_headers=(), prose=None):
    """Returns (message_id, lines) for one article: the header lines, an
    empty line and the body lines, not yet dot-stuffed. With prose (a list
    of lines), the body is its next body_count lines after those of the
    articles before, from the start again at its end."""
    tag = tag or unique_tag()
    msgid = "<gx.%d.%s@newsbench.test>" % (number, tag)
    if prose:
        at = (number - 1) * body_count
        body = [prose[(at + i) % len(prose)] for i in range(body_count)]
    else:
        body = body_lines(number, body_count)
    head = [
        "Path: newsbench.test!not-for-mail",
        "From: Feeder <feeder@newsbench.test>",
        "Newsgroups: %s" % group,
        "Subject: article %d of %s" % (number, tag),
        "Date: %s" % formatdate(usegmt=True),
        "Message-ID: %s" % msgid,
        "Lines: %d" % len(body),
    ]
    head.extend(extra_headers)
    return msgid, head + [""] + body


def wire(msgid, lines):
    """The IHAVE command and the dot-stuffed article, as bytes."""
    out = ["IHAVE %s\r\n" % msgid]
    for line in lines:
        out.append(("." + line if line.startswith(".") else line) + "\r\n")
    out.append(".\r\n")
    return "".join(out).encode("latin-1")


class LineReader:
    """Reads CR LF lines from a socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def line(self):
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("server closed the connection")
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")


def feed(socket_path, articles, window=WINDOW):
    """Sends the articles, a list of (message_id, lines), keeping up to
    `window` exchanges in flight. Raises RuntimeError when one is refused."""
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(TIMEOUT)
    try:
        sock.connect(socket_path)
        reader = LineReader(sock)
        greeting = reader.line()
        if not greeting.startswith("2"):
            raise RuntimeError("server refuses: %s" % greeting)
        for start in range(0, len(articles), window):
            batch = articles[start:start + window]
            sock.sendall(b"".join(wire(m, l) for m, l in batch))
            for msgid, _ in batch:
                reply = reader.line()
                if not reply.startswith("335"):
                    raise RuntimeError("IHAVE %s refused: %s" % (msgid, reply))
                reply = reader.line()
                if not reply.startswith("235"):
                    raise RuntimeError("article %s refused: %s" % (msgid, reply))
        sock.sendall(b"QUIT\r\n")
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--socket", required=True, help="innd's nntpin socket")
    parser.add_argument("--group", required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--body-lines", type=int, default=10)
    parser.add_argument("--window", type=int, default=WINDOW)
    parser.add_argument("--prose", nargs="+", metavar="PATH",
                        help="text files or directories whose lines make the bodies")
    args = parser.parse_args()
    tag = unique_tag()
    prose = prose_lines(args.prose) if args.prose else None
    if args.prose and not prose:
        print("inn_feed.py: no lines in %s" % " ".join(args.prose), file=sys.stderr)
        return 1
    articles = [make_article(args.group, n, args.body_lines, tag, prose=prose)
                for n in range(1, args.count + 1)]
    try:
        feed(args.socket, articles, args.window)
    except (OSError, RuntimeError) as err:
        print("inn_feed.py: %s" % err, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

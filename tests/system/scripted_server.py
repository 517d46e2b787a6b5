"""A scripted NNTP server for black-box tests of the client.

It listens on a free port of 127.0.0.1 (or the loopback address it is
given, such as ::1), accepts exactly one connection (one for each script,
in turn, when more scripts are given: a client that connects again) and
plays a script: a list of steps carried out in order. It records every byte
the client sends, exactly as it arrives, and every wait is bounded, so a
client that hangs, stays silent or talks nonsense never stalls a test.

Steps:
    Send(data, chunks=None, delay=0.02, raw=False)
        Send bytes. With chunks (a list of sizes) the bytes go out in that
        many separate sends with a pause of delay seconds between them, so a
        reply can be split anywhere, e.g. between its CR and its LF. Any
        bytes are allowed: NUL, long lines, garbage. On a compressed
        connection each piece is compressed and flushed, unless raw (the
        bytes then go out as they are, e.g. a corrupt stream).
    Expect(line=None, timeout=None)
        Wait until the client has sent one more complete line (ending in LF)
        and compare it with line (bytes or str; a str gets CR LF added; None
        accepts any line). A mismatch is noted in problems and the script
        goes on; a timeout is noted and ends the script.
    Pause(seconds)
        Send nothing for a while.
    Quiet(seconds)
        Send nothing for a while, and note a problem if the client sends
        another line meanwhile (it must wait for a reply first).
    Close(mode="half")
        "half": send FIN (shutdown for writing) but keep reading, so every
        later byte of the client is still recorded and the client sees a
        clean end of stream. "full": close the socket (later client data may
        be answered with a reset by the kernel). "reset": close with an
        immediate RST.
    AtMostAhead(lines)
        Note a problem when the client has sent more than lines complete
        lines past the last one the script has taken (what is in flight
        beyond the command being answered); reads what has arrived, waits
        for nothing.
    Call(fn)
        Run fn() in the server thread at this point of the conversation,
        e.g. to change files while the client waits for a reply.
    Compress(line=b"206 compression active\r\n")
        Send line, then compress the connection both ways from the next
        byte on (raw deflate, each send flushed): in the same send as the
        line comes an empty flushed block, so the client finds compressed
        bytes right behind the line. received then holds what the client
        sent, decompressed; a client stream that does not decompress is a
        problem and ends the reading.
    Ahead(expect, answer, book)
        An Expect (expect) of a lockstep script played for a client with a
        window, which sends commands ahead of their turn: the GROUP of
        later configuration lines (and a GROUP again before a group's
        articles), the articles by number ("ARTICLE n" for each n up to
        the group's last, then one NEXT), STAT after a login. answer lists
        the Sends and Pauses right after an Expect of a GROUP or a NEXT
        (its reply), played or skipped with it; book (an AheadBook) is
        shared by the script's Ahead steps: the GROUP replies, the replies
        to lines the script never answers, and what the client has asked
        for. ahead_script() in fixtures.py turns a script into one. The
        client's next line is
        - the Expect's line (or any line, for an Expect(None)), or for a
          bare ARTICLE the "ARTICLE n" of the article the script's last
          NEXT named: the step is taken as an Expect, then answer is
          played; for a GROUP line what it sends becomes the book's reply
          to it. So a GROUP sent again at the script's Expect of it takes
          the step;
        - else, where the Expect is of an "ARTICLE n", a "STAT n" (a stored
          article the client does not write): the step is taken, and the
          script's next Send is played as that STAT's reply (as_stat_reply);
        - else, where the Expect is of a NEXT, an "ARTICLE n": for the
          article that NEXT's reply names, the NEXT and its reply are
          passed by and the line is left for the script's ARTICLE step;
          for a smaller n, or when the reply names none (the group's end,
          a refusal), a gap: NO_SUCH_ARTICLE; a larger n is a mismatch;
        - else a "GROUP X" line: answered with the book's reply to it: the
          one the script last sent for it, or before that the one it sends
          right after its first Expect of it, or one the book was given. A
          GROUP the script never answers (never expects, or expects with
          no Send right after it: the line's output file could not be
          opened, the link is gone before its turn, the script closes
          there) and the book was not given gets UNSCRIPTED_GROUP, a
          refusal that shows on the console if the client makes use of it:
          a reply cannot be left out, for every later one would be taken
          for it;
        - else a line the book was given a reply for (the first ARTICLE of
          a batch that went out for a line the script never reaches):
          that reply;
        - else, where the Expect is not of a NEXT or ARTICLE line, the rest
          of a group the script has left (it ended early with articles in
          flight): a bare NEXT or ARTICLE answered from book.replies (by
          default as a server with no next article, AHEAD_REPLIES), an
          "ARTICLE n" that follows the client's last one by number with
          no NEXT between as a gap. Another "ARTICLE n" starts a batch;
        - else, once the server has closed its side, a NEXT or ARTICLE
          line (a batch that went out before the client saw the end):
          passed over, as nothing can answer it;
        - else a "STAT n" line (sent after a login to put the server's
          article pointer back): answered 223 for article n;
        - else a "LISTGROUP X range" line the script never expects (a
          sparse group's numbers, asked for with a window): refused
          (NO_LISTGROUP), so the client walks the group with NEXT as the
          script does;
        - else, when the Expect is of a "GROUP X" line that the book has
          answered since the script last took a step of it: the step and
          its answer are skipped (the client had that reply already and
          goes straight on), the line is left for the next step;
        - else a mismatch, noted in problems, and the step is taken.
        Replies the client closed before reading are no problem; a client
        that sends nothing more within the timeout is, as for Expect.

After the last step (or a close) the server keeps reading until the client
closes its side or drain_timeout passes, then closes and stops itself.

TLS: with tls (an ssl.SSLContext for the server side) the server runs the
TLS handshake on the connection before the script, bounded by
handshake_timeout; a failed handshake ends the conversation and is kept in
handshake_error (not a problem: some cases want it to fail). received and
the script then hold the plain text inside TLS.

Shorthands: reply(cmd, data, **send_args) is [Expect(cmd), Send(data)].

Typical use:
    with ScriptedServer([Send(b"200 hi\\r\\n"), *reply("QUIT", b"205 bye\\r\\n")]) as srv:
        run the client against srv.port
    srv.received   -> all bytes the client sent
    srv.problems   -> list of texts (timeouts, mismatched lines, send errors)
"""

import socket
import ssl
import threading
import time
import zlib


class Send:
    def __init__(self, data, chunks=None, delay=0.02, raw=False):
        self.data = data.encode("latin-1") if isinstance(data, str) else bytes(data)
        self.chunks = chunks
        self.delay = delay
        self.raw = raw

    def pieces(self):
        if not self.chunks:
            return [self.data]
        out, pos = [], 0
        for size in self.chunks:
            out.append(self.data[pos:pos + size])
            pos += size
        if pos < len(self.data):
            out.append(self.data[pos:])
        return [p for p in out if p]


class Expect:
    def __init__(self, line=None, timeout=None):
        if isinstance(line, str):
            line = line.encode("latin-1") + b"\r\n"
        self.line = line
        self.timeout = timeout


class Pause:
    def __init__(self, seconds):
        self.seconds = seconds


class Quiet:
    def __init__(self, seconds):
        self.seconds = seconds


class Close:
    def __init__(self, mode="half"):
        assert mode in ("half", "full", "reset")
        self.mode = mode


class Call:
    def __init__(self, fn):
        self.fn = fn


class AtMostAhead:
    def __init__(self, lines):
        self.lines = lines


class Compress:
    def __init__(self, line=b"206 compression active\r\n"):
        self.line = line.encode("latin-1") if isinstance(line, str) else line


# What a server that has no next article says to commands sent ahead.
AHEAD_REPLIES = {b"NEXT\r\n": b"421 no next article\r\n",
                 b"ARTICLE\r\n": b"420 no current article\r\n"}
# The reply to a GROUP line the script never answers.
UNSCRIPTED_GROUP = b"411 not in the script\r\n"
NO_LISTGROUP = b"500 LISTGROUP not in the script\r\n"
# The reply to an article asked for by number that the script never serves.
NO_SUCH_ARTICLE = b"423 no such article number\r\n"


class AheadBook:
    """What the Ahead steps of one played script share: the reply to each
    GROUP line and to the other lines given (lines: line -> reply), the
    replies to bare lines sent ahead (replies) and the GROUP lines answered
    from the book since the script last took a step of each (answered)."""

    def __init__(self, lines=None, replies=None):
        self.lines = dict(lines or {})
        self.replies = AHEAD_REPLIES if replies is None else replies
        self.answered = set()
        self.current = None      # the article the script's last NEXT named
        self.in_batch = False    # articles asked for by number since the last NEXT
        self.last_number = None  # the last of them

    def note(self, line, num):
        """Keeps track of the client's batches: line taken, num its
        article number when it asks for one by number."""
        if num is not None:
            self.in_batch, self.last_number = True, num
        elif line == b"NEXT\r\n":
            self.in_batch = False


class Ahead:
    def __init__(self, expect, answer=(), book=None):
        self.expect = expect
        self.answer = list(answer)
        self.book = book if book is not None else AheadBook()

    def next_number(self):
        """The article a NEXT step's answer names (223), else None."""
        text = b"".join(a.data for a in self.answer if isinstance(a, Send))
        fields = text.split(b" ", 2)
        if len(fields) > 1 and fields[0] == b"223" and fields[1].isdigit():
            return int(fields[1])
        return None


def article_number(line):
    """n of an "ARTICLE n" line, else None."""
    if line.startswith(b"ARTICLE ") and line[8:-2].isdigit():
        return int(line[8:-2])
    return None


def stat_for(line, want):
    """n when line is "STAT n" and want the script's "ARTICLE n" (a client
    with a window asks for a stored article it does not write by STAT),
    else None."""
    num = article_number(want) if want is not None else None
    if num is not None and line == b"STAT %d\r\n" % num:
        return num
    return None


def as_stat_reply(data, num):
    """The script's reply data to "ARTICLE num" as the reply to "STAT num":
    an article (22x, its text up to its ".") becomes a 223 line, whatever
    follows it kept; anything else is sent as it is."""
    end = data.find(b"\r\n.\r\n")
    if not data.startswith(b"22") or end < 0:
        return data
    return b"223 %d <%d@stored> article\r\n" % (num, num) + data[end + 5:]


def reply(cmd, data, **send_args):
    """The client sends cmd; the server answers data."""
    return [Expect(cmd), Send(data, **send_args)]


def expected_lines(script):
    """The bytes a client following the script sends: the Expect lines in
    order (those of Ahead steps too). None when some Expect accepts any
    line."""
    out = b""
    for step in script:
        if isinstance(step, Ahead):
            step = step.expect
        if isinstance(step, Expect):
            if step.line is None:
                return None
            out += step.line
    return out


class ScriptedServer:
    """One-connection NNTP server playing a script in a thread of its own."""

    def __init__(self, script, accept_timeout=15.0, read_timeout=10.0,
                 drain_timeout=10.0, tls=None, handshake_timeout=2.0, port=0,
                 address="127.0.0.1", more=()):
        self.script = list(script)
        # The scripts of the connections after the first.
        self.more = [list(m) for m in more]
        self.connections = 0
        self.tls = tls
        self.handshake_timeout = handshake_timeout
        self.handshake_error = None
        self.accept_timeout = accept_timeout
        self.read_timeout = read_timeout
        self.drain_timeout = drain_timeout
        self.received = b""      # every byte the client sent
        self.sent = b""          # every byte the server managed to send
        self.problems = []       # what went differently from the script
        self.connected = False
        self.client_closed = False
        self.client_reset = False    # the client's close came as a reset
        self._consumed = 0       # bytes of received already matched by Expect
        self._stat_for = None    # the article a STAT took an ARTICLE step for
        self._deflater = None    # both set once the connection is compressed
        self._inflater = None
        self._conn = None
        self._read_open = True
        self._write_closed = False   # the server has closed its side
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self._listener = socket.socket(family, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((address, port))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    # -- running -------------------------------------------------------

    def start(self):
        self._thread.start()
        return self

    def wait(self, timeout=30.0):
        """Waits for the server to finish; True when it did."""
        self._thread.join(timeout)
        if self._thread.is_alive():
            self.problems.append("server still running after %.0f s" % timeout)
            return False
        return True

    def stop_waiting(self):
        """Makes a server that has no connection yet give up waiting for
        one (call it once the client has ended)."""
        self._stop.set()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop_waiting()
        self.wait()
        return False

    def _accept(self, last=True):
        """The next connection, or None when none came in time."""
        deadline = time.monotonic() + self.accept_timeout
        try:
            # A connection queued before the stop is still taken: every
            # stop check comes after an accept attempt.
            while True:
                self._listener.settimeout(0.05)
                try:
                    return self._listener.accept()[0]
                except socket.timeout:
                    pass
                if self._stop.is_set() or time.monotonic() >= deadline:
                    return None
        finally:
            if last:
                self._listener.close()

    def _run(self):
        scripts = [self.script] + self.more
        for n, script in enumerate(scripts):
            if n:
                # A connection of its own: nothing of the last one is left.
                self._consumed = len(self.received)
                self._deflater = self._inflater = None
                self._read_open = True
                self._write_closed = False
                self.client_closed = self.client_reset = False
            if not self._run_one(script, n == len(scripts) - 1):
                self._listener.close()
                return

    def _run_one(self, script, last):
        """Plays script on the next connection; False when none came or the
        server failed."""
        try:
            conn = self._accept(last)
            if conn is None:
                return False
            self.connections += 1
            self.connected = True
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.tls:
                conn = self._handshake(conn)
                if conn is None:
                    return False
            self._conn = conn
            try:
                for step in script:
                    if not self._step(step):
                        break
                self._drain()
            finally:
                try:
                    conn.close()
                except OSError:
                    pass
            return True
        except Exception as e:  # keep the thread from dying silently
            self.problems.append("server error: %r" % (e,))
            return False

    def _handshake(self, conn):
        """The TLS connection over conn, or None when the handshake failed
        (conn is then closed)."""
        conn.settimeout(self.handshake_timeout)
        try:
            return self.tls.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.handshake_error = str(e) or type(e).__name__
            conn.close()
            return None

    def _step(self, step):
        """Plays one step; False ends the script."""
        if isinstance(step, Send) and self._stat_for is not None:
            data, self._stat_for = as_stat_reply(step.data, self._stat_for), None
            try:
                self._send(data, step.raw)
            except OSError as e:
                self.problems.append("send failed: %r" % (e,))
                return False
            return True
        if isinstance(step, Send):
            pieces = step.pieces()
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(step.delay)
                try:
                    self._send(piece, step.raw)
                except OSError as e:
                    self.problems.append("send failed: %r" % (e,))
                    return False
            return True
        if isinstance(step, Expect):
            line = self._read_line(step.timeout or self.read_timeout)
            if line is None:
                self.problems.append("no line from client (expected %r)" % (step.line,))
                return False
            if step.line is not None and line != step.line:
                self.problems.append("client sent %r, expected %r" % (line, step.line))
            return True
        if isinstance(step, Pause):
            time.sleep(step.seconds)
            return True
        if isinstance(step, Quiet):
            deadline = time.monotonic() + step.seconds
            while self.received.find(b"\n", self._consumed) < 0 and self._recv_some(deadline):
                pass
            end = self.received.find(b"\n", self._consumed)
            if end >= 0:
                self.problems.append("client sent %r before it had a reply"
                                     % self.received[self._consumed:end + 1])
            return True
        if isinstance(step, Close):
            return self._close(step.mode)
        if isinstance(step, Call):
            step.fn()
            return True
        if isinstance(step, AtMostAhead):
            while self._recv_some(time.monotonic() + 0.001):
                pass
            ahead = self.received[self._consumed:].count(b"\n")
            if ahead > step.lines:
                self.problems.append("client has %d lines in flight beyond the one answered, "
                                     "at most %d allowed: %r" % (
                                         ahead, step.lines, self.received[self._consumed:]))
            return True
        if isinstance(step, Ahead):
            return self._ahead(step)
        if isinstance(step, Compress):
            self._deflater = zlib.compressobj(wbits=-15)
            self._inflater = zlib.decompressobj(wbits=-15)
            # What the client sent past its COMPRESS line came compressed.
            rest = self.received[self._consumed:]
            self.received = self.received[:self._consumed]
            if rest and not self._take(rest):
                return False
            try:
                self._conn.sendall(step.line + self._deflater.flush(zlib.Z_SYNC_FLUSH))
                self.sent += step.line
            except OSError as e:
                self.problems.append("send failed: %r" % (e,))
                return False
            return True
        raise TypeError("unknown script step %r" % (step,))

    def _send(self, data, raw=False):
        """Sends data, compressed and flushed on a compressed connection
        unless raw; sent records what the client is meant to read."""
        wire = data
        if self._deflater and not raw:
            wire = self._deflater.compress(data) + self._deflater.flush(zlib.Z_SYNC_FLUSH)
        self._conn.sendall(wire)
        self.sent += data

    def _take(self, data):
        """Adds bytes that arrived to received, decompressed on a
        compressed connection. False when they do not decompress."""
        if self._inflater:
            try:
                data = self._inflater.decompress(data)
            except zlib.error as e:
                self.problems.append("client's compressed stream: %s" % e)
                self._read_open = False
                return False
        self.received += data
        return True

    def _ahead(self, step):
        want, book = step.expect.line, step.book
        pairs_turn = want is not None and (want.startswith(b"ARTICLE") or want == b"NEXT\r\n")
        skippable = want is not None and want.startswith(b"GROUP ") and want in book.answered
        while True:
            mark = self._consumed
            line = self._read_line(step.expect.timeout or self.read_timeout)
            if line is None:
                self.problems.append("no line from client (expected %r)" % (want,))
                return False
            num = article_number(line)
            stored = stat_for(line, want)
            if stored is not None:
                # The stored article looked for by STAT: the script's
                # reply to its ARTICLE is played as STAT's (a 223 line
                # for the article, a refusal as it is).
                self._stat_for = stored
                book.note(want, stored)
                break
            if (want is None or line == want
                    or (want == b"ARTICLE\r\n" and num is not None and num == book.current)):
                book.note(line, num)
                break
            # An article asked for by number right after the one before,
            # while a batch is open: the rest of a group the script has
            # left (never the start of another group's batch).
            rest = num is not None and book.in_batch and num == book.last_number + 1
            if want == b"NEXT\r\n" and num is not None:
                accepted = step.next_number()
                if num == accepted:
                    # The article NEXT would name, asked for by number: the
                    # NEXT and its reply are passed by, the script's ARTICLE
                    # step takes this line.
                    self._consumed = mark
                    book.current = num
                    return True
                if accepted is not None and num > accepted:
                    self.problems.append("client sent %r, expected %r or ARTICLE %d"
                                         % (line, want, accepted))
                    book.note(line, num)
                    break
                self._send_ahead(NO_SUCH_ARTICLE)
            elif line.startswith(b"GROUP "):
                book.answered.add(line)
                self._send_ahead(book.lines.get(line, UNSCRIPTED_GROUP))
            elif line in book.lines:
                self._send_ahead(book.lines[line])
            elif not pairs_turn and (line in book.replies or rest):
                self._send_ahead(book.replies.get(line, NO_SUCH_ARTICLE))
            elif self._write_closed and (line in book.replies or num is not None):
                pass
            elif line.startswith(b"LISTGROUP ") and want != line:
                self._send_ahead(book.lines.get(line, NO_LISTGROUP))
            elif line.startswith(b"STAT ") and line[5:-2].isdigit():
                stat = int(line[5:-2])
                self._send_ahead(b"223 %d <%d@ahead> article\r\n" % (stat, stat))
            elif skippable:
                self._consumed = mark
                return True
            else:
                self.problems.append("client sent %r, expected %r" % (line, want))
                book.note(line, num)
                break
            book.note(line, num)
        sends = [a.data for a in step.answer if isinstance(a, Send)]
        if sends and want is not None:
            if want.startswith(b"GROUP "):
                book.answered.discard(want)
                book.lines[want] = b"".join(sends)
            elif want == b"NEXT\r\n":
                book.current = step.next_number()
        return all(self._step(a) for a in step.answer)

    def _send_ahead(self, data):
        """A reply to a command sent ahead; the client may have gone."""
        try:
            self._send(data)
        except OSError:
            pass

    def _close(self, mode):
        if mode == "half":
            self._write_closed = True
            try:
                self._conn.shutdown(socket.SHUT_WR)
            except OSError as e:
                self.problems.append("shutdown failed: %r" % (e,))
            return True
        if mode == "reset":
            self._conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self._conn.close()
        self._read_open = False
        return False

    def _recv_some(self, deadline):
        """One receive, bounded by deadline. False at end of stream, on an
        error or when the time is up."""
        if not self._read_open:
            return False
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        self._conn.settimeout(left)
        try:
            data = self._conn.recv(65536)
        except socket.timeout:
            return False
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            # The client ended TLS (with or without its goodbye).
            self.client_closed = True
            self._read_open = False
            return False
        except ConnectionResetError:
            # The client closed with data of ours unread: an abortive but
            # ordinary end of the conversation.
            self.client_closed = self.client_reset = True
            self._read_open = False
            return False
        except OSError as e:
            self.problems.append("receive failed: %r" % (e,))
            self._read_open = False
            return False
        if not data:
            self.client_closed = True
            self._read_open = False
            return False
        return self._take(data)

    def _read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            end = self.received.find(b"\n", self._consumed)
            if end >= 0:
                line = self.received[self._consumed:end + 1]
                self._consumed = end + 1
                return line
            if not self._recv_some(deadline):
                return None

    def _drain(self):
        deadline = time.monotonic() + self.drain_timeout
        while self._recv_some(deadline):
            pass
        if self._read_open and not self.client_closed:
            self.problems.append("client did not close the connection")

"""What the black-box harnesses of gathrix share: the names and texts of a
run, the article and reply builders, running the program, and the loop
that picks, runs and reports the cases.

Every text here is a str holding bytes as latin-1 (a NUL is "\\0"); the
scripted server sends a str as those bytes, data() turns one into bytes.
"""

import os
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from scripted_server import Ahead, AheadBook, Expect, Pause, Send, reply

HOST = "127.0.0.1"
CFG = "GATHRIX.CFG"
TMP = "GATHRIX.TMP"
SEP = "*" * 42
# The scripted server's greeting, unless a case gives another.
GREETING = "200 scripted server ready"
# The status of a run that ends before its end (exit(-1)).
STATUS_FATAL = 255

# Console texts both harnesses look for.
CONNECTION_CLOSED = "Error: connection closed by host."
LINK_LOST = "Host link lost."
NOT_FOUND = "No such file or directory"
DISK_FULL = "No space left on device"

# GATHRIX_WRAPPER: a command put in front of the program, e.g. valgrind;
# time limits are then stretched by each harness.
WRAPPER = shlex.split(os.environ.get("GATHRIX_WRAPPER", ""))
if WRAPPER:
    WRAPPER[0] = shutil.which(WRAPPER[0]) or WRAPPER[0]


def data(text):
    """The bytes a latin-1 text stands for."""
    return text.encode("latin-1")


# --- articles and replies -----------------------------------------------------

def article(num, group="misc.test", subject=None, body=("Body line.",), domain="test"):
    """The lines of article num; its Message-ID is <num@domain>."""
    return [
        "Path: scripted!not-for-mail",
        "From: poster@example.com",
        "Newsgroups: " + group,
        "Subject: " + (subject or "article %d" % num),
        "Message-ID: <%d@%s>" % (num, domain),
        "",
    ] + list(body)


def article_reply(num, lines, status=220, domain="test"):
    """The server's answer to ARTICLE: status line, lines, end mark."""
    return ("%d %d <%d@%s> article\r\n" % (status, num, num, domain)
            + "".join(ln + "\r\n" for ln in lines) + ".\r\n")


def next_reply(num, domain="test"):
    """The server's acceptance of NEXT, naming article num."""
    return "223 %d <%d@%s> next\r\n" % (num, num, domain)


NO_NEXT = "421 no next article\r\n"


def stored(lines, sep=SEP):
    """What an article becomes in the output file."""
    return "".join(ln + "\r\n" for ln in lines) + sep + "\r\n"


def with_xr(lines):
    """An article's lines as Receive Header mode stores them: after the
    first line that begins with Newsgroups: (in any case), the X-Received
    line, here as the mark X-Received: <NOW>."""
    out, done = [], False
    for ln in lines:
        out.append(ln)
        if not done and ln[:11].lower() == "newsgroups:":
            out.append("X-Received: <NOW>")
            done = True
    return out


# An X-Received line as written: month, day, year, hour and minute.
X_RECEIVED_RE = re.compile(rb"X-Received: ([0-9]+):([0-9]+):([0-9]+) ([0-9]+):([0-9]+)\r\n")


# The same in the mail formats, whose lines end in LF.
X_RECEIVED_LF_RE = re.compile(rb"X-Received: ([0-9]+):([0-9]+):([0-9]+) ([0-9]+):([0-9]+)\n")

# An mbox "From " line: the address, then the time received (asctime, UTC).
MBOX_FROM_RE = re.compile(rb"^From (\S+) ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                          rb"[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4})\n", re.M)

# A Maildir's unique name: seconds, microseconds, process id, counter, host.
MAILDIR_NAME_RE = re.compile(r"^(.*/(?:new|tmp))/([0-9]+)\.M([0-9]+)P([0-9]+)Q([0-9]+)\.(.+)$")


def mail_text(lines):
    """An article's lines as the mail formats store them: the wire's
    dot-stuffing undone, LF line ends."""
    return "".join((ln[1:] if ln.startswith(".") else ln) + "\n" for ln in lines)


def mbox_entry(lines, address="poster@example.com"):
    """What an article becomes in an mbox file (mboxrd): its "From " line
    with the time as the mark <NOW>, lines matching ^>*From  quoted with
    one more ">", an empty line after it."""
    text = mail_text(lines)
    text = re.sub(r"(?m)^(>*From )", r">\1", text)
    return "From %s <NOW>\n" % address + text + "\n"


def group_reply(name, first, last):
    return "211 %d %d %d %s\r\n" % (max(last - first + 1, 0), first, last, name)


def session(*steps, greeting=GREETING + "\r\n", quit_=True):
    """Greeting, the given lists of steps, then the client's QUIT."""
    out = [Send(greeting)]
    for s in steps:
        out += s
    if quit_:
        out.append(Expect("QUIT"))
    return out


def dialog(name, first, last, start, arts, next_end=NO_NEXT, domain="test"):
    """Script of one group: GROUP, ARTICLE start, then NEXT/ARTICLE for each
    further article, then the NEXT that ends the group. arts is a list of
    (number, lines)."""
    steps = reply("GROUP " + name, group_reply(name, first, last))
    for i, (num, lines) in enumerate(arts):
        if i == 0:
            steps += reply("ARTICLE %d" % start, article_reply(num, lines, domain=domain))
        else:
            steps += reply("NEXT", next_reply(num, domain))
            steps += reply("ARTICLE", article_reply(num, lines, domain=domain))
    steps += reply("NEXT", next_end)
    return steps


# --- requests in flight (-w) -----------------------------------------------------

# Lines a client with a window may send ahead of their turn besides those
# of a lockstep conversation: GROUP lines of later configuration lines
# (and the same GROUP again), NEXT/ARTICLE pairs, the first ARTICLE of a
# group whose batch went out before the link was lost, and after a login
# the STAT that puts the server's article pointer back.
AHEAD_LINES = (b"NEXT\r\n", b"ARTICLE\r\n")


def ahead_line(line):
    return (line in AHEAD_LINES or line.startswith(b"GROUP ") or line.startswith(b"LISTGROUP ")
            or any(line.startswith(cmd) and line[len(cmd):-2].isdigit()
                   for cmd in (b"STAT ", b"ARTICLE ")))


def ahead_script(script, replies=None, lines=None):
    """The lockstep script played for a client with a window (see Ahead in
    scripted_server.py): each Expect becomes an Ahead step, an
    Expect("GROUP X") or Expect("NEXT") together with the Sends and Pauses
    right after it (its reply, however it comes); the reply the script
    sends right after its first Expect of each GROUP line, whole, starts
    the book (a stall or a cut in it strikes the GROUP at the script's
    step). replies: what bare NEXT/ARTICLE lines left in flight get
    (default: as from a server with no next article); lines: line (str,
    without its line end) -> reply, for lines the script never answers
    (for a GROUP line: instead of UNSCRIPTED_GROUP)."""
    book = AheadBook({data(k) + b"\r\n": data(v) for k, v in (lines or {}).items()},
                     replies=replies)
    out, i = [], 0
    while i < len(script):
        step = script[i]
        if isinstance(step, Expect):
            answer = []
            if step.line is not None and (step.line.startswith(b"GROUP ")
                                          or step.line == b"NEXT\r\n"):
                while i + 1 < len(script) and isinstance(script[i + 1], (Send, Pause)):
                    i += 1
                    answer.append(script[i])
            sends = [a.data for a in answer if isinstance(a, Send)]
            if sends and step.line.startswith(b"GROUP "):
                book.lines.setdefault(step.line, b"".join(sends))
            step = Ahead(step, answer, book)
        out.append(step)
        i += 1
    return out


def sent_with_ahead(want, got):
    """None when got is want as a client with a window may send it: with
    lines added that ahead_line() allows, and left out of want: a GROUP
    line the client had sent earlier (it had that reply already), and the
    bare NEXT and ARTICLE lines (it asks for articles by number); else
    what differs."""
    want_lines = want.splitlines(keepends=True)
    i = 0
    seen = set()

    def passed_by(w):
        # The stored article is asked for by STAT where it is not written.
        return (w in AHEAD_LINES or (w.startswith(b"GROUP ") and w in seen)
                or (w.startswith(b"ARTICLE ") and b"STAT " + w[8:] in seen))

    for line in got.splitlines(keepends=True):
        while i < len(want_lines) and want_lines[i] != line and passed_by(want_lines[i]):
            i += 1
        seen.add(line)
        if i < len(want_lines) and line == want_lines[i]:
            i += 1
        elif not ahead_line(line):
            return "sent %r, which is neither the script's next line %r nor a line sent ahead" % (
                line, want_lines[i] if i < len(want_lines) else None)
    while i < len(want_lines) and passed_by(want_lines[i]):
        i += 1
    if i < len(want_lines):
        return "never sent %r" % want_lines[i]
    return None


# --- running the program --------------------------------------------------------

def base_env():
    """The environment of a run before its case sets TEMP or TMP."""
    return {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP")}


def run_program(argv, cwd, env, timeout, pid_box=None, ignored=()):
    """Runs argv; (status, stdout, stderr, cpu seconds, timed out). A run
    that outlives timeout is killed. pid_box, a list, gets the pid; ignored
    lists signals the program starts ignoring (as under nohup)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)

    def ignore():
        for sig in ignored:
            signal.signal(sig, signal.SIG_IGN)

    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=ignore if ignored else None)
    if pid_box is not None:
        pid_box.append(proc.pid)
    timed_out = False
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate(timeout=10)
        timed_out = True
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return proc.returncode, out, err, cpu, timed_out


def read(path):
    """A file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# --- the loop over the cases ----------------------------------------------------

def main(argv, title, cases, run_case, prepare=None, extra=()):
    """Runs the cases whose names contain one of the arguments after the
    program's path (all when there are none). run_case(case, program, base)
    gives the failures, an empty list, or None for a skipped case; base is a
    temporary directory for the run, removed at the end. prepare(program,
    base) runs first; extra holds (name, fn(program, base)) cases run after
    the table. The process's exit status: 1 when a case failed. The end
    names the slowest cases, to keep the suites' time in view."""
    if len(argv) < 2:
        print("usage: %s PATH_TO_GATHRIX [NAME_PART ...]" % os.path.basename(argv[0]))
        return 2
    program = os.path.abspath(argv[1])
    wanted = argv[2:]
    base = tempfile.mkdtemp(prefix="gathrix-%s." % title)
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    seconds = {}

    def report(name, failures):
        if failures is None:
            counts["skipped"] += 1
            print("skip %s" % name)
        elif failures:
            counts["failed"] += 1
            print("FAIL %s" % name)
            for f in failures:
                print("  " + f.replace("\n", "\n  "))
        else:
            counts["passed"] += 1
            print("ok   %s" % name)
        sys.stdout.flush()

    # GATHRIX_SHARD=k/n runs every n-th case from the k-th on (cases and
    # extras counted together), so that a slow run can go on n cores.
    shard, shards = (int(x) for x in os.environ.get("GATHRIX_SHARD", "1/1").split("/"))
    runs = ([(c["name"], lambda c=c: run_case(c, program, base)) for c in cases]
            + [(name, lambda fn=fn: fn(program, base)) for name, fn in extra])

    try:
        if prepare:
            prepare(program, base)
        for i, (name, run) in enumerate(runs):
            if i % shards == shard - 1 and (not wanted or any(w in name for w in wanted)):
                began = time.monotonic()
                report(name, run())
                seconds[name] = time.monotonic() - began
    finally:
        shutil.rmtree(base, ignore_errors=True)
    slowest = sorted(seconds.items(), key=lambda item: -item[1])[:5]
    if slowest:
        print("slowest: " + ", ".join("%s %.1f s" % item for item in slowest))
    print("%(passed)d passed, %(failed)d failed, %(skipped)d skipped" % counts)
    return 1 if counts["failed"] else 0


# --- a test CA for TLS -----------------------------------------------------------

# Server certificates the test CA makes: kind -> (issuing CA, subjectAltName).
# "untrusted" comes from a second CA that no client is told about;
# "cn_only" has no subjectAltName, only the common name localhost.
SERVER_CERTS = {
    "good": ("ca", "DNS:localhost,IP:127.0.0.1,IP:::1"),
    "wrong_host": ("ca", "DNS:other.example,IP:192.0.2.1"),
    "untrusted": ("other_ca", "DNS:localhost,IP:127.0.0.1"),
    "cn_only": ("ca", None),
}


def make_test_ca(directory):
    """Makes two CAs and the SERVER_CERTS under directory with openssl (P-256,
    valid for two days). The trusted CA's certificate is directory/ca.pem;
    returns kind -> (certificate path, key path)."""
    def openssl(*args):
        subprocess.run(["openssl"] + list(args), check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)

    os.makedirs(directory, exist_ok=True)
    for ca in ("ca", "other_ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                "-subj", "/CN=gathrix test " + ca)
    out = {}
    for kind, (ca, names) in SERVER_CERTS.items():
        with open(os.path.join(directory, kind + ".ext"), "w") as f:
            f.write("subjectAltName=%s\n" % names if names else "basicConstraints=CA:FALSE\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", kind + ".key", "-out", kind + ".csr",
                "-subj", "/CN=" + (kind if names else "localhost"))
        openssl("x509", "-req", "-in", kind + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-CAcreateserial", "-out", kind + ".pem", "-days", "2",
                "-extfile", kind + ".ext")
        out[kind] = (os.path.join(directory, kind + ".pem"), os.path.join(directory, kind + ".key"))
    return out


def server_tls_context(cert_and_key, old_versions_only=False):
    """A server-side TLS context with the given (certificate, key); with
    old_versions_only, one that speaks TLS 1.0 and 1.1 only."""
    import ssl
    import warnings
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*cert_and_key)
    if old_versions_only:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    return ctx

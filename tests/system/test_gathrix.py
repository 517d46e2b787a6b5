#!/usr/bin/env python3
"""Runs the black-box cases of gathrix (system_cases.py) against the
scripted server and compares what came out with what each case expects.

Usage: test_gathrix.py PATH_TO_GATHRIX [CASE_NAME_SUBSTRING ...]
"""

import calendar
import os
import re
import shutil
import socket
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixtures  # noqa: E402
from fixtures import (HOST, MAILDIR_NAME_RE, MBOX_FROM_RE, WRAPPER, X_RECEIVED_LF_RE,  # noqa: E402
                      X_RECEIVED_RE, ahead_script, base_env,  # noqa: E402
                      run_program, sent_with_ahead)
from scripted_server import ScriptedServer, expected_lines  # noqa: E402
from system_cases import CASES, Fifo, Link  # noqa: E402
from terminal_cases import TERMINAL_CASES  # noqa: E402

RUN_TIMEOUT = 20.0 * (5 if WRAPPER else 1)
# How long the scripted TLS server waits for the client's side of the
# handshake (OpenSSL under valgrind is slow).
HANDSHAKE_TIMEOUT = 10.0 * (5 if WRAPPER else 1)
# Any file a run writes stays below this size (a runaway writer is stopped).
SAFETY_FSIZE = 64 * 1024 * 1024

# Runs the program with a file size limit, SIGPIPE at its default, and
# optionally as user nobody; then becomes the program.
LIMITS = r"""
import os, resource, signal, sys
fsize, nobody = int(sys.argv[1]), sys.argv[2] == "1"
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN if fsize else signal.SIG_DFL)
limit = fsize or int(sys.argv[3])
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
if nobody and os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
os.execv(sys.argv[4], sys.argv[4:])
"""

BANNER_RE = re.compile(rb"Compiled [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} @ [0-9]{2}:[0-9]{2}:[0-9]{2}")
SITE_RE = re.compile(rb"(Network error [^(\r\n]*) \([^()@\r\n]* @ -?[0-9]+\): ")


def expected(text, subst):
    for key, value in subst.items():
        text = text.replace(key, value)
    return text.replace("\n", "\r\n").encode("latin-1")


def normalise_console(data):
    data = BANNER_RE.sub(b"Compiled <DATE>", data)
    # A lock file's name in another directory carries a hash of the path.
    data = re.sub(rb"\.[0-9a-f]{16}\.lock\)", b".<HASH>.lock)", data)
    return SITE_RE.sub(rb"\1 (<SITE>): ", data)


def normalise_file(data, t0, t1):
    """Replaces each X-Received line whose time is a minute of the run (in
    local time, numbers without leading zeros) by a fixed mark."""
    minutes = set()
    t = t0 - 60
    while t <= t1 + 60:
        lt = time.localtime(t)
        minutes.add("%d:%d:%d %d:%d" % (lt.tm_mon, lt.tm_mday, lt.tm_year,
                                        lt.tm_hour, lt.tm_min))
        t += 30

    def fix(m):
        text = b"%s:%s:%s %s:%s" % m.groups()
        if text.decode() in minutes:
            return b"X-Received: <NOW>\r\n"
        return m.group(0)

    def fix_lf(m):
        return b"X-Received: <NOW>\n" if fix(m) != m.group(0) else m.group(0)

    def fix_from(m):
        when = calendar.timegm(time.strptime(m.group(2).decode(), "%a %b %d %H:%M:%S %Y"))
        if t0 - 1 <= when <= t1 + 1:
            return b"From " + m.group(1) + b" <NOW>\n"
        return m.group(0)
    data = X_RECEIVED_LF_RE.sub(fix_lf, X_RECEIVED_RE.sub(fix, data))
    return MBOX_FROM_RE.sub(fix_from, data)


def normalise_maildir(files, t0, t1):
    """Names the articles in a Maildir's new/ and tmp/ 1, 2, ... in the
    order delivered, once their unique names are found well made: the
    time of the run, this host's name, one process."""
    named, failures = {}, []
    host = socket.gethostname().replace("/", "\\057").replace(":", "\\072")
    for name in files:
        m = MAILDIR_NAME_RE.match(name)
        if not m:
            continue
        if not t0 - 1 <= int(m.group(2)) <= t1 + 1 or m.group(6) != host:
            failures.append("Maildir name %s: not of this run and host" % name)
        named.setdefault(m.group(1), []).append((int(m.group(2)), int(m.group(3)),
                                                 int(m.group(5)), name))
    for d, names in named.items():
        for i, (_, _, _, name) in enumerate(sorted(names), 1):
            files["%s/%d" % (d, i)] = files.pop(name)
    return failures


def diff_text(what, want, got):
    if want == got:
        return None
    n = 0
    while n < min(len(want), len(got)) and want[n] == got[n]:
        n += 1
    msg = "%s differs at byte %d:\n    expected %r\n    got      %r" % (
        what, n, want[max(0, n - 40):n + 80], got[max(0, n - 40):n + 80])
    if len(want) + len(got) < 3000:
        msg += "\n    whole expected %r\n    whole got      %r" % (want, got)
    return msg


def reserve_refusing_port():
    """A socket bound to a loopback port but not listening: connections to
    the port are refused while it is held."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    return s


def snapshot(root):
    """Every file and link under root: relative name -> bytes or Link."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames
                                 if os.path.islink(os.path.join(dirpath, d))]:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            if os.path.islink(full):
                out[rel] = Link(os.readlink(full))
            elif stat.S_ISFIFO(os.stat(full).st_mode):
                out[rel] = Fifo()
            else:
                with open(full, "rb") as f:
                    out[rel] = f.read(SAFETY_FSIZE)
    return out


# The test CA's certificates: kind -> (certificate, key); made by prepare.
TLS_CERTS = {}


# The lock file a run leaves beside its configuration file (or, where that
# directory refuses new files, in the temporary file's, with a hash of the
# configuration's path in its name).
LOCK_FILE = re.compile(r"(.*?)(\.[0-9a-f]{16})?\.lock$")


def lock_files_left(cdir, got_files, want_files):
    """Takes the run's lock files out of got_files unless the case names
    them: each must be empty, the user's own and open to nobody else.
    Returns the failures."""
    failures = []
    for name in list(got_files):
        m = LOCK_FILE.match(name)
        if not m or name in want_files or got_files[name] != b"":
            continue
        st = os.lstat(os.path.join(cdir, name))
        if stat.S_IMODE(st.st_mode) != 0o600:
            failures.append("lock file %s has mode %o" % (name, stat.S_IMODE(st.st_mode)))
        del got_files[name]
    return failures


def run_case(c, program, base):
    failures = []
    cdir = tempfile.mkdtemp(prefix=c["name"] + ".", dir=base)
    if c["as_nobody"]:
        os.chmod(cdir, 0o755)
    subst = {"{dir}": cdir, "{tls}": os.path.join(base, "tls")}

    def fill(text):
        for key, value in subst.items():
            text = text.replace(key, value)
        return text

    for d in c["dirs"]:
        os.makedirs(os.path.join(cdir, d), exist_ok=True)
    for name, content in c["files"].items():
        path = os.path.join(cdir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(content, Link):
            os.symlink(content.target, path)
        else:
            with open(path, "wb") as f:
                f.write(content)
            if c["as_nobody"]:
                os.chmod(path, 0o644)

    if c["prepare"]:
        c["prepare"](cdir)
    script = c["calls"](cdir) if c["calls"] else c["script"]
    window = c.get("window")
    if window and window > 1 and script is not None:
        script = ahead_script(script, lines=c.get("ahead"))
    server = refuser = None
    if script is not None:
        tls = None
        if c["tls"]:
            kind, _, versions = c["tls"].partition(":")
            tls = fixtures.server_tls_context(TLS_CERTS[kind], versions == "old")
        try:
            server = ScriptedServer(script, tls=tls, port=c["port"], address=c["address"],
                                    handshake_timeout=c["handshake_timeout"] or HANDSHAKE_TIMEOUT,
                                    more=c.get("more") or ()).start()
        except OSError as e:
            # A fixed port that is taken: the case cannot run here.
            print("  port %d: %s" % (c["port"], e))
            shutil.rmtree(cdir, ignore_errors=True)
            return None
        port = server.port
    else:
        refuser = reserve_refusing_port()
        port = refuser.getsockname()[1]
    subst["{port}"] = str(port)

    env = base_env()
    case_env = {"TEMP": "{dir}"}
    case_env.update(c["env"])
    for key, value in case_env.items():
        if callable(value):
            value = value()
        if value is None:
            env.pop(key, None)
        else:
            env[key] = fill(value)
    args = [fill(a) for a in c["args"]] + (["-w%d" % window] if window else [])

    argv = [sys.executable, "-S", "-c", LIMITS, str(c["fsize"] or 0),
            "1" if c["as_nobody"] else "0", str(SAFETY_FSIZE)] + WRAPPER + [program] + args
    t0 = time.time()
    status, out, err, _, timed_out = run_program(argv, cdir, env, RUN_TIMEOUT)
    if timed_out:
        failures.append("did not end within %.0f s" % RUN_TIMEOUT)
    t1 = time.time()
    if server:
        server.stop_waiting()
        server.wait()
    if refuser:
        refuser.close()

    if status != c["status"]:
        failures.append("exit status %r, expected %r" % (status, c["status"]))
    if err:
        failures.append("stderr not empty: %r" % err[:2000])
    d = diff_text("console", expected(c["console"], subst), normalise_console(out))
    if d:
        failures.append(d)

    want_sent = c["sent"]
    if want_sent is None:
        want_sent = expected_lines(script) if script is not None else b""
        for more in c.get("more") or ():
            want_sent += expected_lines(more)
    got_sent = server.received if server else b""
    if callable(want_sent):
        d = None
        if not want_sent(got_sent):
            d = "bytes sent to the server: unexpected %r" % got_sent[:200]
    elif c.get("loose_sent"):
        d = sent_with_ahead(want_sent, got_sent)
    else:
        d = diff_text("bytes sent to the server", want_sent, got_sent)
    if d:
        failures.append(d)
    if server:
        if not server.connected and want_sent:
            failures.append("the client never connected")
        for p in server.problems:
            failures.append("server: " + p)

    # X-Received lines are checked against the local time of the run, in
    # the run's time zone.
    saved_tz = os.environ.get("TZ")
    if "TZ" in env:
        os.environ["TZ"] = env["TZ"]
    else:
        os.environ.pop("TZ", None)
    time.tzset()
    try:
        got_files = {name: normalise_file(got, t0, t1) if isinstance(got, bytes) else got
                     for name, got in snapshot(cdir).items()}
    finally:
        if saved_tz is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved_tz
        time.tzset()

    failures += normalise_maildir(got_files, t0, t1)
    want_files = dict(c["files"])
    want_files.update(c["after"])
    failures += lock_files_left(cdir, got_files, want_files)
    for name in sorted(set(want_files) | set(got_files)):
        want = want_files.get(name)
        got = got_files.get(name)
        if want is None and got is None:
            continue
        if want is None:
            failures.append("unexpected file %s: %r" % (name, got if not isinstance(got, bytes)
                                                        else got[:200]))
        elif got is None:
            failures.append("file %s missing" % name)
        elif not isinstance(want, bytes) or not isinstance(got, bytes):
            if want != got:
                failures.append("file %s: expected %r, got %r" % (
                    name, want, got[:200] if isinstance(got, bytes) else got))
        else:
            d = diff_text("file " + name, fill(want.decode("latin-1")).encode("latin-1"),
                          got)
            if d:
                failures.append(d)

    if c["check"]:
        failures += c["check"](cdir)
    shutil.rmtree(cdir, ignore_errors=True)
    return failures


def prepare(program, base):
    """Puts a copy of the program that user nobody can run in base/bin,
    for the cases run as nobody, and makes the test CA in base/tls."""
    TLS_CERTS.update(fixtures.make_test_ca(os.path.join(base, "tls")))
    os.chmod(base, 0o755)
    bindir = os.path.join(base, "bin")
    os.mkdir(bindir)
    os.chmod(bindir, 0o755)
    shutil.copy(program, os.path.join(bindir, "gathrix"))
    os.chmod(os.path.join(bindir, "gathrix"), 0o755)


def run_one(c, program, base):
    if c["as_nobody"]:
        program = os.path.join(base, "bin", "gathrix")
    return run_case(c, program, base)


if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "system", CASES, run_one, prepare=prepare,
                           extra=TERMINAL_CASES))

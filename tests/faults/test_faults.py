#!/usr/bin/env python3
"""Fault injection: what must survive when the server, the disk or the
process itself fails in the middle of a run of gathrix.

Usage: test_faults.py PATH_TO_GATHRIX [CASE_NAME_SUBSTRING ...]

The cases are in fault_cases.py. Every case runs gathrix against a
scripted NNTP server on 127.0.0.1. After every run, whatever the fault:
- the program ended by itself within its time limit, with status 0 or 255,
  not by a signal, and wrote nothing to standard error;
- every group line survived, in its order, with its file name: in the
  configuration file, or, when the run said the configuration file could
  not be updated, in the temporary file it named (the configuration file
  then byte for byte as it was); a run that ended with
  status 255 left the configuration file byte for byte as it was, and a
  run that was killed left it whole, with every line, for the next run;
- no group's number moved past an article that is not, complete with its
  separator line, in the group's output file;
and then each case's own expectations: the numbers stored, the console
texts that name the fault, the output files' contents.

The kill case runs gathrix against a large group again and again, killing
it with SIGKILL at points drawn from a seeded generator (FAULT_SEED picks
another seed) and while it writes the new configuration file, and checks
the same after each kill, each next run an ordinary one; then it lets a
last run finish and checks that every article arrived. The cases of
durability.py kill a run before each of its file-system calls in turn,
run two at once, and check the order of the fsyncs. Another kills a run
that waits for the server and checks that its log (a pipe) holds every
line printed so far.

GATHRIX_WRAPPER, when set, is a command put in front of the program (for
example valgrind with its options); time limits are then stretched, and
the CPU-time check of the stall cases is left out. GATHRIX_SHORT_KEEPALIVE
names the build of gathrix whose keepalive gives up within seconds, for
the cases of a server that vanishes or is slow (skipped without it); the
vanishing server runs in a network namespace of its own (root only).
"""

import contextlib
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fault_cases import (A, CASES, GREETING, KILL_GROUPS, KILL_RUNS, KILL_TAIL, STOP_BEFORE,  # noqa: E402
                         STOP_CASES, STOP_GROUPS, STOP_HERE)
from fault_steps import Group, NoMount, NoNet, complete_articles, config_bytes, steps_of  # noqa: E402
from fixtures import (CFG, HOST, STATUS_FATAL, TMP, WRAPPER, ahead_script, base_env,  # noqa: E402
                      read)
from scripted_server import Call, Expect, Pause, ScriptedServer, Send  # noqa: E402

SLOW = 10 if WRAPPER else 1
# The new configuration file is written under its name and this ending.
NEW_SUFFIX = ".gathrix-new"
RUN_TIMEOUT = 30.0 * SLOW
IS_ROOT = os.geteuid() == 0


def run_program(program, args, cwd, pid_box=None, prefix=(), leaks=True, ignored=()):
    """Runs the program in cwd with TEMP=cwd, behind the command prefix
    when one is given; (status, stdout, stderr, cpu seconds, timed out).
    leaks=False turns LeakSanitizer off for a run that is to be killed: a
    kill that lands while its exit-time check stops the process's threads
    makes it print to stderr on its way out."""
    env = base_env()
    env["TEMP"] = cwd
    if not leaks:
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    return fixtures.run_program(list(prefix) + WRAPPER + [program] + args, cwd, env,
                                RUN_TIMEOUT, pid_box, ignored)


def program_of(c, program):
    """The program a case runs: the one under test, or its build with
    keepalive times of seconds (GATHRIX_SHORT_KEEPALIVE names it; None when
    it does not)."""
    if c["program"] == "short_keepalive":
        return os.environ.get("GATHRIX_SHORT_KEEPALIVE")
    return program


def parse_config(data, tail=b""):
    """[(name, file, number)] of the lines of a rewritten configuration or
    temporary file; None for a line that is not name, file and number. With
    a tail, the file must end in it (the lines carried unchanged from a
    malformed line on), else the result is [None]."""
    if tail:
        if not data.endswith(tail):
            return [None]
        data = data[:len(data) - len(tail)]
    out = []
    for line in data.split(b"\r\n"):
        if not line:
            continue
        f = line.split(b" ")
        if len(f) != 3:
            out.append(None)
            continue
        try:
            out.append((f[0].decode(), f[1].decode(), int(f[2])))
        except ValueError:
            out.append(None)
    return out


def check_survival(cdir, groups, old, status, console, cfg_before, cfg_path, tmp_path,
                   killed=False, tail=b""):
    """The promises every run keeps, whatever the fault. Returns (failures,
    numbers now stored per group or None, where they were found). tail:
    lines after the groups that every rewrite carries unchanged."""
    failures = []
    if status == STATUS_FATAL and not killed:
        if read(cfg_path) != cfg_before:
            failures.append("status 255 but the configuration file changed")
        return failures, dict(old), "config"
    cfg_now = read(cfg_path)
    where = "config"
    lines = parse_config(cfg_now or b"", tail)
    want_names = [(g.name, g.out) for g in groups]
    if b"Cannot update configuration file" in console and not killed:
        where = "temporary file"
        if cfg_now != cfg_before:
            failures.append("the configuration file was not updated, but it changed: %r"
                            % (cfg_now or b"")[-200:])
        lines = parse_config(read(tmp_path) or b"", tail)
    elif not killed and os.path.exists(tmp_path):
        failures.append("temporary file left although the configuration was updated")
    got_names = [(l[0], l[1]) if l else None for l in lines]
    if got_names != want_names:
        failures.append("group lines lost or changed in the %s: %r" % (where, lines))
        return failures, None, where
    numbers = {name: num for name, _, num in lines}
    for g in groups:
        new = numbers[g.name]
        # 0 (a group reset) names no article.
        if new == old[g.name] or new == 0:
            continue
        have = complete_articles(read(os.path.join(cdir, g.out)) or b"")
        if new not in have:
            failures.append("%s moved from %d to %d, but article %d is not complete in %s "
                            "(complete: %s)" % (g.name, old[g.name], new, new, g.out,
                                                sorted(have)[-5:]))
    return failures, numbers, where


def check_process(status, err, timed_out):
    failures = []
    if timed_out:
        failures.append("did not end within %.0f s" % RUN_TIMEOUT)
    elif status is None or status < 0:
        failures.append("ended by signal %r" % (-status if status else status))
    elif status not in (0, STATUS_FATAL):
        failures.append("exit status %r" % status)
    if err:
        failures.append("stderr: %r" % err[:3000])
    return failures


def run_case(c, program, base):
    program = program_of(c, program)
    if not program:
        print("GATHRIX_SHORT_KEEPALIVE not set")
        return None  # skipped
    cdir = tempfile.mkdtemp(prefix=c["name"] + ".", dir=base)
    groups = c["groups"]
    mount = net = None
    try:
        where_files = dict(cfg_dir=None, tmp=None)
        if c["setup"]:
            if not IS_ROOT:
                return None  # skipped
            try:
                where_files = c["setup"](cdir)
            except (NoMount, NoNet) as e:
                print("cannot set up here: %s" % e)
                return None
            mount = where_files["mount"]
            net = where_files.get("net")
        cfg_path = os.path.join(where_files["cfg_dir"] or cdir, CFG)
        tmp_path = where_files["tmp"] or os.path.join(cdir, TMP)
        old = {g.name: 0 for g in groups}
        cfg_before = config_bytes(old, groups)
        with open(cfg_path, "wb") as f:
            f.write(cfg_before)

        script = [Pause(c["pause_first"])] if c["pause_first"] else []
        if c["greeting"] is not None:
            script.append(Send(c["greeting"]))
        script += c["fault"](groups, net or mount)
        if window_of(c["args"]) > 1:
            script = ahead_script(script)

        # In a network of its own, the server listens there and the
        # program runs there.
        with net.entered() if net else contextlib.nullcontext():
            server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                    drain_timeout=10.0 * SLOW)
        if net:
            net.server_port = server.port
        server.start()
        args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path] + c["args"]
        status, out, err, cpu, timed_out = run_program(program, args, cdir,
                                                       prefix=net.prefix() if net else ())
        server.stop_waiting()
        server.wait(30.0 * SLOW)

        failures = check_process(status, err, timed_out)
        if not c["server_problems_ok"]:
            failures += ["server: " + p for p in server.problems]
        if status != c["status"]:
            failures.append("status %r, expected %r" % (status, c["status"]))
        console = out.decode("latin-1")
        for text in c["console"]:
            if text not in console:
                failures.append("console lacks %r" % text)
        f, numbers, where = check_survival(cdir, groups, old, status, out, cfg_before,
                                           cfg_path, tmp_path)
        failures += f
        if numbers is not None:
            if where != c["where"] and status == 0:
                failures.append("lines found in the %s, expected in the %s" % (where, c["where"]))
            for name, want in c["numbers"].items():
                if numbers.get(name) != want:
                    failures.append("%s stored %r, expected %r" % (name, numbers.get(name), want))
        for name, want in c["outputs"].items():
            got = read(os.path.join(cdir, name))
            if callable(want):
                bad = want(got or b"")
                if bad:
                    failures.append("output %s: %s; holds %r" % (name, bad, (got or b"")[:300]))
            elif got != want:
                failures.append("output %s holds %r, expected %r" % (
                    name, (got or b"")[:300], want[:300]))
        # Under a wrapper the program's own CPU time is not what is measured.
        if c["cpu_limit"] is not None and not WRAPPER and cpu > c["cpu_limit"]:
            failures.append("used %.2f s of CPU time while the server stalled (limit %.2f s)"
                            % (cpu, c["cpu_limit"]))
        if failures:
            failures.append("console: %r" % out[-1500:])
        return failures
    finally:
        if mount:
            mount.unmount()
        if net:
            net.remove()
        shutil.rmtree(cdir, ignore_errors=True)


# --- the kill case -----------------------------------------------------------------

def rewrite_seconds(program, base):
    """How long a run takes from the server's last reply to its end (the
    rewrite, the copy, the QUIT), measured on a run of its own."""
    cdir = tempfile.mkdtemp(prefix="kill-measure.", dir=base)
    try:
        numbers = {g.name: 0 for g in KILL_GROUPS}
        cfg_path = os.path.join(cdir, CFG)
        with open(cfg_path, "wb") as f:
            f.write(config_bytes(numbers, KILL_GROUPS) + KILL_TAIL)
        marks = []
        script = ([Send(GREETING)]
                  + steps_of([p for g in KILL_GROUPS for p in g.steps(0)])
                  + [Call(lambda: marks.append(time.monotonic())), Expect("QUIT")])
        server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
        run_program(program, ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path,
                              "-t" + os.path.join(cdir, TMP), "-a"], cdir)
        end = time.monotonic()
        server.stop_waiting()
        server.wait(30.0 * SLOW)
        return end - marks[0] if marks else 0.0
    finally:
        shutil.rmtree(cdir, ignore_errors=True)


def kill_run(pid_box, sig=signal.SIGKILL):
    """Sends sig (by default: kills) to the run whose pid is (or soon will
    be) in pid_box."""
    deadline = time.monotonic() + 5
    while not pid_box and time.monotonic() < deadline:
        time.sleep(0.001)
    if pid_box:
        try:
            os.kill(pid_box[0], sig)
        except ProcessLookupError:
            pass


def run_killed_log(program, base):
    """A run killed while it waits for the server (by timeout from cron,
    say) has still logged every line it printed, though its console is a
    pipe, as cron's log is: the connection, the greeting and the group."""
    cdir = tempfile.mkdtemp(prefix="killed-log.", dir=base)
    try:
        group = A
        cfg_path = os.path.join(cdir, CFG)
        with open(cfg_path, "wb") as f:
            f.write(config_bytes({group.name: 0}, [group]))
        pid_box = []
        script = [Send(GREETING)] + group.steps(0)[0][1] + [
            Expect("ARTICLE %d" % group.first), Call(lambda: kill_run(pid_box))]
        server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
        args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path,
                "-t" + os.path.join(cdir, TMP)]
        status, out, err, _, _ = run_program(program, args, cdir, pid_box)
        server.stop_waiting()
        server.wait(30.0 * SLOW)
        logged = ("Attempting to connect to %s (%d)\r\r\nConnected to %s\r\r\n%s\r\n\r\r\n%s\r\n"
                  % (HOST, server.port, HOST, GREETING.rstrip("\r\n"), group.name)).encode()
        failures = ["server: " + p for p in server.problems]
        if status != -signal.SIGKILL:
            failures.append("status %r, not killed while it waited" % status)
        if err:
            failures.append("stderr: %r" % err[:3000])
        if not (out.startswith(b"Gathrix beta one\r\r\nCompiled ") and out.endswith(logged)):
            failures.append("log %r, expected the banner, then %r" % (out, logged))
        return failures
    finally:
        shutil.rmtree(cdir, ignore_errors=True)


def kill_in_copy(pid_box, path, size, stop):
    """Kills the run as soon as the final copy writes the configuration file
    at path: its new file beside it has appeared, or the file itself has
    become shorter than size (emptied to be written anew)."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            now = os.stat(path).st_size
        except FileNotFoundError:
            now = 0
        if (now < size or os.path.exists(path + NEW_SUFFIX)) and pid_box:
            try:
                os.kill(pid_box[0], signal.SIGKILL)
            except ProcessLookupError:
                pass
            return


def window_of(args):
    """The window a command line asks for (option w), 1 without one."""
    for a in args:
        if a[1:2] in ("w", "W"):
            return int(a[2:])
    return 1


def run_kills(program, base, options=()):
    """Runs gathrix (Append mode) again and again against a large group,
    killing it with SIGKILL: at a step of the conversation drawn from a
    seeded generator, inside the final copy to the configuration file (the
    moment its new file appears, or it is emptied), or at a drawn moment after the server's
    last reply. After each run the group lines and the numbers must hold in
    the configuration file, with nothing recovered by hand; a last run must
    then fetch everything. options are added to every command line. Returns
    the failures."""
    seed = int(os.environ.get("FAULT_SEED", "2"))
    rng = random.Random(seed)
    failures = []
    cdir = tempfile.mkdtemp(prefix="kill.", dir=base)
    cfg_path = os.path.join(cdir, CFG)
    tmp_path = os.path.join(cdir, TMP)
    numbers = {g.name: 0 for g in KILL_GROUPS}
    with open(cfg_path, "wb") as f:
        f.write(config_bytes(numbers, KILL_GROUPS) + KILL_TAIL)
    landed = {}
    late_window = max(0.005, 1.2 * rewrite_seconds(program, base))
    try:
        for run in range(KILL_RUNS + 1):
            final = run == KILL_RUNS
            kind = "none" if final else ("step", "copy", "late")[run % 3]
            pairs = [p for g in KILL_GROUPS for p in g.steps(numbers[g.name])]
            pid_box = []
            cfg_before = read(cfg_path)

            def kill():
                kill_run(pid_box)

            script = [Send(GREETING)]
            watcher = None
            stop_watching = threading.Event()
            if kind == "step":
                at = rng.randrange(len(pairs))
                for i, (t, steps) in enumerate(pairs):
                    script += [steps[0], Call(kill)] if i == at else steps
                    if i == at:
                        break
                point = "at %s step %d of %d" % (pairs[at][0], at, len(pairs))
            elif kind == "late":
                delay = rng.uniform(0.0, late_window)
                script += steps_of(pairs)
                script.append(Call(lambda d=delay: (time.sleep(d), kill())))
                point = "%.4f s after the last reply" % delay
            else:
                script += steps_of(pairs) + [Expect("QUIT")]
                point = "inside the copy" if kind == "copy" else "none (last run)"
                if kind == "copy":
                    watcher = threading.Thread(
                        target=kill_in_copy,
                        args=(pid_box, cfg_path, len(cfg_before), stop_watching), daemon=True)
                    watcher.start()
            if window_of(options) > 1:
                script = ahead_script(script)
            server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                    drain_timeout=10.0 * SLOW).start()
            args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path,
                    "-a"] + list(options)
            status, out, err, _, timed_out = run_program(program, args, cdir, pid_box,
                                                         leaks=final)
            stop_watching.set()
            if watcher:
                watcher.join(10)
            server.stop_waiting()
            server.wait(30.0 * SLOW)
            killed = status == -signal.SIGKILL
            where = "run %d (seed %d, kill %s)" % (run, seed, point)
            f = [] if killed else check_process(status, err, timed_out)
            if err and killed:
                f.append("stderr: %r" % err[:3000])
            if final and (status != 0 or server.problems):
                f.append("last run: status %r, server %r" % (status, server.problems))
            g, now, found = check_survival(cdir, KILL_GROUPS, numbers, status, out, cfg_before,
                                           cfg_path, tmp_path, killed=killed, tail=KILL_TAIL)
            f += g
            if not final:
                what = "%s kill: %s" % (kind, "missed" if not killed else "lines in the " + found)
                landed[what] = landed.get(what, 0) + 1
            if f:
                failures += ["%s: %s" % (where, x) for x in f]
                break
            numbers = now
        if not failures:
            for g in KILL_GROUPS:
                have = complete_articles(read(os.path.join(cdir, g.out)) or b"")
                missing = set(range(g.first, g.last + 1)) - have
                if missing or numbers[g.name] != g.last:
                    failures.append("after the last run %s stores %d, articles missing: %s"
                                    % (g.name, numbers[g.name], sorted(missing)[:10]))
    finally:
        shutil.rmtree(cdir, ignore_errors=True)
    print("kills (seed %d, rewrite window %.1f ms): %s" % (
        seed, late_window * 1000, ", ".join("%s %d" % kv for kv in sorted(landed.items()))))
    return failures


# --- a crash before every file-system call ----------------------------------------

# The calls on files a run makes, each a point at which it may die.
FILE_CALLS = ["openat", "write", "close", "fsync", "fdatasync", "syncfs", "ftruncate", "flock",
              "rename", "renameat", "renameat2", "unlink", "unlinkat"]
STEP_GROUPS = [Group("step.one", "one.out", 1, 2), Group("step.two", "two.out", 10, 11),
               Group("step.three", "three.out", 20, 21)]
# With -w16 the GROUP of every later line goes out with the first, and each
# group's articles right behind those of the one before: small groups (one
# of a single article), so a window holds several groups at once.
WINDOW_STEP_GROUPS = STEP_GROUPS + [Group("step.four", "four.out", 5, 5),
                                    Group("step.five", "five.out", 30, 33)]


def strace_argv(cdir, groups, calls, inject=None):
    """strace's part of a command line that traces (and with inject, kills
    at) the given calls, only on the files of a run in cdir."""
    argv = ["strace", "-f", "-qq", "-e", "trace=" + ",".join(calls)]
    for name in [""] + [CFG, TMP, CFG + NEW_SUFFIX] + [g.out for g in groups]:
        argv += ["-P", os.path.join(cdir, name) if name else cdir]
    if inject:
        argv += ["-e", "inject=%s:signal=KILL:when=%d" % inject]
    return argv


def step_run(program, cdir, groups, numbers, prefix=(), script_end=True, options=(), env_extra=None,
             append=True):
    """One run over groups from the numbers stored, with argv prefix in
    front of the program and options after its own, env_extra added to its
    environment; (status, console, server problems)."""
    pairs = [p for g in groups for p in g.steps(numbers[g.name])]
    script = [Send(GREETING)] + steps_of(pairs) + ([Expect("QUIT")] if script_end else [])
    if window_of(options) > 1:
        script = ahead_script(script)
    server = ScriptedServer(script, read_timeout=10.0, drain_timeout=10.0).start()
    args = ["-s" + HOST, "-p%d" % server.port, "-c" + os.path.join(cdir, CFG),
            "-t" + os.path.join(cdir, TMP)] + (["-a"] if append else []) + list(options)
    env = base_env()
    env.update(env_extra or {})
    if prefix:
        # LeakSanitizer cannot work under ptrace; the other checks still do.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    status, out, err, _, timed_out = fixtures.run_program(
        list(prefix) + [program] + args, cdir, env, RUN_TIMEOUT)
    server.stop_waiting()
    server.wait(30.0)
    problems = check_process(status, b"" if status == -signal.SIGKILL else err, timed_out) \
        if status != -signal.SIGKILL else []
    return status, out, problems + (server.problems if status == 0 else [])


def fresh_step_dir(base, groups, tag):
    cdir = tempfile.mkdtemp(prefix=tag + ".", dir=base)
    with open(os.path.join(cdir, CFG), "wb") as f:
        f.write(config_bytes({g.name: 0 for g in groups}, groups))
    return cdir


def run_crash_steps(program, base, options=(), groups=STEP_GROUPS, env_extra=None):
    """Kills a run of the groups with SIGKILL before its N-th call of each
    file-system call in turn (strace counts each kind of call apart), for
    every N the run reaches; then lets an ordinary run follow. After the
    kill every group line must be in the configuration file and no number
    past an article that is not whole in its file; after the next run every
    article must be there. options are added to every command line. None
    (skipped) under a wrapper or without strace."""
    if WRAPPER or not shutil.which("strace"):
        return None
    groups = [g.but(out=g.out) for g in groups]
    zero = {g.name: 0 for g in groups}
    # How many calls of each kind a whole run makes.
    cdir = fresh_step_dir(base, groups, "steps-count")
    trace = os.path.join(base, "steps.trace")
    abs_groups = [g.but(out=os.path.join(cdir, g.out)) for g in groups]
    with open(os.path.join(cdir, CFG), "wb") as f:
        f.write(config_bytes(zero, abs_groups))
    status, _, problems = step_run(program, cdir, abs_groups, zero,
                                   strace_argv(cdir, groups, FILE_CALLS) + ["-o", trace],
                                   options=options, env_extra=env_extra)
    shutil.rmtree(cdir, ignore_errors=True)
    if status != 0 or problems:
        return ["traced run: status %r, %r" % (status, problems)]
    counts = {}
    with open(trace) as f:
        for line in f:
            m = re.match(r"\d+ +(\w+)\(", line)
            if m and m.group(1) in FILE_CALLS:
                counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    failures, kills = [], 0
    for call in sorted(counts):
        for n in range(1, counts[call] + 1):
            cdir = fresh_step_dir(base, groups, "step-%s-%d" % (call, n))
            try:
                here = [g.but(out=os.path.join(cdir, g.out)) for g in groups]
                cfg_path = os.path.join(cdir, CFG)
                with open(cfg_path, "wb") as f:
                    f.write(config_bytes(zero, here))
                cfg_before = read(cfg_path)
                status, out, problems = step_run(
                    program, cdir, here, zero,
                    strace_argv(cdir, groups, [call], (call, n)), script_end=False,
                    options=options, env_extra=env_extra)
                where = "killed at %s #%d" % (call, n)
                killed = status == -signal.SIGKILL
                kills += killed
                f, numbers, _ = check_survival(cdir, here, zero, status, out, cfg_before,
                                               cfg_path, os.path.join(cdir, TMP), killed=killed)
                f += problems if not killed else []
                if not f:
                    status, out, problems = step_run(program, cdir, here, numbers,
                                                     options=options, env_extra=env_extra)
                    f, after, _ = check_survival(cdir, here, numbers, status, out, read(cfg_path),
                                                 cfg_path, os.path.join(cdir, TMP))
                    f += problems
                    if status != 0:
                        f.append("next run: status %r" % status)
                    for g in here if after else []:
                        missing = set(range(g.first, g.last + 1)) - complete_articles(
                            read(g.out) or b"")
                        if missing or after[g.name] != g.last:
                            f.append("next run: %s stores %d, missing %s"
                                     % (g.name, after[g.name], sorted(missing)))
                failures += ["%s: %s" % (where, x) for x in f]
            finally:
                shutil.rmtree(cdir, ignore_errors=True)
    if env_extra and counts.get("rename", 0) < 2:
        failures.append("no checkpoint before the final rewrite: %r" % counts)
    print("crash steps: %d kills over %s" % (kills, counts))
    if not kills:
        failures.append("no run was killed")
    return failures


# --- two runs at once ------------------------------------------------------------------

def refusing_port():
    """A loopback port held but not listening: connections are refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((HOST, 0))
    return s


def snapshot(cdir):
    """Every entry of cdir but the lock files runs leave beside their
    configuration files (empty, kept between runs)."""
    out = {}
    for name in os.listdir(cdir):
        path = os.path.join(cdir, name)
        if name.endswith(".lock") and os.path.isfile(path) and os.path.getsize(path) == 0:
            continue
        out[name] = read(path) if os.path.isfile(path) else "not a file"
    return out


def run_stops(program, base):
    """The stop-signal table (fault_cases.STOP_CASES): each run gets its
    signal at the marked step, while it waits for the server there."""
    failures = []
    for name, sig_name, steps, numbers, outputs, ended, tail, quits in STOP_CASES:
        sig = getattr(signal, sig_name)
        cdir = tempfile.mkdtemp(prefix="stop.", dir=base)
        pid_box = []

        def stop(sig=sig):
            # The client is waiting by now, or is just about to.
            time.sleep(0.2 * SLOW)
            kill_run(pid_box, sig)

        if steps is None:
            # No greeting: after the signal the server stays silent (its
            # drain) until the run ends.
            script = [Call(stop)]
        else:
            script = [Send(GREETING)] + [Call(stop) if s == STOP_HERE else s for s in steps]
        if quits:
            script.append(Expect("QUIT"))
        cfg_path = os.path.join(cdir, CFG)
        cfg_before = config_bytes(STOP_BEFORE, STOP_GROUPS)
        with open(cfg_path, "wb") as f:
            f.write(cfg_before)
        server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
        args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path,
                "-t" + os.path.join(cdir, TMP)]
        status, out, err, _, timed_out = run_program(
            program, args, cdir, pid_box, ignored=() if ended else (sig,))
        server.stop_waiting()
        server.wait(30.0 * SLOW)
        f = ["server: " + p for p in server.problems]
        want_status = -sig if ended else 0
        if status != want_status or timed_out:
            f.append("status %r (timed out: %s), expected %r" % (status, timed_out, want_status))
        if err:
            f.append("stderr: %r" % err[:3000])
        if not out.endswith(tail.encode()) or b"Host link lost" in out:
            f.append("console ends %r, expected %r" % (out[-300:], tail))
        want_cfg = cfg_before if steps is None else config_bytes(numbers, STOP_GROUPS)
        if read(cfg_path) != want_cfg:
            f.append("configuration %r, expected %r" % (read(cfg_path), want_cfg))
        if steps is not None and os.path.exists(os.path.join(cdir, TMP)):
            f.append("temporary file left behind")
        for out_name, want in outputs.items():
            got = read(os.path.join(cdir, out_name))
            if got != want:
                f.append("%s holds %r, expected %r" % (out_name, (got or b"")[-300:],
                                                       (want or b"")[-300:]))
        failures += ["%s: %s" % (name, x) for x in f]
        shutil.rmtree(cdir, ignore_errors=True)
    return failures


def run_two_at_once(program, base):
    """A run holds its configuration and temporary files while its server
    keeps it waiting. Then: a run of the same configuration file, and a run
    of another one that shares the temporary file, each stop at once with
    status 255, touching nothing but leaving the lock file of its own
    configuration; a run that shares neither goes through.
    Then the first run ends as usual."""
    cdir = tempfile.mkdtemp(prefix="two-at-once.", dir=base)
    failures = []
    release = threading.Event()
    g, other = Group("two.first", "first.out", 1, 2), Group("two.other", "other.out", 5, 5)
    for name, grp in (("a.cfg", g), ("b.cfg", other), ("c.cfg", other)):
        with open(os.path.join(cdir, name), "wb") as f:
            f.write(config_bytes({grp.name: 0}, [grp]))
    pairs = g.steps(0)
    script = ([Send(GREETING), pairs[0][1][0], Call(lambda: release.wait(RUN_TIMEOUT)), pairs[0][1][1]]
              + steps_of(pairs[1:]) + [Expect("QUIT")])
    first = ScriptedServer(script, read_timeout=30.0).start()
    result = {}

    def first_run():
        result["run"] = fixtures.run_program(
            WRAPPER + [program, "-s" + HOST, "-p%d" % first.port, "-ca.cfg", "-ta.tmp"],
            cdir, base_env(), RUN_TIMEOUT)

    runner = threading.Thread(target=first_run, daemon=True)
    runner.start()
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while b"GROUP" not in first.received and time.monotonic() < deadline:
            time.sleep(0.01)
        if b"GROUP" not in first.received:
            return ["the first run never sent GROUP"]
        held = refusing_port()
        try:
            for args, text in ((["-ca.cfg", "-tb.tmp"],
                                "Cannot open configuration file a.cfg: in use by another run\r\r\n"),
                               (["-cb.cfg", "-ta.tmp"],
                                "Cannot open temporary file a.tmp: in use by another run\r\r\n")):
                before = snapshot(cdir)
                status, out, err, _, timed_out = fixtures.run_program(
                    WRAPPER + [program, "-s" + HOST, "-p%d" % held.getsockname()[1]] + args,
                    cdir, base_env(), RUN_TIMEOUT)
                what = " ".join(args)
                if status != STATUS_FATAL or not out.endswith(text.encode()) or err or timed_out:
                    failures.append("%s: status %r, console %r, stderr %r"
                                    % (what, status, out[-200:], err[:200]))
                if snapshot(cdir) != before:
                    failures.append("%s: files changed" % what)
        finally:
            held.close()
        third = ScriptedServer([Send(GREETING)] + steps_of(other.steps(0))
                               + [Expect("QUIT")]).start()
        status, out, err, _, _ = fixtures.run_program(
            WRAPPER + [program, "-s" + HOST, "-p%d" % third.port, "-cc.cfg", "-tc.tmp"],
            cdir, base_env(), RUN_TIMEOUT)
        third.stop_waiting()
        third.wait(30.0)
        if status != 0 or third.problems or read(os.path.join(cdir, "c.cfg")) != \
                config_bytes({other.name: 5}, [other]):
            failures.append("a run sharing nothing: status %r, %r, console %r"
                            % (status, third.problems, out[-300:]))
    finally:
        release.set()
        runner.join(RUN_TIMEOUT + 10)
        first.stop_waiting()
        first.wait(30.0)
        status = result.get("run", (None,))[0]
        if status != 0 or first.problems:
            failures.append("the first run: status %r, %r" % (status, first.problems))
        elif read(os.path.join(cdir, "a.cfg")) != config_bytes({g.name: 2}, [g]) or \
                read(os.path.join(cdir, g.out)) != g.whole():
            failures.append("the first run did not store its group")
        shutil.rmtree(cdir, ignore_errors=True)
    return failures


# --- the order of the fsyncs --------------------------------------------------------------

def run_sync_order(program, base):
    """Traces a run of three groups: each output file's data, and the
    directory entry the run made for it, is synced (an fsync of each, or
    one syncfs of their file system) after its last write and before the
    temporary file is written; the temporary file is synced before the new
    configuration file is made; that is synced before it is renamed over the
    configuration file; the directory is synced after the rename, and
    only then is the temporary file deleted. None without strace or under
    a wrapper."""
    if WRAPPER or not shutil.which("strace"):
        return None
    groups = STEP_GROUPS
    cdir = fresh_step_dir(base, groups, "sync-order")
    trace = os.path.join(base, "sync.trace")
    try:
        zero = {g.name: 0 for g in groups}
        status, _, problems = step_run(
            program, cdir, groups, zero,
            ["strace", "-f", "-qq", "-y", "-o", trace, "-e",
             "trace=openat,write,fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat"])
        if status != 0 or problems:
            return ["traced run: status %r, %r" % (status, problems)]
        events = []
        with open(trace) as f:
            for line in f:
                m = re.match(r"\d+ +(\w+)\((?:\d+<([^>]*)>|AT_FDCWD(?:<[^>]*>)?, \"([^\"]*)\"|\"([^\"]*)\")", line)
                if m:
                    path = m.group(2) or m.group(3) or m.group(4)
                    events.append((m.group(1), os.path.join(cdir, path)
                                   if not path.startswith("/") else path))
        cfg, tmp, new = (os.path.join(cdir, n) for n in (CFG, TMP, CFG + NEW_SUFFIX))

        def first(call, path, after=-1):
            """The first call of that kind on path after index after."""
            if after is None:
                return None
            for i, (c, p) in enumerate(events):
                if i > after and c.startswith(call) and p == path:
                    return i
            return None

        def last(call, path):
            found = [i for i, (c, p) in enumerate(events) if c.startswith(call) and p == path]
            return found[-1] if found else None

        def synced_after(path, at):
            """The first sync after index at that covers path: its fsync, or
            a syncfs through any file of the case's directory (one file
            system holds them all)."""
            if at is None:
                return None
            for i, (c, p) in enumerate(events):
                if i > at and (c == "fsync" and p == path or
                               c == "syncfs" and p.startswith(cdir + "/")):
                    return i
            return None

        failures = []
        tmp_write = first("write", tmp)
        for g in groups:
            out = os.path.join(cdir, g.out)
            synced = synced_after(out, last("write", out))
            if synced is None or tmp_write is None or synced > tmp_write:
                failures.append("%s not synced before the temporary file is written" % g.out)
            # The run made the file, so its name must be durable as well.
            made = first("openat", out)
            named = first("fsync", cdir, made)
            named_fs = synced_after(cdir, made)
            named = named_fs if named is None or (named_fs is not None and named_fs < named) \
                else named
            if named is None or tmp_write is None or named > tmp_write:
                failures.append("%s: directory not synced after the file was made, before the "
                                "temporary file is written" % g.out)
        tmp_sync = first("fsync", tmp, tmp_write)
        made = first("openat", new)
        new_sync = first("fsync", new, first("write", new, made))
        renamed = first("rename", new, new_sync)
        dir_sync = first("fsync", cdir, renamed)
        deleted = first("unlink", tmp, dir_sync)
        for what, at in (("temporary file synced", tmp_sync), ("new file made", made),
                         ("new file synced", new_sync), ("renamed", renamed),
                         ("directory synced", dir_sync), ("temporary file deleted", deleted)):
            if at is None:
                failures.append("%s: not in its place; calls: %r" % (what, events[-14:]))
                break
        if not failures and not tmp_sync < made:
            failures.append("temporary file synced after the new file was made")
        return failures
    finally:
        shutil.rmtree(cdir, ignore_errors=True)


# --- the outputs' syncs put off to one of their file system ----------------------

# A checkpoint after every group.
EVERY_GROUP = {"GATHRIX_TEST_MINUTE_MS": "0"}


def run_deferred_sync_fails(program, base):
    """The one sync of the outputs' file system fails (strace makes syncfs
    fail with EIO): every group whose articles it was to make durable
    keeps its old number, each said once, and the run ends as after a
    failed write (status 1 with -e). None without strace or under a
    wrapper."""
    if WRAPPER or not shutil.which("strace"):
        return None
    failures = []
    for options, want_status in (((), 0), (("-e",), 1), (("-w16", "-e"), 1)):
        cdir = fresh_step_dir(base, STEP_GROUPS, "syncfs-fails")
        try:
            zero = {g.name: 0 for g in STEP_GROUPS}
            status, out, problems = step_run(
                program, cdir, STEP_GROUPS, zero,
                ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=syncfs", "-e",
                 "inject=syncfs:error=EIO"], options=options)
            where = " ".join(options) or "no options"
            problems = [p for p in problems if p != "exit status %d" % want_status]
            if status != want_status or problems:
                failures.append("%s: status %r, %r" % (where, status, problems))
            if read(os.path.join(cdir, CFG)) != config_bytes(zero, STEP_GROUPS):
                failures.append("%s: numbers moved: %r" % (where, read(os.path.join(cdir, CFG))))
            for g in STEP_GROUPS:
                said = ("\nError writing to file %s: Input/output error\r" % g.out).encode()
                if out.count(said) != 1:
                    failures.append("%s: %r not said once: %r" % (where, said, out[-600:]))
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    return failures


def run_nothing_new_no_file_work(program, base):
    """In overwrite mode, groups with nothing new and no output file cost no
    call on the files' names but a look (none made, synced or deleted), and
    leave none; a group with news among them is fetched as ever. None without strace or under a
    wrapper."""
    if WRAPPER or not shutil.which("strace"):
        return None
    failures = []
    for options in ((), ("-w16",)):
        cdir = fresh_step_dir(base, STEP_GROUPS, "nothing-new")
        trace = os.path.join(base, "nothing-new.trace")
        try:
            quiet, busy = STEP_GROUPS[:2], STEP_GROUPS[2]
            numbers = {g.name: g.last for g in quiet}
            numbers[busy.name] = 0
            with open(os.path.join(cdir, CFG), "wb") as f:
                f.write(config_bytes(numbers, STEP_GROUPS))
            argv = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,%desc"]
            for g in quiet:
                argv += ["-P", os.path.join(cdir, g.out)]
            status, _, problems = step_run(program, cdir, STEP_GROUPS, numbers, argv,
                                           options=options, append=False)
            where = " ".join(options) or "no options"
            if status != 0 or problems:
                failures.append("%s: status %r, %r" % (where, status, problems))
            with open(trace) as f:
                calls = [l for l in f if not re.match(r"\d+ +(lstat|newfstatat|statx|stat)\(", l)
                         and "+++" not in l]
            if calls:
                failures.append("%s: calls on the files: %r" % (where, calls[:6]))
            left = [g.out for g in quiet if os.path.exists(os.path.join(cdir, g.out))]
            if left or read(os.path.join(cdir, busy.out)) != busy.whole():
                failures.append("%s: files left %r, or %s not whole" % (where, left, busy.out))
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    return failures


def run_checkpoint_kept(program, base):
    """A run with a checkpoint after each group, killed while it waits for
    the third group's GROUP reply: the configuration holds the first two
    groups' new numbers, the later ones their old; a run without the hook
    (the minute not gone by) leaves the configuration as it was."""
    failures = []
    for env, want_done in ((EVERY_GROUP, 2), ({}, 0)):
        cdir = fresh_step_dir(base, STEP_GROUPS, "checkpoint")
        try:
            zero = {g.name: 0 for g in STEP_GROUPS}
            pid_box = []
            pairs = [p for g in STEP_GROUPS[:2] for p in g.steps(0)]
            script = [Send(GREETING)] + steps_of(pairs) + [
                Expect("GROUP " + STEP_GROUPS[2].name),
                Call(lambda: (time.sleep(0.2 * SLOW), kill_run(pid_box))), Pause(1.0 * SLOW)]
            server = ScriptedServer(script, read_timeout=10.0 * SLOW).start()
            args = ["-s" + HOST, "-p%d" % server.port, "-c" + os.path.join(cdir, CFG),
                    "-t" + os.path.join(cdir, TMP), "-w1"]
            run_env = base_env()
            run_env.update(env)
            status, _, _, _, _ = fixtures.run_program([program] + args, cdir, run_env,
                                                      RUN_TIMEOUT, pid_box)
            server.stop_waiting()
            server.wait(30.0 * SLOW)
            numbers = dict(zero)
            for g in STEP_GROUPS[:want_done]:
                numbers[g.name] = g.last
            want = config_bytes(numbers, STEP_GROUPS)
            got = read(os.path.join(cdir, CFG))
            where = "checkpoints" if env else "no checkpoint"
            if status != -signal.SIGKILL or got != want:
                failures.append("%s: status %r, configuration %r, expected %r"
                                % (where, status, got, want))
            for g in STEP_GROUPS[:want_done]:
                if read(os.path.join(cdir, g.out)) != g.whole():
                    failures.append("%s: %s not whole" % (where, g.out))
        finally:
            shutil.rmtree(cdir, ignore_errors=True)
    return failures


if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "faults", CASES, run_case,
                           extra=[("killed_run_keeps_its_log", run_killed_log),
                                  ("kill_at_random_points", run_kills),
                                  ("kill_at_random_points_w16",
                                   lambda program, base: None if WRAPPER
                                   else run_kills(program, base, ["-w16"])),
                                  ("crash_at_every_file_step", run_crash_steps),
                                  ("crash_at_every_file_step_w16",
                                   lambda program, base: run_crash_steps(
                                       program, base, ["-w16"], WINDOW_STEP_GROUPS)),
                                  ("crash_at_every_file_step_checkpoints",
                                   lambda program, base: run_crash_steps(
                                       program, base, env_extra=EVERY_GROUP)),
                                  ("crash_at_every_file_step_checkpoints_w16",
                                   lambda program, base: run_crash_steps(
                                       program, base, ["-w16"], WINDOW_STEP_GROUPS, EVERY_GROUP)),
                                  ("checkpoint_kept", run_checkpoint_kept),
                                  ("deferred_sync_fails", run_deferred_sync_fails),
                                  ("nothing_new_no_file_work", run_nothing_new_no_file_work),
                                  ("stop_signals", run_stops),
                                  ("two_runs_at_once", run_two_at_once),
                                  ("fsyncs_in_order", run_sync_order)]))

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
  not be updated, in the temporary file it named; a run that ended with
  status 255 left the configuration file byte for byte as it was;
- no group's number moved past an article that is not, complete with its
  separator line, in the group's output file;
and then each case's own expectations: the numbers stored, the console
texts that name the fault, the output files' contents.

The kill case runs gathrix against a large group again and again, killing
it with SIGKILL at points drawn from a seeded generator (FAULT_SEED picks
another seed), and checks the same after each kill, then lets a last run
finish and checks that every article arrived.

GATHRIX_WRAPPER, when set, is a command put in front of the program (for
example valgrind with its options); time limits are then stretched, and
the CPU-time check of the stall cases is left out.
"""

import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)
import fixtures  # noqa: E402
from fault_cases import CASES, GREETING, KILL_GROUPS, KILL_RUNS, KILL_TAIL  # noqa: E402
from fault_steps import NoMount, complete_articles, config_bytes, steps_of  # noqa: E402
from fixtures import CFG, HOST, STATUS_FATAL, TMP, WRAPPER, base_env, read  # noqa: E402
from scripted_server import Call, Expect, Pause, ScriptedServer, Send  # noqa: E402

SLOW = 10 if WRAPPER else 1
RUN_TIMEOUT = 30.0 * SLOW
IS_ROOT = os.geteuid() == 0


def run_program(program, args, cwd, pid_box=None):
    """Runs the program in cwd with TEMP=cwd; (status, stdout, stderr, cpu
    seconds, timed out)."""
    env = base_env()
    env["TEMP"] = cwd
    return fixtures.run_program(WRAPPER + [program] + args, cwd, env, RUN_TIMEOUT, pid_box)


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
    has_all = [(l[0], l[1]) if l else None for l in lines] == want_names
    if b"Cannot update configuration file" in console or (killed and not has_all):
        where = "temporary file"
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
        if new == old[g.name]:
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
    cdir = tempfile.mkdtemp(prefix=c["name"] + ".", dir=base)
    groups = c["groups"]
    mount = None
    try:
        where_files = dict(cfg_dir=None, tmp=None)
        if c["setup"]:
            if not IS_ROOT:
                return None  # skipped
            try:
                where_files = c["setup"](cdir)
            except NoMount as e:
                print("cannot mount here: %s" % e)
                return None
            mount = where_files["mount"]
        cfg_path = os.path.join(where_files["cfg_dir"] or cdir, CFG)
        tmp_path = where_files["tmp"] or os.path.join(cdir, TMP)
        old = {g.name: 0 for g in groups}
        cfg_before = config_bytes(old, groups)
        with open(cfg_path, "wb") as f:
            f.write(cfg_before)

        script = [Pause(c["pause_first"])] if c["pause_first"] else []
        if c["greeting"] is not None:
            script.append(Send(c["greeting"]))
        script += c["fault"](groups, mount)

        server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                drain_timeout=10.0 * SLOW).start()
        args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path] + c["args"]
        status, out, err, cpu, timed_out = run_program(program, args, cdir)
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


def kill_when_truncated(pid_box, path, size, stop):
    """Kills the run as soon as the configuration file is shorter than size:
    the final copy has emptied it and is writing it anew."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            now = os.stat(path).st_size
        except FileNotFoundError:
            now = 0
        if now < size and pid_box:
            try:
                os.kill(pid_box[0], signal.SIGKILL)
            except ProcessLookupError:
                pass
            return


def run_kills(program, base):
    """Runs gathrix (Append mode) again and again against a large group,
    killing it with SIGKILL: at a step of the conversation drawn from a
    seeded generator, inside the final copy over the configuration file
    (the moment it is emptied), or at a drawn moment after the server's last
    reply. After each run the group lines and the numbers must hold; a last
    run must then fetch everything. Returns the failures."""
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
                deadline = time.monotonic() + 5
                while not pid_box and time.monotonic() < deadline:
                    time.sleep(0.001)
                if pid_box:
                    try:
                        os.kill(pid_box[0], signal.SIGKILL)
                    except ProcessLookupError:
                        pass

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
                        target=kill_when_truncated,
                        args=(pid_box, cfg_path, len(cfg_before), stop_watching), daemon=True)
                    watcher.start()
            server = ScriptedServer(script, read_timeout=10.0 * SLOW,
                                    drain_timeout=10.0 * SLOW).start()
            args = ["-s" + HOST, "-p%d" % server.port, "-c" + cfg_path, "-t" + tmp_path, "-a"]
            status, out, err, _, timed_out = run_program(program, args, cdir, pid_box)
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
            # Recovery, as a user would do after a killed copy: the
            # temporary file holds the lines.
            if found == "temporary file":
                shutil.copyfile(tmp_path, cfg_path)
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


if __name__ == "__main__":
    sys.exit(fixtures.main(sys.argv, "faults", CASES, run_case,
                           extra=[("kill_at_random_points", run_kills)]))

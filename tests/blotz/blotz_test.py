#!/usr/bin/env python3
"""System tests of blotz: each case runs the program in a fresh directory
with a given incomp.zup and checks incomp.out byte for byte, the console
bytes and the exit status; as root, two more put incomp.out on a full disk.

Usage: blotz_test.py <path to blotz>
"""
import os
import subprocess
import sys
import tempfile

BLOCK = 500000
MISSING = object()    # no incomp.zup at all
DIRECTORY = object()  # a directory where the file should be


def passes(*blocks):
    """Console bytes of the copy loop: one (count, markers) pair per pass.
    The console is a text stream, so each pass ends in CR LF."""
    return b"".join(b" Read %d " % n + b"x" * x + b" - wrote %d \r\n" % n
                    for n, x in blocks)


A = b"a" * BLOCK

# name, incomp.zup, incomp.out before the run, expected incomp.out,
# expected console, expected status. An expected incomp.out of None means
# the check is skipped (it is a directory).
CASES = [
    ("crlf kept", b"one\r\ntwo\r\n", MISSING, b"one\r\ntwo\r\n",
     passes((8, 0)), 0),
    ("lf becomes crlf", b"one\ntwo\n", MISSING, b"one\r\ntwo\r\n",
     passes((8, 0)), 0),
    ("lone cr kept, cr cr lf unchanged", b"a\rb\r\r\nc", MISSING,
     b"a\rb\r\r\nc", passes((6, 0)), 0),
    ("three markers in one block", b"a\x1ab\r\n\x1a\x1ac", MISSING,
     b"a b\r\n  c", passes((7, 3)), 0),
    ("marker as last byte is dropped", b"ab\r\ncd\x1a", MISSING,
     b"ab\r\ncd", passes((5, 0)), 0),
    ("one marker only", b"\x1a", MISSING, b"", passes((0, 0)), 0),
    ("two markers", b"\x1a\x1a", MISSING, b" ", passes((1, 1)), 0),
    ("empty input", b"", MISSING, b"", passes((0, 0)), 0),
    ("existing output is emptied", b"new", b"old contents\r\n", b"new",
     passes((3, 0)), 0),
    ("exactly one block", A, MISSING, A, passes((BLOCK, 0), (0, 0)), 0),
    ("one block and one byte", A + b"b", MISSING, A + b"b",
     passes((BLOCK, 0), (1, 0)), 0),
    ("one block and a dropped last marker", A + b"\x1a", MISSING, A,
     passes((BLOCK, 0), (0, 0)), 0),
    ("markers on both sides of the block seam",
     b"\x1a" + A[2:] + b"\x1a" + b"\x1ab", MISSING,
     b" " + A[2:] + b" " + b" b", passes((BLOCK, 2), (2, 1)), 0),
    # 499999 bytes, then CR LF: the pair is delivered as the block's last byte.
    ("crlf read as the last byte of a block", A[1:] + b"\r\nz", MISSING,
     A[1:] + b"\r\nz", passes((BLOCK, 0), (1, 0)), 0),
    # A full block, then CR LF: the pair opens the next block.
    ("crlf read as the first byte of a block", A + b"\r\n", MISSING,
     A + b"\r\n", passes((BLOCK, 0), (1, 0)), 0),
    ("missing input leaves an empty output", MISSING, MISSING, b"",
     b"fopen in failed.\r\n", 1),
    ("missing input wins over an output that cannot be opened", MISSING,
     DIRECTORY, None, b"fopen in failed.\r\n", 1),
    ("output cannot be opened", b"data", DIRECTORY, None,
     b"fopen out failed.\r\n", 1),
    # A directory opens for reading but every read fails: the program must
    # stop with a message instead of looping for ever.
    ("input cannot be read", DIRECTORY, MISSING, b"",
     passes((0, 0)) + b"read failed: Is a directory\r\n", 1),
]


def place(path, content):
    if content is DIRECTORY:
        os.mkdir(path)
    elif content is not MISSING:
        with open(path, "wb") as f:
            f.write(content)


def run_case(blotz, case):
    name, zup, out_before, out_want, console_want, status_want = case
    with tempfile.TemporaryDirectory() as d:
        place(os.path.join(d, "incomp.zup"), zup)
        place(os.path.join(d, "incomp.out"), out_before)
        env = dict(os.environ, LC_ALL="C")
        # Arguments are ignored; pass some to show it.
        try:
            p = subprocess.run([blotz, "-x", "extra"], cwd=d, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=30)
        except subprocess.TimeoutExpired:
            return ["still running after 30 s (killed)"]
        errors = []
        if p.returncode != status_want:
            errors.append("status %d, want %d" % (p.returncode, status_want))
        if p.stdout != console_want:
            errors.append("console %r, want %r"
                          % (p.stdout[-200:], console_want[-200:]))
        if p.stderr:
            errors.append("stderr written: %r" % p.stderr[:200])
        if out_want is not None:
            out_path = os.path.join(d, "incomp.out")
            if not os.path.isfile(out_path):
                errors.append("incomp.out missing")
            else:
                with open(out_path, "rb") as f:
                    got = f.read()
                if got != out_want:
                    errors.append("incomp.out differs: %d bytes %r..., "
                                  "want %d bytes %r..."
                                  % (len(got), got[:40], len(out_want),
                                     out_want[:40]))
        return errors


# incomp.out on a full disk (a small tmpfs, root only): a write that
# stores less than it was given, or a close whose last flush fails, is
# "write failed: ..." and status 1. name, input size, bytes left free.
FULL_DISK_CASES = [
    ("short write on a full disk", 100000, 8192),
    ("failed close on a full disk", 100, 0),
]


def fill(path):
    """Writes a file at path until its file system is full."""
    with open(path, "wb", buffering=0) as f:
        for size in (4096, 1):
            try:
                while True:
                    f.write(b"\0" * size)
            except OSError:
                pass


def run_full_disk(blotz, case):
    name, size, free = case
    with tempfile.TemporaryDirectory() as d:
        disk = os.path.join(d, "disk")
        os.mkdir(disk)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", disk],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            return None
        try:
            with open(os.path.join(disk, "incomp.zup"), "wb") as f:
                f.write(b"z" * size)
            fill(os.path.join(disk, "filler"))
            if free:
                os.truncate(os.path.join(disk, "filler"),
                            os.path.getsize(os.path.join(disk, "filler")) - free)
            try:
                p = subprocess.run([blotz], cwd=disk, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=30)
            except subprocess.TimeoutExpired:
                return ["still running after 30 s (killed)"]
            errors = []
            if p.returncode != 1:
                errors.append("status %d, want 1" % p.returncode)
            if not (p.stdout.startswith(b" Read %d " % size)
                    and p.stdout.endswith(b"write failed: No space left on device\r\n")):
                errors.append("console %r" % p.stdout[-200:])
            return errors
        finally:
            subprocess.run(["umount", "-l", disk], check=False)


def main():
    if len(sys.argv) != 2:
        print("usage: blotz_test.py <blotz>", file=sys.stderr)
        return 2
    blotz = os.path.abspath(sys.argv[1])
    failed = 0
    runs = [(case, run_case) for case in CASES]
    runs += [(case, run_full_disk) for case in FULL_DISK_CASES]
    for case, runner in runs:
        errors = runner(blotz, case)
        if errors is None:
            print("skip %s (cannot mount here)" % case[0])
        elif errors:
            failed += 1
            print("FAIL %s: %s" % (case[0], "; ".join(errors)))
        else:
            print("ok   %s" % case[0])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

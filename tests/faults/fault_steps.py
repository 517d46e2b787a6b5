"""The words the fault cases are written in: groups and their server
conversation, the faults that change a conversation, and the small disks
some cases put files on. fault_cases.py holds the cases, test_faults.py
runs them.

A conversation is a function (groups, mount) -> the server's steps after
the greeting; mount is the case's Mount, or its PrivateNet for a case run
in a network of its own, or None. Most faults strike in the
middle group of three: in_middle() turns a fault of that group, a function
of its (tag, steps) pairs returning (steps, link_lives), into a
conversation: the first group goes through, then the faulty steps, and
when the link lives on, the last group and the QUIT follow (else the
server only listens until the client goes).
"""

import contextlib
import ctypes
import itertools
import os
import subprocess

from fixtures import (NO_NEXT, SEP, TMP, X_RECEIVED_RE, article, article_reply, data,
                      group_reply, next_reply, stored, with_xr)
from scripted_server import Call, Close, Expect, Pause, Send, reply

DOMAIN = "fault"


# --- articles and groups -----------------------------------------------------

class Group:
    def __init__(self, name, out, first, last, bodies=None, newsgroups="fault.test"):
        self.name = name
        self.out = out
        self.first = first
        self.last = last
        self.bodies = bodies or {}
        self.newsgroups = newsgroups

    def but(self, out=None, bodies=None, newsgroups=None):
        """The same group with another output file, other bodies or another
        Newsgroups: header."""
        return Group(self.name, out or self.out, self.first, self.last,
                     self.bodies if bodies is None else bodies,
                     newsgroups or self.newsgroups)

    def lines(self, num):
        """Article num's lines; its Message-ID names its number."""
        body = self.bodies.get(num, ["Body of article %d." % num])
        return article(num, self.newsgroups, body=body, domain=DOMAIN)

    def steps(self, last_read):
        """The server's side of the group, as (tag, steps) pairs, for a
        client whose stored number is last_read."""
        out = [("group", reply("GROUP " + self.name,
                               group_reply(self.name, self.first, self.last)))]
        if last_read == self.last:
            return out
        start = max(self.first, last_read)
        for num in range(start, self.last + 1):
            answer = article_reply(num, self.lines(num), domain=DOMAIN)
            if num == start:
                out.append(("article", reply("ARTICLE %d" % num, answer)))
            else:
                out.append(("next", reply("NEXT", next_reply(num, DOMAIN))))
                out.append(("bare_article", reply("ARTICLE", answer)))
        out.append(("end", reply("NEXT", NO_NEXT)))
        return out

    def stored_range(self, a, b):
        """Articles a to b as the output file holds them."""
        return data("".join(stored(self.lines(n)) for n in range(a, b + 1)))

    def whole(self):
        return self.stored_range(self.first, self.last)

    def stamped(self):
        """Checks an output file written in Receive Header mode: the whole
        group, each article with its X-Received line."""
        want = data("".join(stored(with_xr(self.lines(n)))
                            for n in range(self.first, self.last + 1)))

        def check(got):
            if X_RECEIVED_RE.sub(b"X-Received: <NOW>\r\n", got) != want:
                return "not the articles, each with its X-Received line"
            return None
        return check


def config_bytes(numbers, groups):
    return b"".join(b"%s %s %d\r\n" % (g.name.encode(), g.out.encode(), numbers[g.name])
                    for g in groups)


def steps_of(pairs):
    return [s for _, pairs_steps in pairs for s in pairs_steps]


def complete_articles(got):
    """Numbers of the articles held complete in an output file: a
    Message-ID line of ours, then, before any other article starts, the
    separator line. A line with our header inside it, not at its start (the
    rest of an article cut short by a kill, joined to the next run's first
    line), spoils the article it is in."""
    head, tail, sep = b"Message-ID: <", b"@" + DOMAIN.encode() + b">", data(SEP)
    done = set()
    current = None
    for line in got.split(b"\r\n"):
        if line.startswith(head) and line.endswith(tail):
            try:
                current = int(line[len(head):-len(tail)])
            except ValueError:
                current = None
        elif head in line:
            current = None
        elif line == sep:
            if current is not None:
                done.add(current)
            current = None
    return done


# --- conversations --------------------------------------------------------------

def in_middle(fault):
    """The conversation of three groups with fault striking the middle one."""
    def conversation(groups, mount):
        script = steps_of(groups[0].steps(0))
        steps, lives = fault(groups[1].steps(0))
        script += steps
        if lives:
            for g in groups[2:]:
                script += steps_of(g.steps(0))
            script.append(Expect("QUIT"))
        return script
    return conversation


def close_at_once(mode):
    """The server closes before the first command."""
    return lambda groups, mount: [Close(mode)]


def at_last_reply(action, quit_=True):
    """Every group goes through; before the last GROUP or NEXT reply, the
    server runs action(mount) (the client waits for that reply, so the
    action lands just before the rewrite). quit_: the client ends with
    QUIT (a run that ends fatally does not)."""
    def conversation(groups, mount):
        pairs = [p for g in groups for p in g.steps(0)]
        last_end = max(i for i, (t, _) in enumerate(pairs) if t in ("end", "group"))
        script = []
        for i, (t, steps) in enumerate(pairs):
            script += [steps[0], Call(action(mount)), steps[1]] if i == last_end else steps
        return script + ([Expect("QUIT")] if quit_ else [])
    return conversation


@in_middle
def no_fault(pairs):
    return steps_of(pairs), True


def close_after(tag, mode, nth=1):
    """The server closes after the reply of the nth pair tagged tag."""
    @in_middle
    def fault(pairs):
        out, seen = [], 0
        for t, steps in pairs:
            out += steps
            if t == tag:
                seen += 1
                if seen == nth:
                    break
        return out + [Close(mode)], False
    return fault


def close_before_reply(tag, mode, nth=1):
    """The client's command of the nth pair tagged tag arrives; the server
    closes instead of answering."""
    @in_middle
    def fault(pairs):
        out, seen = [], 0
        for t, steps in pairs:
            if t == tag:
                seen += 1
                if seen == nth:
                    return out + [steps[0], Close(mode)], False
            out += steps
        raise AssertionError("no step tagged " + tag)
    return fault


def close_mid_article(mode):
    """The first article's reply stops half-way, inside a line."""
    @in_middle
    def fault(pairs):
        out = []
        for t, steps in pairs:
            if t == "article":
                whole = steps[1].data
                return out + [steps[0], Send(whole[:len(whole) // 2]), Close(mode)], False
            out += steps
    return fault


def stall_in(tag, seconds):
    """The reply of the first pair tagged tag stops half-way for a while,
    then comes whole."""
    @in_middle
    def fault(pairs):
        out, done = [], False
        for t, steps in pairs:
            if t == tag and not done:
                whole = steps[1].data
                out += [steps[0], Send(whole[:len(whole) // 2]), Pause(seconds),
                        Send(whole[len(whole) // 2:])]
                done = True
            else:
                out += steps
        return out, True
    return fault


def replace_reply(tag, text, link_lives):
    """The reply of the first pair tagged tag is text instead. When the
    link lives on, the conversation goes on with the next group."""
    @in_middle
    def fault(pairs):
        out = []
        for t, steps in pairs:
            if t == tag:
                return out + [steps[0], Send(text)], link_lives
            out += steps
    return fault


def vanish(tag, deaf_first=False):
    """The server's machine goes away at the reply of the first pair tagged
    tag (mount is the case's PrivateNet). Half of the reply arrives, then
    not a packet comes back, not even to the client's keepalive probes,
    while the client waits for the rest. deaf_first: nothing the client
    sends gets through any more, then the whole reply arrives, so the
    client's next command is never acknowledged."""
    def conversation(groups, mount):
        def fault(pairs):
            out = []
            for t, steps in pairs:
                if t == tag:
                    whole = steps[1].data
                    sent = ([Call(lambda: mount.drop("to_server")), steps[1]] if deaf_first
                            else [Send(whole[:len(whole) // 2])])
                    # The pause lets what was sent reach the client; the
                    # close is dropped too, so the client never sees it.
                    return out + [steps[0]] + sent + [Pause(0.3), Call(lambda: mount.drop("all")),
                                                      Close("full")], False
                out += steps
            raise AssertionError("no step tagged " + tag)
        return in_middle(fault)(groups, mount)
    return conversation


def padded_status(total):
    """A GROUP reply for the middle group of exactly total characters (CR LF
    not counted)."""
    head = "211 3 10 12 fault.middle "
    return head + "x" * (total - len(head)) + "\r\n"


# --- disks ------------------------------------------------------------------------
#
# A case with a setup needs root: setup(case dir) mounts a small disk and
# returns where the files go: dict(mount=the Mount, cfg_dir=directory of
# the configuration file or None for the case directory, tmp=the
# temporary file's path or None for the case directory's).

class NoMount(Exception):
    """The system does not let us mount (no privilege for it)."""


class Mount:
    """A small tmpfs in the case directory; it can be filled up or made
    read-only."""

    def __init__(self, cdir, name, size_kb=64, inodes=None):
        self.path = os.path.join(cdir, name)
        os.mkdir(self.path)
        opts = "size=%dk" % size_kb + (",nr_inodes=%d" % inodes if inodes else "")
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "tmpfs",
                            self.path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise NoMount(r.stdout.decode(errors="replace").strip())

    def fill(self):
        """Writes a file until the file system is full."""
        with open(os.path.join(self.path, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass
        # Small writes take the last part of a page.
        with open(os.path.join(self.path, "filler2"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0")
            except OSError:
                pass

    def read_only(self):
        subprocess.run(["mount", "-o", "remount,ro", self.path], check=True)

    def unmount(self):
        subprocess.run(["umount", "-l", self.path], check=False)


def output_on_small_disk(cdir):
    return dict(mount=Mount(cdir, "disk"), cfg_dir=None, tmp=None)


def output_on_full_disk(cdir):
    m = Mount(cdir, "disk")
    m.fill()
    return dict(mount=m, cfg_dir=None, tmp=None)


def output_without_inodes(cdir):
    """A disk with room for data but none for a new file: its one free
    inode goes to a filler."""
    m = Mount(cdir, "disk", inodes=2)
    open(os.path.join(m.path, "filler"), "wb").close()
    return dict(mount=m, cfg_dir=None, tmp=None)


def config_on_mount(cdir, tmp_on_mount=False):
    m = Mount(cdir, "cfgdir")
    return dict(mount=m, cfg_dir=m.path,
                tmp=os.path.join(m.path, TMP) if tmp_on_mount else None)


# --- a network of its own ------------------------------------------------------
#
# For a peer that vanishes without closing: the scripted server and the
# program run in a network namespace of the case's own (root only), where
# packets can be dropped without touching anything else on the machine.

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)
_net_numbers = itertools.count()


class NoNet(Exception):
    """The system does not let us make a network namespace."""


class PrivateNet:
    """A network namespace with its loopback up, named after this process;
    remove() deletes it."""

    def __init__(self):
        self.name = "gx-faults-%d-%d" % (os.getpid(), next(_net_numbers))
        self.server_port = None  # set by the runner once the server listens
        for i, cmd in enumerate([["ip", "netns", "add", self.name],
                                 ["ip", "-n", self.name, "link", "set", "lo", "up"]]):
            r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                if i:
                    self.remove()
                raise NoNet(r.stdout.decode(errors="replace").strip())

    def prefix(self):
        """Runs a command inside the namespace when put in front of it."""
        return ["ip", "netns", "exec", self.name]

    @contextlib.contextmanager
    def entered(self):
        """The calling thread works in the namespace meanwhile: sockets made
        then belong to it for good."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns into " + self.name)
            try:
                yield
            finally:
                if _libc.setns(home, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back home")
        finally:
            os.close(target)
            os.close(home)

    def drop(self, what):
        """From now on drops every packet ("all"), or every packet sent to
        the server's port ("to_server")."""
        rule = "drop" if what == "all" else "tcp dport %d drop" % self.server_port
        table = ("table inet vanish {\n"
                 "  chain input {\n"
                 "    type filter hook input priority 0; policy accept;\n"
                 "    %s\n"
                 "  }\n"
                 "}\n" % rule)
        subprocess.run(self.prefix() + ["nft", "-f", "-"], input=table.encode(), check=True)

    def remove(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def private_network(cdir):
    return dict(mount=None, cfg_dir=None, tmp=None, net=PrivateNet())

"""The fault cases of gathrix, as data; test_faults.py runs them and
fault_steps.py defines the words they are written in.

Every case runs gathrix against a scripted NNTP server on 127.0.0.1 with a
configuration of three groups (A, B, C unless the case names others); the
fault strikes in the middle group, so the first group shows that progress
made before a fault is kept. Besides what every run must keep (see
test_faults.py), each case states the numbers stored, the console texts
that name the fault and the output files' contents.
"""

from fixtures import CONNECTION_CLOSED, DISK_FULL, LINK_LOST, STATUS_FATAL, WRAPPER, next_reply
from fault_steps import (Group, at_last_reply, close_after, close_at_once, close_before_reply,
                         close_mid_article, complete_articles, config_on_mount, in_middle,
                         no_fault, output_on_full_disk, output_on_small_disk, output_without_inodes,
                         padded_status,
                         private_network, replace_reply, stall_in, steps_of, vanish)
from scripted_server import Close, Expect, Send

A = Group("fault.first", "first.out", 1, 3)
B = Group("fault.middle", "middle.out", 10, 12)
C = Group("fault.last", "last.out", 20, 21)
GROUPS = [A, B, C]
GREETING = "200 fault server ready\r\n"

# A stalled server costs the client nothing: a spinning client would burn
# about STALL_SECONDS of CPU time, a polling one a few hundredths.
STALL_SECONDS = 2.0
STALL_CPU_LIMIT = 1.0

CASES = []


def case(name, fault, numbers, status=0, console=(), outputs=None, greeting=GREETING,
         pause_first=0, setup=None, cpu_limit=None, groups=None, args=(), where="config",
         server_problems_ok=False, program=None):
    """One fault.

    fault     the server's conversation after the greeting (fault_steps).
    numbers   the numbers each group must have stored afterwards.
    status    the exit status.
    console   texts the console must show.
    outputs   output file name -> bytes it must hold, or a function of
              its bytes returning an error text or None.
    greeting  the text the server sends first (None: nothing).
    pause_first  seconds the server waits before the greeting.
    setup     function(case dir) putting files on a small disk (needs
              root; see fault_steps).
    cpu_limit the most CPU time the run may use (not checked when the
              program runs under a wrapper).
    groups    the configuration's groups.
    args      options after the server, port, configuration and temporary
              file.
    where     where the lines must be found: "config" or "temporary file".
    server_problems_ok  the client may leave the script (the link is out
              of step after the fault).
    program   None for the program under test; "short_keepalive" for its
              build whose keepalive gives a silent peer up within seconds.
    """
    CASES.append(dict(name=name, fault=fault, numbers=numbers, status=status,
                      console=list(console), outputs=outputs or {}, greeting=greeting,
                      pause_first=pause_first, setup=setup, cpu_limit=cpu_limit,
                      groups=groups or GROUPS, args=list(args), where=where,
                      server_problems_ok=server_problems_ok, program=program))


ZERO = {A.name: 0, B.name: 0, C.name: 0}
ALL_DONE = {A.name: A.last, B.name: B.last, C.name: C.last}
ONLY_A = {A.name: A.last, B.name: 0, C.name: 0}
B_FAILS = {A.name: A.last, B.name: 0, C.name: C.last}
OVERFLOW = "Error: buffer overflow on receive."
WRITE_FAILED = "Error writing to file: " + DISK_FULL
EVERY_GROUP_WHOLE = {g.out: g.whole() for g in GROUPS}

# The server closes the connection at each step of the conversation, with
# a clean end of stream and with a reset. After a clean end the client
# says so; after a reset the report depends on whether its next step was a
# receive (a network error report) or a send (no message of its own).
for mode, seen in (("half", [CONNECTION_CLOSED]), ("reset", [])):
    case("close_%s_before_greeting" % mode, close_at_once(mode), ZERO, STATUS_FATAL, seen,
         greeting=None)
    case("close_%s_after_greeting" % mode, close_at_once(mode), ZERO, 0, seen + [LINK_LOST])
    case("close_%s_after_group" % mode, close_after("group", mode), ONLY_A, 0,
         seen + [LINK_LOST], outputs={A.out: A.whole(), B.out: b""})
    case("close_%s_mid_article" % mode, close_mid_article(mode), ONLY_A, 0,
         seen + [LINK_LOST], outputs={A.out: A.whole()})
    case("close_%s_after_next" % mode, close_after("next", mode), ONLY_A, 0,
         seen + [LINK_LOST], outputs={B.out: B.stored_range(10, 10)})
    case("close_%s_after_bare_article" % mode, close_before_reply("bare_article", mode),
         ONLY_A, 0, seen + [LINK_LOST], outputs={B.out: B.stored_range(10, 10)})
    case("close_%s_after_article" % mode, close_after("bare_article", mode), ONLY_A, 0,
         seen + [LINK_LOST], outputs={B.out: B.stored_range(10, 11)})

# The server stops answering for a while, then answers: nothing is lost,
# and the client waits without spinning.
case("stall_before_greeting", no_fault, ALL_DONE, 0, pause_first=STALL_SECONDS,
     outputs=EVERY_GROUP_WHOLE, cpu_limit=STALL_CPU_LIMIT)
for tag in ("group", "article", "next", "bare_article"):
    case("stall_in_%s" % tag, stall_in(tag, STALL_SECONDS), ALL_DONE, 0,
         outputs=EVERY_GROUP_WHOLE, cpu_limit=STALL_CPU_LIMIT)

# A stall longer than the idle limit (-i1): before the greeting the run
# ends as a failed connection does, touching nothing; later the link is
# lost where the stall struck, the group keeps its number, the last group
# fails at once (the server is taken to be gone) and the configuration is
# rewritten. The server, answering late, finds the client gone on.
SILENT = "Error: no reply from host in 1 second."
case("idle_limit_before_greeting", no_fault, ZERO, STATUS_FATAL, [SILENT],
     pause_first=STALL_SECONDS, args=["-i1"], server_problems_ok=True)
for tag in ("group", "article", "next", "bare_article"):
    case("idle_limit_in_%s" % tag, stall_in(tag, STALL_SECONDS), ONLY_A, 0, [SILENT, LINK_LOST],
         args=["-i1"], outputs={A.out: A.whole()}, server_problems_ok=True)

# Reply lines at and beyond the longest the link takes (1021 characters).
# A longer one fails its group, and the link skips to its end, so the next
# group is read in step and fetched.
case("reply_line_1021",
     in_middle(lambda p: ([p[0][1][0], Send(padded_status(1021))] + steps_of(p[1:]), True)),
     ALL_DONE, 0, outputs={B.out: B.whole()})
for size in (1022, 5000):
    case("reply_line_%d" % size, replace_reply("group", padded_status(size), True),
         B_FAILS, 0, [OVERFLOW], outputs={B.out: b"", C.out: C.whole()})

# Article lines of any length reach the output file byte for byte (a line
# longer than the link's buffer is passed on in pieces).
for name, size in (("1021", 1021), ("1022", 1022), ("5000", 5000), ("1mb", 1 << 20)):
    long_line = B.but(bodies={10: ["before", "L" * size, "after"]})
    case("article_line_%s" % name, no_fault, ALL_DONE, 0, groups=[A, long_line, C],
         outputs={B.out: long_line.whole()})
# Pieces end after 1023 characters: a period there is the tail of a line,
# not the end of the article; a long last line is followed by the end.
PERIOD_TAILS = B.but(bodies={10: ["x" * 1023 + ".", "y" * 2046 + ".", "z" * 5000],
                             11: ["x" * 1022 + "\r.", "y" * 5000]})
case("article_line_period_after_a_piece", no_fault, ALL_DONE, 0, groups=[A, PERIOD_TAILS, C],
     outputs={B.out: PERIOD_TAILS.whole()})
# Receive Header mode: a Newsgroups: line of a crosspost to 400 groups
# (about 6000 characters) is written whole, its X-Received line after it.
CROSSPOSTED = B.but(newsgroups=",".join("fault.test.%04d" % i for i in range(400)))
case("receive_header_long_newsgroups_line", no_fault, ALL_DONE, 0, args=["-r"],
     groups=[A, CROSSPOSTED, C],
     outputs={A.out: A.stamped(), B.out: CROSSPOSTED.stamped(), C.out: C.stamped()})

# A server that vanishes without closing (a lost machine, a firewall that
# forgets the connection) is noticed by keepalive, whether the client waits
# for data or for the acknowledgement of its command: the group keeps its
# number and the run goes on to its end. Keepalive gives up after 3 s in
# the build these cases run; a live server that is only slower than that
# is still waited for.
VANISHED = ["Network error receiving from host", "Connection timed out.", LINK_LOST]
case("vanish_mid_article", vanish("bare_article"), ONLY_A, 0, VANISHED,
     setup=private_network, program="short_keepalive",
     outputs={A.out: A.whole(),
              B.out: lambda got: None if got.startswith(B.stored_range(10, 10))
              and 11 not in complete_articles(got) else "article 10 whole, 11 not"})
case("vanish_unacknowledged_command", vanish("article", deaf_first=True), ONLY_A, 0, VANISHED,
     setup=private_network, program="short_keepalive",
     outputs={A.out: A.whole(), B.out: B.stored_range(10, 10)})
case("slow_server_outlives_keepalive", stall_in("bare_article", 4.5), ALL_DONE, 0,
     outputs=EVERY_GROUP_WHOLE, program="short_keepalive")

# NUL bytes are handed out as spaces: no line is cut short, and ".\0" does
# not end an article.
B_NUL = B.but(bodies={11: ["a\0b", "\0", ".\0", "\0.", "end"]})
B_NUL_SEEN = B.but(bodies={11: ["a b", " ", ". ", " .", "end"]})
case("nul_bytes", no_fault, ALL_DONE, 0, groups=[A, B_NUL, C],
     outputs={B.out: B_NUL_SEEN.whole()})

# Garbage instead of status lines.
GARBAGE = "\x01\xfe#garbage% \x7f\r\n"
case("garbage_greeting", no_fault, ALL_DONE, 0, greeting=GARBAGE, outputs=EVERY_GROUP_WHOLE)
case("garbage_group_reply", replace_reply("group", GARBAGE, True), B_FAILS, 0,
     ["Bogus server response"])
case("garbage_article_reply", replace_reply("article", GARBAGE, True), B_FAILS, 0,
     ["Bogus response from server"])
case("huge_status_group_reply", replace_reply("group", "99999999999999999999 no\r\n", True),
     B_FAILS, 0, ["Host will not enter group"])


@in_middle
def garbage_next(pairs):
    """A NEXT reply without a status counts as accepted: the article after
    it is fetched as usual."""
    out = []
    for t, steps in pairs:
        out += [steps[0], Send(GARBAGE)] if t == "next" else steps
    return out, True


case("garbage_next_reply", garbage_next, ALL_DONE, 0, outputs=EVERY_GROUP_WHOLE)

# Disks that fill up or refuse writing (root only: they need mounts).

# A group's articles fit the output file's buffer, so the full disk shows
# only when the file is closed: the group must still keep its number.
case("output_disk_full_at_close", no_fault, B_FAILS, 0, [WRITE_FAILED],
     groups=[A, B.but(out="disk/middle.out"), C], setup=output_on_full_disk,
     outputs={A.out: A.whole(), C.out: C.whole()})

# About 80 KB; every line would be refused as a status line (5xxxx).
BIG_BODY = ["5%04d " % i + "x" * 94 for i in range(800)]
B_BIG = B.but(out="disk/middle.out", bodies={11: BIG_BODY})


@in_middle
def stop_after_big_article(pairs):
    """The client stops reading the big article when its disk is full, so
    the link is out of step: the next group's GROUP reply is read from the
    rest of the article, and is refused."""
    out = []
    for t, steps in pairs:
        out += steps
        if t == "bare_article":
            break
    # Then the server closes at once: a client still waiting for the
    # GROUP reply sees the link lost now instead of at the drain's timeout.
    return out + [Expect("GROUP " + C.name), Close()], False


# The link is out of step after the failed write (the rest of the article
# is still to come), so what becomes of the next group is not fixed here;
# the promises above still hold for it.
case("output_disk_full", stop_after_big_article, {A.name: A.last, B.name: 0}, 0,
     [WRITE_FAILED], groups=[A, B_BIG, C], setup=output_on_small_disk,
     outputs={A.out: A.whole()}, server_problems_ok=True)


@in_middle
def big_article_then_next_group(pairs):
    """B's conversation up to its big article; then the client must come
    back in step for the next group."""
    out = []
    for t, steps in pairs:
        out += steps
        if t == "bare_article":
            break
    return out, True


# The client reads the rest of the article it could not store, so the next
# group's GROUP reply is read as such and the group is fetched.
case("output_disk_full_next_group_in_step", big_article_then_next_group,
     {A.name: A.last, B.name: 0, C.name: C.last}, 0, [WRITE_FAILED],
     groups=[A, B_BIG, C], setup=output_on_small_disk,
     outputs={A.out: A.whole(), C.out: C.whole()})

@in_middle
def first_article_then_next_group(pairs):
    """B's conversation up to its first article; then the next group's."""
    out = []
    for t, steps in pairs:
        out += steps
        if t == "article":
            break
    return out, True


# A disk with no inode left: the output file, made only at the group's
# first article, cannot be made then. The group keeps its number, the
# article is read past, and the next group is fetched.
case("output_cannot_be_made", first_article_then_next_group, B_FAILS, 0,
     ["Cannot open disk/middle.out for output: " + DISK_FULL],
     groups=[A, B.but(out="disk/middle.out"), C], setup=output_without_inodes,
     outputs={A.out: A.whole(), C.out: C.whole()})


def fill(mount):
    return mount.fill


def protect(mount):
    return mount.read_only


# The configuration file's directory fills up before the rewrite: the copy
# over the configuration file fails at its flush (the new file needs one
# more page than the old one: long names, numbers that grow), the
# temporary file elsewhere is kept and holds every line.
# Ten lines of 405 bytes (4050) become ten of 414 (4140).
LONG = [Group(("fault.long%d." % i).ljust(205, "n"), ("o%d." % i).ljust(195, "o"),
              1000000001, 1000000001)
        for i in range(10)]
LONG_DONE = {g.name: g.last for g in LONG}
case("config_dir_full_at_rewrite", at_last_reply(fill), LONG_DONE, 0,
     ["Error writing to file", "Cannot update configuration file"],
     groups=LONG, setup=config_on_mount, where="temporary file")
# The temporary file is on the full disk: status 255, configuration intact,
# and no QUIT.
case("temp_dir_full_at_rewrite", at_last_reply(fill, quit_=False),
     {g.name: 0 for g in LONG}, STATUS_FATAL,
     ["Error writing temporary file"], groups=LONG,
     setup=lambda d: config_on_mount(d, tmp_on_mount=True))
# The configuration file's file system turns read-only before the rewrite.
case("config_dir_read_only_at_rewrite", at_last_reply(protect), ALL_DONE, 0,
     ["Cannot open dstination file", "Read-only file system",
      "Cannot update configuration file"],
     setup=config_on_mount, where="temporary file")

# The kill case: runs of gathrix (Append mode) against a large group,
# killed with SIGKILL again and again.
KILL_RUNS = 12
KILL_GROUPS = [Group("fault.before", "before.out", 1, 2), Group("fault.big", "big.out", 1, 400),
               Group("fault.after", "after.out", 5, 6)]
# Everything from a malformed line on is carried into the new file
# unchanged: two megabytes of it make the final rewrite and copy last long
# enough for a kill to fall inside them.
KILL_TAIL = (b"# everything below is kept as it is\r\n"
             + b"".join(b"# filler line %06d %s\r\n" % (i, b"." * 40) for i in range(32768)))

# Every fault that can strike with articles in flight again with -w16: the
# same promises, numbers, console texts and output files. The linear script
# is played by ahead_script (fixtures.py): the GROUP of every later group
# goes out with the first and is answered, whole, as the script answers it;
# a fault in a GROUP reply (a stall, a close after it) strikes the GROUP
# sent again at the group's turn, so the conversation at each group's turn
# is the lockstep one. The window asks for articles by number: a NEXT of
# the script is passed by for the ARTICLE of the number it names (a fault
# after that NEXT's reply strikes there), and what is in flight when the
# client gives a group up is answered as gaps. A reply line too long for
# the link, read ahead as the middle group's GROUP reply, must still fail
# that group alone, as without a window. Faults of the greeting, and groups
# of one article, leave nothing for a window to do; a stall is waited out
# by the same wait with or without one. Under valgrind the system tests'
# window runs stand for these.
# Left out: the faults in the reply to a NEXT in the middle of a group;
# with a window no such NEXT is sent, so they cannot strike.
NO_NEXT_MID_GROUP = ("idle_limit_in_next", "garbage_next_reply")
for c in [] if WRAPPER else list(CASES):
    if (c["greeting"] == GREETING and not c["pause_first"] and c["cpu_limit"] is None
            and c["name"] not in NO_NEXT_MID_GROUP
            and any(g.last > g.first for g in c["groups"])):
        CASES.append(dict(c, name=c["name"] + "_w16", args=c["args"] + ["-w16"]))

# --- stop signals ------------------------------------------------------------------

# A stop signal (SIGINT at a terminal, SIGTERM from a service manager,
# SIGHUP from a lost terminal) sent while the client waits at a point of the
# conversation (STOP_HERE in the steps): the run ends early but whole. What
# was fetched keeps its number, every later group keeps its number and is
# not asked for, QUIT goes, and the process ends by the signal. Started
# ignoring the signal (nohup), the run goes on as if none had come.
# Each: name, signal, steps after the greeting, numbers stored, output
# files (None: never made), whether the process ends by the signal, what
# the console ends with, whether the run gets as far as QUIT.
STOP_HERE = "stop here"
STOP_GROUPS = [A, B]
STOP_BEFORE = {A.name: 0, B.name: 11}
STOPPED = ("Stopped by %s. Groups not fetched keep their numbers.\r\r\n"
           "Disconnecting from 127.0.0.1.\r\r\nGathrix completed.\r\n")
_a = dict(A.steps(0))
_partial = "220 2 <2@fault> article\r\nPath: scripted!not-for-mail\r\nFrom: poster@example.com\r\n"
STOP_CASES = [
    # Between articles: the group ends at the last article received.
    ("stop_between_articles", "SIGTERM",
     _a["group"] + _a["article"] + steps_of(A.steps(0)[2:4]) + [Expect("NEXT"), STOP_HERE],
     {A.name: 2, B.name: 11}, {A.out: A.stored_range(1, 2), B.out: None}, True,
     "\rMessages: 2\r\r\n\r\n" + STOPPED % "SIGTERM", True),
    # Inside an article's text: the piece is taken back out of the file and
    # the group ends at the article before; inside the first, the group
    # keeps its number.
    ("stop_inside_an_article", "SIGINT",
     _a["group"] + _a["article"] + steps_of(A.steps(0)[2:3])
     + [Expect("ARTICLE"), Send(_partial), STOP_HERE],
     {A.name: 1, B.name: 11}, {A.out: A.stored_range(1, 1), B.out: None}, True,
     "\rMessages: 2\r\r\n\r\n" + STOPPED % "SIGINT", True),
    ("stop_inside_the_first_article", "SIGINT",
     _a["group"] + [Expect("ARTICLE 1"), Send(_partial.replace("220 2 <2@", "220 1 <1@")),
                    STOP_HERE],
     dict(STOP_BEFORE), {A.out: b"", B.out: None}, True,
     "\rMessages: 1\r\r\n" + STOPPED % "SIGINT", True),
    # Waiting for a GROUP reply: the file is opened (emptied) as for a lost link.
    ("stop_waiting_for_a_group", "SIGHUP", [Expect("GROUP " + A.name), STOP_HERE],
     dict(STOP_BEFORE), {A.out: b"", B.out: None}, True, STOPPED % "SIGHUP", True),
    # Waiting for the greeting: the configuration file is not touched.
    ("stop_before_the_greeting", "SIGTERM", None, dict(STOP_BEFORE), {A.out: None, B.out: None},
     True, "Stopped by SIGTERM. Groups not fetched keep their numbers.\r\r\n", False),
    # Started ignoring the signal: nothing changes.
    ("stop_ignored_under_nohup", "SIGHUP",
     _a["group"] + _a["article"] + steps_of(A.steps(0)[2:4]) + [Expect("NEXT"), STOP_HERE]
     + [Send(next_reply(3, "fault"))] + steps_of(A.steps(0)[5:]) + steps_of(B.steps(11)),
     {A.name: 3, B.name: 12}, {A.out: A.whole(), B.out: B.stored_range(11, 12)}, False,
     "Disconnecting from 127.0.0.1.\r\r\nGathrix completed.\r\n", True),
]

"""The black-box cases of gathrix, as data; test_gathrix.py runs them.

Every case is data: the command line, the environment, the files before the
run, the script of a scripted NNTP server on 127.0.0.1, and what must come
out: the exact bytes the client sent, the exact console bytes, the files
after the run and the exit status. Each case runs in a fresh directory of
its own as the current directory, with a time limit.

Console text in the cases is written the way the program prints it: L(text)
is a line printed with its line end added, F(text) is printed as formatted.
The console is a text stream, so every LF reaches it as CR LF; the runner
applies that rule, so a format ending in "\\r\\n" shows as CR CR LF.

A new option or message of the program shows here first: USAGE below is
the usage text as the program prints it.
"""

import fcntl
import os
import pwd
import stat
import time

from fixtures import (CFG, CONNECTION_CLOSED, DISK_FULL, GREETING, HOST, NOT_FOUND, NO_NEXT,
                      STATUS_FATAL, WRAPPER, article, article_reply, dialog, group_reply,
                      mail_text, mbox_entry, next_reply, session, stored, with_xr)
from scripted_server import AtMostAhead, Call, Close, Compress, Expect, Pause, Quiet, Send, reply

# --- console text ---------------------------------------------------------

def L(text):
    """Printed as a line: the output call adds the line end."""
    return text + "\n"


def F(text):
    """Printed as formatted."""
    return text


BANNER = L("Gathrix beta one\r\nCompiled <DATE>")

USAGE = "".join(L(t) for t in [
    "USAGE: gathrix -s<server> {options}",
    "Options: [-p<port>] [-a] [-r] [-c<config file>] [-l<seperator>] [-t<temp file>] [-w<n>]"
    " [-i<seconds>] [-e] [-q] [-z] [-f<format>] [-k<n>] [-m<n>] [-g<wildmat>]",
    "\t<server> = NNTP server host name (e.g. news.example.com)",
    "\t<port> = TCP/IP port number for NNTP in decimal (default = 119)",
    "\t<config file> = full name & path of a configuration file",
    "\t<temp file> = full name and path of a temporary file to use",
    "\t<seperator> = line to seperate messages in output file",
    "\r\n\t-a specifies Append mode (output files are not overwritten)",
    "\t-r specifies Receive Header mode (writes time received to message)",
    "\t-w<n> keeps up to n (1-100) article requests in flight (default 1)",
    "\t-i<seconds> gives up on a server silent that long (0 = never, default 600)",
    "\t-e exits with status 1 when a group or the config file update failed",
    "\t-q shows no progress line on a terminal",
    "\t-z asks the server to compress the link (COMPRESS DEFLATE)",
    "\t-f<format> writes output as text (default), mbox or maildir",
    "\t-k<n> reconnects up to n (0-100) times after a lost link (default 0)",
    "\t-m<n> starts a new or reset group at its newest n articles",
    "\t-g<wildmat> adds the server's groups matching wildmat to the config file",
])

CONNECT = (F("Attempting to connect to %s ({port})\r\n" % HOST)
           + F("Connected to %s\r\n" % HOST))

END = F("Disconnecting from %s.\r\n" % HOST) + L("Gathrix completed.")

LOST = L(CONNECTION_CLOSED)


def greeted(greeting=GREETING):
    return L(greeting) + F("\r\n")


def run_console(*middle, greeting=GREETING):
    """Console of a run that connects, is greeted and ends normally."""
    return BANNER + CONNECT + greeted(greeting) + "".join(middle) + END


def counter(n, first=1):
    return "".join(F("\rMessages: %d" % i) for i in range(first, n + 1))


def group_console(name, n):
    """A group whose n articles are retrieved and whose NEXT is refused
    silently (421)."""
    return L(name) + counter(n) + L("\r\n")


def no_new(name):
    return L(name) + L("No new messages in group.\r\n")


class Link:
    """A symbolic link expected in place of a file."""

    def __init__(self, target):
        self.target = target

    def __eq__(self, other):
        return isinstance(other, Link) and other.target == self.target

    def __repr__(self):
        return "Link(%r)" % self.target


class Fifo:
    """A FIFO expected in place of a file."""

    def __eq__(self, other):
        return isinstance(other, Fifo)

    def __repr__(self):
        return "Fifo()"


def swap_to_link(path, target):
    """Replaces a file by a link to target (the file the client has
    already opened stays readable through its handle)."""
    def fn():
        os.remove(path)
        os.symlink(target, path)
    return fn


def swap_to_dev_full(path):
    return swap_to_link(path, "/dev/full")


def mode_is(name, mode):
    def fn(cdir):
        got = os.stat(os.path.join(cdir, name)).st_mode & 0o7777
        return [] if got == mode else ["%s has mode %o, expected %o" % (name, got, mode)]
    return fn


# --- the cases ---------------------------------------------------------------

CASES = []


def case(name, args, console, status=0, script=None, files=None, after=None,
         env=None, sent=None, fsize=None, as_nobody=False, dirs=(),
         calls=None, prepare=None, check=None, window=None, tls=None, port=0,
         handshake_timeout=None, address="127.0.0.1", ahead=None, more=None):
    """One case.

    args     the command line; "{port}" and "{dir}" are replaced.
    console  the console text (L/F parts); "{port}" and "{dir}" replaced.
    script   server steps, or None for no server (the port then refuses).
    files    name -> bytes, or Link, before the run ("sub/x" makes sub).
    after    name -> bytes, Link, or None (must not exist); files of
             `files` not named keep their contents; no other file may appear.
    env      TEMP/TMP and others: value None unsets; default TEMP={dir}.
    sent     the bytes the client must send; default the script's Expects;
             or a function of the bytes sent that says whether they are right.
    fsize    largest file size the run may write (writes beyond fail with
             "File too large").
    as_nobody  run as user nobody when root (so the root directory is not
             writable).
    calls    builds script steps that need the case directory: a function
             of the directory returning the script (used instead of script).
    prepare  a function of the case directory run after the files are
             placed, for what files cannot say (owners, modes, FIFOs).
    check    a function of the case directory run after the run, returning
             a list of failures (for what after cannot say: modes).
    window   the option -w<window> added after args; above 1 the server
             plays the script for a client that sends commands ahead
             (ahead_script in fixtures.py: GROUP lines of later lines
             answered as the script answers them, the NEXT and ARTICLE
             left in flight as by a server with no next article), and the
             client may send such lines besides those of `sent`.
    tls      the scripted server speaks TLS with this certificate of the
             test CA: "good", "wrong_host" or "untrusted"; "{tls}/ca.pem" is
             the CA's certificate. "good:old": TLS 1.0 and 1.1 only.
    port     a fixed port for the scripted server (0: a free one); the case
             is skipped when the port is taken.
    handshake_timeout  how long the TLS server waits for the client's side
             of the handshake (default: as long as any reply).
    address  the loopback address the scripted server listens on.
    ahead    for runs with a window: command line -> the server's reply,
             for commands that go out ahead but that the script never
             answers: the GROUP, and the first ARTICLE of the batch, of a
             line whose output file cannot be opened, or whose turn comes
             after the link is gone.
    more     the scripts of the connections after the first, in turn, for
             a client that connects again (option k).
    """
    CASES.append(dict(name=name, args=args, console=console, status=status,
                      script=script, files=files or {}, after=after or {},
                      env=env or {}, sent=sent, fsize=fsize,
                      as_nobody=as_nobody, dirs=dirs, calls=calls,
                      prepare=prepare, check=check, window=window, tls=tls, port=port,
                      handshake_timeout=handshake_timeout, address=address, ahead=ahead,
                      more=more))


STD_CFG = {CFG: b"misc.test out.txt 0\r\n"}

# Command lines that end before anything is opened.
case("no_arguments", [], BANNER + L("Error: server must be specified.") + USAGE,
     STATUS_FATAL, files=STD_CFG)
case("only_append", ["-a"], BANNER + L("Error: server not specified.") + USAGE,
     STATUS_FATAL, files=STD_CFG)
case("options_without_server", ["-p119", "-cother.cfg", "-l--", "-tx.tmp", "-r"],
     BANNER + L("Error: server not specified.") + USAGE, STATUS_FATAL, files=STD_CFG)
# A window (option w) is 1 to 100 in at most three digits, an idle limit
# (option i) 0 to 999999 in at most six, the new sessions of option k 0 to
# 100 in at most three, a catch-up limit (option m) 1 to 2147483647 in at
# most ten, a group pattern (option g) a wildmat a server may be sent;
# anything else is an unknown option.
for i, bad in enumerate(["-x", "-", "/", "foo", "", "-1", "/y9",
                         "-w", "-w0", "-w101", "-w1000", "-w0100", "-wx", "-w-1", "-w+5",
                         "-w 5", "-w16x", "/W",
                         "-i", "-ix", "-i1000000", "-i0000000", "-i-1", "-i+5", "-i 5", "-i5s",
                         "-k", "-k101", "-k1000", "-k0100", "-kx", "-k-1", "-k 3",
                         "-m", "-m0", "-m2147483648", "-m99999999999", "-m-1", "-m+5", "-m5x",
                         "-g", "-g,", "-ga,", "-g!", "-ga b", "-g[ab", "-ga\\", "-ga\r\nQUIT",
                         "-g" + "a" * 498]):
    # The arguments after an unknown one are not looked at ("-?" would
    # print the usage and end with 0).
    case("unknown_option_%d" % i, ["-s" + HOST, bad, "-?"],
         BANNER + F("Error: unknown option %s\r\n" % bad) + USAGE, STATUS_FATAL,
         files=STD_CFG)
for i, args in enumerate([["?"], ["?anything"], ["-?"], ["/?"], ["-h"], ["-H"],
                          ["/h"], ["-hx"], ["-s" + HOST, "-H"],
                          ["-s" + HOST, "-p{port}", "?", "-x"]]):
    case("usage_%d" % i, args, BANNER + USAGE, 0, files=STD_CFG)

# Connection and greeting.
case("connection_refused", ["-s" + HOST, "-p{port}"],
     BANNER + F("Attempting to connect to %s ({port})\r\n" % HOST)
     + F("Network error connecting (<SITE>): ") + L("Connection refused.")
     + L("Cannot connect to server!"),
     STATUS_FATAL, files=STD_CFG, after={"GATHRIX.TMP": b""})
case("port_without_digits", ["-s" + HOST, "-p"],
     BANNER + F("Attempting to connect to %s (0)\r\n" % HOST)
     + F("Network error connecting (<SITE>): ") + L("Connection refused.")
     + L("Cannot connect to server!"),
     STATUS_FATAL, files=STD_CFG, after={"GATHRIX.TMP": b""})
case("empty_server_name", ["-s", "-p{port}"],
     BANNER + F("Could not locate host \r\n") + L("Cannot connect to server!"),
     STATUS_FATAL, files=STD_CFG, after={"GATHRIX.TMP": b""})
for i, greeting in enumerate(["201 scripted server, no posting",
                              "hello without a status number"]):
    case("greeting_accepted_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(greeting=greeting),
         script=session(greeting=greeting + "\r\n"), files={CFG: b""})
# The server's text never steers the terminal: control characters (but TAB)
# and DEL in a greeting or in a reply shown on the console come out as "?";
# article text reaches its file byte for byte.
ESC_TITLE = "\x1b]0;owned\x07\x1b[2J\x7f\tok"
SHOWN_TITLE = "?]0;owned??[2J?\tok"
ESC_ARTICLE = article(1, body=["body \x1b[31mred\x1b[0m\x07"])
case("server_text_escapes", ["-s" + HOST, "-p{port}"],
     run_console(F("Error: 411 no %s\r\n" % SHOWN_TITLE),
                 F("Host will not enter group g.gone: 411 no %s\r\n" % SHOWN_TITLE),
                 L("g.bad"), F("Bogus server response: 211 %s\r\n" % SHOWN_TITLE),
                 group_console("g.one", 1),
                 greeting="200 " + SHOWN_TITLE),
     script=session(reply("GROUP g.gone", "411 no %s\r\n" % ESC_TITLE),
                    reply("GROUP g.bad", "211 %s\r\n" % ESC_TITLE),
                    dialog("g.one", 1, 1, 1, [(1, ESC_ARTICLE)]),
                    greeting="200 %s\r\n" % ESC_TITLE),
     files={CFG: b"g.gone gone.txt 0\r\ng.bad bad.txt 0\r\ng.one one.txt 0\r\n"},
     after={CFG: b"g.gone gone.txt 0\r\ng.bad bad.txt 0\r\ng.one one.txt 1\r\n",
            "gone.txt": b"", "bad.txt": b"", "one.txt": stored(ESC_ARTICLE).encode()})
# 8-bit controls likewise, as bytes or UTF-8-encoded (CSI, OSC, ST); UTF-8
# text and Latin-1 letters pass unchanged.
C1_TITLE = "\x9b2J \xc2\x9b31m \xc2\x9d0;owned\xc2\x9c caf\xc3\xa9 \xe2\x82\xac \xe9"
C1_SHOWN = "?2J ?31m ?0;owned? caf\xc3\xa9 \xe2\x82\xac \xe9"
case("server_text_c1_controls", ["-s" + HOST, "-p{port}"],
     run_console(F("Error: 411 no %s\r\n" % C1_SHOWN),
                 F("Host will not enter group g.gone: 411 no %s\r\n" % C1_SHOWN),
                 greeting="200 " + C1_SHOWN),
     script=session(reply("GROUP g.gone", "411 no %s\r\n" % C1_TITLE),
                    greeting="200 %s\r\n" % C1_TITLE),
     files={CFG: b"g.gone gone.txt 0\r\n"},
     after={CFG: b"g.gone gone.txt 0\r\n", "gone.txt": b""})
case("greeting_502", ["-s" + HOST, "-p{port}"],
     BANNER + CONNECT + F("Error: 502 access denied\r\n")
     + L("Server will not talk to me!"),
     STATUS_FATAL, script=session(greeting="502 access denied\r\n", quit_=False),
     files=STD_CFG, after={"GATHRIX.TMP": b""})
case("greeting_421", ["-s" + HOST, "-p{port}"],
     BANNER + CONNECT + L("Server will not talk to me!"),
     STATUS_FATAL, script=session(greeting="421 closing\r\n", quit_=False),
     files=STD_CFG, after={"GATHRIX.TMP": b""})
case("closed_before_greeting", ["-s" + HOST, "-p{port}"],
     BANNER + CONNECT + LOST, STATUS_FATAL, script=[Close()],
     files=STD_CFG, after={"GATHRIX.TMP": b""})
case("greeting_in_pieces", ["-s" + HOST, "-p{port}"], run_console(),
     script=[Send(GREETING + "\r\n", chunks=[3, len(GREETING) - 3, 1], delay=0.05),
             Expect("QUIT")],
     files={CFG: b""})

# Option spellings: letters in either case, "/" for "-", values glued,
# later options override earlier ones, port read like atoi.
for i, args in enumerate([["-S" + HOST, "-P{port}"],
                          ["/S" + HOST, "/P{port}"],
                          ["/s" + HOST, "/p{port}"],
                          ["-snot.this.one", "-s" + HOST, "-p1", "-p +{port}junk"],
                          ["-s" + HOST, "-p{port}", "-w100"],
                          ["-s" + HOST, "-p{port}", "/W007", "-w1"]]):
    case("option_spelling_%d" % i, args, run_console(), script=session(),
         files={CFG: b""})

# The configuration file named by option c, read and rewritten in place;
# the backslash is the directory separator.
case("config_option", ["-s" + HOST, "-p{port}", "-Csub\\my.cfg"],
     run_console(no_new("misc.test")),
     script=session(reply("GROUP misc.test", group_reply("misc.test", 1, 4))),
     files={"sub/my.cfg": b"misc.test out.txt\t004\r\n", CFG: b"not.this one.txt 0\r\n"},
     after={"sub/my.cfg": b"misc.test out.txt 4\r\n"})
case("config_missing", ["-s" + HOST, "-p{port}", "-cnone.cfg"],
     BANNER + F("Cannot open configuration file none.cfg: %s\r\n" % NOT_FOUND),
     STATUS_FATAL, files=STD_CFG)
# A configuration file that cannot be read (here a directory) is not
# replaced by what could be read of it: the run ends with 255 before the
# rewrite, without QUIT, and the temporary file stays.
case("config_read_error", ["-s" + HOST, "-p{port}", "-csub"],
     BANNER + CONNECT + greeted()
     + F("Error reading configuration file sub: Is a directory\r\n"),
     STATUS_FATAL, script=session(quit_=False), dirs=["sub"],
     after={"GATHRIX.TMP": b""})
case("default_config_missing", ["-s" + HOST, "-p{port}"],
     BANNER + F("Cannot open configuration file GATHRIX.CFG: %s\r\n" % NOT_FOUND),
     STATUS_FATAL)

# Normalisation of configuration lines: white space, words after the
# number, "+" and leading zeros, LF-only lines, Ctrl-Z at the very end.
case("config_normalised", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one"), no_new("g.two"), group_console("g.three", 1)),
     script=session(
         reply("GROUP g.one", group_reply("g.one", 1, 5)),
         reply("GROUP g.two", group_reply("g.two", 0, 7)),
         dialog("g.three", 3, 3, 3, [(3, article(3))])),
     files={CFG: b"  g.one\t\tone.txt   +5  trailing words here\r\n"
                 b"g.two two.txt\t007\n"
                 b"g.three three.txt 0 x\r\n\x1a",
            "one.txt": b"old contents\r\n"},
     after={CFG: b"g.one one.txt 5\r\ng.two two.txt 7\r\ng.three three.txt 3\r\n",
            "one.txt": None,
            "three.txt": stored(article(3)).encode()})

# A malformed line ends the group loop; it and every line after it are
# carried into the rewritten file as read. With a checkpoint after each
# group (the test hook) a long run prints and leaves what a short one
# does; the malformed line read ahead stays the one reported and carried.
for suffix, env in (("", None), ("_checkpoints", {"GATHRIX_TEST_MINUTE_MS": "0"})):
    case("config_malformed_line" + suffix, ["-s" + HOST, "-p{port}"],
         run_console(group_console("g.one", 1),
                     F("Bogus line in configuration file: g.two two.txt\n\r\n")),
         script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])),
         files={CFG: b"g.one one.txt 0\r\n"
                     b"g.two two.txt\r\n"
                     b"g.three three.txt 7\r\n"
                     b"\r\n"
                     b"g.four four.txt 1\n"
                     b"odd\rline 2\r\n"
                     b"last line without end"},
         after={CFG: b"g.one one.txt 1\r\n"
                     b"g.two two.txt\r\n"
                     b"g.three three.txt 7\r\n"
                     b"\r\n"
                     b"g.four four.txt 1\r\n"
                     b"odd\rline 2\r\n"
                     b"last line without end",
                "one.txt": stored(article(1)).encode()},
         env=env)
# The sample configuration file of the examples, used as its notes say:
# every line of it is a group line (a line of notes would end the list of
# groups), and the notes after the numbers are gone once it is rewritten.
SAMPLE_CFG = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                          "..", "..", "examples", "gathrix.cfg")
with open(SAMPLE_CFG, "rb") as sample_file:
    SAMPLE = sample_file.read()
SAMPLE_GROUPS = [line.decode().split()[:2] for line in SAMPLE.splitlines()]
case("config_sample_of_the_examples", ["-s" + HOST, "-p{port}", "-cgathrix.cfg", "-a"],
     run_console(*(group_console(name, 1) for name, _ in SAMPLE_GROUPS)),
     script=session(*(dialog(name, 4, 4, 4, [(4, article(4, group=name))])
                      for name, _ in SAMPLE_GROUPS)),
     files={"gathrix.cfg": SAMPLE},
     after=dict([("gathrix.cfg", "".join("%s %s 4\r\n" % (name, out)
                                         for name, out in SAMPLE_GROUPS).encode())]
                + [(out, stored(article(4, group=name)).encode())
                   for name, out in SAMPLE_GROUPS]))
case("config_empty_first_line", ["-s" + HOST, "-p{port}"],
     run_console(F("Bogus line in configuration file: \n\r\n")),
     script=session(),
     files={CFG: b"\r\ng.one one.txt 0\r\n"})
case("config_number_missing", ["-s" + HOST, "-p{port}"],
     run_console(F("Bogus line in configuration file: g.one one.txt many\n\r\n")),
     script=session(),
     files={CFG: b"g.one one.txt many\r\ng.two two.txt 3\r\n"})
LONG_NAME = "n" * 260
LONG_FILE = "f" * 260
for i, line in enumerate([LONG_NAME + " long.txt 0", "g.long " + LONG_FILE + " 0"]):
    case("config_field_too_long_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(no_new("g.one"),
                     F("Bogus line in configuration file: %s\n\r\n" % line)),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, 3))),
         files={CFG: ("g.one one.txt 3\r\n%s\r\ng.two two.txt 9\r\n" % line).encode()})
# 259 characters fit (the file name through a directory: one name of a
# path may have only 255).
NAME_259 = "a" * 259
FILE_259 = "sub\\" + "b" * 251 + ".txt"
case("config_fields_259", ["-s" + HOST, "-p{port}"],
     run_console(F("Error: 411 no such group\r\n"),
                 F("Host will not enter group %s: 411 no such group\r\n" % NAME_259)),
     script=session(reply("GROUP " + NAME_259, "411 no such group\r\n")),
     files={CFG: ("%s %s 2\r\n" % (NAME_259, FILE_259)).encode()},
     dirs=["sub"], after={FILE_259.replace("\\", "/"): b""})
# A line of 1023 characters and its line end is one line, as a shorter one.
LINE_1023 = "g.one one.txt 0 " + "x" * (1023 - 16)
LINE_1022 = LINE_1023[:-1]
case("config_line_1023", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1), no_new("g.two")),
     script=session(dialog("g.one", 5, 5, 5, [(5, article(5))]),
                    reply("GROUP g.two", group_reply("g.two", 1, 2))),
     files={CFG: (LINE_1023 + "\r\ng.two two.txt 2\r\n").encode()},
     after={CFG: b"g.one one.txt 5\r\ng.two two.txt 2\r\n",
            "one.txt": stored(article(5)).encode()})
# A line longer than the buffer stays one line: a long note is skipped to
# the line end (its tail, which looks like a group line, is no group); a
# line whose fields do not fit, or whose number runs to the buffer's end,
# is malformed and carried whole.
LONG_NOTE = "g.one one.txt 0 " + "n" * 1100 + " r.two two.txt 0"
NUMBER_AT_END = "g.one one.txt " + " " * (1023 - 14 - 3) + "12345"
LONG_NAME = "g." + "x" * 1100 + " one.txt 0"
case("config_line_long_note", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1)),
     script=session(dialog("g.one", 5, 5, 5, [(5, article(5))])),
     files={CFG: (LONG_NOTE + "\r\n").encode()},
     after={CFG: b"g.one one.txt 5\r\n", "one.txt": stored(article(5)).encode()})
for i, line in enumerate([NUMBER_AT_END, LONG_NAME]):
    case("config_line_long_malformed_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(F("Bogus line in configuration file: %s\r\n" % line[:1023])),
         script=session(),
         files={CFG: (line + "\r\ng.two two.txt 2\r\n").encode()},
         after={CFG: (line + "\r\ng.two two.txt 2\r\n").encode()})
case("config_line_1022", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1), no_new("g.two")),
     script=session(dialog("g.one", 5, 5, 5, [(5, article(5))]),
                    reply("GROUP g.two", group_reply("g.two", 1, 2))),
     files={CFG: (LINE_1022 + "\r\ng.two two.txt 2\r\n").encode()},
     after={CFG: b"g.one one.txt 5\r\ng.two two.txt 2\r\n",
            "one.txt": stored(article(5)).encode()})
case("config_empty", ["-s" + HOST, "-p{port}"], run_console(),
     script=session(), files={CFG: b""})

# Percent signs in names are text, never formats.
PCT_GROUP = "alt.100%.%s%n%d"
PCT_FILE = "pct%s%n.txt"
case("percent_in_names", ["-s" + HOST, "-p{port}"],
     run_console(group_console(PCT_GROUP, 1),
                 F("Bogus line in configuration file: %s%n %d.txt\n\r\n")),
     script=session(dialog(PCT_GROUP, 1, 1, 1, [(1, article(1))])),
     files={CFG: ("%s %s 0\r\n%%s%%n %%d.txt\r\n" % (PCT_GROUP, PCT_FILE)).encode()},
     after={CFG: ("%s %s 1\r\n%%s%%n %%d.txt\r\n" % (PCT_GROUP, PCT_FILE)).encode(),
            PCT_FILE: stored(article(1)).encode()})

# Very long option values are used where they stand, never copied short.
LONG_VALUE = "v" * 5000
case("long_server_name", ["-s" + LONG_VALUE, "-p{port}"],
     BANNER + F("Could not locate host %s\r\n" % LONG_VALUE)
     + L("Cannot connect to server!"),
     STATUS_FATAL, files=STD_CFG, after={"GATHRIX.TMP": b""})
case("long_config_name", ["-s" + HOST, "-p{port}", "-c" + LONG_VALUE],
     BANNER + F("Cannot open configuration file %s: File name too long\r\n" % LONG_VALUE),
     STATUS_FATAL, files=STD_CFG)
case("long_temp_name", ["-s" + HOST, "-p{port}", "-t" + LONG_VALUE],
     BANNER + F("Cannot open temporary file %s: File name too long\r\n" % LONG_VALUE),
     STATUS_FATAL, files=STD_CFG)
case("long_separator", ["-s" + HOST, "-p{port}", "-l" + LONG_VALUE],
     run_console(group_console("g.one", 1)),
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 1\r\n",
            "one.txt": stored(article(1), LONG_VALUE).encode()})

# Article numbers are signed 32-bit values, compared as signed.
case("numbers_32bit", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.max"),
                 group_console("g.neg", 1),
                 F("Error: 411 no such group\r\n"),
                 F("Host will not enter group g.neg2: 411 no such group\r\n"),
                 group_console("g.top", 2)),
     script=session(
         reply("GROUP g.max", group_reply("g.max", 2147483643, 2147483647)),
         dialog("g.neg", 1, 1, 1, [(1, article(1))]),
         reply("GROUP g.neg2", "411 no such group\r\n"),
         dialog("g.top", 2147483646, 2147483647, 2147483646,
                [(2147483646, article(2147483646)), (2147483647, article(2147483647))])),
     files={CFG: b"g.max max.txt 2147483647\r\ng.neg neg.txt -5\r\n"
                 b"g.neg2 neg2.txt -7\r\ng.top top.txt 2147483646\r\n"},
     after={CFG: b"g.max max.txt 2147483647\r\ng.neg neg.txt 1\r\n"
                 b"g.neg2 neg2.txt -7\r\ng.top top.txt 2147483647\r\n",
            "neg.txt": stored(article(1)).encode(),
            "neg2.txt": b"",
            "top.txt": (stored(article(2147483646))
                        + stored(article(2147483647))).encode()})

# Temporary file: option t, else TEMP, else TMP, else nothing, followed by
# "\GATHRIX.TMP". Shown through the message when it cannot be opened.
TMP_FAIL = "Cannot open temporary file %s: %s\r\n"
for i, (env, args, path) in enumerate([
        ({"TEMP": "{dir}/none1", "TMP": "{dir}/none2"}, [], "{dir}/none1\\GATHRIX.TMP"),
        ({"TEMP": None, "TMP": "{dir}/none2"}, [], "{dir}/none2\\GATHRIX.TMP"),
        ({"TEMP": "{dir}/none1\\"}, [], "{dir}/none1\\\\GATHRIX.TMP"),
        ({"TEMP": "{dir}"}, ["-t{dir}/none3\\x.tmp"], "{dir}/none3\\x.tmp"),
        ({"TEMP": "{dir}/" + "d" * 300}, [], "{dir}/" + "d" * 300 + "\\GATHRIX.TMP")]):
    why = "File name too long" if "ddd" in path else NOT_FOUND
    case("temp_path_%d" % i, ["-s" + HOST, "-p{port}"] + args,
         BANNER + F(TMP_FAIL % (path, why)), STATUS_FATAL, env=env, files=STD_CFG)

# A temporary file planted by someone else in a shared directory (sticky,
# writable by all): never written through a link, never a FIFO, device or
# directory, never a file with a second name, never another user's file.
# Each is refused before connecting, touching nothing; a leftover of the
# user's own is reused.
SHARED_TMP = "{dir}/shared\\GATHRIX.TMP"
PRECIOUS = b"precious\r\n"
OTHER_UID = 4242


def plant(kind, owner=None):
    def fn(cdir):
        shared = os.path.join(cdir, "shared")
        os.chmod(shared, 0o1777)
        path = os.path.join(shared, "GATHRIX.TMP")
        if kind == "symlink":
            os.symlink("../victim.txt", path)
        elif kind == "hardlink":
            os.link(os.path.join(cdir, "victim.txt"), path)
        elif kind == "fifo":
            os.mkfifo(path, 0o666)
        elif kind == "directory":
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(b"planted\r\n")
            os.chmod(path, 0o666)
            os.chown(path, owner, owner)
    return fn


CONNECT_REFUSED = (BANNER + F("Attempting to connect to %s ({port})\r\n" % HOST)
                   + F("Network error connecting (<SITE>): ") + L("Connection refused.")
                   + L("Cannot connect to server!"))
for kind, why, owner, nobody, left in [
        ("symlink", "Too many levels of symbolic links", None, False, Link("../victim.txt")),
        ("hardlink", "Too many links", None, False, PRECIOUS),
        ("fifo", "Invalid argument", None, False, Fifo()),
        ("directory", "Is a directory", None, False, None),
        ("other_users_file", "Permission denied", OTHER_UID, False, b"planted\r\n"),
        ("other_users_file_nobody", "Permission denied", OTHER_UID, True, b"planted\r\n")]:
    case("temp_planted_" + kind, ["-s" + HOST, "-p{port}"],
         BANNER + F(TMP_FAIL % (SHARED_TMP, why)), STATUS_FATAL,
         env={"TEMP": "{dir}/shared"}, dirs=["shared"], as_nobody=nobody,
         files=dict(STD_CFG, **{"victim.txt": PRECIOUS}), prepare=plant(kind, owner),
         after={"shared/GATHRIX.TMP": left})
for name, owner, nobody in [("temp_own_leftover", 0, False),
                            ("temp_own_leftover_nobody", 65534, True)]:
    case(name, ["-s" + HOST, "-p{port}"], CONNECT_REFUSED, STATUS_FATAL,
         env={"TEMP": "{dir}/shared"}, dirs=["shared"], as_nobody=nobody, files=STD_CFG,
         prepare=plant("file", owner), after={"shared/GATHRIX.TMP": b""})


case("temp_created_private", ["-s" + HOST, "-p{port}"], CONNECT_REFUSED, STATUS_FATAL,
     files=STD_CFG, after={"GATHRIX.TMP": b""}, check=mode_is("GATHRIX.TMP", 0o600))

# The temporary file is read back through the stream that wrote it: one
# swapped for a link during the run is never read, the configuration gets
# the run's own lines, and the victim is untouched.
case("temp_swapped_for_link", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one")),
     calls=lambda d: session(
         [Expect("GROUP g.one"),
          Call(swap_to_link(os.path.join(d, "GATHRIX.TMP"), "victim.txt")),
          Send(group_reply("g.one", 1, 3))]),
     files={CFG: b"g.one one.txt 003\r\n", "victim.txt": PRECIOUS},
     after={CFG: b"g.one one.txt 3\r\n"})

# Another user who may read the configuration file and locks it stops no
# run: the run's lock is a lock file of its own beside it (mode 0600).
HELD_LOCKS = []


def lock_as_reader(name):
    def fn(d):
        f = open(os.path.join(d, name), "rb")
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        HELD_LOCKS.append(f)
    return fn


def release_locks(d):
    while HELD_LOCKS:
        HELD_LOCKS.pop().close()
    return []


case("config_locked_by_a_reader", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 3))),
     files={CFG: b"g.one one.txt 3\r\n"}, prepare=lock_as_reader(CFG), check=release_locks)


# In a directory others may write, whatever another user plants as the
# lock file stops no run: the lock is taken in the lock directory of the
# user's home, named after the configuration and a hash of its path.
def home_lock_name(d):
    real = os.path.realpath(os.path.join(d, CFG))
    h = 14695981039346656037
    for b in real.encode():
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".gathrix-locks",
                        "%s.%016x.lock" % (CFG, h))


def plant_lock(kind):
    def fn(d):
        os.chmod(d, 0o1777)
        path = os.path.join(d, CFG + ".lock")
        if kind == "fifo":
            os.mkfifo(path, 0o666)
        elif kind == "symlink":
            os.symlink("victim.txt", path)
        else:
            with open(path, "wb"):
                pass
            os.chmod(path, 0o600)
        os.lchown(path, OTHER_UID, OTHER_UID)
    return fn


def home_lock_made(d):
    """The lock file in the home's lock directory, the user's own and open
    to no one else; taken away afterwards."""
    path = home_lock_name(d)
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return ["no lock file %s" % path]
    os.unlink(path)
    if stat.S_IMODE(st.st_mode) != 0o600 or st.st_uid != os.geteuid():
        return ["lock file %s has mode %o, owner %d" % (path, stat.S_IMODE(st.st_mode), st.st_uid)]
    return []


for kind, left in [("file", b""), ("fifo", Fifo()), ("symlink", Link("victim.txt"))]:
    case("config_lock_planted_" + kind, ["-s" + HOST, "-p{port}"],
         run_console(no_new("g.one")),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, 3))),
         files={CFG: b"g.one one.txt 3\r\n", "victim.txt": PRECIOUS},
         prepare=plant_lock(kind), check=home_lock_made,
         after={CFG + ".lock": left, "victim.txt": PRECIOUS})

# A lock file that cannot serve (here a second link of a file of the
# user's) is refused and left as it is, and the error names it.
def link_lock(d):
    os.chmod(os.path.join(d, "victim.txt"), 0o644)
    os.link(os.path.join(d, "victim.txt"), os.path.join(d, CFG + ".lock"))


case("config_lock_second_link", ["-s" + HOST, "-p{port}"],
     BANNER + F("Cannot open configuration file GATHRIX.CFG: Too many links"
                " (lock file {dir}/GATHRIX.CFG.lock)\r\n"), STATUS_FATAL,
     files={CFG: b"g.one one.txt 3\r\n", "victim.txt": PRECIOUS}, prepare=link_lock,
     after={CFG + ".lock": PRECIOUS, "victim.txt": PRECIOUS},
     check=mode_is("victim.txt", 0o644))

# One file in two roles: the temporary file that is the configuration file
# stops the run before connecting; an output file that is the
# configuration or the temporary file fails its group, which keeps its
# number; in overwrite mode a file that an earlier group wrote (whatever it
# is called) fails the later group instead of being emptied.
case("temp_is_config", ["-s" + HOST, "-p{port}", "-tGATHRIX.CFG"],
     BANNER + F(TMP_FAIL % ("GATHRIX.CFG", "it is the configuration file")), STATUS_FATAL,
     files=STD_CFG)
for i, (out, why) in enumerate([("GATHRIX.CFG", "it is the configuration file"),
                                ("GATHRIX.TMP", "it is the temporary file")]):
    case("output_is_%s" % ["config", "temp"][i], ["-s" + HOST, "-p{port}"],
         run_console(F("Cannot open %s for output: %s\r\n" % (out, why)),
                     group_console("g.two", 1)),
         script=session(dialog("g.two", 1, 1, 1, [(1, article(1))])),
         files={CFG: ("g.one %s 4\r\ng.two two.txt 0\r\n" % out).encode()},
         after={CFG: ("g.one %s 4\r\ng.two two.txt 1\r\n" % out).encode(),
                "two.txt": stored(article(1)).encode()})
case("output_written_by_earlier_group", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1),
                 F("Cannot open .\\same.txt for output: an earlier group wrote it\r\n")),
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one same.txt 0\r\ng.two .\\same.txt 0\r\n"},
     after={CFG: b"g.one same.txt 1\r\ng.two .\\same.txt 0\r\n",
            "same.txt": stored(article(1)).encode()})
# In append mode both groups add to the file; the null device may take
# many groups in either mode.
for i, (args, out, kept) in enumerate([(["-a"], "same.txt", True),
                                       ([], "/dev/null", False)]):
    case("output_shared_%d" % i, ["-s" + HOST, "-p{port}"] + args,
         run_console(group_console("g.one", 1), group_console("g.two", 1)),
         script=session(dialog("g.one", 1, 1, 1, [(1, article(1))]),
                        dialog("g.two", 5, 5, 5, [(5, article(5))])),
         files={CFG: ("g.one %s 0\r\ng.two %s 0\r\n" % (out, out)).encode()},
         after=dict({CFG: ("g.one %s 1\r\ng.two %s 5\r\n" % (out, out)).encode()},
                    **({out: (stored(article(1)) + stored(article(5))).encode()} if kept
                       else {})))

# With TEMP set but empty, or neither set, the path is "\GATHRIX.TMP", in
# the root directory; run as a user who cannot write there. The
# configuration's directory takes no file of this user either, so its lock
# file, which would go to the temporary file's directory, cannot be made.
for i, env in enumerate([{"TEMP": "", "TMP": "{dir}/none2"},
                         {"TEMP": None, "TMP": None}]):
    case("temp_path_root_%d" % i, ["-s" + HOST, "-p{port}"],
         BANNER + F("Cannot open configuration file GATHRIX.CFG: Permission denied"
                    " (lock file /GATHRIX.CFG.<HASH>.lock)\r\n"),
         STATUS_FATAL, env=env, files=STD_CFG, as_nobody=True)

# The configuration file cannot be rewritten (disk full): the temporary file
# keeps the new contents and is named; the run still ends with 0. The
# message also shows which temporary path was used.
for i, (env, args, shown, kept) in enumerate([
        ({}, [], "{dir}\\GATHRIX.TMP", "GATHRIX.TMP"),
        ({"TEMP": "{dir}/tdir", "TMP": "{dir}/none"}, [], "{dir}/tdir\\GATHRIX.TMP",
         "tdir/GATHRIX.TMP"),
        ({"TEMP": None, "TMP": "{dir}/tdir"}, [], "{dir}/tdir\\GATHRIX.TMP",
         "tdir/GATHRIX.TMP"),
        ({"TEMP": "{dir}/tdir\\"}, [], "{dir}/tdir\\\\GATHRIX.TMP", "tdir/GATHRIX.TMP"),
        ({"TEMP": "{dir}/none"}, ["-Ttdir\\new.tmp"], "tdir\\new.tmp", "tdir/new.tmp")]):
    case("config_disk_full_%d" % i, ["-s" + HOST, "-p{port}"] + args,
         run_console(group_console("g.one", 1),
                     F("Error writing to file GATHRIX.CFG: %s\r\n" % DISK_FULL),
                     F("Cannot update configuration file GATHRIX.CFG: new file is in %s\r\n"
                       % shown)),
         calls=lambda d: session(
             [Expect("GROUP g.one"), Call(swap_to_dev_full(os.path.join(d, CFG))),
              Send(group_reply("g.one", 1, 1))],
             reply("ARTICLE 1", article_reply(1, article(1))),
             reply("NEXT", "421 no next article\r\n")),
         env=env, dirs=["tdir"],
         files={CFG: b"g.one one.txt 0\r\n"},
         after={CFG: Link("/dev/full"), kept: b"g.one one.txt 1\r\n",
                "one.txt": stored(article(1)).encode()})
# The temporary file's directory moves away during the run: the copy still
# reads what the run wrote; only deleting it by name fails, and it stays.
case("temp_moved_still_copied", ["-s" + HOST, "-p{port}", "-ttdir\\x.tmp"],
     run_console(no_new("g.one"),
                 F("Cannot delete temporary file tdir\\x.tmp: %s\r\n" % NOT_FOUND)),
     calls=lambda d: session(
         [Expect("GROUP g.one"),
          Call(lambda: os.rename(os.path.join(d, "tdir"), os.path.join(d, "moved"))),
          Send(group_reply("g.one", 1, 3))]),
     dirs=["tdir"], files={CFG: b"g.one one.txt 003\r\n"},
     after={CFG: b"g.one one.txt 3\r\n", "moved/x.tmp": b"g.one one.txt 3\r\n"})


def config_to_directory(path):
    def fn():
        os.remove(path)
        os.mkdir(path)
    return fn


# With -e a configuration file not updated ends the run with 1: the next
# run would fetch again what this one fetched.
for flags, status in [([], 0), (["-e"], 1)]:
    case("copy_destination_fails%s" % ("_e" if flags else ""), ["-s" + HOST, "-p{port}"] + flags,
         run_console(no_new("g.one"),
                     F("Cannot open dstination file GATHRIX.CFG: Is a directory\r\n"),
                     F("Cannot update configuration file GATHRIX.CFG: new file is in "
                       "{dir}\\GATHRIX.TMP\r\n")), status,
         calls=lambda d: session(
             [Expect("GROUP g.one"), Call(config_to_directory(os.path.join(d, CFG))),
              Send(group_reply("g.one", 1, 3))]),
         files={CFG: b"g.one one.txt 003\r\n"},
         after={CFG: None, "GATHRIX.TMP": b"g.one one.txt 3\r\n"})

# The configuration file is replaced by a new file beside it: a symlink to
# it stays and the file it names is replaced; the permission bits stay; a
# new file left by a killed run is replaced too.
case("config_through_symlink", ["-s" + HOST, "-p{port}"], run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 4))),
     files={CFG: Link("real/target.cfg"), "real/target.cfg": b"g.one one.txt 004\r\n"},
     after={"real/target.cfg": b"g.one one.txt 4\r\n"})
case("config_mode_kept", ["-s" + HOST, "-p{port}"], run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 4))),
     files={CFG: b"g.one one.txt 004\r\n", CFG + ".gathrix-new": b"g.one one.txt 1\r\n"},
     prepare=lambda d: os.chmod(os.path.join(d, CFG), 0o640),
     after={CFG: b"g.one one.txt 4\r\n", CFG + ".gathrix-new": None},
     check=mode_is(CFG, 0o640))
# New files of killed runs under a name of their own are deleted by the
# next run: the user's own only, named exactly so.
LEFTOVER = CFG + ".gathrix-new.Ab3xZ9"
NOT_LEFTOVER = [CFG + ".gathrix-new.Other1", CFG + ".gathrix-new.Ab3xZ", "X" + LEFTOVER]


def other_users(name):
    return lambda d: os.chown(os.path.join(d, name), OTHER_UID, OTHER_UID)


case("config_leftovers_deleted", ["-s" + HOST, "-p{port}"], run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 4))),
     files=dict({CFG: b"g.one one.txt 004\r\n", LEFTOVER: b"g.one one.txt 1\r\n"},
                **{n: b"kept\r\n" for n in NOT_LEFTOVER}),
     prepare=other_users(NOT_LEFTOVER[0]),
     after=dict({CFG: b"g.one one.txt 4\r\n", LEFTOVER: None},
                **{n: b"kept\r\n" for n in NOT_LEFTOVER}))
# A user who may not write the configuration file itself: it is not
# replaced, and the messages are those of a file that cannot be written.
# One who may write it but not its directory: it is written in place.
NOT_OURS = "{dir}/shared\\GATHRIX.TMP"
case("config_not_writable", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one"),
                 F("Cannot open dstination file GATHRIX.CFG: Permission denied\r\n"),
                 F("Cannot update configuration file GATHRIX.CFG: new file is in %s\r\n"
                   % NOT_OURS)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 4))),
     env={"TEMP": "{dir}/shared"}, dirs=["shared"], as_nobody=True,
     files={CFG: b"g.one shared\\one.txt 004\r\n"},
     prepare=lambda d: os.chmod(os.path.join(d, "shared"), 0o1777),
     after={"shared/GATHRIX.TMP": b"g.one shared\\one.txt 4\r\n"})
case("config_dir_not_writable", ["-s" + HOST, "-p{port}"], run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 4))),
     env={"TEMP": "{dir}/shared"}, dirs=["shared"], as_nobody=True,
     files={CFG: b"g.one shared\\one.txt 004\r\n"},
     prepare=lambda d: (os.chmod(os.path.join(d, "shared"), 0o1777),
                        os.chmod(os.path.join(d, CFG), 0o666)),
     after={CFG: b"g.one shared\\one.txt 4\r\n"})

# A temporary file that cannot be written completely (its close fails):
# status 255, no QUIT, configuration file untouched.
case("temp_write_fails", ["-s" + HOST, "-p{port}"],
     BANNER + CONNECT + greeted()
     + "".join(F("Error: 411 no such group\r\n")
               + F("Host will not enter group %s: 411 no such group\r\n" % g)
               for g in ["g.one", "g.two", "g.three"])
     + F("Error writing temporary file {dir}\\GATHRIX.TMP: File too large\r\n"),
     STATUS_FATAL,
     script=session(*[reply("GROUP " + g, "411 no such group\r\n")
                      for g in ["g.one", "g.two", "g.three"]], quit_=False),
     files={CFG: b"g.one one.txt 1\r\ng.two two.txt 2\r\ng.three three.txt 3\r\n"},
     after={"GATHRIX.TMP": b"g.one one.txt 1\r\ng.t", "one.txt": b"",
            "two.txt": b"", "three.txt": b""},
     fsize=20)

# Group retrieval.
case("two_groups", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2), group_console("g.two", 2)),
     script=session(dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))]),
                    dialog("g.two", 10, 11, 10, [(10, article(10)), (11, article(11))])),
     files={CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n", "one.txt": b"old\r\n"},
     after={CFG: b"g.one one.txt 2\r\ng.two two.txt 11\r\n",
            "one.txt": (stored(article(1)) + stored(article(2))).encode(),
            "two.txt": (stored(article(10)) + stored(article(11))).encode()})
case("restart_at_last_read", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2)),
     script=session(dialog("g.one", 100, 102, 101,
                           [(101, article(101)), (102, article(102))])),
     files={CFG: b"g.one one.txt 101\r\n"},
     after={CFG: b"g.one one.txt 102\r\n",
            "one.txt": (stored(article(101)) + stored(article(102))).encode()})
case("first_above_last_read", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1)),
     script=session(dialog("g.one", 10, 10, 10, [(10, article(10))])),
     files={CFG: b"g.one one.txt 3\r\n"},
     after={CFG: b"g.one one.txt 10\r\n", "one.txt": stored(article(10)).encode()})
case("nothing_new", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one"), no_new("g.two")),
     script=session(reply("GROUP g.one", group_reply("g.one", 100, 109)),
                    reply("GROUP g.two", group_reply("g.two", 1, 5))),
     files={CFG: b"g.one one.txt 109\r\ng.two two.txt 5\r\n", "one.txt": b"old\r\n"},
     after={"one.txt": None, "two.txt": None})
# In overwrite mode a group with nothing new deletes its output file, but
# only a regular file: a null device (made here, a copy of /dev/null) that
# serves as the output stays.
def make_null_device(d):
    os.mknod(os.path.join(d, "null.dev"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))


def null_device_kept(d):
    path = os.path.join(d, "null.dev")
    ok = os.path.exists(path) and stat.S_ISCHR(os.lstat(path).st_mode)
    return [] if ok else ["the null device given as output file was deleted"]


case("nothing_new_device_output_kept", ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one"), no_new("g.two")),
     script=session(reply("GROUP g.one", group_reply("g.one", 100, 109)),
                    reply("GROUP g.two", group_reply("g.two", 1, 5))),
     files={CFG: b"g.one null.dev 109\r\ng.two two.txt 5\r\n", "two.txt": b"old\r\n"},
     prepare=make_null_device, check=null_device_kept,
     after={"null.dev": b"", "two.txt": None})
# Append mode: files with nothing new stay (or are created empty), and the
# file of a refused group is not emptied.
case("nothing_new_append", ["-s" + HOST, "-p{port}", "-a"],
     run_console(no_new("g.one"), no_new("g.two"),
                 F("Error: 411 no such group\r\n"),
                 F("Host will not enter group g.three: 411 no such group\r\n")),
     script=session(reply("GROUP g.one", group_reply("g.one", 100, 109)),
                    reply("GROUP g.two", group_reply("g.two", 1, 5)),
                    reply("GROUP g.three", "411 no such group\r\n")),
     files={CFG: b"g.one one.txt 109\r\ng.two two.txt 5\r\ng.three three.txt 8\r\n",
            "one.txt": b"old\r\n", "three.txt": b"kept\r\n"},
     after={"two.txt": b""})
# "-abc" is Append mode and nothing else (no Receive Header mode).
case("append_abc", ["-s" + HOST, "-p{port}", "-abc"],
     run_console(group_console("g.one", 2)),
     script=session(dialog("g.one", 1, 4, 3, [(3, article(3)), (4, article(4))])),
     files={CFG: b"g.one one.txt 3\r\n", "one.txt": b"old\r\n"},
     after={CFG: b"g.one one.txt 4\r\n",
            "one.txt": b"old\r\n" + (stored(article(3)) + stored(article(4))).encode()})
case("reset_when_start_refused", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), F("Error: 423 no such article number\r\n"),
                 L("Warning: group will be reset. Some messages may be duplicated.")),
     script=session(reply("GROUP g.one", group_reply("g.one", 100, 109)),
                    reply("ARTICLE 120", "423 no such article number\r\n")),
     files={CFG: b"g.one one.txt 120\r\n", "one.txt": b"old\r\n"},
     after={CFG: b"g.one one.txt 0\r\n", "one.txt": b""})
# A later article the server will not serve is skipped: the error line, no
# reset; the group goes on with NEXT and stores the last article received.
case("later_article_refused_skipped", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(2), F("Error: 430 no such article\r\n"), counter(3, 3),
                 L("\r\n"), group_console("g.two", 1)),
     script=session(
         reply("GROUP g.one", group_reply("g.one", 1, 9)),
         reply("ARTICLE 1", article_reply(1, article(1))),
         reply("NEXT", "223 2 <2@test>\r\n"),
         reply("ARTICLE", article_reply(2, article(2))),
         reply("NEXT", "223 3 <3@test>\r\n"),
         reply("ARTICLE", "430 no such article\r\n"),
         reply("NEXT", "223 4 <4@test>\r\n"),
         reply("ARTICLE", article_reply(4, article(4))),
         reply("NEXT", NO_NEXT),
         dialog("g.two", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"},
     after={CFG: b"g.one one.txt 4\r\ng.two two.txt 1\r\n",
            "one.txt": (stored(article(1)) + stored(article(2)) + stored(article(4))).encode(),
            "two.txt": stored(article(1)).encode()})
# After NEXT the article must be the one NEXT named: one that arrived
# during the fetch, beyond the group's last, is taken; one with another
# number (back, or far ahead) is a bogus reply, and the group keeps its
# number.
for name, named, num in [("arrived", 12, 12), ("backwards", 3, 1), ("ahead", 3, 2147483647)]:
    ok = named == num
    head = "220 %d <%d@test>" % (num, num)
    steps = (reply("GROUP g.one", group_reply("g.one", 1, 2))
             + reply("ARTICLE 1", article_reply(1, article(1)))
             + reply("NEXT", "223 2 <2@test>\r\n")
             + reply("ARTICLE", article_reply(2, article(2)))
             + reply("NEXT", "223 %d <%d@test>\r\n" % (named, named))
             + reply("ARTICLE", head + "\r\n" + "".join(l + "\r\n" for l in article(num)) + ".\r\n"))
    if ok:
        steps += reply("NEXT", NO_NEXT)
    case("later_article_number_" + name, ["-s" + HOST, "-p{port}"],
         run_console(L("g.one"), counter(3 if ok else 2),
                     L("\r\n") if ok else F("\r\nBogus response from server: %s\r\n" % head)),
         script=session(steps),
         files={CFG: b"g.one one.txt 0\r\n"},
         after={CFG: b"g.one one.txt %d\r\n" % (num if ok else 0),
                "one.txt": (stored(article(1)) + stored(article(2))
                            + (stored(article(num)) if ok else "")).encode()})
TWO_GROUPS_ZERO = {CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"}


def text_of(lines):
    return "".join(ln + "\r\n" for ln in lines) + ".\r\n"


# A NEXT must name a number in 1..2147483647, judged as text, past the
# current article: else it is a bogus reply, and the group ends at its last
# article received whole, which is stored; the next group is read in step.
for i, named in enumerate(["2", "1", "0", "-5", "+3", "2147483648", "4294967303",
                           "99999999999999999999", "00000000000000000000002"]):
    line = "223 %s <x@test>" % named
    case("next_number_bogus_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(L("g.one"), counter(2), F("\r\nBogus response from server: %s\r\n" % line),
                     group_console("g.two", 1)),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, 2)),
                        reply("ARTICLE 1", article_reply(1, article(1))),
                        reply("NEXT", next_reply(2)),
                        reply("ARTICLE", article_reply(2, article(2))),
                        reply("NEXT", line + "\r\n"),
                        dialog("g.two", 1, 1, 1, [(1, article(1))])),
         files=TWO_GROUPS_ZERO,
         after={CFG: b"g.one one.txt 2\r\ng.two two.txt 1\r\n",
                "one.txt": (stored(article(1)) + stored(article(2))).encode(),
                "two.txt": stored(article(1)).encode()})
# The ends of the range, and leading zeros, are numbers as any other.
for i, (named, num) in enumerate([("2147483647", 2147483647), ("0000000003", 3)]):
    case("next_number_edge_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(L("g.one"), counter(2), L("\r\n")),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, 1)),
                        reply("ARTICLE 1", article_reply(1, article(1))),
                        reply("NEXT", "223 %s <x@test>\r\n" % named),
                        reply("ARTICLE", article_reply(num, article(num))),
                        reply("NEXT", NO_NEXT)),
         files={CFG: b"g.one one.txt 0\r\n"},
         after={CFG: b"g.one one.txt %d\r\n" % num,
                "one.txt": (stored(article(1)) + stored(article(num))).encode()})
# A NEXT that names no number: the article after it is judged alone, and
# one whose number is out of range is a bogus reply.
case("next_without_number_article_out_of_range", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(1),
                 F("\r\nBogus response from server: 220 4294967303 <x@test> article\r\n")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 1)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    reply("NEXT", "223\r\n"),
                    reply("ARTICLE", "220 4294967303 <x@test> article\r\n" + text_of(article(7)))),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 0\r\n", "one.txt": stored(article(1)).encode()})
# A refusal that says "not now" fails the group, which keeps its number,
# wherever it comes; after 400 (the server is going away) later groups fail
# as after a lost link and nothing more but QUIT is sent.
for status, text in [(403, "403 archive busy"), (480, "480 authentication required"),
                     (400, "400 server going down")]:
    for at_first in (True, False):
        head = reply("GROUP g.one", group_reply("g.one", 1, 9))
        if at_first:
            steps = head + reply("ARTICLE 5", text + "\r\n")
            shown = L("g.one") + F("Error: %s\r\n" % text)
        else:
            steps = (head + reply("ARTICLE 5", article_reply(5, article(5)))
                     + reply("NEXT", "223 6 <6@test>\r\n") + reply("ARTICLE", text + "\r\n"))
            shown = L("g.one") + counter(1) + F("Error: %s\r\n" % text)
        gone = status == 400
        case("article_refused_%d_%s" % (status, "first" if at_first else "later"),
             ["-s" + HOST, "-p{port}"],
             run_console(shown, L("Host link lost.") if gone else group_console("g.two", 1)),
             script=session(steps, [] if gone else dialog("g.two", 1, 1, 1, [(1, article(1))])),
             files={CFG: b"g.one one.txt 5\r\ng.two two.txt 0\r\n"},
             after=dict({CFG: b"g.one one.txt 5\r\ng.two two.txt %d\r\n" % (0 if gone else 1),
                         "one.txt": b"" if at_first else stored(article(5)).encode()},
                        **({} if gone else {"two.txt": stored(article(1)).encode()})))
# The server cannot choose the number stored: a first article that is not
# the one asked for is a bogus reply (its text is read past, so the next
# group is in step), and the group keeps its number.
for i, head in enumerate(["220 2147483647 <1@test>", "220 0 <1@test>", "220 99999999999 <1@test>"]):
    case("article_number_out_of_range_%d" % i, ["-s" + HOST, "-p{port}"],
         run_console(L("g.one"), F("\r\nBogus response from server: %s\r\n" % head),
                     group_console("g.two", 1)),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, 9)),
                        reply("ARTICLE 1", head + "\r\n" + "".join(
                            l + "\r\n" for l in article(1)) + ".\r\n"),
                        dialog("g.two", 1, 1, 1, [(1, article(1))])),
         files={CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"},
         after={CFG: b"g.one one.txt 0\r\ng.two two.txt 1\r\n", "one.txt": b"",
                "two.txt": stored(article(1)).encode()})
case("group_refused", ["-s" + HOST, "-p{port}"],
     run_console(F("Error: 411 no such group\r\n"),
                 F("Host will not enter group g.gone: 411 no such group\r\n"),
                 F("Host will not enter group g.quiet: 421 later\r\n"),
                 group_console("g.ok", 1)),
     script=session(reply("GROUP g.gone", "411 no such group\r\n"),
                    reply("GROUP g.quiet", "421 later\r\n"),
                    dialog("g.ok", 7, 7, 7, [(7, article(7))])),
     files={CFG: b"g.gone gone.txt 12\r\ng.quiet quiet.txt 13\r\ng.ok ok.txt 6\r\n",
            "gone.txt": b"old\r\n"},
     after={CFG: b"g.gone gone.txt 12\r\ng.quiet quiet.txt 13\r\ng.ok ok.txt 7\r\n",
            "gone.txt": b"", "quiet.txt": b"", "ok.txt": stored(article(7)).encode()})
case("group_reply_malformed", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), F("Bogus server response: 211 3 1\r\n"),
                 L("g.two"), F("Bogus server response: hello there\r\n"),
                 group_console("g.ok", 1)),
     script=session(reply("GROUP g.one", "211 3 1\r\n"),
                    reply("GROUP g.two", "hello there\r\n"),
                    dialog("g.ok", 7, 7, 7, [(7, article(7))])),
     files={CFG: b"g.one one.txt 4\r\ng.two two.txt 5\r\ng.ok ok.txt 0\r\n"},
     after={CFG: b"g.one one.txt 4\r\ng.two two.txt 5\r\ng.ok ok.txt 7\r\n",
            "one.txt": b"", "two.txt": b"", "ok.txt": stored(article(7)).encode()})
case("article_reply_malformed", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), F("\r\nBogus response from server: 220 x\r\n"),
                 group_console("g.ok", 1)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 3)),
                    reply("ARTICLE 1", "220 x\r\n"),
                    dialog("g.ok", 7, 7, 7, [(7, article(7))])),
     files={CFG: b"g.one one.txt 0\r\ng.ok ok.txt 0\r\n"},
     after={CFG: b"g.one one.txt 0\r\ng.ok ok.txt 7\r\n",
            "one.txt": b"", "ok.txt": stored(article(7)).encode()})
case("next_502", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(2), F("Error: 502 permission denied\r\n"),
                 L("\r\n")),
     script=session(dialog("g.one", 1, 5, 1, [(1, article(1)), (2, article(2))],
                           next_end="502 permission denied\r\n")),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n",
            "one.txt": (stored(article(1)) + stored(article(2))).encode()})

# Lost link: every later group fails too and keeps its number; the run
# still ends with 0 and tries QUIT.
PARTIAL = "220 2 <2@test> article\r\nPath: scripted!not-for-mail\r\nSubject: cut\r\n"
case("link_lost_mid_article", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(2), LOST, L("\r\nHost link lost."),
                 LOST, L("Host link lost.")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 5)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    reply("NEXT", "223 2 <2@test>\r\n"),
                    reply("ARTICLE", PARTIAL),
                    [Close(), Expect("GROUP g.two")]),
     files={CFG: b"g.one one.txt 0\r\ng.two two.txt 5\r\n", "two.txt": b"old\r\n"},
     after={"one.txt": (stored(article(1))
                        + "Path: scripted!not-for-mail\r\nSubject: cut\r\n").encode(),
            "two.txt": b""})
case("link_lost_on_group", ["-s" + HOST, "-p{port}"],
     run_console(LOST, L("Host link lost."), LOST, L("Host link lost.")),
     script=session([Expect("GROUP g.one"), Close(), Expect("GROUP g.two")]),
     files={CFG: b"g.one one.txt 3\r\ng.two two.txt 5\r\n"},
     after={"one.txt": b"", "two.txt": b""})
case("link_lost_on_next", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(1), LOST, L("\r\nHost link lost.")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 5)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    [Expect("NEXT"), Close()]),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={"one.txt": stored(article(1)).encode()})
case("link_lost_after_group_reply_line", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), LOST, L("\r\nHost link lost.")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 5)),
                    [Expect("ARTICLE 2"), Send("220 2 <2@test> article\r"), Close()]),
     files={CFG: b"g.one one.txt 2\r\n"},
     after={"one.txt": b""})

# Article lines are written as received: doubled periods, ". ", empty
# lines, percent signs, a CR inside a line, the longest line (1021).
ODD_LINES = ["Path: scripted!not-for-mail", "Newsgroups: misc.test",
             "Subject: 100% sure %s %d %n %%", "", "..x", ". ", "..", "",
             "a\rb", "%s%s%s%s%s%s%s%s", "y" * 1021, "last"]
case("article_lines_unchanged", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2)),
     script=session(
         reply("GROUP g.one", group_reply("g.one", 1, 2)),
         [Expect("ARTICLE 1"),
          # in pieces: CR and LF apart, a line split in the middle
          Send(article_reply(1, ODD_LINES), chunks=[21, 1, 40, 7, 300, 1, 1], delay=0.03)],
         reply("NEXT", "223 2 <2@test>\r\n"),
         # many lines in one send
         reply("ARTICLE", article_reply(2, ODD_LINES[::-1])),
         reply("NEXT", "421 no next article\r\n")),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n",
            "one.txt": (stored(ODD_LINES) + stored(ODD_LINES[::-1])).encode()})

# Lines longer than the link's buffer. A reply line is an error for its
# group, whose number stays, and the link skips to its end: the next group
# is read in step. Article lines of any length are written whole, the
# X-Received line after the whole of a long Newsgroups: line; a period
# that follows 1023 characters is no end of the article.
LONG_GROUP_REPLY = "211 5 1 5 g.one " + "x" * 1500 + "\r\n"
OVERFLOW = F("Error: buffer overflow on receive.") + L("")
case("reply_line_too_long_next_group_in_step", ["-s" + HOST, "-p{port}"],
     run_console(OVERFLOW, group_console("g.two", 1)),
     script=session(reply("GROUP g.one", LONG_GROUP_REPLY, chunks=[700, 700, 100, 1]),
                    dialog("g.two", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one one.txt 3\r\ng.two two.txt 0\r\n"},
     after={CFG: b"g.one one.txt 3\r\ng.two two.txt 1\r\n", "one.txt": b"",
            "two.txt": stored(article(1)).encode()})
# A status line too long at an ARTICLE or NEXT: the article it starts is
# read past to its end, the group fails keeping its number (no lost link),
# and the next group is read as usual.
LONG_TAIL = " " + "x" * 1500 + "\r\n"
for name, last, steps, shown, kept in [
        ("first_article", 3, reply("ARTICLE 1", "220 1 <1@test>" + LONG_TAIL + text_of(article(1))),
         "", ""),
        ("later_article", 3, reply("ARTICLE 1", article_reply(1, article(1)))
         + reply("NEXT", next_reply(2))
         + reply("ARTICLE", "220 2 <2@test>" + LONG_TAIL + text_of(article(2))),
         counter(1), stored(article(1))),
        ("refusal", 3, reply("ARTICLE 1", "430 no" + LONG_TAIL), "", ""),
        ("next", 1, reply("ARTICLE 1", article_reply(1, article(1)))
         + reply("NEXT", "223 2 <2@test>" + LONG_TAIL), counter(1), stored(article(1)))]:
    case("status_line_too_long_at_" + name, ["-s" + HOST, "-p{port}"],
         run_console(L("g.one"), shown, OVERFLOW, group_console("g.two", 1)),
         script=session(reply("GROUP g.one", group_reply("g.one", 1, last)), steps,
                        dialog("g.two", 1, 1, 1, [(1, article(1))])),
         files=TWO_GROUPS_ZERO,
         after={CFG: b"g.one one.txt 0\r\ng.two two.txt 1\r\n", "one.txt": kept.encode(),
                "two.txt": stored(article(1)).encode()})

LONG_LINES = ["Path: p", "Newsgroups: " + ",".join("misc.test.%03d" % i for i in range(250)),
              "Subject: long lines", "", "a" * 1022, "b" * 1023 + ".", "c" * 5000, "end"]
case("article_long_lines_whole", ["-s" + HOST, "-p{port}", "-r"],
     run_console(group_console("g.one", 2)),
     script=session(
         reply("GROUP g.one", group_reply("g.one", 1, 2)),
         [Expect("ARTICLE 1"),
          Send(article_reply(1, LONG_LINES), chunks=[900, 1, 2000, 3000, 1], delay=0.03)],
         reply("NEXT", "223 2 <2@test>\r\n"),
         reply("ARTICLE", article_reply(2, LONG_LINES[::-1])),
         reply("NEXT", "421 no next article\r\n")),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n",
            "one.txt": (stored(with_xr(LONG_LINES))
                        + stored(with_xr(LONG_LINES[::-1]))).encode()})

# The separator option.
for i, (arg, sep) in enumerate([("-l-- cut here --", "-- cut here --"),
                                ("-l", ""),
                                ("/L%s %d %% 100%", "%s %d %% 100%")]):
    case("separator_%d" % i, ["-s" + HOST, "-p{port}", arg],
         run_console(group_console("g.one", 2)),
         script=session(dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))])),
         files={CFG: b"g.one one.txt 0\r\n"},
         after={CFG: b"g.one one.txt 2\r\n",
                "one.txt": (stored(article(1), sep) + stored(article(2), sep)).encode()})

# Receive Header mode: after the first line beginning with "Newsgroups:"
# in any case, one X-Received line per article, body lines included.
RH_ARTS = [
    (1, ["Path: p", "NEWSGROUPS: misc.test", "Subject: s", "Newsgroups: again", "",
         "Newsgroups: in body"]),
    (2, ["Path: p", "Subject: none in header", "", "body", "newsgroups: in the body",
         "newsgroups: twice"]),
    (3, ["Path: p", "Newsgroups:", "", "b"]),
    (4, ["Path: p", "Newsgroup: x", "Newsgroups", "News", " Newsgroups: indented", "",
         "b"]),
]


for i, arg in enumerate(["-r", "/Rxyz"]):
    case("receive_header_%d" % i, ["-s" + HOST, "-p{port}", arg],
         run_console(group_console("g.one", 4)),
         script=session(dialog("g.one", 1, 4, 1, RH_ARTS)),
         files={CFG: b"g.one one.txt 0\r\n"},
         after={CFG: b"g.one one.txt 4\r\n",
                "one.txt": "".join(stored(with_xr(lines))
                                   for _, lines in RH_ARTS).encode()})



def early_tz():
    """A time zone in which the run happens at about 01:02 local time, so
    that hour and minute of the X-Received line have one digit."""
    now = time.gmtime()
    offset = (now.tm_hour * 3600 + now.tm_min * 60 - (1 * 3600 + 2 * 60)) % 86400
    return "TST+%d:%02d:%02d" % (offset // 3600, offset // 60 % 60, offset % 60)


case("receive_header_early_hour", ["-s" + HOST, "-p{port}", "-R"],
     run_console(group_console("g.one", 1)),
     script=session(dialog("g.one", 1, 1, 1, RH_ARTS[:1])),
     env={"TZ": early_tz},
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 1\r\n",
            "one.txt": stored(with_xr(RH_ARTS[0][1])).encode()})

# Output files that cannot be opened or written.
case("output_cannot_open", ["-s" + HOST, "-p{port}"],
     run_console(F("Cannot open nodir\\one.txt for output: %s\r\n" % NOT_FOUND),
                 group_console("g.two", 1)),
     script=session(dialog("g.two", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one nodir\\one.txt 5\r\ng.two sub\\two.txt 0\r\n"},
     dirs=["sub"],
     after={CFG: b"g.one nodir\\one.txt 5\r\ng.two sub\\two.txt 1\r\n",
            "sub/two.txt": stored(article(1)).encode()})
# A device other than the null device is no output file: refused at once
# (a full disk on output is a fault case on a small file system); the group
# keeps its number and the next one goes on.
for dev in ("/dev/full", "/dev/zero"):
    case("output_device_refused_%s" % dev[5:], ["-s" + HOST, "-p{port}"],
         run_console(F("Cannot open %s for output: Invalid argument\r\n" % dev),
                     group_console("g.two", 1)),
         script=session(dialog("g.two", 1, 1, 1, [(1, article(1))])),
         files={CFG: ("g.one %s 0\r\ng.two two.txt 0\r\n" % dev).encode()},
         after={CFG: ("g.one %s 0\r\ng.two two.txt 1\r\n" % dev).encode(),
                "two.txt": stored(article(1)).encode()})



# --- logging in -------------------------------------------------------------------

# On a 480 the client logs in with the netrc entry for the server (NETRC
# names the file, else $HOME/.netrc) and sends the command again.
PASSWORD = "s3cret"
NETRC_FILE = {"netrc": b"machine other.example login nobody password other\n"
                       b"machine 127.0.0.1 login joe password " + PASSWORD.encode() + b"\n"}
NETRC_ENV = {"NETRC": "{dir}/netrc"}


def chmod(modes):
    """A prepare step: gives the files their modes (name -> mode)."""
    return lambda d: [os.chmod(os.path.join(d, name), mode) for name, mode in modes.items()]


PRIVATE = chmod({"netrc": 0o600})
AUTH_REQUIRED = "480 authentication required"
TWO_GROUPS = {CFG: b"g.one one.txt 5\r\ng.two two.txt 7\r\n"}


def login(user="joe", password=PASSWORD, last="281 welcome\r\n"):
    """The exchange of a login that the server answers with last."""
    return (reply("AUTHINFO USER " + user, "381 password please\r\n")
            + reply("AUTHINFO PASS " + password, last))


def refused_group(name, line):
    return F("Error: %s\r\n" % line) + F("Host will not enter group %s: %s\r\n" % (name, line))


case("login_on_group",
     ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2), group_console("g.two", 1)),
     script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"), login(),
                    dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))]),
                    dialog("g.two", 4, 4, 4, [(4, article(4))])),
     files=dict(NETRC_FILE, **{CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"}),
     prepare=PRIVATE, env=NETRC_ENV,
     after={CFG: b"g.one one.txt 2\r\ng.two two.txt 4\r\n",
            "one.txt": (stored(article(1)) + stored(article(2))).encode(),
            "two.txt": stored(article(4)).encode()})
# In the middle of a group the bare ARTICLE is sent again after the login.
case("login_on_article_in_group",
     ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 3)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 3)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    reply("NEXT", next_reply(2)),
                    reply("ARTICLE", AUTH_REQUIRED + "\r\n"), login(),
                    reply("ARTICLE", article_reply(2, article(2))),
                    reply("NEXT", next_reply(3)),
                    reply("ARTICLE", article_reply(3, article(3))),
                    reply("NEXT", NO_NEXT)),
     files=dict(NETRC_FILE, **{CFG: b"g.one one.txt 0\r\n"}),
     prepare=PRIVATE, env=NETRC_ENV,
     after={CFG: b"g.one one.txt 3\r\n",
            "one.txt": "".join(stored(article(n)) for n in (1, 2, 3)).encode()})
# The "default" entry of $HOME/.netrc serves any server; a user name alone
# (281 after USER) is a whole login.
case("login_default_entry_in_home",
     ["-s" + HOST, "-p{port}"],
     run_console(no_new("g.one")),
     script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"),
                    reply("AUTHINFO USER anyone", "281 no password needed\r\n"),
                    reply("GROUP g.one", group_reply("g.one", 1, 5))),
     files={".netrc": b"machine other.example\n  login x password y\n"
                      b"default login anyone password \"pass word\"\n",
            CFG: b"g.one one.txt 5\r\n"},
     prepare=chmod({".netrc": 0o600}), env={"HOME": "{dir}", "NETRC": None},
     after={CFG: b"g.one one.txt 5\r\n"})

# A refused login: its reply is an error line, the command fails as a
# refusal does, and no further login is tried in the run.
for i, (exchange, line) in enumerate([
        (login(last="481 authentication failed\r\n"), "481 authentication failed"),
        (reply("AUTHINFO USER joe", "482 out of sequence\r\n"), "482 out of sequence"),
        (reply("AUTHINFO USER joe", "502 no login here\r\n"), "502 no login here")]):
    case("login_refused_%d" % i,
         ["-s" + HOST, "-p{port}"],
         run_console(refused_group("g.one", line), refused_group("g.two", AUTH_REQUIRED)),
         script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"), exchange,
                        reply("GROUP g.two", AUTH_REQUIRED + "\r\n")),
         files=dict(NETRC_FILE, **TWO_GROUPS), prepare=PRIVATE, env=NETRC_ENV,
         after={"one.txt": b"", "two.txt": b""})
# 483: a login only over TLS; the client says how to get it.
case("login_needs_encryption",
     ["-s" + HOST, "-p{port}"],
     run_console(F("Error: 483 encryption required\r\n"),
                 F("The server takes a login only over TLS: use -snntps://%s\r\n" % HOST),
                 F("Host will not enter group g.one: 483 encryption required\r\n")),
     script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"),
                    reply("AUTHINFO USER joe", "483 encryption required\r\n")),
     files=dict(NETRC_FILE, **{CFG: b"g.one one.txt 5\r\n"}), prepare=PRIVATE, env=NETRC_ENV,
     after={"one.txt": b""})
# Refused in the middle of a group: on ARTICLE the group keeps its number
# (the refusal says nothing about the article, so there is no reset); on
# NEXT the group ends as a refused NEXT ends it.
case("login_refused_on_article",
     ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(1), F("Error: 481 authentication failed\r\n")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 3)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    reply("NEXT", next_reply(2)),
                    reply("ARTICLE", AUTH_REQUIRED + "\r\n"),
                    login(last="481 authentication failed\r\n")),
     files=dict(NETRC_FILE, **{CFG: b"g.one one.txt 0\r\n"}), prepare=PRIVATE, env=NETRC_ENV,
     after={"one.txt": stored(article(1)).encode()})
case("login_refused_on_next",
     ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), counter(1), F("Error: 481 authentication failed\r\n"), L("\r\n")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 3)),
                    reply("ARTICLE 1", article_reply(1, article(1))),
                    reply("NEXT", AUTH_REQUIRED + "\r\n"),
                    login(last="481 authentication failed\r\n")),
     files=dict(NETRC_FILE, **{CFG: b"g.one one.txt 0\r\n"}), prepare=PRIVATE, env=NETRC_ENV,
     after={CFG: b"g.one one.txt 1\r\n", "one.txt": stored(article(1)).encode()})

# No usable credentials: the 480 is a refusal as any other, and nothing
# more is sent. A netrc file that group or others may read is not used.
for i, (netrc, mode, env, before) in enumerate([
        (b"machine other.example login joe password x\n", 0o600, NETRC_ENV, ""),
        (None, None, {"NETRC": "{dir}/none"}, ""),
        (None, None, {"NETRC": None, "HOME": "{dir}"}, ""),
        (b"machine 127.0.0.1 login joe\n", 0o600, NETRC_ENV, ""),
        (b"machine 127.0.0.1 login joe password x\n", 0o640, NETRC_ENV,
         F("Error: netrc file {dir}/netrc is readable by others; not using it (chmod 600 it).\r\n")),
        (b"default login joe password x\n", 0o604, NETRC_ENV,
         F("Error: netrc file {dir}/netrc is readable by others; not using it (chmod 600 it).\r\n")),
        (b"  # machine 127.0.0.1 login joe password x\n", 0o600, NETRC_ENV, ""),
        (b"machine 127.0.0.1 login joe password " + b"p" * 256 + b"\n", 0o600, NETRC_ENV,
         F("Error: netrc file {dir}/netrc has a login or password longer than 255 characters;"
           " not using it.\r\n"))]):
    case("login_without_credentials_%d" % i,
         ["-s" + HOST, "-p{port}"],
         run_console(before, refused_group("g.one", AUTH_REQUIRED)),
         script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n")),
         files=dict({"netrc": netrc} if netrc else {}, **{CFG: b"g.one one.txt 5\r\n"}),
         prepare=chmod({"netrc": mode}) if mode else None, env=env,
         after={"one.txt": b""})


# --- TLS ---------------------------------------------------------------------------

TRUST_TEST_CA = {"SSL_CERT_FILE": "{tls}/ca.pem", "SSL_CERT_DIR": "{dir}/no-certs"}
TLS_HOST = "-snntps://" + HOST


def tls_failed(host, why, port="{port}"):
    """Console of a run whose TLS handshake fails."""
    return (BANNER + F("Attempting to connect to %s (%s)\r\n" % (host, port))
            + F("Connected to %s\r\n" % host)
            + F("TLS handshake with %s failed: %s\r\n" % (host, why))
            + L("Cannot connect to server!"))


def tls_run(host, *middle, port="{port}", shown=None):
    return (BANNER + F("Attempting to connect to %s (%s)\r\n" % (host, port))
            + F("Connected to %s\r\n" % host) + greeted() + "".join(middle)
            + F("Disconnecting from %s.\r\n" % (shown or "nntps://" + host))
            + L("Gathrix completed."))


def client_hello(sent):
    """The client began a TLS handshake (a handshake record)."""
    return sent[:2] == b"\x16\x03"


# A verified server: the same conversation as a plain one, inside TLS.
case("tls_verified_address",
     [TLS_HOST, "-p{port}"],
     tls_run(HOST, group_console("g.one", 2)),
     script=session(dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))])),
     tls="good", env=TRUST_TEST_CA, files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n",
            "one.txt": (stored(article(1)) + stored(article(2))).encode()})
# By name (SNI and a name check), the scheme in capitals, with a login.
case("tls_verified_name_with_login",
     ["-sNNTPS://localhost", "-p{port}"],
     tls_run("localhost", group_console("g.one", 1), shown="NNTPS://localhost"),
     script=session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"), login(),
                    dialog("g.one", 3, 3, 3, [(3, article(3, body=["x" * 1021] * 40))])),
     tls="good", env=dict(TRUST_TEST_CA, **NETRC_ENV), prepare=PRIVATE,
     files={"netrc": b"machine localhost login joe password " + PASSWORD.encode() + b"\n",
            CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 3\r\n",
            "one.txt": stored(article(3, body=["x" * 1021] * 40)).encode()})
# Certificates that must not be accepted: not one command is sent, and the
# configuration file stays as it was.
for name, host, cert, why in [
        ("tls_wrong_address", HOST, "wrong_host", "certificate verify failed: IP address mismatch"),
        ("tls_wrong_name", "localhost", "wrong_host", "certificate verify failed: hostname mismatch"),
        # A name only in the subject's common name is no name of the server.
        ("tls_name_only_in_cn", "localhost", "cn_only",
         "certificate verify failed: hostname mismatch"),
        ("tls_untrusted_ca", HOST, "untrusted",
         "certificate verify failed: unable to get local issuer certificate")]:
    case(name, ["-snntps://" + host, "-p{port}"], tls_failed(host, why), STATUS_FATAL,
         script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])), sent=b"",
         tls=cert, env=TRUST_TEST_CA, files={CFG: b"g.one one.txt 0\r\n"},
         after={"GATHRIX.TMP": b""})
# An IPv6 address in brackets: checked against the certificate's
# addresses without them.
case("tls_verified_ipv6_address",
     ["-snntps://[::1]", "-p{port}"],
     tls_run("::1", group_console("g.one", 1), shown="nntps://[::1]"),
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])),
     tls="good", env=TRUST_TEST_CA, address="::1", files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 1\r\n", "one.txt": stored(article(1)).encode()})
case("tls_wrong_ipv6_address", ["-snntps://[::1]", "-p{port}"],
     BANNER + F("Attempting to connect to ::1 ({port})\r\n") + F("Connected to ::1\r\n")
     + F("TLS handshake with [::1] failed: certificate verify failed: IP address mismatch\r\n")
     + L("Cannot connect to server!"), STATUS_FATAL,
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])), sent=b"",
     tls="wrong_host", env=TRUST_TEST_CA, address="::1", files={CFG: b"g.one one.txt 0\r\n"},
     after={"GATHRIX.TMP": b""})
# Below TLS 1.2 the client does not go.
case("tls_old_versions_only", [TLS_HOST, "-p{port}"],
     tls_failed(HOST, "tlsv1 alert protocol version"), STATUS_FATAL,
     script=session(), sent=b"", tls="good:old", env=TRUST_TEST_CA,
     files={CFG: b"g.one one.txt 0\r\n"}, after={"GATHRIX.TMP": b""})
# A plain server on the TLS port: its greeting is no TLS, so the
# handshake fails at once.
case("tls_meets_plain_server", [TLS_HOST, "-p{port}"],
     tls_failed(HOST, "wrong version number (the server does not speak TLS on this port)"),
     STATUS_FATAL,
     script=session(quit_=False), sent=client_hello, env=TRUST_TEST_CA,
     files={CFG: b"g.one one.txt 0\r\n"}, after={"GATHRIX.TMP": b""})
# A plain client on a TLS port waits for a greeting that never comes, until
# the server gives up on the handshake and closes. On port 563 it says
# beforehand what the port usually is.
case("plain_client_on_tls_port", ["-s" + HOST, "-p{port}"],
     BANNER + CONNECT + LOST, STATUS_FATAL,
     script=session(quit_=False), sent=b"", tls="good", handshake_timeout=0.5,
     files={CFG: b"g.one one.txt 0\r\n"}, after={"GATHRIX.TMP": b""})
case("plain_client_on_port_563", ["-s" + HOST, "-p563"],
     BANNER + CONNECT
     + F("Port 563 is usually NNTP over TLS: if no greeting comes, use -snntps://%s\r\n" % HOST)
     + LOST, STATUS_FATAL,
     script=session(quit_=False), sent=b"", tls="good", port=563, handshake_timeout=0.5,
     files={CFG: b"g.one one.txt 0\r\n"}, after={"GATHRIX.TMP": b""})
# nntps:// without -p goes to port 563.
case("tls_default_port", [TLS_HOST], tls_run(HOST, port="563"),
     script=session(), tls="good", env=TRUST_TEST_CA, port=563, files={CFG: b""})
# Inside TLS the link frames lines as in plain text: an article cut into
# many small records, and records that OpenSSL holds before the link asks.
case("tls_article_in_pieces",
     [TLS_HOST, "-p{port}"],
     tls_run(HOST, group_console("g.one", 2)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 2)),
                    [Expect("ARTICLE 1"),
                     Send(article_reply(1, ODD_LINES), chunks=[21, 1, 40, 7, 300, 1, 1],
                          delay=0.03)],
                    reply("NEXT", next_reply(2)),
                    reply("ARTICLE", article_reply(2, ODD_LINES[::-1]) + NO_NEXT),
                    [Expect("NEXT")]),
     tls="good", env=TRUST_TEST_CA, files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n",
            "one.txt": (stored(ODD_LINES) + stored(ODD_LINES[::-1])).encode()})
# A TLS server that drops the connection without TLS's goodbye, in the
# middle of an article: the end of the connection, as in plain text, and
# the QUIT to a closed socket raises no SIGPIPE.
case("tls_closed_in_article",
     [TLS_HOST, "-p{port}"],
     tls_run(HOST, L("g.one"), counter(1), LOST, L("\r\nHost link lost.")),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 5)),
                    [Expect("ARTICLE 1"), Send(article_reply(1, article(1))[:60]),
                     Close("full")], quit_=False),
     # With more in flight the drop arrives as a reset: one window only.
     window=1,
     tls="good", env=TRUST_TEST_CA, files={CFG: b"g.one one.txt 0\r\n"},
     after={"one.txt": b"Path: scripted!not-for-mail\r\n"})

# --- requests in flight (-w) ---------------------------------------------------
#
# Each conversation is played exactly as a client with the window sends
# (every byte sent is checked), and where the window changes what is sent,
# the same case without a window shows that console, files and numbers
# stay the same.

QUIET = 0.2
ART = {n: article(n) for n in (1, 2, 3, 4, 5, 7, 9)}


def arts(*nums):
    return "".join(stored(ART[n]) for n in nums).encode()


# -w3: three ARTICLEs by number go at once, and nothing more before a reply;
# once two articles are in, one more for each, never one past the group's
# last (5), and the NEXT that ends the group as soon as the last has gone;
# then nothing more.
case("window_fills_and_refills", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 5)), window=3,
     script=session(
         reply("GROUP g.one", group_reply("g.one", 1, 5)),
         [Expect("ARTICLE 1"), Expect("ARTICLE 2"), Expect("ARTICLE 3"), Quiet(QUIET),
          Send(article_reply(1, ART[1]) + article_reply(2, ART[2])),
          Expect("ARTICLE 4"), Expect("ARTICLE 5"), Expect("NEXT"), Quiet(QUIET),
          Send(article_reply(3, ART[3]) + article_reply(4, ART[4]) + article_reply(5, ART[5])
               + NO_NEXT)]),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 5\r\n", "one.txt": arts(1, 2, 3, 4, 5)})

# A group of one article, and a stored number beyond the group's last (it
# is asked for all the same, and its refusal resets the group). The second
# line's GROUP goes out with the first's, before any reply; the first
# group's GROUP is sent again (the server's group is the second's by then),
# and the second's batch follows the first's NEXT at once.
case("window_group_of_one", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 1), L("g.two"),
                 F("Error: 423 no such article\r\n"),
                 L("Warning: group will be reset. Some messages may be duplicated.")),
     window=16,
     script=session(
         [Expect("GROUP g.one"), Expect("GROUP g.two"), Quiet(QUIET),
          Send(group_reply("g.one", 7, 7) + group_reply("g.two", 1, 7))],
         [Expect("GROUP g.one"), Expect("ARTICLE 7"), Expect("NEXT"),
          Expect("GROUP g.two"), Expect("ARTICLE 9"), Expect("NEXT"), Quiet(QUIET),
          Send(group_reply("g.one", 7, 7) + article_reply(7, ART[7]) + NO_NEXT
               + group_reply("g.two", 1, 7) + "423 no such article\r\n" + NO_NEXT)]),
     files={CFG: b"g.one one.txt 0\r\ng.two two.txt 9\r\n"},
     after={CFG: b"g.one one.txt 7\r\ng.two two.txt 0\r\n", "one.txt": arts(7),
            "two.txt": b""})

# The second group is read in step after each way the first one ends with
# pairs still in flight. With the window, g.two's GROUP goes out with
# g.one's and is answered first; g.one's GROUP is sent again before its
# articles, and g.two's after g.one's lone NEXT.
G2 = dialog("g.two", 1, 1, 1, [(1, ART[1])])
G2_CONSOLE = group_console("g.two", 1)
G2_PROBED = [Expect("GROUP g.one"), Expect("GROUP g.two"), Quiet(QUIET)]


def window_case(name, console, lockstep, windowed, cfg_after, one_txt, sent=None):
    """The same first group without a window and with -w16 (the server's
    side as it answers each), then g.two; cfg_after is g.one's number.
    windowed starts with g.one's GROUP sent again; the answers to the
    GROUP lines sent first come from lockstep's and G2's."""
    probed = G2_PROBED + [Send(lockstep[1].data + G2[1].data)]
    for window, steps in ((None, lockstep), (16, probed + windowed)):
        case("%s_%s" % (name, "w16" if window else "lockstep"), ["-s" + HOST, "-p{port}"],
             run_console(console, G2_CONSOLE) if sent is None else console,
             script=session(steps, G2) if sent is None else session(steps, quit_=False),
             window=window, sent=sent and sent[bool(window)],
             files={CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\n"},
             after={CFG: b"g.one one.txt %d\r\ng.two two.txt %d\r\n"
                         % (cfg_after, 1 if sent is None else 0),
                    "one.txt": one_txt, "two.txt": arts(1) if sent is None else b""})


GAP = "423 no such article number\r\n"


def by_number(head, start, last, served, end=NO_NEXT):
    """A window's side of g.one after its GROUP reply head: an ARTICLE for
    each number from start to last, answered from served (number -> reply;
    the others are gaps), then the NEXT that ends the group."""
    steps = reply("GROUP g.one", head)
    for n in range(start, last + 1):
        steps += reply("ARTICLE %d" % n, served.get(n, GAP))
    return steps + reply("NEXT", end)


# Gaps in the numbers: without a window NEXT passes them by; with one each
# number is asked for and a gap's 423 is passed by as silently. Article 9's
# text holds lines that look like replies, and one longer than the receive
# buffer.
NINE = article_reply(9, ART[9] + ["211 1 1 1 g.two", "..", "L" * 3000, "223 2 <2@test>"])
SPARSE = {1: article_reply(1, ART[1]), 2: article_reply(2, ART[2]),
          5: article_reply(5, ART[5]), 9: NINE}
GAPS = reply("GROUP g.one", group_reply("g.one", 1, 9)) + reply("ARTICLE 1", SPARSE[1])
for n in (2, 5, 9):
    GAPS += reply("NEXT", next_reply(n)) + reply("ARTICLE", SPARSE[n])
NINE_STORED = stored(ART[9] + ["211 1 1 1 g.two", "..", "L" * 3000, "223 2 <2@test>"]).encode()
window_case("window_sparse_group", group_console("g.one", 4),
            GAPS + reply("NEXT", NO_NEXT),
            by_number(group_reply("g.one", 1, 9), 1, 9, SPARSE),
            9, arts(1, 2, 5) + NINE_STORED)

# A sparse group (far fewer articles than numbers): with a window its
# numbers are learned with LISTGROUP (a range, sent at its turn with nothing
# in flight) and only those are asked for, not every number of the range;
# without one, NEXT walks it. A list with lines that are no numbers in the
# range asked for, or out of order, is read past them; a listed article
# that is gone (423) is passed by without a word.
FAR = 300000
ART[FAR] = article(FAR)
SPARSE_HEAD = "211 4 1 %d g.one\r\n" % FAR
SPARSE_LIST = ("211 4 1 %d g.one\r\n1\r\n7\r\n7\r\n3\r\nx9\r\n0\r\n-8\r\n99999999999\r\n"
               "%d\r\n%d\r\n.\r\n" % (FAR, FAR - 1, FAR))


def walked(head, nums, end=NO_NEXT):
    """g.one walked with NEXT, lockstep: GROUP, its first article, then a
    NEXT and ARTICLE for each further number."""
    steps = reply("GROUP g.one", head) + reply("ARTICLE %d" % nums[0], article_reply(nums[0], ART[nums[0]]))
    for n in nums[1:]:
        steps += reply("NEXT", next_reply(n)) + reply("ARTICLE", article_reply(n, ART[n]))
    return steps + reply("NEXT", end)


SPARSE_WALK = walked(SPARSE_HEAD, [1, 7, FAR])
window_case("window_sparse_listgroup", group_console("g.one", 3), SPARSE_WALK,
            reply("GROUP g.one", SPARSE_HEAD)
            + reply("LISTGROUP g.one 2-%d" % FAR, SPARSE_LIST)
            + reply("ARTICLE 1", article_reply(1, ART[1])) + reply("ARTICLE 7", article_reply(7, ART[7]))
            + reply("ARTICLE %d" % (FAR - 1), GAP) + reply("ARTICLE %d" % FAR, article_reply(FAR, ART[FAR]))
            + reply("NEXT", NO_NEXT),
            FAR, arts(1, 7, FAR))
# A server without LISTGROUP: the group is walked with NEXT, as without a
# window, nothing of it or behind it sent ahead.
window_case("window_sparse_no_listgroup", group_console("g.one", 3), SPARSE_WALK,
            reply("GROUP g.one", SPARSE_HEAD)
            + reply("LISTGROUP g.one 2-%d" % FAR, "500 What?\r\n") + SPARSE_WALK[2:],
            FAR, arts(1, 7, FAR))
# From a stored number on: the range starts after it.
case("window_sparse_from_stored", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2)), window=16,
     script=session(reply("GROUP g.one", SPARSE_HEAD),
                    reply("LISTGROUP g.one 8-%d" % FAR, "211 4 1 %d g.one\r\n%d\r\n.\r\n" % (FAR, FAR)),
                    reply("ARTICLE 7", article_reply(7, ART[7])),
                    reply("ARTICLE %d" % FAR, article_reply(FAR, ART[FAR])), reply("NEXT", NO_NEXT)),
     files={CFG: b"g.one one.txt 7\r\n"},
     after={CFG: b"g.one one.txt %d\r\n" % FAR, "one.txt": arts(7, FAR)})

# A LISTGROUP status line too long: the list is read past and the group
# walked with NEXT; the link lost at LISTGROUP: the group keeps its number,
# and so does the next.
case("window_sparse_list_status_too_long", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), F("Error: buffer overflow on receive."), L(""), counter(3), L("\r\n")),
     window=16,
     script=session(reply("GROUP g.one", SPARSE_HEAD),
                    reply("LISTGROUP g.one 2-%d" % FAR,
                          SPARSE_LIST.replace("g.one\r\n", "g.one " + "y" * 1500 + "\r\n", 1)),
                    SPARSE_WALK[2:]),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt %d\r\n" % FAR, "one.txt": arts(1, 7, FAR)})
case("window_sparse_link_lost_at_listgroup", ["-s" + HOST, "-p{port}"],
     run_console(L("g.one"), LOST, L("Host link lost."), LOST, L("Host link lost.")), window=16,
     script=session([Expect("GROUP g.one"), Expect("GROUP g.two"), Quiet(QUIET),
                     Send(SPARSE_HEAD + group_reply("g.two", 1, 1))],
                    reply("GROUP g.one", SPARSE_HEAD),
                    [Expect("LISTGROUP g.one 2-%d" % FAR), Send("211 4 1 %d g.one\r\n1\r\n" % FAR),
                     Close(), Expect("GROUP g.two")]),
     files=TWO_GROUPS_ZERO, after={"one.txt": b"", "two.txt": b""})

# A list longer than the client keeps (4096 numbers): the numbers after the
# kept ones are learned again, from where they end, once every kept one is
# answered; the rest of the first list is read past.
LONG_FAR = 1000000
ART[LONG_FAR] = article(LONG_FAR)
LONG_KEPT = list(range(2, 4098))
case("window_sparse_list_longer_than_kept", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 3)), window=16,
     script=session(
         reply("GROUP g.one", "211 5000 1 %d g.one\r\n" % LONG_FAR),
         reply("LISTGROUP g.one 2-%d" % LONG_FAR, "211 5000 1 %d g.one\r\n%s.\r\n"
               % (LONG_FAR, "".join("%d\r\n" % n for n in LONG_KEPT + [4098, LONG_FAR]))),
         reply("ARTICLE 1", article_reply(1, ART[1])),
         *[reply("ARTICLE %d" % n, GAP) for n in LONG_KEPT[:-1]],
         reply("ARTICLE 4097", article_reply(4097, article(4097))),
         reply("LISTGROUP g.one 4098-%d" % LONG_FAR, "211 5000 1 %d g.one\r\n4098\r\n%d\r\n.\r\n"
               % (LONG_FAR, LONG_FAR)),
         reply("ARTICLE 4098", GAP),
         reply("ARTICLE %d" % LONG_FAR, article_reply(LONG_FAR, ART[LONG_FAR])),
         reply("NEXT", NO_NEXT)),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt %d\r\n" % LONG_FAR,
            "one.txt": (arts(1) + stored(article(4097)).encode() + arts(LONG_FAR))})

# A later article refused inside the window: an error line and skipped, as
# without one; the articles behind it were asked for already.
SKIP_HEAD = (reply("GROUP g.one", group_reply("g.one", 1, 4))
             + reply("ARTICLE 1", article_reply(1, ART[1]))
             + reply("NEXT", next_reply(2)) + reply("ARTICLE", article_reply(2, ART[2]))
             + reply("NEXT", next_reply(3)) + reply("ARTICLE", "430 no such article\r\n")
             + reply("NEXT", next_reply(4)) + reply("ARTICLE", article_reply(4, ART[4]))
             + reply("NEXT", NO_NEXT))
window_case("window_refused_article",
            L("g.one") + counter(2) + F("Error: 430 no such article\r\n") + counter(3, 3)
            + L("\r\n"),
            SKIP_HEAD,
            by_number(group_reply("g.one", 1, 4), 1, 4,
                      {1: article_reply(1, ART[1]), 2: article_reply(2, ART[2]),
                       3: "430 no such article\r\n", 4: article_reply(4, ART[4])}),
            4, arts(1, 2, 4))

# The NEXT that ends the group refused with 502: printed once, as without
# a window (where articles 2 to 4 are gaps).
DENIED = "502 permission denied\r\n"
window_case("window_next_502",
            L("g.one") + counter(1) + F("Error: 502 permission denied\r\n") + L("\r\n"),
            reply("GROUP g.one", group_reply("g.one", 1, 4))
            + reply("ARTICLE 1", article_reply(1, ART[1])) + reply("NEXT", DENIED),
            by_number(group_reply("g.one", 1, 4), 1, 4, {1: article_reply(1, ART[1])}, DENIED),
            1, arts(1))

# The server closes its side with articles in flight: "Host link lost." as
# without a window, nothing is waited for, and the next group fails at once.
# With the window g.two's batch went out behind g.one's NEXT before the end
# was read; at its turn g.two tries its GROUP as without one.
CLOSED_HEAD = (reply("GROUP g.one", group_reply("g.one", 1, 5))
               + reply("ARTICLE 1", article_reply(1, ART[1]))
               + reply("NEXT", next_reply(2)) + reply("ARTICLE", article_reply(2, ART[2])))
window_case("window_link_closed",
            run_console(L("g.one"), counter(2), LOST, L("\r\nHost link lost."),
                        LOST, L("Host link lost.")),
            CLOSED_HEAD + [Expect("NEXT"), Close()],
            reply("GROUP g.one", group_reply("g.one", 1, 5))
            + reply("ARTICLE 1", article_reply(1, ART[1]))
            + reply("ARTICLE 2", article_reply(2, ART[2])) + [Close()],
            0, arts(1, 2),
            sent=(b"GROUP g.one\r\nARTICLE 1\r\nNEXT\r\nARTICLE\r\nNEXT\r\n"
                  b"GROUP g.two\r\nQUIT\r\n",
                  b"GROUP g.one\r\nGROUP g.two\r\nGROUP g.one\r\n"
                  + b"".join(b"ARTICLE %d\r\n" % n for n in range(1, 6))
                  + b"NEXT\r\nGROUP g.two\r\nARTICLE 1\r\nNEXT\r\nGROUP g.two\r\nQUIT\r\n"))


# -w2: three commands in flight at most, GROUP lines too, and at most two
# of a group's articles. The server answers one command at a time, after a
# pause in which the client may send what its budget lets it.
ONE_AT_A_TIME = [
    ("GROUP g.one", group_reply("g.one", 1, 2)), ("GROUP g.two", group_reply("g.two", 1, 3)),
    ("GROUP g.three", group_reply("g.three", 5, 5)),
    ("GROUP g.one", group_reply("g.one", 1, 2)), ("ARTICLE 1", article_reply(1, ART[1])),
    ("ARTICLE 2", article_reply(2, ART[2])), ("NEXT", NO_NEXT),
    ("GROUP g.two", group_reply("g.two", 1, 3)), ("ARTICLE 1", article_reply(1, ART[1])),
    ("ARTICLE 2", article_reply(2, ART[2])), ("ARTICLE 3", article_reply(3, ART[3])),
    ("NEXT", NO_NEXT)]
case("window_budget_counts_group_lines", ["-s" + HOST, "-p{port}"],
     run_console(group_console("g.one", 2), group_console("g.two", 3), no_new("g.three")),
     window=2,
     script=session(*([Expect(command), Pause(QUIET), AtMostAhead(2), Send(answer)]
                      for command, answer in ONE_AT_A_TIME)),
     files={CFG: b"g.one one.txt 0\r\ng.two two.txt 0\r\ng.three three.txt 5\r\n"},
     after={CFG: b"g.one one.txt 2\r\ng.two two.txt 3\r\ng.three three.txt 5\r\n",
            "one.txt": arts(1, 2), "two.txt": arts(1, 2, 3)})


# --- several groups, with and without a window ---------------------------------
#
# Runs of several configuration lines, each line one way a group can go.
# Each case is the lockstep conversation; its runs with -w1 and -w16 (added
# below with every case that fetches articles) must print, write and store
# the same, though with -w16 the GROUP of every later line goes out ahead
# and is answered before the earlier groups' articles, and the replies of a
# line that ends early are read and dropped.

class Line:
    """A configuration line of such a run: its text before and after the
    run, the server's side of its turn, its console, its output files
    after the run, and the reply to a GROUP of it sent ahead that the
    lockstep script never answers."""

    def __init__(self, cfg, steps=(), console="", cfg_after=None, outputs=None, ahead=None):
        self.cfg = cfg
        self.steps = list(steps)
        self.console = console
        self.cfg_after = cfg if cfg_after is None else cfg_after
        self.outputs = outputs or {}
        self.ahead = ahead or {}


def out_of(name):
    return name.split(".")[-1] + ".txt"


def line_of(name, number, out=None):
    return "%s %s %d\r\n" % (name, out or out_of(name), number)


def fetched(name, first, last, nums, last_read=0):
    """The articles nums of a group of numbers first to last are fetched."""
    got = [(n, article(n, group=name)) for n in nums]
    return Line(line_of(name, last_read), dialog(name, first, last, max(first, last_read), got),
                group_console(name, len(nums)), line_of(name, nums[-1]),
                {out_of(name): "".join(stored(a) for _, a in got)})


def refused(name, text="411 no such group"):
    return Line(line_of(name, 12), reply("GROUP " + name, text + "\r\n"),
                refused_group(name, text), outputs={out_of(name): ""})


def nothing_new(name, first, last, last_read):
    return Line(line_of(name, last_read), reply("GROUP " + name, group_reply(name, first, last)),
                no_new(name))


def reset(name):
    """The stored number is beyond the group's last, and the server has no
    such article: the group is reset."""
    return Line(line_of(name, 12),
                reply("GROUP " + name, group_reply(name, 1, 9))
                + reply("ARTICLE 12", "423 no such article\r\n"),
                L(name) + F("Error: 423 no such article\r\n")
                + L("Warning: group will be reset. Some messages may be duplicated."),
                line_of(name, 0), {out_of(name): ""})


def skipped(name):
    """The second of three articles is refused and skipped."""
    one, three = article(1, group=name), article(3, group=name)
    return Line(line_of(name, 0),
                reply("GROUP " + name, group_reply(name, 1, 3))
                + reply("ARTICLE 1", article_reply(1, one)) + reply("NEXT", next_reply(2))
                + reply("ARTICLE", "430 no such article\r\n") + reply("NEXT", next_reply(3))
                + reply("ARTICLE", article_reply(3, three)) + reply("NEXT", NO_NEXT),
                L(name) + counter(1) + F("Error: 430 no such article\r\n") + counter(2, 2)
                + L("\r\n"), line_of(name, 3), {out_of(name): stored(one) + stored(three)})


def unopenable(name):
    """The output file's directory does not exist: with a window the GROUP
    went out ahead, and its articles after its reply (new ones), and every
    reply of them is dropped."""
    path = "nodir\\" + out_of(name)
    return Line(line_of(name, 5, path), (),
                F("Cannot open %s for output: %s\r\n" % (path, NOT_FOUND)),
                ahead={"GROUP " + name: group_reply(name, 1, 9),
                       "ARTICLE 5": article_reply(5, article(5, group=name))})


def cut(name):
    """The link is lost in the middle of the group's second article."""
    one = article(1, group=name)
    return Line(line_of(name, 0),
                reply("GROUP " + name, group_reply(name, 1, 5))
                + reply("ARTICLE 1", article_reply(1, one)) + reply("NEXT", next_reply(2))
                + reply("ARTICLE", PARTIAL) + [Close()],
                L(name) + counter(2) + LOST + L("\r\nHost link lost."),
                outputs={out_of(name): stored(one)
                         + "Path: scripted!not-for-mail\r\nSubject: cut\r\n"})


def lost(name):
    """The link is gone at the line's turn; with a window its GROUP went
    out ahead, answered with new articles, and its batch went out too."""
    return Line(line_of(name, 2), [Expect("GROUP " + name)], LOST + L("Host link lost."),
                outputs={out_of(name): ""}, ahead={"GROUP " + name: group_reply(name, 1, 6)})


def login_first(name, first, last, nums):
    """The group's GROUP is refused with 480: login, GROUP again, fetched."""
    line = fetched(name, first, last, nums)
    line.steps = reply("GROUP " + name, AUTH_REQUIRED + "\r\n") + login() + line.steps
    return line


def bogus(text, *rest):
    """A malformed line, the lines after it carried as read."""
    return Line(text + "\r\n" + "".join(r + "\r\n" for r in rest),
                console=F("Bogus line in configuration file: %s\n\r\n" % text))


def several(name, lines, **kw):
    quit_ = not any(isinstance(step, Close) for ln in lines for step in ln.steps)
    outputs = {}
    ahead = {}
    for ln in lines:
        outputs.update({k: v.encode() for k, v in ln.outputs.items()})
        ahead.update(ln.ahead)
    case(name, ["-s" + HOST, "-p{port}"], run_console(*(ln.console for ln in lines)),
         script=session(*(ln.steps for ln in lines)),
         files=dict(kw.pop("files", {}), **{CFG: "".join(ln.cfg for ln in lines).encode()}),
         after=dict(outputs, **{CFG: "".join(ln.cfg_after for ln in lines).encode()}),
         ahead=ahead, **kw)


several("several_refused_empty_nothing_new",
        [fetched("g.a", 1, 2, [1, 2]), refused("g.gone"), nothing_new("g.empty", 0, 0, 0),
         nothing_new("g.old", 1, 5, 5), refused("g.later", "502 not for you"),
         fetched("g.b", 3, 4, [3, 4])])
several("several_gaps", [fetched("g.a", 1, 9, [1, 2, 5, 9]), fetched("g.b", 4, 8, [4, 8]),
                         fetched("g.c", 1, 1, [1])])
several("several_first_article_refused",
        [fetched("g.a", 1, 2, [1, 2]), reset("g.b"), fetched("g.c", 1, 3, [1, 2, 3])])
several("several_later_article_refused",
        [skipped("g.a"), skipped("g.b"), fetched("g.c", 1, 2, [1, 2])])
several("several_output_cannot_open",
        [fetched("g.a", 1, 2, [1, 2]), unopenable("g.b"), fetched("g.c", 1, 2, [1, 2])])
several("several_bogus_line_after_groups",
        [fetched("g.a", 1, 2, [1, 2]), nothing_new("g.b", 1, 5, 5),
         fetched("g.c", 1, 1, [1]), bogus("g.bogus bogus.txt", "g.d d.txt 0", "notes")])
several("several_link_lost_in_flight",
        [fetched("g.a", 1, 2, [1, 2]), cut("g.b"), lost("g.c"), lost("g.d")])
several("several_login_on_group_ahead",
        [fetched("g.a", 1, 3, [1, 2, 3]), login_first("g.b", 4, 5, [4, 5]),
         fetched("g.c", 1, 1, [1])],
        files=NETRC_FILE, prepare=PRIVATE, env=NETRC_ENV)


# A NEXT that the server accepts after the lone NEXT that was to end the
# group (an article arrived meanwhile). Without a window the group goes on
# and the article is fetched. With -w16 the next line's commands go out
# right behind that NEXT when its GROUP reply says there is something to
# fetch: the server has left the group by the time the acceptance is read,
# so the group ends there, as after a refused NEXT, and the next run fetches
# the article. When the next line has nothing new, nothing is behind the
# NEXT and the group goes on as without a window: the new article is asked
# for with a bare ARTICLE, then another NEXT.
ARRIVED = [(n, article(n, group="g.one")) for n in (1, 2, 3)]
ONE_LATE = dialog("g.one", 1, 2, 1, ARRIVED)
for name, two_read, two_last, late in [("next_group_behind", 0, 1, True),
                                       ("nothing_behind", 5, 5, False)]:
    two = (dialog("g.two", 1, 1, 1, [(1, article(1, group="g.two"))]) if two_last > two_read
           else reply("GROUP g.two", group_reply("g.two", 1, two_last)))
    two_console = group_console("g.two", 1) if two_last > two_read else no_new("g.two")
    two_after = {"two.txt": stored(article(1, group="g.two")).encode()} if not two_read else {}
    head = [Expect("GROUP g.one"), Expect("GROUP g.two"), Quiet(QUIET),
            Send(group_reply("g.one", 1, 2) + group_reply("g.two", 1, two_last)),
            Expect("GROUP g.one"), Expect("ARTICLE 1"), Expect("ARTICLE 2"), Expect("NEXT")]
    answers = (group_reply("g.one", 1, 2) + article_reply(1, ARRIVED[0][1])
               + article_reply(2, ARRIVED[1][1]) + next_reply(3)).encode()
    if late:
        windowed = head + two[0:1] + two[2:3] + two[4:5] + [
            Quiet(QUIET), Send(answers + b"".join(step.data for step in two[1::2]))]
    else:
        windowed = head + [Quiet(QUIET), Send(answers)] + ONE_LATE[-4:]
    # The lockstep runs are no cases for the reruns with -w16 below.
    for window, steps, got in ((1, ONE_LATE + two, 3), (16, windowed, 2 if late else 3)):
        case("window_next_accepted_after_lone_next_%s_w%d" % (name, window),
             ["-s" + HOST, "-p{port}"],
             run_console(group_console("g.one", got), two_console),
             script=session(steps), window=window,
             files={CFG: b"g.one one.txt 0\r\ng.two two.txt %d\r\n" % two_read},
             after=dict(two_after, **{
                 CFG: b"g.one one.txt %d\r\ng.two two.txt %d\r\n" % (got, two_last),
                 "one.txt": "".join(stored(a) for _, a in ARRIVED[:got]).encode()}))


# --- a silent server, and the status of failed groups ----------------------------

def silent(seconds):
    """The report of a server silent for the idle limit."""
    return F("Error: no reply from host in %d second%s.\r\n" % (seconds, "" if seconds == 1 else "s"))


# Longer than -i1 allows: the client gives up first.
STALL = Pause(1.2)

# Before the greeting and in the TLS handshake a silent server is a failed
# connection: the configuration is not touched.
case("idle_before_greeting", ["-s" + HOST, "-p{port}", "-i1"],
     BANNER + CONNECT + silent(1), STATUS_FATAL, script=[STALL], sent=b"",
     files=STD_CFG, after={"GATHRIX.TMP": b""})
case("idle_in_tls_handshake", [TLS_HOST, "-p{port}", "-i1"],
     BANNER + CONNECT + silent(1) + L("Cannot connect to server!"), STATUS_FATAL,
     script=[STALL], sent=client_hello, env=TRUST_TEST_CA,
     files=STD_CFG, after={"GATHRIX.TMP": b""})

# Later it is a lost link, wherever the server falls silent: the group keeps
# its number, every later group fails at once (its GROUP is sent, nothing is
# waited for), the configuration is rewritten and QUIT is sent. With -e the
# run ends with 1.
CUT_TEXT = ["Path: scripted!not-for-mail", "Subject: cut"]
TWO_STALLED = {CFG: b"g.one one.txt 0\r\ng.two two.txt 5\r\n", "two.txt": b"old\r\n"}
for where, head, shown, one_txt in [
        ("on_group", [Expect("GROUP g.one")], silent(1) + L("Host link lost."), b""),
        ("in_article_text",
         reply("GROUP g.one", group_reply("g.one", 1, 5))
         + reply("ARTICLE 1", "220 1 <1@test> article\r\n" + "".join(ln + "\r\n" for ln in CUT_TEXT)),
         L("g.one") + counter(1) + silent(1) + L("\r\nHost link lost."),
         "".join(ln + "\r\n" for ln in CUT_TEXT).encode()),
        ("on_next",
         reply("GROUP g.one", group_reply("g.one", 1, 5))
         + reply("ARTICLE 1", article_reply(1, article(1))) + [Expect("NEXT")],
         L("g.one") + counter(1) + silent(1) + L("\r\nHost link lost."),
         stored(article(1)).encode())]:
    for flags, status in [([], 0), (["-e"], 1)]:
        case("idle_%s%s" % (where, "_e" if flags else ""),
             ["-s" + HOST, "-p{port}", "-i1"] + flags,
             run_console(shown, L("Host link lost.")), status,
             script=session(head, [STALL, Expect("GROUP g.two")]),
             files=TWO_STALLED, after={"one.txt": one_txt, "two.txt": b""})

# Silence is what counts, not time: an article that trickles in for longer
# than the limit is taken whole, and -i0 waits for a slow greeting.
case("idle_limit_spares_a_slow_sender", ["-s" + HOST, "-p{port}", "-i1"],
     run_console(group_console("g.one", 1)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 1)),
                    [Expect("ARTICLE 1"),
                     Send(article_reply(1, article(1)), chunks=[30] * 3, delay=0.45)],
                    reply("NEXT", NO_NEXT)),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 1\r\n", "one.txt": stored(article(1)).encode()})
case("idle_limit_zero_waits", ["-s" + HOST, "-p{port}", "-i0"], run_console(),
     script=[Pause(1.2)] + session(), files={CFG: b""})

# -e: 1 when any group failed, whatever made it fail; 0 when none did; a
# run that ends before the groups keeps its own status.
for name, failed, script, console, after, more in [
        ("refused", True,
         session(reply("GROUP g.one", "411 no such group\r\n"),
                 dialog("g.two", 7, 8, 7, [(7, article(7)), (8, article(8))])),
         run_console(refused_group("g.one", "411 no such group"), group_console("g.two", 2)),
         {CFG: b"g.one one.txt 5\r\ng.two two.txt 8\r\n", "one.txt": b"",
          "two.txt": (stored(article(7)) + stored(article(8))).encode()}, {}),
        ("link_lost", True, session([Expect("GROUP g.one"), Close(), Expect("GROUP g.two")]),
         run_console(LOST, L("Host link lost."), LOST, L("Host link lost.")),
         {"one.txt": b"", "two.txt": b""}, {}),
        ("login_refused", True,
         session(reply("GROUP g.one", AUTH_REQUIRED + "\r\n"),
                 login(last="481 authentication failed\r\n"),
                 reply("GROUP g.two", AUTH_REQUIRED + "\r\n")),
         run_console(refused_group("g.one", "481 authentication failed"),
                     refused_group("g.two", AUTH_REQUIRED)),
         {"one.txt": b"", "two.txt": b""},
         dict(files=dict(NETRC_FILE, **TWO_GROUPS), prepare=PRIVATE, env=NETRC_ENV)),
        ("none_failed", False,
         session(dialog("g.one", 5, 6, 5, [(5, article(5)), (6, article(6))]),
                 dialog("g.two", 7, 8, 7, [(7, article(7)), (8, article(8))])),
         run_console(group_console("g.one", 2), group_console("g.two", 2)),
         {CFG: b"g.one one.txt 6\r\ng.two two.txt 8\r\n",
          "one.txt": (stored(article(5)) + stored(article(6))).encode(),
          "two.txt": (stored(article(7)) + stored(article(8))).encode()}, {})]:
    for flags in ([], ["-e"]):
        case("status_%s%s" % (name, "_e" if flags else ""), ["-s" + HOST, "-p{port}"] + flags,
             console, 1 if flags and failed else 0, script=script,
             **dict(dict(files=dict(TWO_GROUPS), after=after), **more))
case("status_fatal_e", ["-s" + HOST, "-p{port}", "-e"],
     BANNER + F("Attempting to connect to %s ({port})\r\n" % HOST)
     + F("Network error connecting (<SITE>): ") + L("Connection refused.")
     + L("Cannot connect to server!"),
     STATUS_FATAL, files=STD_CFG, after={"GATHRIX.TMP": b""})
# -q changes nothing off a terminal.
case("quiet_off_a_terminal", ["-s" + HOST, "-p{port}", "-q"],
     run_console(group_console("g.one", 1)),
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 1\r\n", "one.txt": stored(article(1)).encode()})


# --- a compressed link (-z) ----------------------------------------------------------

# With -z the client asks for the capabilities right after the greeting and,
# when they list COMPRESS DEFLATE, asks for it alone; from the byte after the
# 206 line both directions are raw deflate (Compress below). What the run
# prints, writes and stores is as without -z, but for one line.
CAPS = "101 capability list\r\nVERSION 2\r\nREADER\r\nCOMPRESS DEFLATE\r\nOVER\r\n.\r\n"
COMPRESSED = L("Link compressed (deflate).")


def compressing(caps=CAPS):
    """The exchange that compresses the link."""
    return reply("CAPABILITIES", caps) + [Expect("COMPRESS DEFLATE"), Compress()]


def not_compressed(why):
    return F("Link not compressed: %s\r\n" % why)


ONE_GROUP = {CFG: b"g.one one.txt 0\r\n"}
ONE_GROUP_AFTER = {CFG: b"g.one one.txt 2\r\n",
                   "one.txt": (stored(article(1)) + stored(article(2))).encode()}


def one_group():
    return dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))])


# The words of the capability list, in any case and spacing; a line too long
# for the buffer before them is skipped whole. The option in its spellings.
for i, (caps_line, option) in enumerate([("compress deflate", "-z"),
                                         ("COMPRESS\tSHRINK  Deflate", "/Z"),
                                         ("X-LONG " + "y" * 3000 + "\r\nCompress DEFLATE",
                                          "-zanything")]):
    case("compress_offered_%d" % i, ["-s" + HOST, "-p{port}", option],
         run_console(COMPRESSED, group_console("g.one", 2)),
         script=session(compressing("101 caps\r\nVERSION 2\r\n%s\r\n.\r\n" % caps_line),
                        one_group()),
         files=ONE_GROUP, after=ONE_GROUP_AFTER)
# Where compression cannot be had, one line says so and the run goes on, in
# plain text.
for name, steps, why in [
        ("capabilities_refused", reply("CAPABILITIES", "500 What?\r\n"),
         "the server refused CAPABILITIES: 500 What?"),
        ("not_offered", reply("CAPABILITIES", "101 caps\r\nVERSION 2\r\nCOMPRESS SHRINK\r\n"
                                              "XDEFLATE\r\nCOMPRESSDEFLATE\r\n.\r\n"),
         "the server does not offer COMPRESS DEFLATE."),
        ("compress_403", reply("CAPABILITIES", CAPS)
         + reply("COMPRESS DEFLATE", "403 Unable to activate compression\r\n"),
         "the server refused COMPRESS: 403 Unable to activate compression"),
        ("compress_502", reply("CAPABILITIES", CAPS)
         + reply("COMPRESS DEFLATE", "502 Command unavailable\r\n"),
         "the server refused COMPRESS: 502 Command unavailable")]:
    case("compress_" + name, ["-s" + HOST, "-p{port}", "-z"],
         run_console(not_compressed(why), group_console("g.one", 2)),
         script=session(steps, one_group()), files=ONE_GROUP, after=ONE_GROUP_AFTER)

# With credentials in the netrc, and a server that lists AUTHINFO, the login
# comes first: no login can follow compression, and the password never
# passes through it; after the login the list is asked for again, a login
# may change it. Without -z the same netrc waits for a 480.
CAPS_LOGIN = "101 capability list\r\nVERSION 2\r\n  authinfo\tUSER\r\nCOMPRESS DEFLATE\r\n.\r\n"
CAPS_LOGIN_ONLY = "101 capability list\r\nVERSION 2\r\nAUTHINFO USER\r\n.\r\n"
case("compress_after_login", ["-s" + HOST, "-p{port}", "-z"],
     run_console(COMPRESSED, group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", CAPS_LOGIN), login(), compressing(), one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
# COMPRESS listed only once logged in: the list after the login decides.
case("compress_listed_after_login", ["-s" + HOST, "-p{port}", "-z"],
     run_console(COMPRESSED, group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", CAPS_LOGIN_ONLY), login(), compressing(), one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
case("compress_withdrawn_after_login", ["-s" + HOST, "-p{port}", "-z"],
     run_console(not_compressed("the server does not offer COMPRESS DEFLATE."),
                 group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", CAPS_LOGIN), login(),
                    reply("CAPABILITIES", CAPS_LOGIN_ONLY), one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
case("compress_after_refused_login", ["-s" + HOST, "-p{port}", "-z"],
     run_console(F("Error: 481 authentication failed\r\n"), COMPRESSED,
                 group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", CAPS_LOGIN), login(last="481 authentication failed\r\n"),
                    [Expect("COMPRESS DEFLATE"), Compress()], one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
# AUTHINFO listed and no credentials: nothing is sent for it.
case("compress_login_listed_no_credentials", ["-s" + HOST, "-p{port}", "-z"],
     run_console(COMPRESSED, group_console("g.one", 2)),
     script=session(compressing(CAPS_LOGIN), one_group()),
     files=ONE_GROUP, env={"NETRC": "{dir}/none"}, after=ONE_GROUP_AFTER)
# A server that lists no AUTHINFO, or refuses CAPABILITIES, is never sent
# the credentials before a 480.
case("compress_refused_capabilities_no_login", ["-s" + HOST, "-p{port}", "-z"],
     run_console(not_compressed("the server refused CAPABILITIES: 500 What?"),
                 group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", "500 What?\r\n"), one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
# No AUTHINFO and no COMPRESS listed: the link stays plain, and a 480 leads
# to the login as without -z.
case("compress_not_offered_login_on_480", ["-s" + HOST, "-p{port}", "-z"],
     run_console(not_compressed("the server does not offer COMPRESS DEFLATE."),
                 group_console("g.one", 2)),
     script=session(reply("CAPABILITIES", "101 caps\r\nVERSION 2\r\nREADER\r\n.\r\n"),
                    reply("GROUP g.one", AUTH_REQUIRED + "\r\n"), login(), one_group()),
     files=dict(NETRC_FILE, **ONE_GROUP), prepare=PRIVATE, env=NETRC_ENV,
     after=ONE_GROUP_AFTER)
case("compress_over_tls_after_login", ["-sNNTPS://localhost", "-p{port}", "-z"],
     tls_run("localhost", COMPRESSED, group_console("g.one", 2), shown="NNTPS://localhost"),
     script=session(reply("CAPABILITIES", CAPS_LOGIN), login(), compressing(), one_group()),
     tls="good", env=dict(TRUST_TEST_CA, **NETRC_ENV), prepare=PRIVATE,
     files={"netrc": b"machine localhost login joe password " + PASSWORD.encode() + b"\n",
            CFG: b"g.one one.txt 0\r\n"},
     after=ONE_GROUP_AFTER)

# A 480 on a compressed link cannot be answered: one line, and the group
# fails keeping its number, as a refused login does; the next group goes on.
# No AUTHINFO is sent, with credentials or without (the server listed none,
# so none went before compression either).
NO_LOGIN = "Error: %s (no login is possible on a compressed link)\r\n" % AUTH_REQUIRED
for with_netrc in (False, True):
    extra = dict(files=dict(NETRC_FILE, **TWO_GROUPS), prepare=PRIVATE,
                 env=NETRC_ENV) if with_netrc else dict(files=TWO_GROUPS)
    first = []
    case("compress_480_on_group%s" % ("_with_netrc" if with_netrc else ""),
         ["-s" + HOST, "-p{port}", "-z"],
         run_console(COMPRESSED, F(NO_LOGIN),
                     F("Host will not enter group g.one: %s\r\n" % AUTH_REQUIRED),
                     group_console("g.two", 1)),
         script=session(first, compressing(), reply("GROUP g.one", AUTH_REQUIRED + "\r\n"),
                        dialog("g.two", 8, 8, 8, [(8, article(8))])),
         after={CFG: b"g.one one.txt 5\r\ng.two two.txt 8\r\n", "one.txt": b"",
                "two.txt": stored(article(8)).encode()}, **extra)
    case("compress_480_on_article%s" % ("_with_netrc" if with_netrc else ""),
         ["-s" + HOST, "-p{port}", "-z"],
         run_console(COMPRESSED, L("g.one"), counter(1), F(NO_LOGIN), group_console("g.two", 1)),
         script=session(first, compressing(),
                        reply("GROUP g.one", group_reply("g.one", 5, 9)),
                        reply("ARTICLE 5", article_reply(5, article(5))),
                        reply("NEXT", next_reply(6)), reply("ARTICLE", AUTH_REQUIRED + "\r\n"),
                        dialog("g.two", 8, 8, 8, [(8, article(8))])),
         after={CFG: b"g.one one.txt 5\r\ng.two two.txt 8\r\n",
                "one.txt": stored(article(5)).encode(),
                "two.txt": stored(article(8)).encode()}, **extra)

# A compressed stream that does not decompress loses the link, as a closed
# connection does: the group keeps its number, later groups are not tried,
# and nothing more can be sent (not even QUIT).
ABORTED = F("Network error receiving from host (<SITE>): ") + L("Connection aborted.")
GARBAGE = b"\xff\xfe\xfd garbage, not deflate"
for name, steps, shown, one in [
        ("group", [Expect("GROUP g.one"), Send(GARBAGE, raw=True)],
         ABORTED + L("Host link lost."), None),
        ("article", reply("GROUP g.one", group_reply("g.one", 1, 5))
         + reply("ARTICLE 1", article_reply(1, article(1)))
         + [Expect("NEXT"), Send(next_reply(2)), Expect("ARTICLE"),
            Send("220 2 <2@test> article\r\nPath: x\r\n"), Send(GARBAGE, raw=True)],
         L("g.one") + counter(2) + ABORTED + L("\r\nHost link lost."),
         (stored(article(1)) + "Path: x\r\n").encode())]:
    case("compress_corrupt_stream_at_" + name, ["-s" + HOST, "-p{port}", "-z"],
         run_console(COMPRESSED, shown, L("Host link lost.")),
         script=session(compressing(), steps, quit_=False),
         files={CFG: b"g.one one.txt 0\r\ng.two two.txt 5\r\n", "two.txt": b"old\r\n"},
         after=dict({"two.txt": b""}, **({"one.txt": one} if one else {"one.txt": b""})))


def cut_block(text):
    """A deflate block of text cut off in its middle: the start of a
    stream that never ends."""
    import zlib
    packed = zlib.compressobj(wbits=-15)
    whole = packed.compress(text.encode("latin-1")) + packed.flush(zlib.Z_SYNC_FLUSH)
    return whole[:len(whole) // 2]


# A stream that ends inside a block: the end of the connection.
case("compress_stream_ends_mid_block", ["-s" + HOST, "-p{port}", "-z"],
     run_console(COMPRESSED, LOST, L("Host link lost."), LOST, L("Host link lost.")),
     script=session(compressing(),
                    [Expect("GROUP g.one"),
                     Send(cut_block(group_reply("g.one", 1, 5) * 40), raw=True), Close(),
                     Expect("GROUP g.two")]),
     files={CFG: b"g.one one.txt 3\r\ng.two two.txt 5\r\n", "two.txt": b"old\r\n"},
     after={"one.txt": b"", "two.txt": b""})


# --- groups from the server's list (-g) and a catch-up limit (-m) ------------------

def listing(*groups):
    """The server's LIST ACTIVE answer for groups (name, last): a line that
    begins with "." comes with one more."""
    body = "".join(("." if name.startswith(".") else "") + "%s %d 1 y\r\n" % (name, last)
                   for name, last in groups)
    return "215 list of newsgroups follows\r\n" + body + ".\r\n"


def caught_up(name, first, last, start, last_read=0, out=None):
    """A group that starts at article start, every article from there on
    fetched; the console says it is caught up when it starts after first
    without a stored article."""
    got = [(n, article(n, group=name)) for n in range(start, last + 1)]
    steps = reply("GROUP " + name, group_reply(name, first, last))
    for i, (num, lines) in enumerate(got):
        if i == 0:
            steps += reply("ARTICLE %d" % start, article_reply(num, lines))
        else:
            steps += reply("NEXT", next_reply(num)) + reply("ARTICLE", article_reply(num, lines))
    steps += reply("NEXT", NO_NEXT)
    note = (F("Catching up: the newest %d articles, from %d on.\r\n" % (last - start + 1, start))
            if last_read == 0 and start > first else "")
    out = out or out_of(name)
    return Line(line_of(name, last_read, out), steps,
                L(name) + note + counter(len(got)) + L("\r\n"), line_of(name, last, out),
                {out: "".join(stored(a) for _, a in got)})


def added(name, line):
    """A group added from the list: its line comes as written back, its
    output file named after it."""
    line.cfg = ""
    return line


def groups_case(name, args, lines, head, script_head, **kw):
    """A run with args whose listing (script_head, console head) comes
    before the lines' turns."""
    outputs = {}
    for ln in lines:
        outputs.update({k: v.encode() for k, v in ln.outputs.items()})
    case(name, ["-s" + HOST, "-p{port}"] + args,
         run_console(head, *(ln.console for ln in lines)),
         script=session(script_head, *(ln.steps for ln in lines)),
         files=dict(kw.pop("files", {}), **{CFG: "".join(ln.cfg for ln in lines).encode()}),
         after=dict(outputs, **{CFG: "".join(ln.cfg_after for ln in lines).encode()}),
         **kw)


def added_line(name, first, last, start):
    return added(name, caught_up(name, first, last, start, out=name + ".txt"))


def added_empty(name):
    """An added group with no articles: its output file is not kept."""
    return added(name, Line(line_of(name, 0, name + ".txt"),
                            reply("GROUP " + name, group_reply(name, 1, 0)), no_new(name)))


def nothing_outside(d):
    return ["a file was made outside the working directory"
            for p in ("evil", "evil.txt", "../evil", "../evil.txt")
            if os.path.lexists(os.path.join(d, "..", p))]


# A server with a.one, a.two, b.x and "../evil": a.one is configured and
# goes on from its stored article, never cut short; a.two is added after it,
# caught up to its newest 2 articles, and stored with its number.
groups_case("groups_added_and_caught_up", ["-ga.*", "-m2"],
            [caught_up("a.one", 1, 5, 3, last_read=3, out="one.txt"),
             added_line("a.two", 1, 9, 8)],
            F("Groups added: 1\r\n"),
            reply("LIST ACTIVE a.*", listing(("a.one", 5), ("a.two", 9))))
# The same with a checkpoint after each group.
groups_case("groups_added_and_caught_up_checkpoints", ["-ga.*", "-m2"],
            [caught_up("a.one", 1, 5, 3, last_read=3, out="one.txt"),
             added_line("a.two", 1, 9, 8)],
            F("Groups added: 1\r\n"),
            reply("LIST ACTIVE a.*", listing(("a.one", 5), ("a.two", 9))),
            env={"GATHRIX_TEST_MINUTE_MS": "0"})
# An added group's output is named for the format: "<group>.mbox", or the
# Maildir "<group>".
for fmt, ending in (("mbox", ".mbox"), ("maildir", "")):
    groups_case("groups_added_named_for_the_format_" + fmt, ["-ga.*", "-f" + fmt],
                [added("a.two", Line(line_of("a.two", 0, "a.two" + ending),
                                     reply("GROUP a.two", group_reply("a.two", 1, 0)),
                                     no_new("a.two")))],
                F("Groups added: 1\r\n"),
                reply("LIST ACTIVE a.*", listing(("a.two", 0))))
# Every group but b.*, from a server that lists them all: neither b.x nor a
# name that is no plain newsgroup name is added, and each of those is named
# once (its control characters shown as "?"); no file is made outside the
# working directory.
HOSTILE = ["../evil", "a/b", "a\\b", ".hidden", "a..b", "a\x01b", "a\x7fb", "x" * 256]
groups_case("groups_exclusion_and_hostile_names", ["-g*,!b.*"],
            [Line(line_of("a.one", 5), reply("GROUP a.one", group_reply("a.one", 1, 5)),
                  no_new("a.one")), added_empty("a.two"),
             added_empty("y" * 251)],
            "".join(F("Refused group name from server: %s\r\n" % n.replace("\x01", "?")
                      .replace("\x7f", "?")) for n in HOSTILE) + F("Groups added: 2\r\n"),
            reply("LIST ACTIVE *,!b.*",
                  listing(("a.one", 5), ("b.x", 3), *((n, 1) for n in HOSTILE),
                          ("a.two", 0), ("y" * 251, 0), ("a.two", 0))),
            check=nothing_outside)
# A server that takes no argument to LIST ACTIVE lists every group, matched
# here: "?", a class, commas, "!". The added lines go after the last group
# line, before a malformed line and what follows it, which are carried as
# they were; a group named by a line after the malformed one is not added
# again.
groups_case("groups_argument_refused_before_malformed_line", ["-ga.?,b.[x-z],!b.y,c.*"],
            [Line(line_of("c.y", 4), reply("GROUP c.y", group_reply("c.y", 1, 4)), no_new("c.y")),
             added_empty("a.b"),
             added_line("b.x", 1, 2, 1), bogus("bogus line", "b.z z.txt 0", "notes")],
            F("Groups added: 2\r\n"),
            reply("LIST ACTIVE a.?,b.[x-z],!b.y,c.*", "501 syntax error\r\n")
            + reply("LIST ACTIVE", listing(("a.one", 1), ("a.b", 0), ("b.x", 2), ("b.y", 3),
                                           ("b.z", 1), ("c.y", 4), ("d.x", 1))))
# A refused LIST is one error line; the run goes on with the configured
# groups.
for i, refusals in enumerate([["502 no list for you"],
                              ["501 syntax error", "501 not even that"]]):
    steps = reply("LIST ACTIVE x.*", refusals[0] + "\r\n")
    if len(refusals) > 1:
        steps += reply("LIST ACTIVE", refusals[1] + "\r\n")
    groups_case("groups_list_refused_%d" % i, ["-gx.*"],
                [nothing_new("g.one", 1, 5, 5)], F("Error: %s\r\n" % refusals[-1]), steps)
# A LIST that asks for a login leads to the run's login, then goes again.
groups_case("groups_login_on_list", ["-gn.*"],
            [added_line("n.one", 1, 1, 1)], F("Groups added: 1\r\n"),
            reply("LIST ACTIVE n.*", AUTH_REQUIRED + "\r\n") + login()
            + reply("LIST ACTIVE n.*", listing(("n.one", 1))),
            files=NETRC_FILE, prepare=PRIVATE, env=NETRC_ENV)
# More new groups than one run adds: the first MAX_ADDED_GROUPS (1000) in
# the server's order, the configured ones before them passed by (the table
# of names is cleared of them when it fills), and one line saying the rest
# wait for the next run.
MANY_OLD = ["c.%04d" % i for i in range(1000)]
MANY_NEW = ["n.%04d" % i for i in range(1001)]
groups_case("groups_more_than_one_run_adds", ["-g*"],
            [Line(line_of(g, 0, g + ".old"), reply("GROUP " + g, group_reply(g, 1, 0)), no_new(g))
             for g in MANY_OLD] + [added_empty(g) for g in MANY_NEW[:1000]],
            F("Groups added: 1000\r\n")
            + F("More new groups match than one run adds (1000): the rest are added by the "
                "next run.\r\n"),
            reply("LIST ACTIVE *", listing(*((g, 0) for g in MANY_OLD + MANY_NEW))))
# A link lost inside the list adds nothing of it: the configured groups
# fail at their turns as after any lost link, and keep their numbers.
case("groups_link_lost_in_list", ["-s" + HOST, "-p{port}", "-ga.*", "-e"],
     run_console(LOST, LOST, L("Host link lost.")), status=1,
     script=session(reply("LIST ACTIVE a.*", "215 list follows\r\na.two 9 1 y\r\na.thr")
                    + [Close()], quit_=False),
     sent=b"LIST ACTIVE a.*\r\nGROUP a.one\r\nQUIT\r\n",
     files={CFG: b"a.one one.txt 3\r\n"}, after={"one.txt": b""})
# The newest articles may begin at a number no article has (cancelled): the
# group is then reset to 0, as for a stored article that is gone, and asked
# again by the next run; nothing before the newest n is fetched.
groups_case("catch_up_start_in_a_gap", ["-m2"],
            [Line(line_of("g.gap", 0), reply("GROUP g.gap", group_reply("g.gap", 1, 9))
                  + reply("ARTICLE 8", "423 no such article\r\n"),
                  L("g.gap") + F("Catching up: the newest 2 articles, from 8 on.\r\n")
                  + F("Error: 423 no such article\r\n")
                  + L("Warning: group will be reset. Some messages may be duplicated."),
                  outputs={"gap.txt": ""})],
            "", [])
# A catch-up limit takes only the newest articles of a group starting over;
# a group going on from its stored article (even one below the group's
# first) is never cut short, nor is a group with fewer articles than the
# limit; a stored article that is gone resets the group to 0 as ever, and
# its next run catches it up.
groups_case("catch_up_new_groups_only", ["-m2"],
            [caught_up("g.new", 1, 9, 8), caught_up("g.on", 1, 5, 3, last_read=3),
             caught_up("g.expired", 5, 9, 5, last_read=2), caught_up("g.few", 1, 2, 1),
             reset("g.gone")],
            "", [])


# --- output formats (-f) -------------------------------------------------------------
#
# mbox (mboxrd) and Maildir: the article as posted, LF line ends, the wire's
# dot-stuffing undone; in mbox a "From " line before each article (the time
# received shows as <NOW>), lines matching ^>*From  quoted with one more
# ">", an empty line after each. Maildir articles show as DIR/new/1, 2, ...
# in the order delivered (their unique names are checked by the runner).

# A body that mbox must quote and the wire stuffs.
TRICKY_BODY = ("From the start of a line.", ">From quoted once.", ">>From twice.",
               "From", " From not at the start.", "..", "..dotted line", "...", "",
               # Longer than the link's buffer: the quoting is decided across pieces.
               ">" * 1500 + "From far out.", ">" * 1019 + "From split.", "." + ">" * 1019 + "Fro",
               "x" * 1500)
TRICKY = article(2, body=TRICKY_BODY)
# An article whose From header gives no usable address, and one whose
# address is in angle brackets.
NO_FROM = [ln for ln in article(3) if not ln.startswith("From:")]
NAMED_FROM = [("From: A. Poster <named@example.org>" if ln.startswith("From:") else ln)
              for ln in article(4)]
SPACED_FROM = [("From: two words <>" if ln.startswith("From:") else ln) for ln in article(5)]
FORMAT_ARTS = [(1, article(1)), (2, TRICKY), (3, NO_FROM), (4, NAMED_FROM), (5, SPACED_FROM)]
FORMAT_MBOX = (mbox_entry(article(1)) + mbox_entry(TRICKY) + mbox_entry(NO_FROM, "MAILER-DAEMON")
               + mbox_entry(NAMED_FROM, "named@example.org")
               + mbox_entry(SPACED_FROM, "MAILER-DAEMON")).encode()


def maildir_of(d, arts):
    """The files of a Maildir at d holding the articles arts (lines) in
    new/, in order."""
    return {"%s/new/%d" % (d, i): mail_text(lines).encode() for i, lines in enumerate(arts, 1)}


def maildir_modes(d):
    def fn(cdir):
        failures = []
        for sub in ("", "/tmp", "/new", "/cur"):
            failures += mode_is(d + sub, 0o700)(cdir)
        return failures
    return fn


case("format_mbox", ["-s" + HOST, "-p{port}", "-fmbox"],
     run_console(group_console("misc.test", 5)),
     script=session(dialog("misc.test", 1, 5, 1, FORMAT_ARTS)),
     files={CFG: b"misc.test out.mbox 0\r\n", "out.mbox": b"last night's\n"},
     after={CFG: b"misc.test out.mbox 5\r\n", "out.mbox": FORMAT_MBOX})
case("format_mbox_receive_header", ["-s" + HOST, "-p{port}", "-FMBOX", "-r", "-l--"],
     run_console(group_console("misc.test", 1)),
     script=session(dialog("misc.test", 1, 1, 1, [(1, article(1))])),
     files={CFG: b"misc.test out.mbox 0\r\n"},
     after={CFG: b"misc.test out.mbox 1\r\n", "out.mbox": mbox_entry(with_xr(article(1))).encode()})
# With -a each article goes in once: the stored one is asked for, not
# written again.
case("format_mbox_append", ["-s" + HOST, "-p{port}", "-fmbox", "-a"],
     run_console(group_console("misc.test", 2)),
     script=session(dialog("misc.test", 1, 4, 3, [(3, article(3)), (4, article(4))])),
     files={CFG: b"misc.test out.mbox 3\r\n", "out.mbox": mbox_entry(article(3)).encode()},
     after={CFG: b"misc.test out.mbox 4\r\n",
            "out.mbox": (mbox_entry(article(3)) + mbox_entry(article(4))).encode()})
# The stored article gone: the group starts over, as for text.
case("format_mbox_stored_gone", ["-s" + HOST, "-p{port}", "-fmbox", "-a"],
     run_console(L("misc.test"), F("Error: 423 no such article\r\n"),
                 L("Warning: group will be reset. Some messages may be duplicated.")),
     script=session(reply("GROUP misc.test", group_reply("misc.test", 1, 4))
                    + reply("ARTICLE 3", "423 no such article\r\n")),
     files={CFG: b"misc.test out.mbox 3\r\n", "out.mbox": b"kept\n"},
     after={CFG: b"misc.test out.mbox 0\r\n"})
case("format_mbox_nothing_new", ["-s" + HOST, "-p{port}", "-fmbox"],
     run_console(no_new("misc.test")),
     script=session(reply("GROUP misc.test", group_reply("misc.test", 1, 4))),
     files={CFG: b"misc.test out.mbox 4\r\n", "out.mbox": b"kept?\n"},
     after={CFG: b"misc.test out.mbox 4\r\n", "out.mbox": None})

case("format_maildir", ["-s" + HOST, "-p{port}", "-fmaildir", "-r"],
     run_console(group_console("misc.test", 5)),
     script=session(dialog("misc.test", 1, 5, 1, FORMAT_ARTS)),
     files={CFG: b"misc.test md 0\r\n"},
     after=dict(maildir_of("md", [with_xr(lines) for _, lines in FORMAT_ARTS]),
                **{CFG: b"misc.test md 5\r\n"}),
     check=maildir_modes("md"))
# A Maildir is only added to, with or without -a; the stored article is
# not delivered again; tmp/ and cur/ are left alone.
case("format_maildir_adds", ["-s" + HOST, "-p{port}", "-fMailDir"],
     run_console(group_console("misc.test", 2), no_new("misc.two")),
     script=session(dialog("misc.test", 1, 4, 3, [(3, article(3)), (4, article(4))]),
                    reply("GROUP misc.two", group_reply("misc.two", 1, 2))),
     dirs=["md/tmp", "md/new", "md/cur"],
     files={CFG: b"misc.test md 3\r\nmisc.two md 2\r\n", "md/cur/old:2,S": b"seen\n",
            "md/tmp/left": b"half"},
     after=dict(maildir_of("md", [article(4)]), **{CFG: b"misc.test md 4\r\nmisc.two md 2\r\n"}))
# What is no directory is refused; the next group goes on.
for kind, why, prep, left in [
        ("file", "Not a directory", None, b"a file\n"),
        ("fifo", "Not a directory", lambda d: os.mkfifo(os.path.join(d, "md")), Fifo()),
        ("planted_link", "Permission denied", "link", Link("../victim")),
        ("planted_directory", "Permission denied", "dir", None),
        # A symlink inside the Maildir is not followed either.
        ("new_is_a_link", "Not a directory", "new", Link("../victim"))]:
    def prepare_md(cdir, prep=prep):
        shared = os.path.join(cdir, "shared")
        if prep in ("link", "dir"):
            os.chmod(shared, 0o1777)
            if prep == "link":
                os.symlink("../victim", os.path.join(shared, "md"))
            else:
                os.mkdir(os.path.join(shared, "md"))
            os.lchown(os.path.join(shared, "md"), OTHER_UID, OTHER_UID)
        elif prep == "new":
            for sub in ("md", "md/tmp"):
                os.mkdir(os.path.join(cdir, sub), 0o700)
            os.symlink("../victim", os.path.join(cdir, "md", "new"))
        elif prep:
            prep(cdir)
    where = {"link": "shared/md", "dir": "shared/md", "new": "md/new"}.get(prep, "md")
    case("format_maildir_refused_" + kind, ["-s" + HOST, "-p{port}", "-fmaildir"],
         run_console(F("Cannot open %s for output: %s\r\n" % (where.replace("/new", ""), why)),
                     group_console("g.two", 1)),
         script=session(dialog("g.two", 1, 1, 1, [(1, article(1))])),
         dirs=["shared", "victim"], prepare=prepare_md,
         files=dict({CFG: ("g.one %s 0\r\ng.two two 0\r\n" % where.replace("/new", "")).encode()},
                    **({"md": left} if kind == "file" else {})),
         after=dict(maildir_of("two", [article(1)]), **{
             CFG: ("g.one %s 0\r\ng.two two 1\r\n" % where.replace("/new", "")).encode(),
             where: left}))
WART = {n: article(n) for n in (3, 4)}


# A sink that does not write the stored article again (mbox, Maildir): with
# a window the stored article is looked for by STAT, its text never
# fetched; it counts on the console as with -w1, which fetches it by
# ARTICLE (format_mbox_append_w1). Gone, it resets the group as ever.
for fmt, one, two, one_after in (
        ("mbox", "one.mbox", "two.mbox",
         lambda: {"one.mbox": (mbox_entry(WART[3]) + mbox_entry(WART[4])).encode(), "two.mbox": b"kept\n"}),
        ("maildir", "one", "two",
         lambda: dict(maildir_of("one", [WART[4]]), two=None))):
    case("window_%s_stored_by_stat" % fmt, ["-s" + HOST, "-p{port}", "-f" + fmt, "-a"],
         run_console(group_console("g.one", 2), L("g.two"),
                     F("Error: 430 no such article\r\n"),
                     L("Warning: group will be reset. Some messages may be duplicated.")),
         window=16,
         script=session(
             [Expect("GROUP g.one"), Expect("GROUP g.two"), Quiet(QUIET),
              Send(group_reply("g.one", 1, 4) + group_reply("g.two", 1, 7))],
             [Expect("GROUP g.one"), Expect("STAT 3"), Expect("ARTICLE 4"), Expect("NEXT"),
              Expect("GROUP g.two"), Expect("STAT 5"), Expect("ARTICLE 6"), Expect("ARTICLE 7"),
              Expect("NEXT"), Quiet(QUIET),
              Send(group_reply("g.one", 1, 4) + "223 3 <3@test> article\r\n" + article_reply(4, WART[4])
                   + NO_NEXT + group_reply("g.two", 1, 7) + "430 no such article\r\n"
                   + article_reply(6, WART[4]) + article_reply(7, WART[4]) + NO_NEXT)]),
         files={CFG: ("g.one %s 3\r\ng.two %s 5\r\n" % (one, two)).encode(),
                **({"one.mbox": mbox_entry(WART[3]).encode(), "two.mbox": b"kept\n"} if fmt == "mbox" else {})},
         after=dict(one_after(), **{CFG: ("g.one %s 4\r\ng.two %s 0\r\n" % (one, two)).encode()}))

for i, bad in enumerate(["-fxml", "-f", "-fmbox2"]):
    case("format_unknown_%d" % i, ["-s" + HOST, bad],
         BANNER + F("Error: unknown option %s\r\n" % bad) + USAGE, STATUS_FATAL, files=STD_CFG)
case("format_text", ["-s" + HOST, "-p{port}", "-ftext"],
     run_console(group_console("misc.test", 2)),
     script=session(dialog("misc.test", 1, 2, 1, [(1, article(1)), (2, TRICKY)])),
     files=STD_CFG,
     after={CFG: b"misc.test out.txt 2\r\n", "out.txt": (stored(article(1)) + stored(TRICKY)).encode()})


# --- the same conversations with requests in flight ----------------------------
#
# Every case that fetches articles runs again with -w1, which must send
# exactly the same bytes, and with -w16, which may send GROUP lines of
# later lines and NEXT/ARTICLE pairs ahead of their turn (the server plays
# the script as ahead_script in fixtures.py says: GROUP lines answered as
# the script answers them, what is still in flight after a group's end as
# by a server with no next article; the bytes sent are checked without
# those lines) but must print, write, store and end exactly as the case
# says.

def fetches_articles(c):
    script = c["calls"]("{dir}") if c["calls"] else c["script"]
    return any(isinstance(step, Expect) and step.line is not None
               and step.line.startswith(b"ARTICLE ") for step in script or ())


# Under valgrind the -w1 runs are left out: they run the code of the cases
# themselves.
for c in [c for c in CASES if fetches_articles(c) and not c["window"]]:
    for window in (16,) if WRAPPER else (1, 16):
        CASES.append(dict(c, name="%s_w%d" % (c["name"], window), window=window,
                          loose_sent=window > 1))


# --- every article case again over a compressed link ----------------------------
#
# Each case that fetches articles runs again with -z against a server that
# offers compression: the same files, exit status and console but for the
# line that says the link is compressed, and the same bytes sent (read
# decompressed) after the CAPABILITIES and COMPRESS lines; once by itself
# and once with -w16. Left out: the cases of a login or a 480, whose
# conversation compression changes (their own cases are above), and those
# that never get a greeting.
COMPRESS_SENT = b"CAPABILITIES\r\nCOMPRESS DEFLATE\r\n"
GREETED_END = "\n\r\n"


def compressed_variant(c, window):
    def script_of(steps):
        at = next(i for i, step in enumerate(steps) if isinstance(step, Send)) + 1
        return steps[:at] + compressing() + steps[at:]

    sent = c["sent"]
    if isinstance(sent, bytes):
        sent = COMPRESS_SENT + sent
    elif callable(sent):
        sent = (lambda inner: lambda got: (got.startswith(COMPRESS_SENT)
                                           and inner(got[len(COMPRESS_SENT):])))(sent)
    at = c["console"].index(GREETED_END) + len(GREETED_END)
    calls = c["calls"]
    return dict(c, name="%s_z%s" % (c["name"], "_w%d" % window if window else ""),
                args=list(c["args"]) + ["-z"], window=window, loose_sent=bool(window),
                console=c["console"][:at] + COMPRESSED + c["console"][at:], sent=sent,
                script=script_of(c["script"]) if c["script"] is not None else None,
                calls=(lambda inner: lambda d: script_of(inner(d)))(calls) if calls else None)


def compressible(c):
    return (fetches_articles(c) and not c["window"] and not c["name"].startswith("compress_")
            and "480" not in c["name"] and "login" not in c["name"]
            and "NETRC" not in c["env"] and GREETED_END in c["console"])


for c in [c for c in CASES if compressible(c)]:
    for window in (None, 16):
        CASES.append(compressed_variant(c, window))


# --- reconnecting (-k) ---------------------------------------------------------
#
# The server's connections in turn: a lost link is followed, after the
# wait, by a new session, and the group in hand goes on from its last
# article whole (STAT places the server on it, and it is not written
# again). Run with -w1 only: their windowed runs are in
# tests/faults/reconnect.py.

def reconnecting(n, of, seconds=1):
    return F("Host link lost. Reconnecting (%d of %d) in %d second%s.\r\n"
             % (n, of, seconds, "" if seconds == 1 else "s")) + CONNECT + greeted()


def resumed_at(stored, nums, last, end=NO_NEXT):
    """A group g.one (articles 1 to last) going on in a new session from
    article stored, in the file already: GROUP, STAT, then NEXT and
    ARTICLE for each of nums, and the NEXT that ends it."""
    steps = (reply("GROUP g.one", group_reply("g.one", 1, last))
             + reply("STAT %d" % stored, "223 %d <%d@test> status\r\n" % (stored, stored)))
    for n in nums:
        steps += reply("NEXT", next_reply(n)) + reply("ARTICLE", article_reply(n, article(n)))
    return steps + (reply("NEXT", end) if end else [])


def cut_in(num, size=70):
    """The client's ARTICLE (after a NEXT) answered with the first size
    bytes of article num, then the link closed."""
    return [Expect("ARTICLE"), Send(article_reply(num, article(num))[:size]), Close()]


def walked(last, nums):
    """GROUP g.one (1 to last), ARTICLE 1, then NEXT and ARTICLE for each
    further number of nums."""
    steps = (reply("GROUP g.one", group_reply("g.one", 1, last))
             + reply("ARTICLE 1", article_reply(1, article(1))))
    for n in nums[1:]:
        steps += reply("NEXT", next_reply(n)) + reply("ARTICLE", article_reply(n, article(n)))
    return steps


case("reconnect_inside_article", ["-s" + HOST, "-p{port}", "-k2"],
     run_console(L("g.one"), counter(3), LOST, L("\r"), reconnecting(1, 2),
                 group_console("g.one", 2)),
     script=session(walked(4, [1, 2]), reply("NEXT", next_reply(3)), cut_in(3, 60),
                    quit_=False),
     more=[session(resumed_at(2, [3, 4], 4))],
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 4\r\n",
            "one.txt": "".join(stored(article(n)) for n in (1, 2, 3, 4)).encode()},
     window=1)


def two_groups_cfg(last_one=0, last_two=0):
    return b"g.one one.txt %d\r\ng.two two.txt %d\r\n" % (last_one, last_two)


def kept(*nums, group=None):
    return "".join(stored(article(n, group) if group else article(n)) for n in nums).encode()


# Cut where no reply comes (the NEXT after an article): the next session
# places the server on the article with STAT and goes on with NEXT.
case("reconnect_at_reply", ["-s" + HOST, "-p{port}", "-k1"],
     run_console(L("g.one"), counter(2), LOST, L("\r"), reconnecting(1, 1),
                 group_console("g.one", 1)),
     script=session(dialog("g.one", 1, 3, 1, [(1, article(1)), (2, article(2))])[:-2],
                    [Expect("NEXT"), Close()], quit_=False),
     more=[session(resumed_at(2, [3], 3))],
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 3\r\n", "one.txt": kept(1, 2, 3)},
     window=1)
# Cut on the NEXT that would have ended the group: the group has nothing
# new in the next session, and its file (overwrite mode) is kept.
case("reconnect_after_last_article", ["-s" + HOST, "-p{port}", "-k1"],
     run_console(L("g.one"), counter(2), LOST, L("\r"), reconnecting(1, 1),
                 no_new("g.one"), group_console("g.two", 1)),
     script=session(dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))])[:-2],
                    [Expect("NEXT"), Close()], quit_=False),
     more=[session(reply("GROUP g.one", group_reply("g.one", 1, 2)),
                   dialog("g.two", 5, 5, 5, [(5, article(5, "g.two"))]))],
     files={CFG: two_groups_cfg()},
     after={CFG: two_groups_cfg(2, 5), "one.txt": kept(1, 2),
            "two.txt": kept(5, group="g.two")},
     window=1)
# A server that ends each session at a count of GROUP commands.
LIMIT = "400 Session limit reached\r\n"
case("reconnect_session_limit", ["-s" + HOST, "-p{port}", "-k1", "-e"],
     run_console(group_console("g.one", 1), F("Error: " + LIMIT), reconnecting(1, 1),
                 group_console("g.two", 1)),
     script=session(dialog("g.one", 1, 1, 1, [(1, article(1))]),
                    reply("GROUP g.two", LIMIT), [Close()], quit_=False),
     more=[session(dialog("g.two", 1, 1, 1, [(1, article(1, "g.two"))]))],
     files={CFG: two_groups_cfg()},
     after={CFG: two_groups_cfg(1, 1), "one.txt": kept(1), "two.txt": kept(1, group="g.two")},
     window=1)
# The idle limit: a server gone silent is a lost link.
case("reconnect_idle", ["-s" + HOST, "-p{port}", "-k1", "-i1"],
     run_console(L("g.one"), counter(1), silent(1), L("\r"), reconnecting(1, 1),
                 group_console("g.one", 1)),
     script=session(walked(2, [1]), [Expect("NEXT"), Pause(1.5), Close()], quit_=False),
     more=[session(resumed_at(1, [2], 2))],
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n", "one.txt": kept(1, 2)},
     window=1)
# Over a compressed link: each session is compressed anew.
case("reconnect_compressed", ["-s" + HOST, "-p{port}", "-k1", "-z"],
     run_console(COMPRESSED, L("g.one"), counter(2), LOST, L("\r"), reconnecting(1, 1),
                 COMPRESSED, group_console("g.one", 1)),
     script=session(compressing(), walked(2, [1]), reply("NEXT", next_reply(2)), cut_in(2),
                    quit_=False),
     more=[session(compressing(), resumed_at(1, [2], 2))],
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n", "one.txt": kept(1, 2)},
     window=1)
# The new sessions used up: the next lost link is what it is without -k,
# and the group keeps its number (its file holds each article once).
case("reconnect_used_up", ["-s" + HOST, "-p{port}", "-k1", "-e"],
     run_console(L("g.one"), counter(2), LOST, L("\r"), reconnecting(1, 1),
                 L("g.one"), counter(1), LOST, L("\r\nHost link lost."),
                 LOST, L("Host link lost.")),
     status=1,
     script=session(walked(3, [1]), reply("NEXT", next_reply(2)), cut_in(2), quit_=False),
     more=[session(resumed_at(1, [2], 3, end=None),
                   [Expect("NEXT"), Close(), Expect("GROUP g.two"), Expect("QUIT")],
                   quit_=False)],
     files={CFG: two_groups_cfg()},
     after={CFG: two_groups_cfg(), "one.txt": kept(1, 2), "two.txt": b""},
     window=1)
# The link lost inside the same article in two sessions in a row: the group
# fails (its number kept, its file holding what came whole) and the run
# goes on with the next group in a new session.
case("reconnect_cut_twice_in_article", ["-s" + HOST, "-p{port}", "-k3", "-e"],
     run_console(L("g.one"), counter(2), LOST, L("\r"), reconnecting(1, 3),
                 L("g.one"), counter(1), LOST, L("\r"),
                 F("Error: link lost twice in article 2 of group g.one; the group keeps its number.\r\n"),
                 reconnecting(2, 3), group_console("g.two", 1)),
     status=1,
     script=session(walked(3, [1]), reply("NEXT", next_reply(2)), cut_in(2), quit_=False),
     more=[session(resumed_at(1, [], 3, end=None), reply("NEXT", next_reply(2)), cut_in(2),
                   quit_=False),
           session(dialog("g.two", 1, 1, 1, [(1, article(1))]))],
     files={CFG: two_groups_cfg()},
     after={CFG: two_groups_cfg(0, 1), "one.txt": kept(1), "two.txt": kept(1)},
     window=1)
# Two sessions in a row that bring no article whole and no group to its
# end: the run gives up as after a lost link without -k.
case("reconnect_fruitless_sessions", ["-s" + HOST, "-p{port}", "-k5"],
     run_console(L("g.one"), counter(1), LOST, L("\r"), reconnecting(1, 5),
                 LOST, reconnecting(2, 5, 2), LOST, L("Host link lost."), L("Host link lost.")),
     script=session(walked(3, [1]), [Expect("NEXT"), Close()], quit_=False),
     more=[session([Expect("GROUP g.one"), Close()], quit_=False),
           session([Expect("GROUP g.one"), Close(), Expect("QUIT")], quit_=False)],
     files={CFG: two_groups_cfg()},
     after={CFG: two_groups_cfg(), "one.txt": kept(1)},
     window=1)
# Cut inside the group's first article: nothing of it stays, and the next
# session asks for it again as the first did (the file, emptied once, is
# added to).
case("reconnect_inside_first_article", ["-s" + HOST, "-p{port}", "-k1"],
     run_console(L("g.one"), counter(1), LOST, L("\r"), reconnecting(1, 1),
                 group_console("g.one", 2)),
     script=session(reply("GROUP g.one", group_reply("g.one", 1, 2)),
                    [Expect("ARTICLE 1"), Send(article_reply(1, article(1))[:70]), Close()],
                    quit_=False),
     more=[session(dialog("g.one", 1, 2, 1, [(1, article(1)), (2, article(2))]))],
     files={CFG: b"g.one one.txt 0\r\n", "one.txt": b"old contents\r\n"},
     after={CFG: b"g.one one.txt 2\r\n", "one.txt": kept(1, 2)},
     window=1)
# A 400 in place of NEXT's reply: the server is going away, so with -k the
# link counts as lost (without -k the refused NEXT ends the group).
case("reconnect_400_to_next", ["-s" + HOST, "-p{port}", "-k1"],
     run_console(L("g.one"), counter(1), F("Error: 400 going down\r\n"), L("\r"),
                 reconnecting(1, 1), group_console("g.one", 1)),
     script=session(walked(2, [1]), reply("NEXT", "400 going down\r\n"), [Close()],
                    quit_=False),
     more=[session(resumed_at(1, [2], 2))],
     files={CFG: b"g.one one.txt 0\r\n"},
     after={CFG: b"g.one one.txt 2\r\n", "one.txt": kept(1, 2)},
     window=1)

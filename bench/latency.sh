#!/usr/bin/env bash
# Latency benchmark: how fast gathrix fetches from a news server a round
# trip away, with one command at a time (-w1) and with requests in flight
# (-w16, -w32, -w64), next to suck, slrnpull and a pipelined limit
# (bench/limit.cpp, 100 commands in flight). Two tables:
#
# latency: one group of ARTICLES articles (300) of BODY_LINES body lines
# (10: about 1.9 KB with INN's headers, a usual text article), fetched
# whole at each round trip of RTTS; the table gives medians of articles per
# second (articles / wall time of the whole process), round trips per
# article, and the peak RSS. The limit asks for every article by number.
#
# groups: many groups with a few new articles each, a nightly run's shape:
# GROUP_SETS (40 groups of 5 new articles, and 200 groups of 1) at each
# round trip of GROUP_RTTS (0 10 50), clients GROUP_CLIENTS. Each group
# holds one article already read and then its new ones; every client starts
# where a reader who read the first one stands (gathrix from a configuration
# holding that number, which it asks for again as every run does; suck from
# that number in its newsrc; slrnpull from a run of its own that fetched the
# first article), and the limit sends GROUP and ARTICLE for each new
# number, all through its window, never waiting for a reply. The table
# gives median wall times of the whole process, round trips per group
# (wall time / groups / round trip, the connection included) and the peak
# RSS; the count checked is the new articles. With it goes the loopback
# measure of one group of SINGLE_ARTICLES (2000), SINGLE_RUNS times (5):
# gathrix -w64 against the limit, and gathrix's peak RSS.
#
# Real TCP with a chosen round trip: two network namespaces, a client and a
# server one, joined by bench/delayline.cpp, which moves the IP packets
# between a TUN device in each after half the round trip. INN runs inside
# the server namespace, bound to its address there, and lets the client's
# address read. Round trip 0 is loopback: the clients run inside the server
# namespace. Each client runs RUNS times (the groups table: GROUP_RUNS, 1)
# at each round trip, the clients' runs interleaved; every fetch is checked
# complete.
#
# RATE_KBIT makes each direction of the delay line a link of that many
# kbit/s as well (packets leave one after another at that rate, then the
# delay); PROSE (a text file or directory) makes the bodies real text, each
# article the next BODY_LINES lines of it, so that they compress as news
# does. The bytes each client moves are counted on the client's side of the
# path (the delay line's device; on loopback, both directions together).
#
# GATHRIX_PROGRAM times another build of gathrix (an earlier commit's, say)
# instead of the one built from this tree.
#
# TABLES names the tables to make ("latency groups" by default;
# TABLES=groups for the many groups alone); each goes to its own section of
# RESULTS (bench/latency.md) and is printed. TABLES=compression gives the
# compression table instead, the whole of RESULTS (bench/compress.sh). Not
# part of the tests; as root on Debian (it installs INN, suck, slrnpull and
# GNU time). About nine minutes for the latency table with the defaults,
# most of it gathrix -w1 and suck at 50 ms; seven more for the groups table,
# most of it gathrix -w1, suck and slrnpull at 50 ms.
#
#   bash bench/latency.sh      RUNS=1 RTTS="0 50" bash bench/latency.sh
#   TABLES=groups RUNS=1 bash bench/latency.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-3}
RTTS=${RTTS:-"0 2 10 50"}
ARTICLES=${ARTICLES:-300}
BODY_LINES=${BODY_LINES:-10}
GROUP=bench.latency
LIMIT_WINDOW=100
RESULTS=${RESULTS:-$ROOT/bench/latency.md}
CLIENTS=${CLIENTS:-"gathrix-w1 gathrix-w16 gathrix-w32 gathrix-w64 suck slrnpull limit"}
RATE_KBIT=${RATE_KBIT:-}
PROSE=${PROSE:-}
TABLES=${TABLES:-"latency groups"}
GROUP_SETS=${GROUP_SETS:-"40x5 200x1"}
GROUP_RTTS=${GROUP_RTTS:-"0 10 50"}
GROUP_CLIENTS=${GROUP_CLIENTS:-"gathrix-w1 gathrix-w16 gathrix-w64 suck slrnpull limit"}
GROUP_RUNS=${GROUP_RUNS:-1}
SINGLE_ARTICLES=${SINGLE_ARTICLES:-2000}
SINGLE_RUNS=${SINGLE_RUNS:-5}
SINGLE_GROUP=bench.single
SINGLE_CLIENTS="gathrix-w64 limit"

# Whether TABLES names the table.
making() {
    case " $TABLES " in *" $1 "*) return 0 ;; esac
    return 1
}

die() { echo "latency.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "run as root (network namespaces and TUN devices)"
[ -c /dev/net/tun ] || die "no /dev/net/tun"

# Names carry our pid, so that runs side by side never meet.
CNS=gathrix-client-$$
SNS=gathrix-server-$$
TUN_C=gxc$$
TUN_S=gxs$$
CLIENT_IP=10.231.0.1
SERVER_IP=10.231.0.2
DELAY_PID=""

stop_delay_line() {
    if [ -n "$DELAY_PID" ]; then
        kill "$DELAY_PID" 2>/dev/null || true
        wait "$DELAY_PID" 2>/dev/null || true
        DELAY_PID=""
    fi
}

latency_end() {
    stop_delay_line
    ip netns del "$CNS" 2>/dev/null || true
    ip netns del "$SNS" 2>/dev/null || true
}
trap latency_end EXIT

# Each namespace holds its own address on its loopback device, so the
# address (and INN bound to it) outlives the delay line's devices, which
# come and go with the round trip.
ip netns add "$CNS"
ip netns add "$SNS"
ip -n "$CNS" link set lo up
ip -n "$SNS" link set lo up
ip -n "$CNS" addr add "$CLIENT_IP/32" dev lo
ip -n "$SNS" addr add "$SERVER_IP/32" dev lo

PACKAGES="cmake g++ make libssl-dev zlib1g-dev python3 suck slrnpull time iproute2 util-linux"
BUILD=$ROOT/build-bench
export INN_NETNS=$SNS INN_ADDRESS=$SERVER_IP INN_READERS=$CLIENT_IP INN_SESSION_END=latency_end
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
inn_session latency "$BUILD" gathrix delayline limit
GATHRIX=${GATHRIX_PROGRAM:-$BUILD/bin/gathrix}
LIMIT=$BUILD/bin/limit
HOST=$SERVER_IP
# shellcheck source=bench/clients.sh
. bench/clients.sh

# Starts the delay line for a round trip of RTT ms and routes each
# namespace's traffic to the other through it.
start_delay_line() {
    local rtt=$1 ready=$WORK/delayline.ready
    rm -f "$ready"
    "$BUILD/bin/delayline" "$TUN_C" "$TUN_S" $((rtt * 500)) "$ready" $RATE_KBIT &
    DELAY_PID=$!
    local deadline=$((SECONDS + 10))
    while [ ! -e "$ready" ]; do
        [ "$SECONDS" -lt "$deadline" ] || die "the delay line did not start"
        kill -0 "$DELAY_PID" 2>/dev/null || die "the delay line failed"
        sleep 0.05
    done
    ip link set "$TUN_C" netns "$CNS"
    ip link set "$TUN_S" netns "$SNS"
    ip -n "$CNS" link set "$TUN_C" up
    ip -n "$SNS" link set "$TUN_S" up
    ip -n "$CNS" route add "$SERVER_IP/32" dev "$TUN_C" src "$CLIENT_IP"
    ip -n "$SNS" route add "$CLIENT_IP/32" dev "$TUN_S" src "$SERVER_IP"
}

RAW=$WORK/raw.tsv
: >"$RAW"
ARTICLE_BYTES=0
if making latency || making compression; then
    echo "== filling $GROUP" >&2
    bash scripts/inn.sh fill "$SERVER" "$GROUP" "$ARTICLES" "$BODY_LINES" $PROSE >/dev/null
    ARTICLE_BYTES=$(find "$SERVER/spool/articles/bench/latency" -type f -printf '%s\n' |
                    awk '{ s += $1 } END { print s }')
fi

# Posts COUNT articles of BODY_LINES body lines to each group named in the
# file NAMES, in one connection.
post_to_groups() {
    local names=$1 count=$2
    python3 - "$SERVER/run/nntpin" "$names" "$count" "$BODY_LINES" <<'PY'
import sys
sys.path.insert(0, "scripts")
import inn_feed
socket_path, names, count, body_lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
groups = open(names).read().split()
inn_feed.feed(socket_path, [inn_feed.make_article(g, n, body_lines)
                            for g in groups for n in range(1, count + 1)])
PY
}

# The many groups: for each set GROUPSxNEW, GROUPS groups named
# bench.sGROUPSxNEW.gI, each with one article a reader has read and NEW
# after it; WORK/list-SET lists "group first-new last"; WORK/list-SET.slrnpull
# is slrnpull's directory after a run that fetched the first articles.
fill_sets() {
    local set groups new names list i
    for set in $GROUP_SETS; do
        groups=${set%x*} new=${set#*x}
        names=$WORK/names-$set list=$WORK/list-$set
        echo "== filling $groups groups of 1 + $new articles" >&2
        for i in $(seq "$groups"); do
            echo "bench.s$set.g$i"
        done >"$names"
        while read -r g; do
            bash scripts/inn.sh newgroup "$SERVER" "$g"
        done <"$names"
        post_to_groups "$names" 1
        mkdir -p "$list.slrnpull"
        { echo "default 0 0 0"; cat "$names"; } >"$list.slrnpull/slrnpull.conf"
        (cd "$list.slrnpull" && nsenter --net="/run/netns/$SNS" \
            slrnpull -d . -h "$HOST:$PORT" --no-post >/dev/null 2>&1) ||
            die "slrnpull's first run on the $set groups failed"
        [ "$(fetched slrnpull "$list.slrnpull")" -eq "$groups" ] ||
            die "slrnpull's first run on the $set groups fetched" \
                "$(fetched slrnpull "$list.slrnpull") of $groups articles"
        post_to_groups "$names" "$new"
        awk -v new="$new" '{ print $1, 2, 1 + new }' "$names" >"$list"
    done
    echo "== filling $SINGLE_GROUP" >&2
    bash scripts/inn.sh fill "$SERVER" "$SINGLE_GROUP" "$SINGLE_ARTICLES" "$BODY_LINES" >/dev/null
}
if making groups; then
    fill_sets
fi

# Bytes the client's side of the path has received and sent so far: the
# delay line's device in the client namespace, or at round trip 0 the
# server namespace's loopback (both directions in its count, sent: 0).
wire_bytes() {
    local rtt=$1
    if [ "$rtt" -eq 0 ]; then
        echo "$(ip netns exec "$SNS" cat /sys/class/net/lo/statistics/tx_bytes) 0"
    else
        echo "$(ip netns exec "$CNS" cat "/sys/class/net/$TUN_C/statistics/rx_bytes")" \
             "$(ip netns exec "$CNS" cat "/sys/class/net/$TUN_C/statistics/tx_bytes")"
    fi
}

# One timed run of TOOL on SET in namespace NS: SET is "latency" (GROUP),
# "single" (SINGLE_GROUP) or one of GROUP_SETS. Appends "set tool rtt run
# microseconds rss_kb bytes_received bytes_sent" to RAW; stops the
# benchmark when the fetch is not complete.
measure() {
    local set=$1 tool=$2 rtt=$3 run=$4 ns=$5 out=$WORK/out-$2 want n
    case $set in
        latency | single)
            local group=$GROUP
            want=$ARTICLES
            if [ "$set" = single ]; then
                group=$SINGLE_GROUP want=$SINGLE_ARTICLES
            fi
            prepare "$tool" "$group" "$out"
            command_for "$tool" "$group"
            ;;
        *)
            want=$((${set%x*} * ${set#*x}))
            prepare_set "$tool" "$WORK/list-$set" "$out"
            command_for "$tool" "@$WORK/list-$set"
            ;;
    esac
    RUN_IN=(nsenter --net="/run/netns/$ns")
    local before after
    read -ra before <<<"$(wire_bytes "$rtt")"
    timed_run "$out" "${CMD[@]}"
    read -ra after <<<"$(wire_bytes "$rtt")"
    case $set in
        latency | single) n=$(fetched "$tool" "$out") ;;
        *) n=$(fetched_set "$tool" "$WORK/list-$set" "$out") ;;
    esac
    if [ "$STATUS" -ne 0 ] || [ "$n" != "$want" ]; then
        echo "$tool on $set at $rtt ms: status $STATUS, $n of $want articles:" >&2
        tail -n 5 "$out/stdout" "$out/stderr" >&2
        # The work directories go at the end: the run and the server's logs
        # are kept for a look.
        local kept
        kept=$(mktemp -d /tmp/gathrix-latency-failed.XXXXXX)
        cp -r "$out" "$kept/run" && cp -r "$SERVER/log" "$kept/server-log" &&
            echo "the run and the server's logs are kept in $kept" >&2
        exit 1
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$set" "$tool" "$rtt" "$run" "$US" "$RSS" \
        $((after[0] - before[0])) $((after[1] - before[1])) >>"$RAW"
    printf '  %-12s %-7s %3s ms run %d: %d ms\n' "$tool" "$set" "$rtt" "$run" \
        $((US / 1000)) >&2
}

# Puts the path at round trip RTT (0: loopback) and sets NS to the
# namespace the clients run in.
round_trip() {
    local rtt=$1
    if [ "$rtt" -eq 0 ]; then
        NS=$SNS
        echo "== loopback (the clients inside the server namespace)" >&2
    else
        NS=$CNS
        start_delay_line "$rtt"
        echo "== round trip $rtt ms" >&2
        # The delay line is real: a ping shows the round trip.
        if command -v ping >/dev/null; then
            ip netns exec "$CNS" ping -c 2 -i 0.2 -q "$SERVER_IP" | tail -1 >&2
        fi
    fi
}

if making latency || making compression; then
    for rtt in $RTTS; do
        round_trip "$rtt"
        for run in $(seq "$RUNS"); do
            for tool in $CLIENTS; do
                measure latency "$tool" "$rtt" "$run" "$NS"
            done
        done
        stop_delay_line
    done
fi
if making groups; then
    for rtt in $GROUP_RTTS; do
        round_trip "$rtt"
        for run in $(seq "$GROUP_RUNS"); do
            for set in $GROUP_SETS; do
                for tool in $GROUP_CLIENTS; do
                    measure "$set" "$tool" "$rtt" "$run" "$NS"
                done
            done
        done
        if [ "$rtt" -eq 0 ]; then
            for run in $(seq "$SINGLE_RUNS"); do
                for tool in $SINGLE_CLIENTS; do
                    measure single "$tool" 0 "$run" "$NS"
                done
            done
        fi
        stop_delay_line
    done
fi

SPOOL_DIR="$SERVER/spool/articles/bench/latency" \
python3 - "$RAW" "$RESULTS" "$RUNS" "$ARTICLES" "$ARTICLE_BYTES" "$CLIENTS" "$RTTS" \
    "$TABLES" "$RATE_KBIT" "$PROSE" "$GROUP_SETS" "$GROUP_RTTS" "$GROUP_CLIENTS" \
    "$SINGLE_ARTICLES" "$SINGLE_CLIENTS" "$BODY_LINES" "$GROUP_RUNS" "$SINGLE_RUNS" <<'EOF'
import os, re, statistics, subprocess, sys
(raw, results, runs, articles, total_bytes, clients, rtts, tables, rate_kbit, prose,
 group_sets, group_rtts, group_clients, single_articles, single_clients, body_lines,
 group_runs, single_runs) = sys.argv[1:19]
runs, articles, total_bytes = int(runs), int(articles), int(total_bytes)
clients, rtts = clients.split(), [int(r) for r in rtts.split()]
tables, group_sets, group_clients = tables.split(), group_sets.split(), group_clients.split()
group_rtts, single_articles = [int(r) for r in group_rtts.split()], int(single_articles)
single_clients = single_clients.split()
data = {}
wire = {}
for line in open(raw):
    kind, tool, rtt, run, us, rss_kb, got, sent = line.rstrip("\n").split("\t")
    data.setdefault((kind, tool, int(rtt)), []).append((int(us) / 1e6, int(rss_kb)))
    wire.setdefault((kind, tool, int(rtt)), []).append((int(got), int(sent)))


def seconds(tool, rtt, kind="latency"):
    return statistics.median(s for s, _ in data[(kind, tool, rtt)])


def rate(tool, rtt, kind="latency", count=articles):
    return count / seconds(tool, rtt, kind)


def rss(tool, kinds=("latency",)):
    return max(r for (k, t, _), v in data.items() if t == tool and k in kinds for _, r in v)


def have(*tools, kind="latency", at=None):
    return all((kind, t, r) in data for t in tools for r in (rtts if at is None else at))


def label(rtt):
    if rtt == 0:
        return "loopback"
    if rate_kbit:
        return "%g Mbit/s %d ms" % (int(rate_kbit) / 1000.0, rtt)
    return "%d ms" % rtt


def met(ok):
    return "met" if ok else "missed"


def command(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout.strip()


inn = command("dpkg-query", "-W", "-f", "${Version}", "inn2")


def wire_kb(tool):
    """Median KB received and sent, on the slowest path measured (on
    loopback alone: both directions together, received)."""
    rtt = max(rtts)
    got = statistics.median(g for g, _ in wire[("latency", tool, rtt)]) / 1024.0
    sent = statistics.median(s for _, s in wire[("latency", tool, rtt)]) / 1024.0
    return got, sent


def deflate_floor():
    """Best of three: the seconds zlib takes to compress the group's articles
    as INN's reader does (level 9, memLevel 9, raw deflate, a sync flush after
    each reply), the least server time any compressed fetch of them costs."""
    import glob, time, zlib
    spool = os.environ.get("SPOOL_DIR", "")
    texts = [open(f, "rb").read() for f in sorted(glob.glob(os.path.join(spool, "*")))
             if os.path.isfile(f)]
    if not texts:
        return None
    best = None
    for _ in range(3):
        z = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
        start = time.perf_counter()
        for text in texts:
            z.compress(text)
            z.flush(zlib.Z_SYNC_FLUSH)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best


def compression_table():
    out = []
    far = max(rtts)
    out.append("| client | " + " | ".join("%s: art/s" % label(r) for r in rtts)
               + " | KB received | KB sent | article bytes / bytes received | peak RSS (KB) |")
    out.append("| --- |" + " ---: |" * (len(rtts) + 4))
    for t in clients:
        got, sent = wire_kb(t)
        out.append("| %s | %s | %.0f | %.0f | %.2f | %d |" % (
            t, " | ".join("%.1f" % rate(t, r) for r in rtts), got, sent,
            total_bytes / 1024.0 / got, rss(t)))
    out.append("")
    goals = []
    if far and have("gathrix-w64-z", "limit"):
        ratio = rate("gathrix-w64-z", far) / rate("limit", far)
        goals.append("at %s gathrix -w64 -z is %.2fx the limit (goal 2x: %s)"
                     % (label(far), ratio, met(ratio >= 2)))
    if 0 in rtts and have("gathrix-w64", "gathrix-w64-z"):
        ratio = rate("gathrix-w64-z", 0) / rate("gathrix-w64", 0)
        goals.append("on loopback -z is %.2fx the speed without it (goal 0.6x: %s)"
                     % (ratio, met(ratio >= 0.6)))
        floor = deflate_floor()
        if floor:
            plain = seconds("gathrix-w64", 0)
            goals.append("the server's compression alone (zlib level 9, memLevel 9, as INN's "
                         "reader sets it, one sync flush per article) takes %.0f ms for these "
                         "articles on this machine against %.0f ms for a whole plain run, so "
                         "no client passes %.2fx here" % (floor * 1e3, plain * 1e3, plain / floor))
    if goals:
        out.append("Goals: " + "; ".join(goals) + ".")
        out.append("")
    out.append("Medians of %d runs; %d articles of %d bytes on average%s; bytes counted on "
               "the client's side of the %s path, IP and TCP headers included; INN %s; %s CPUs."
               % (runs, articles, total_bytes // articles,
                  " (bodies: lines of %s)" % prose if prose else "", label(far), inn,
                  command("nproc")))
    return out


def latency_table():
    out = ["## One group", ""]
    out.append("| client | " + " | ".join("%s: art/s" % label(r) for r in rtts)
               + " | " + " | ".join("%s: round trips/art" % label(r) for r in rtts if r)
               + " | peak RSS (KB) |")
    out.append("| --- |" + " ---: |" * (len(rtts) + len([r for r in rtts if r]) + 1))
    for t in clients:
        out.append("| %s | %s | %s | %d |" % (
            t, " | ".join("%.1f" % rate(t, r) for r in rtts),
            " | ".join("%.2f" % (seconds(t, r) / articles / (r / 1000.0)) for r in rtts if r),
            rss(t)))
    out.append("")
    goals = []
    far = max(rtts)
    if far and have("gathrix-w32", "slrnpull", "limit"):
        w32 = rate("gathrix-w32", far)
        goals.append("at %d ms gathrix -w32 is %.1fx slrnpull (goal 2x: %s) and %.2fx the "
                     "limit (goal 0.7x: %s; -w32 carries at most 32 articles a round trip)"
                     % (far, w32 / rate("slrnpull", far), met(w32 >= 2 * rate("slrnpull", far)),
                        w32 / rate("limit", far), met(w32 >= 0.7 * rate("limit", far))))
    if 0 in rtts and have("gathrix-w1", "gathrix-w16"):
        ratio = rate("gathrix-w16", 0) / rate("gathrix-w1", 0)
        goals.append("on loopback -w16 is %.2fx -w1 (goal: no slower: %s)"
                     % (ratio, met(ratio >= 1.0)))
    if have("gathrix-w1", "gathrix-w16", "gathrix-w32", "gathrix-w64"):
        sizes = [rss("gathrix-w%d" % w) for w in (1, 16, 32, 64)]
        goals.append("gathrix's peak RSS %d KB with -w1, %d to %d KB with a window"
                     % (sizes[0], min(sizes[1:]), max(sizes[1:])))
    if goals:
        out.append("Goals: " + "; ".join(goals) + ".")
        out.append("")
    out.append("Medians of %d runs; %d articles of %d bytes on average; INN %s; Linux %s; "
               "%s CPUs." % (runs, articles, total_bytes // articles, inn, command("uname", "-r"),
                             command("nproc")))
    return out


def groups_table():
    out = ["## Many groups", ""]
    far = [r for r in group_rtts if r]
    for s in group_sets:
        groups, new = (int(n) for n in s.split("x"))
        out.append("%d groups of %d new article%s:" % (groups, new, "" if new == 1 else "s"))
        out.append("")
        out.append("| client | " + " | ".join("%s: s" % label(r) for r in group_rtts)
                   + "".join(" | %s: round trips/group" % label(r) for r in far)
                   + " | peak RSS (KB) |")
        out.append("| --- |" + " ---: |" * (len(group_rtts) + len(far) + 1))
        for t in group_clients:
            out.append("| %s | %s%s | %d |" % (
                t, " | ".join("%.3f" % seconds(t, r, s) for r in group_rtts),
                "".join(" | %.2f" % (seconds(t, r, s) / groups / (r / 1000.0)) for r in far),
                rss(t, (s,))))
        out.append("")
    goals = []
    for s, most in (("40x5", 1.0), ("200x1", 3.0)):
        if have("gathrix-w64", kind=s, at=[50]):
            took = seconds("gathrix-w64", 50, s)
            goals.append("%s at 50 ms with -w64 %.2f s (goal at most %g s: %s)"
                         % (s.replace("x", " × "), took, most, met(took <= most)))
    if have(*single_clients, kind="single", at=[0]):
        w64 = rate("gathrix-w64", 0, "single", single_articles)
        limit = rate("limit", 0, "single", single_articles)
        goals.append("one group of %d articles on loopback (medians of %s runs): -w64 %.0f "
                     "art/s, %.2fx the limit (%.0f art/s; goal at least 0.9x: %s)"
                     % (single_articles, single_runs, w64, w64 / limit, limit,
                        met(w64 >= 0.9 * limit)))
    kinds = tuple(group_sets) + ("single",)
    sizes = [(t, rss(t, kinds)) for t in ("gathrix-w1", "gathrix-w16", "gathrix-w64")
             if any(k == t for _, k, _ in data)]
    if sizes:
        goals.append("gathrix's peak RSS " + ", ".join("%d KB with %s" % (v, t[len("gathrix"):])
                                                       for t, v in sizes))
    if goals:
        out.append("Goals: " + "; ".join(goals) + ".")
        out.append("")
    out.append("%s; each group holds one article already read, then its new "
               "ones (%d body lines); the articles counted are the new ones (gathrix also asks "
               "again for the stored one, as every run does; the limit asks for the new ones "
               "alone); round trips per group are wall time / groups / round trip, the "
               "connection included; INN %s; Linux %s; %s CPUs."
               % ("One run each" if group_runs == "1" else "Medians of %s runs" % group_runs,
                  int(body_lines), inn, command("uname", "-r"),
                  command("nproc")))
    return out


def merged(path, sections):
    """The results file with the sections (each a list of lines starting
    with its "## " heading) put in place of those of the same heading; the
    others are kept, "One group" first."""
    kept = []
    if os.path.exists(path):
        made = {s[0] for s in sections}
        for part in re.split(r"(?m)^(?=## )", open(path).read()):
            lines = part.rstrip("\n").split("\n")
            if not part.startswith("## "):
                # A table from before the sections: the one group's.
                lines = ["## One group", ""] + lines if part.strip() else None
            if lines and lines[0] not in made:
                kept.append(lines)
    ordered = sorted(kept + sections, key=lambda s: s[0] != "## One group")
    return "\n\n".join("\n".join(s) for s in ordered) + "\n"


if "compression" in tables:
    text = "\n".join(compression_table()) + "\n"
    print(text)
else:
    sections = []
    if "latency" in tables:
        sections.append(latency_table())
    if "groups" in tables:
        sections.append(groups_table())
    for s in sections:
        print("\n".join(s) + "\n")
    text = merged(results, sections)
open(results, "w").write(text)
EOF

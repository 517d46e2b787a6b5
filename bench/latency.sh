#!/usr/bin/env bash
# Latency benchmark: how fast gathrix fetches a group from a news server a
# round trip away, with one command at a time (-w1) and with requests in
# flight (-w16, -w32, -w64), next to suck, slrnpull and a pipelined limit
# (bench/limit.cpp: every article asked for by number, 100 in flight).
#
# Real TCP with a chosen round trip: two network namespaces, a client and a
# server one, joined by bench/delayline.cpp, which moves the IP packets
# between a TUN device in each after half the round trip. INN runs inside
# the server namespace, bound to its address there, and lets the client's
# address read. Round trip 0 is loopback: the clients run inside the server
# namespace. The group holds ARTICLES articles (300) of BODY_LINES body
# lines (10: about 1.9 KB with INN's headers, a usual text article). Each
# client fetches the whole group RUNS times at each round trip, the
# clients' runs interleaved; every fetch is checked complete. The table
# gives medians of articles per second (articles / wall time of the whole
# process), round trips per article, and gathrix's peak RSS.
#
# RATE_KBIT makes each direction of the delay line a link of that many
# kbit/s as well (packets leave one after another at that rate, then the
# delay); PROSE (a text file or directory) makes the bodies real text, each
# article the next BODY_LINES lines of it, so that they compress as news
# does. The bytes each client moves are counted on the client's side of the
# path (the delay line's device; on loopback, both directions together).
#
# Writes the table to RESULTS (bench/latency.md) and prints it; TABLE=compression
# gives the compression table instead (bench/compress.sh). Not part of the
# tests; as root on Debian (it installs INN, suck, slrnpull and GNU time).
# About nine minutes with the defaults, most of it gathrix -w1 and suck at
# 50 ms.
#
#   bash bench/latency.sh      RUNS=1 RTTS="0 50" bash bench/latency.sh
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
TABLE=${TABLE:-latency}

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
GATHRIX=$BUILD/bin/gathrix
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

echo "== filling $GROUP" >&2
bash scripts/inn.sh fill "$SERVER" "$GROUP" "$ARTICLES" "$BODY_LINES" $PROSE >/dev/null
ARTICLE_BYTES=$(find "$SERVER/spool/articles/bench/latency" -type f -printf '%s\n' |
                awk '{ s += $1 } END { print s }')

RAW=$WORK/raw.tsv
: >"$RAW"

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

# One timed run in namespace NS: appends "tool rtt run microseconds rss_kb
# bytes_received bytes_sent" to RAW; stops the benchmark when the fetch is
# not complete.
measure() {
    local tool=$1 rtt=$2 run=$3 ns=$4 out=$WORK/out-$1
    prepare "$tool" "$GROUP" "$out"
    command_for "$tool" "$GROUP"
    RUN_IN=(nsenter --net="/run/netns/$ns")
    local before after
    read -ra before <<<"$(wire_bytes "$rtt")"
    timed_run "$out" "${CMD[@]}"
    read -ra after <<<"$(wire_bytes "$rtt")"
    local n
    n=$(fetched "$tool" "$out")
    if [ "$STATUS" -ne 0 ] || [ "$n" != "$ARTICLES" ]; then
        echo "$tool at $rtt ms: status $STATUS, $n of $ARTICLES articles:" >&2
        tail -n 5 "$out/stdout" "$out/stderr" >&2
        # The work directories go at the end: the run and the server's logs
        # are kept for a look.
        local kept
        kept=$(mktemp -d /tmp/gathrix-latency-failed.XXXXXX)
        cp -r "$out" "$kept/run" && cp -r "$SERVER/log" "$kept/server-log" &&
            echo "the run and the server's logs are kept in $kept" >&2
        exit 1
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$rtt" "$run" "$US" "$RSS" \
        $((after[0] - before[0])) $((after[1] - before[1])) >>"$RAW"
    printf '  %-12s %3s ms run %d: %d ms\n' "$tool" "$rtt" "$run" $((US / 1000)) >&2
}

for rtt in $RTTS; do
    if [ "$rtt" -eq 0 ]; then
        ns=$SNS
        echo "== loopback (the clients inside the server namespace)" >&2
    else
        ns=$CNS
        start_delay_line "$rtt"
        echo "== round trip $rtt ms" >&2
        # The delay line is real: a ping shows the round trip.
        if command -v ping >/dev/null; then
            ip netns exec "$CNS" ping -c 2 -i 0.2 -q "$SERVER_IP" | tail -1 >&2
        fi
    fi
    for run in $(seq "$RUNS"); do
        for tool in $CLIENTS; do
            measure "$tool" "$rtt" "$run" "$ns"
        done
    done
    stop_delay_line
done

python3 - "$RAW" "$RESULTS" "$RUNS" "$ARTICLES" "$ARTICLE_BYTES" "$CLIENTS" "$RTTS" \
    "$TABLE" "$RATE_KBIT" "$PROSE" <<'EOF'
import statistics, subprocess, sys
raw, results, runs, articles, total_bytes, clients, rtts, table, rate_kbit, prose = sys.argv[1:11]
runs, articles, total_bytes = int(runs), int(articles), int(total_bytes)
clients, rtts = clients.split(), [int(r) for r in rtts.split()]
data = {}
wire = {}
for tool, rtt, run, us, rss, got, sent in (l.rstrip("\n").split("\t") for l in open(raw)):
    data.setdefault((tool, int(rtt)), []).append((int(us) / 1e6, int(rss)))
    wire.setdefault((tool, int(rtt)), []).append((int(got), int(sent)))

def seconds(tool, rtt):
    return statistics.median(s for s, _ in data[(tool, rtt)])

def rate(tool, rtt):
    return articles / seconds(tool, rtt)

def rss(tool):
    return max(r for rtt in rtts for _, r in data[(tool, rtt)])

def have(*tools):
    return all((t, r) in data for t in tools for r in rtts)

def label(rtt):
    if rtt == 0:
        return "loopback"
    if rate_kbit:
        return "%g Mbit/s %d ms" % (int(rate_kbit) / 1000.0, rtt)
    return "%d ms" % rtt

def wire_kb(tool):
    """Median KB received and sent, on the slowest path measured (on
    loopback alone: both directions together, received)."""
    rtt = max(rtts)
    got = statistics.median(g for g, _ in wire[(tool, rtt)]) / 1024.0
    sent = statistics.median(s for _, s in wire[(tool, rtt)]) / 1024.0
    return got, sent

out = []
if table == "compression":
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
                     % (label(far), ratio, "met" if ratio >= 2 else "missed"))
    if 0 in rtts and have("gathrix-w64", "gathrix-w64-z"):
        ratio = rate("gathrix-w64-z", 0) / rate("gathrix-w64", 0)
        goals.append("on loopback -z is %.2fx the speed without it (goal 0.6x: %s)"
                     % (ratio, "met" if ratio >= 0.6 else "missed"))
    if goals:
        out.append("Goals: " + "; ".join(goals) + ".")
        out.append("")
    inn = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "inn2"],
                         capture_output=True, text=True).stdout
    out.append("Medians of %d runs; %d articles of %d bytes on average%s; bytes counted on "
               "the client's side of the %s path, IP and TCP headers included; INN %s; %s CPUs."
               % (runs, articles, total_bytes // articles,
                  " (bodies: lines of %s)" % prose if prose else "", label(far), inn,
                  subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()))
    text = "\n".join(out) + "\n"
    open(results, "w").write(text)
    print(text)
    sys.exit(0)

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
    goals.append("at %d ms gathrix -w32 is %.1fx slrnpull (goal 2x: %s) and %.2fx the limit "
                 "(goal 0.7x: %s)" % (far, w32 / rate("slrnpull", far),
                                      "met" if w32 >= 2 * rate("slrnpull", far) else "missed",
                                      w32 / rate("limit", far),
                                      "met" if w32 >= 0.7 * rate("limit", far) else "missed"))
if 0 in rtts and have("gathrix-w1", "gathrix-w16"):
    ratio = rate("gathrix-w16", 0) / rate("gathrix-w1", 0)
    goals.append("on loopback -w16 is %.2fx -w1 (goal: no slower: %s)"
                 % (ratio, "met" if ratio >= 1.0 else "missed"))
if have("gathrix-w1", "gathrix-w16", "gathrix-w32", "gathrix-w64"):
    sizes = [rss("gathrix-w%d" % w) for w in (1, 16, 32, 64)]
    goals.append("gathrix's peak RSS %d KB with -w1, %d to %d KB with a window"
                 % (sizes[0], min(sizes[1:]), max(sizes[1:])))
if goals:
    out.append("Goals: " + "; ".join(goals) + ".")
    out.append("")
inn = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "inn2"], capture_output=True,
                     text=True).stdout
out.append("Medians of %d runs; %d articles of %d bytes on average; INN %s; Linux %s; %s CPUs."
           % (runs, articles, total_bytes // articles, inn,
              subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip(),
              subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()))
text = "\n".join(out) + "\n"
open(results, "w").write(text)
print(text)
EOF

#!/usr/bin/env bash
# Benchmark: how fast gathrix fetches a group from a real news server, next
# to a yardstick (bench/yardstick.cpp: gathrix's own command sequence,
# written for nothing but speed) and two peers from Debian, suck and
# slrnpull; and how much memory gathrix needs.
#
# One private INN instance on 127.0.0.1 holds a group of 2000 and one of
# 10000 articles (20 body lines each) and one with a single article of over
# 1 MB. yardstick-split is the yardstick with two traits of gathrix's link
# that its design fixes: each command's text and its CR LF go in two sends,
# and a receive takes at most 1023 bytes. Every fetcher reads each group
# from the first article, RUNS times (default 5), the runs of the fetchers
# interleaved so that their medians are taken close together. Articles per
# second are whole-process figures: articles fetched / wall time from start
# to exit. Peak resident memory is GNU time's maximum RSS.
#
# Writes the table to bench/results.md and prints it. Not part of the tests;
# as root on Debian it installs what it needs (INN, suck, slrnpull, time).
#
#   bash bench/run.sh        RUNS=3 bash bench/run.sh        SIZES="200" RUNS=1 bash bench/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=${RUNS:-5}
BODY_LINES=20
SIZES=${SIZES:-"2000 10000"}
BIG_LINES=14500          # about 1.09 MB of body
RESULTS=$ROOT/bench/results.md

PACKAGES="cmake g++ make libssl-dev zlib1g-dev openssl python3 suck slrnpull time"
BUILD=$ROOT/build-bench
# shellcheck source=scripts/inn.sh
. scripts/inn.sh
inn_session bench "$BUILD" gathrix yardstick
GATHRIX=$BUILD/bin/gathrix
YARDSTICK=$BUILD/bin/yardstick
HOST=127.0.0.1
# shellcheck source=bench/clients.sh
. bench/clients.sh

echo "== filling the groups" >&2
for n in $SIZES; do
    bash scripts/inn.sh fill "$SERVER" "bench.a$n" "$n" "$BODY_LINES"
done
bash scripts/inn.sh fill "$SERVER" bench.big 1 "$BIG_LINES"

RAW=$WORK/raw.tsv
: >"$RAW"

# One timed run: appends "tool group run microseconds rss_kb articles" to RAW.
measure() {
    local tool=$1 group=$2 run=$3 out=$WORK/out-$1
    prepare "$tool" "$group" "$out"
    command_for "$tool" "$group"
    timed_run "$out" "${CMD[@]}"
    if [ "$STATUS" -ne 0 ]; then
        echo "$tool failed on $group (status $STATUS):" >&2
        tail -n 5 "$out/stdout" "$out/stderr" >&2
        exit 1
    fi
    local n
    n=$(fetched "$tool" "$out")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$tool" "$group" "$run" "$US" "$RSS" "$n" >>"$RAW"
    printf '  %-9s %-12s run %d: %6s articles in %d ms\n' "$tool" "$group" "$run" "$n" \
        $((US / 1000)) >&2
}

for n in $SIZES; do
    echo "== group bench.a$n: $RUNS runs of each fetcher" >&2
    for run in $(seq "$RUNS"); do
        for tool in gathrix yardstick yardstick-split suck slrnpull; do
            measure "$tool" "bench.a$n" "$run"
        done
    done
done
echo "== group bench.big (one article of $(stat -c %s "$SERVER"/spool/articles/bench/big/1) bytes)" >&2
for run in $(seq "$RUNS"); do
    measure gathrix bench.big "$run"
done

python3 - "$RAW" "$RESULTS" "$RUNS" "$SIZES" <<'EOF'
import statistics, subprocess, sys
raw, results, runs, sizes = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4].split()
rows = [line.rstrip("\n").split("\t") for line in open(raw)]
data = {}
for tool, group, run, us, rss_kb, n in rows:
    data.setdefault((tool, group), []).append((int(us) / 1e6, int(rss_kb), int(n)))

def rate(tool, group):
    runs_ = data[(tool, group)]
    return statistics.median(n / s for s, _, n in runs_)

def rss(tool, group):
    return max(r for _, r, _ in data[(tool, group)])

def fetched(tool, group):
    return sorted({n for _, _, n in data[(tool, group)]})

tools = ["gathrix", "yardstick", "yardstick-split", "suck", "slrnpull"]
out = []
out.append("| fetcher | " + " | ".join(
    "%s articles: art/s | gathrix ÷ it" % s for s in sizes) + " | peak RSS (KB) |")
out.append("| --- |" + " ---: | ---: |" * len(sizes) + " ---: |")
for t in tools:
    cells = []
    for s in sizes:
        g = "bench.a" + s
        cells.append("%.0f" % rate(t, g))
        cells.append("%.2f" % (rate("gathrix", g) / rate(t, g)))
    out.append("| %s | %s | %s |" % (t, " | ".join(cells),
               " / ".join(str(rss(t, "bench.a" + s)) for s in sizes)))
out.append("")
big = rss("gathrix", "bench.big")
rss_all = [rss("gathrix", "bench.a" + s) for s in sizes] + [big]
out.append("gathrix peak RSS: " + ", ".join(
    "%d KB for %s articles" % (rss("gathrix", "bench.a" + s), s) for s in sizes)
    + ", %d KB for one article of over 1 MB." % big)
out.append("")
worst = min(rate("gathrix", "bench.a" + s) / rate("yardstick", "bench.a" + s) for s in sizes)
out.append("Targets: gathrix ≥ 0.9 × yardstick: %s (lowest ratio %.2f); "
           "peak RSS flat and under 4 MB: %s (%d to %d KB)." % (
               "met" if worst >= 0.9 else "missed", worst,
               "met" if max(rss_all) < 4096 and max(rss_all) - min(rss_all) <= 256 else "missed",
               min(rss_all), max(rss_all)))
counts = {(t, s): fetched(t, "bench.a" + s) for t in tools for s in sizes}
odd = ["%s fetched %s of %s" % (t, c, s) for (t, s), c in counts.items() if c != [int(s)]]
if odd:
    out.append("")
    out.append("Note: " + "; ".join(odd) + ".")
inn = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "inn2"], capture_output=True, text=True).stdout
cpus = subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip()
out.append("")
out.append("Medians of %d runs; INN %s on 127.0.0.1, %s CPUs, Linux %s; %s body lines an article." % (
    runs, inn, cpus, subprocess.run(["uname", "-r"], capture_output=True, text=True).stdout.strip(), 20))
text = "\n".join(out) + "\n"
open(results, "w").write(text)
print(text)
EOF
